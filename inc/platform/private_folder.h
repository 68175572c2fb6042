// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Folders that only the user of the run may enter, and the append-only log
// kept in one: what a batch of key pairs and images is written into.
//
// Such a folder is the user's own, never reached through a link, and open
// to no one else: on POSIX systems mode 0700, on Windows an access list
// that grants the current user alone (protected from inheritance when this
// code makes the folder). No other user can open it, so a lock taken in it
// is one that only the user's own runs take: on POSIX systems an flock on
// the folder's own descriptor, on Windows a lock file in the folder that
// only one handle can have open and that goes with its last handle. Either
// leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fileio.h"
#include "platform/status.h"

struct private_folder {
    native_file fd = -1;
    // Windows: the lock file's handle while it is held (taken through a const
    // folder, as an flock on fd is).
    mutable native_file lock = -1;
    std::string path;  // as given, for messages and the files' names

    private_folder() = default;
    private_folder(const private_folder &) = delete;
    private_folder &operator=(const private_folder &) = delete;
    private_folder(private_folder &&other) noexcept;
    private_folder &operator=(private_folder &&other) noexcept;
    ~private_folder();  // closes it, and with it its lock
};

// Opens the folder path, creating it 0700 (on Windows with the current
// user's access alone) when it does not exist (its parent must). Refused
// (fault::refused, the reason in words) when it is a link (on Windows a
// reparse point: a link or a junction), not a folder, another user's, open
// to group or others in any way ("it holds keys: its mode is 0755, not
// 0700"; on Windows an access list that grants anyone else), or on NFS (on
// Windows a network drive or share), where appends from several machines or
// runs are not atomic.
status private_folder_open(private_folder *f, const char *path);

// Opens the folder leaf inside parent, creating it 0700 when it does not
// exist. Refused when it is a link, not a folder, or another user's; on
// Windows also when its access list grants anyone else (a user who may not
// enter the parent still reaches the files in it by their full path there).
status private_folder_open_in(const private_folder &parent, std::string_view leaf,
                              private_folder *f);

// Waits for the exclusive lock on the folder's own descriptor; it is let go
// when the folder is closed.
status private_folder_lock(const private_folder &f);

// What a name inside the folder is (a link is not followed).
enum class entry_kind { none, regular, other };
status private_folder_entry(const private_folder &f, std::string_view leaf, entry_kind *kind);

// Removes the file leaf inside the folder.
status private_folder_remove(const private_folder &f, std::string_view leaf);

// A file of lines that is only ever appended to, 0600 in a private folder:
// each append is one write at the end, so lines written by several runs
// under its lock never tear or mix.
struct append_log {
    native_file fd = -1;
    append_log() = default;
    append_log(const append_log &) = delete;
    append_log &operator=(const append_log &) = delete;
    ~append_log();
};

// Opens (creating 0600) the log leaf inside dir. Refused when it is a link,
// not a regular file, or another user's.
status append_log_open(append_log *log, const private_folder &dir, std::string_view leaf);

// The log's lock between runs (an flock on the log): wait for it, let it go.
status append_log_lock(const append_log &log);
void append_log_unlock(const append_log &log);

// The bytes of the log from offset to its end, appended to *out.
status append_log_read(const append_log &log, uint64_t offset, std::string *out);

// Appends bytes with one write, the log's size before it being size. A
// write that stops short (a full disk) is undone: the log is cut back to
// size, and the status says what happened.
status append_log_append(const append_log &log, uint64_t size, std::string_view bytes);

// Cuts the log back to size bytes (a torn last line left by a run that
// died before it could undo it).
status append_log_cut(const append_log &log, uint64_t size);

// Makes what was appended durable.
status append_log_sync(const append_log &log);

// The machine's host name ("" when it has none).
std::string host_name();

// Whether standard error is a terminal.
bool stderr_is_terminal();
