// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The names of the temporary files being written, for the signal handler to
// remove (process_posix.cpp holds them; fileio_posix.cpp registers them).
#pragma once

#include <cstddef>
#include <string>

// Records the temporary file leaf of the folder open as dir for removal on a
// terminating signal. Returns its slot, or -1 when none is free or the name
// is too long (it then stays behind after such a signal, as after SIGKILL).
// Call with the signals held (signals_held), from before the file is
// created, so that no signal comes between the creation and this call.
int cleanup_register(int dir, const std::string &leaf);

// Makes room for names temporaries at once (four without it). Call before
// the threads that write files start, with none of them registered but the
// main thread's own (those are kept).
void cleanup_reserve(size_t names);

// The real-time signal the system sends when a read lease breaks
// (fileio_posix.cpp): no terminating signal, blocked in every thread from
// the start, and only ever taken with sigtimedwait.
int lease_signal();

// Forgets the name of slot (after its file was renamed or removed); -1 is
// ignored.
void cleanup_release(int slot);
