// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Start-up, console control events and secrets of the process on Windows.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/win_common.h"

namespace {

// The paths of the temporary files being written: the process's one piece
// of global mutable state, with the lock that guards it. Four slots (a key
// pair and its image) unless process_reserve_cleanup makes room for more;
// a free slot is an empty path. The control handler runs on a thread of its
// own, not in the middle of another thread's call, so a lock is enough to
// let every thread fill the slots: a thread holds it for the few
// instructions of a registration, and the handler takes it and never gives
// it back, so no rename can happen after it has removed the files.
constexpr size_t defaultSlots = 4;
constexpr size_t maxPath = 32768;
// Never destroyed: the handler may still read the slots while the process
// runs its exit.
std::vector<std::wstring> &tempPaths = *new std::vector<std::wstring>(defaultSlots);
SRWLOCK tempLock = SRWLOCK_INIT;

// Removes the temporary files, then lets the next handler (the system's)
// end the process as the event would.
BOOL WINAPI remove_temporaries(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    AcquireSRWLockExclusive(&tempLock);
    for (const std::wstring &path : tempPaths)
        if (!path.empty()) sys::delete_file(path.c_str());
    return FALSE;
}

// A standard stream of the C library onto NUL when the process was started
// without its handle, so that what is written to it goes nowhere instead of
// failing.
void null_when_closed(FILE *stream, DWORD which, const char *mode) {
    const HANDLE given = sys::std_handle(which);
    const int fd = _fileno(stream);
    // -1: no handle; -2: the C library found none at start-up.
    const intptr_t h = fd >= 0 ? _get_osfhandle(fd) : -1;
    if (given != nullptr && given != INVALID_HANDLE_VALUE && h != -1 && h != -2 && h != 0) return;
    // Wine's C library refuses to reopen a stream that never had a
    // descriptor; its writes then fail, and the program says so.
    (void)std::freopen("NUL", mode, stream);
}

}  // namespace

signals_held::signals_held() : old_{} {}
signals_held::~signals_held() = default;

unsigned process_umask() { return 022; }

cleanup_events_held::cleanup_events_held() { AcquireSRWLockExclusive(&tempLock); }

cleanup_events_held::~cleanup_events_held() { ReleaseSRWLockExclusive(&tempLock); }

int cleanup_register(const std::wstring &path) {
    cleanup_events_held held;
    return cleanup_register_held(path);
}

int cleanup_register_held(const std::wstring &path) {
    if (path.empty() || path.size() >= maxPath) return -1;
    for (size_t i = 0; i < tempPaths.size(); ++i) {
        if (!tempPaths[i].empty()) continue;
        try {
            tempPaths[i] = path;
        } catch (const std::bad_alloc &) {
            return -1;  // stays behind after such an event, as after TerminateProcess
        }
        return static_cast<int>(i);
    }
    return -1;
}

void process_reserve_cleanup(size_t temporaries) {
    cleanup_events_held held;
    try {
        if (temporaries > tempPaths.size()) tempPaths.resize(temporaries);
    } catch (const std::bad_alloc &) {
        // The slots there are stay; a name that finds none is not removed.
    }
}

void cleanup_release_held(int slot) {
    if (slot >= 0) tempPaths[static_cast<size_t>(slot)].clear();
}

void cleanup_release(int slot) {
    if (slot < 0) return;
    cleanup_events_held held;
    cleanup_release_held(slot);
}

program_args process_start(int argc, char **argv) {
    // No dialog box for a drive without a medium or a crash: a console tool
    // reports, it does not wait for a click.
    sys::set_error_mode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
    null_when_closed(stdin, STD_INPUT_HANDLE, "r");
    null_when_closed(stdout, STD_OUTPUT_HANDLE, "w");
    null_when_closed(stderr, STD_ERROR_HANDLE, "w");
    // Binary standard streams: "\r\n" and "\n\r" are written as the bytes
    // they are, never with a second carriage return.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    sys::add_ctrl_handler(remove_temporaries);

    // The arguments as the system holds them, in UTF-16, converted to
    // UTF-8: the C library's argv has them in the console's code page,
    // which cannot hold every name.
    program_args args;
    int count = 0;
    wchar_t **wide = sys::command_line_args(&count);
    if (wide == nullptr || count < 1) {
        if (wide != nullptr) sys::local_free(wide);
        args.argc = argc;
        args.argv = argv;
        return args;
    }
    args.storage.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) args.storage.push_back(wide_to_utf8(wide[i], std::wcslen(wide[i])));
    sys::local_free(wide);
    for (std::string &a : args.storage) args.pointers.push_back(a.data());
    args.pointers.push_back(nullptr);
    args.argc = count;
    args.argv = args.pointers.data();
    return args;
}

void process_protect_secrets() {
    // Windows writes no core files; crash reports, which could carry the
    // process's memory, are kept from showing or being sent for it.
    sys::set_error_mode(sys::error_mode() | SEM_NOGPFAULTERRORBOX);
}

FILE *discard_stream() { return std::fopen("NUL", "wb"); }
