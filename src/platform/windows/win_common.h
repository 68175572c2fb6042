// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// What the Windows implementation's files share: UTF-8 names turned into
// the system's UTF-16 paths, Win32 errors in words, and the names of the
// temporary files that Ctrl-C and Ctrl-Break remove (process_win.cpp holds
// them; fileio_win.cpp registers them).
#pragma once

#include <string>

#include "platform/windows/sys_win.h"

// The UTF-16 form of the UTF-8 text s; false when s is not valid UTF-8.
bool utf8_to_wide(const std::string &s, std::wstring *out);

// The UTF-8 form of n UTF-16 units at w (unpaired surrogates become U+FFFD).
std::string wide_to_utf8(const wchar_t *w, size_t n);

// The path the wide-character calls take for the UTF-8 name: the name
// itself (so that reserved names such as NUL, CON and aux.bin stay the
// devices they are), or, when it is too long for the classic limit, its
// full path with the \\?\ prefix. False when name is not valid UTF-8.
bool system_path(const std::string &name, std::wstring *out);

// A Win32 error code in the words the POSIX build uses for the same fault
// ("No such file or directory", "Permission denied", ...), or
// "Windows error N" for one that has no such counterpart.
std::string win_reason(DWORD err);

// Records a temporary file's path for removal on Ctrl-C, Ctrl-Break or
// the console's closing. Returns its slot, or -1 when none is free (it then
// stays behind after such an event, as after TerminateProcess).
int cleanup_register(const std::wstring &path);
// The same for a caller that holds cleanup_events_held.
int cleanup_register_held(const std::wstring &path);

// Forgets the path of slot (after its file was renamed or removed); -1 is
// ignored. The _held form is for a caller that holds cleanup_events_held.
void cleanup_release(int slot);
void cleanup_release_held(int slot);

// Holds off the console control handler for as long as it lives, so that a
// rename and the release of its name happen as one.
struct cleanup_events_held {
    cleanup_events_held();
    ~cleanup_events_held();
    cleanup_events_held(const cleanup_events_held &) = delete;
    cleanup_events_held &operator=(const cleanup_events_held &) = delete;
};
