// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// A stand-in for the Windows platform layer's system calls, linked into the
// Windows platform tests in place of the real ones: each call goes to the
// system unless the test has asked for it to fail (with a Win32 error code)
// or to move fewer bytes. Test-only state; nothing outside the tests links it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sysmock_win {

enum class call {
    create_file, close_handle, read_at, write_file, file_type, file_info, flush_file,
    move_replace, move_new, file_attributes, delete_file, token_user, set_protected_dacl, gen_random, set_file_size,
    map_file, flush_view, unmap_view, virtual_alloc, virtual_free, std_handle, full_path_name,
    add_ctrl_handler, command_line_args, create_directory, owner_and_dacl, lock_byte, write_at,
    volume_path, drive_type, count
};

// Makes `times` calls of c, after the next `skip` ones, fail with the Win32
// error err (for gen_random: an NTSTATUS failure; for drive_type: the
// drive type it returns instead) without reaching the system.
void fail(call c, uint32_t err, int skip = 0, int times = 1);

// Makes every call of c that moves bytes (read_at, write_file, write_at) move at most
// n of them; 0 lifts the limit.
void limit(call c, size_t n);

// How many times c was called since the last reset.
int calls(call c);

// Back to plain system calls, with the counts at zero.
void reset();

}  // namespace sysmock_win
