// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The real Windows calls behind the platform layer's seam.
#include "platform/windows/sys_win.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <shellapi.h>

namespace sys {

// Forwards each call of the platform layer to Win32, mostly with one system call and some
// arguments fixed. A few functions do more: they turn an end-of-file error into an empty read,
// size a buffer before filling it, or carry the last error past a clean-up call. Nothing is kept
// between calls, so handles, views and buffers belong to the caller. Failures reach the caller
// through the return value, and mostly through the thread's last error, so no other system call
// may come between a failure and the return unless that error is saved first.
HANDLE create_file(const wchar_t *path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *sa,
                   DWORD disposition, DWORD flags) {
    return CreateFileW(path, access, share, sa, disposition, flags, nullptr);
}

BOOL close_handle(HANDLE h) { return CloseHandle(h); }

BOOL read_at(HANDLE h, void *buf, DWORD len, DWORD *got, uint64_t offset) {
    // The structure may live on the stack because a synchronous handle finishes the read before
    // ReadFile returns.
    OVERLAPPED at = overlapped_at(offset);
    *got = 0;
    if (ReadFile(h, buf, len, got, &at)) return TRUE;
    // With an offset given, a read starting at the end fails with this error instead of returning
    // no bytes. For a 10-byte file, offset 8 and len 4 give 2 bytes; offset 10 comes through here
    // and gives 0.
    if (GetLastError() == ERROR_HANDLE_EOF) {
        *got = 0;
        return TRUE;
    }
    return FALSE;
}

BOOL write_file(HANDLE h, const void *buf, DWORD len, DWORD *written) {
    return WriteFile(h, buf, len, written, nullptr);
}

DWORD file_type(HANDLE h) {
    // FILE_TYPE_UNKNOWN is also a valid answer, so an error left by an earlier call would make it
    // look like a failure.
    SetLastError(ERROR_SUCCESS);
    return GetFileType(h);
}

BOOL file_info(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) {
    return GetFileInformationByHandle(h, info);
}

BOOL flush_file(HANDLE h) { return FlushFileBuffers(h); }

BOOL move_replace(const wchar_t *from, const wchar_t *to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of becoming a copy,
    // which would not replace the target in one step.
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

BOOL move_new(const wchar_t *from, const wchar_t *to) {
    return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH);
}

DWORD file_attributes(const wchar_t *path) { return GetFileAttributesW(path); }

BOOL delete_file(const wchar_t *path) { return DeleteFileW(path); }

// The SID pointer inside the returned TOKEN_USER points into *buf itself, so the vector must
// outlive its use, and a copy of the bytes would still point into the original.
BOOL token_user(std::vector<uint8_t> *buf) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
    DWORD need = 0;
    // Expected to fail: with no buffer it only reports the size needed. If need stays 0, this
    // call's error is the one returned.
    GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    BOOL ok = FALSE;
    if (need != 0) {
        buf->assign(need, 0);
        ok = GetTokenInformation(token, TokenUser, buf->data(), need, &need);
    }
    // CloseHandle may change the last error, so the query's error is kept across it.
    const DWORD err = GetLastError();
    CloseHandle(token);
    SetLastError(err);
    return ok;
}

DWORD set_protected_dacl(HANDLE h, ACL *dacl) {
    // The result is the error code itself; callers must not look for it in GetLastError. Owner,
    // group and SACL are null because the flags leave them unchanged.
    return SetSecurityInfo(h, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, dacl, nullptr);
}

LONG gen_random(void *buf, ULONG len) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), len, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

BOOL set_file_size(HANDLE h, uint64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts or extends the file at the current pointer, so the seek has to come first.
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return FALSE;
    at.QuadPart = 0;
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
}

void *map_file(HANDLE h, size_t len) {
    // Widened to 64 bits so that the shift by 32 is defined even where size_t has 32 bits. A len
    // of 5 GiB (0x140000000) splits into high 1 and low 0x40000000.
    const uint64_t size = len;
    HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr);
    if (mapping == nullptr) return nullptr;
    void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, len);
    const DWORD err = GetLastError();
    CloseHandle(mapping);  // the view keeps the mapping
    SetLastError(err);
    return view;
}

// A length of 0 means from addr to the end of the mapping. This starts the writes but does not
// wait for the disk; flush_file on the file's handle does that.
BOOL flush_view(void *addr) { return FlushViewOfFile(addr, 0); }

BOOL unmap_view(void *addr) { return UnmapViewOfFile(addr); }

void *virtual_alloc(size_t len) {
    return VirtualAlloc(nullptr, len, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// MEM_RELEASE requires size 0 and the exact address virtual_alloc returned; part of a block cannot
// be released.
BOOL virtual_free(void *addr) { return VirtualFree(addr, 0, MEM_RELEASE); }

HANDLE std_handle(DWORD which) { return GetStdHandle(which); }

void sleep_ms(DWORD ms) { Sleep(ms); }

BOOL process_affinity(DWORD_PTR *mask) {
    // The system call insists on a place for the system-wide mask, which is dropped here.
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), mask, &system);
}

DWORD full_path_name(const wchar_t *path, DWORD len, wchar_t *buf) {
    return GetFullPathNameW(path, len, buf, nullptr);
}

UINT set_error_mode(UINT mode) { return SetErrorMode(mode); }

UINT error_mode() { return GetErrorMode(); }

BOOL add_ctrl_handler(PHANDLER_ROUTINE handler) { return SetConsoleCtrlHandler(handler, TRUE); }

wchar_t **command_line_args(int *count) { return CommandLineToArgvW(GetCommandLineW(), count); }

void local_free(void *mem) { LocalFree(mem); }

BOOL create_directory(const wchar_t *path, SECURITY_ATTRIBUTES *sa) {
    return CreateDirectoryW(path, sa);
}

DWORD owner_and_dacl(HANDLE h, PSID *owner, ACL **dacl, PSECURITY_DESCRIPTOR *sd) {
    return GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                           owner, nullptr, dacl, nullptr, sd);
}

BOOL lock_byte(HANDLE h, uint64_t offset) {
    OVERLAPPED at = overlapped_at(offset);
    // The range is 1 byte (low part 1, high part 0), and may lie past the end of the file.
    // unlock_byte must name the same offset, since a lock is released only by its exact range.
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
}

BOOL unlock_byte(HANDLE h, uint64_t offset) {
    OVERLAPPED at = overlapped_at(offset);
    return UnlockFileEx(h, 0, 1, 0, &at);
}

BOOL write_at(HANDLE h, const void *buf, DWORD len, DWORD *written, uint64_t offset) {
    OVERLAPPED at = overlapped_at(offset);
    *written = 0;
    return WriteFile(h, buf, len, written, &at);
}

BOOL volume_path(const wchar_t *path, wchar_t *buf, DWORD len) {
    return GetVolumePathNameW(path, buf, len);
}

UINT drive_type(const wchar_t *root) { return GetDriveTypeW(root); }

BOOL computer_name(wchar_t *buf, DWORD *len) {
    return GetComputerNameExW(ComputerNameDnsHostname, buf, len);
}

BOOL console_mode(HANDLE h, DWORD *mode) { return GetConsoleMode(h, mode); }

}  // namespace sys
