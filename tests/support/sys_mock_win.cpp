// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The test implementation of the Windows sys seam: real calls, with faults
// on demand.
#include "support/sys_mock_win.h"

#include "support/fault_plan.h"
#include "platform/windows/sys_win.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <shellapi.h>

namespace sysmock_win {

// Counts the call; true when it is to fail (the last error then set).
bool fails(call c) {
    // The plan hands its error code back through err. Storing it as the last error lets most
    // wrappers below just return the failure value of their own call.
    uint32_t err = 0;
    if (!fault_plan::fails(c, &err)) return false;
    SetLastError(err);
    return true;
}

// The cast back to DWORD relies on the plan only ever lowering len.
DWORD capped(call c, DWORD len) { return static_cast<DWORD>(fault_plan::capped(c, len)); }

// Reads the planned code again, for calls that report an error in their return value and for those
// that still make the real call before failing.
uint32_t error_of(call c) { return fault_plan::table::of<call>().error(fault_plan::slot(c)); }

void fail(call c, uint32_t err, int skip, int times) { fault_plan::fail(c, err, skip, times); }
void limit(call c, size_t n) { fault_plan::limit(c, n); }
int calls(call c) { return fault_plan::calls(c); }
void reset() { fault_plan::reset<call>(); }

}  // namespace sysmock_win

using sysmock_win::call;
using sysmock_win::capped;
using sysmock_win::fails;

namespace sys {

HANDLE create_file(const wchar_t *path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *sa,
                   DWORD disposition, DWORD flags) {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null, so the planned failure
    // must do the same.
    if (fails(call::create_file)) return INVALID_HANDLE_VALUE;
    return CreateFileW(path, access, share, sa, disposition, flags, nullptr);
}
BOOL close_handle(HANDLE h) {
    if (fails(call::close_handle)) {
        CloseHandle(h);  // the handle is gone whatever the call says
        // Set once more, because the real CloseHandle may have changed the last error that fails()
        // stored.
        SetLastError(sysmock_win::error_of(call::close_handle));
        return FALSE;
    }
    return CloseHandle(h);
}
BOOL read_at(HANDLE h, void *buf, DWORD len, DWORD *got, uint64_t offset) {
    *got = 0;
    if (fails(call::read_at)) return FALSE;
    // The offset travels in the OVERLAPPED, so the read does not depend on where the file pointer
    // stands.
    OVERLAPPED at = overlapped_at(offset);
    if (ReadFile(h, buf, capped(call::read_at, len), got, &at)) {
        // The watcher gets just the bytes that arrived, in the caller's buffer, so a capped read
        // shows it only the capped part.
        if (*got > 0)
            fault_plan::watching().read(-1, offset, std::span<uint8_t>(static_cast<uint8_t *>(buf), *got));
        return TRUE;
    }
    // With an OVERLAPPED offset, a read at or past the end fails with this error instead of
    // succeeding with no bytes. It is turned into success with *got at 0, so callers have one way
    // to see the end.
    if (GetLastError() == ERROR_HANDLE_EOF) {
        *got = 0;
        return TRUE;
    }
    return FALSE;
}
BOOL write_file(HANDLE h, const void *buf, DWORD len, DWORD *written) {
    *written = 0;
    if (fails(call::write_file)) return FALSE;
    return WriteFile(h, buf, capped(call::write_file, len), written, nullptr);
}
DWORD file_type(HANDLE h) {
    if (fails(call::file_type)) return FILE_TYPE_UNKNOWN;
    // GetFileType returns FILE_TYPE_UNKNOWN both for an error and for a type it does not know.
    // Clearing the last error first lets the caller tell the two apart.
    SetLastError(ERROR_SUCCESS);
    return GetFileType(h);
}
BOOL file_info(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) {
    return fails(call::file_info) ? FALSE : GetFileInformationByHandle(h, info);
}
BOOL flush_file(HANDLE h) { return fails(call::flush_file) ? FALSE : FlushFileBuffers(h); }
BOOL move_replace(const wchar_t *from, const wchar_t *to) {
    if (fails(call::move_replace)) return FALSE;
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}
BOOL move_new(const wchar_t *from, const wchar_t *to) {
    if (fails(call::move_new)) return FALSE;
    // Without MOVEFILE_REPLACE_EXISTING the move fails if the target is already there, which is
    // what sets it apart from move_replace.
    return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH);
}
DWORD file_attributes(const wchar_t *path) {
    return fails(call::file_attributes) ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path);
}
BOOL delete_file(const wchar_t *path) { return fails(call::delete_file) ? FALSE : DeleteFileW(path); }
BOOL token_user(std::vector<uint8_t> *buf) {
    if (fails(call::token_user)) return FALSE;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return FALSE;
    DWORD need = 0;
    // This first call is meant to fail: with no buffer it only reports the size needed. The second
    // call fills buf with a TOKEN_USER whose SID pointer points into buf itself, so buf must stay
    // in place while the SID is used.
    GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    buf->assign(need, 0);
    const BOOL ok = GetTokenInformation(token, TokenUser, buf->data(), need, &need);
    CloseHandle(token);
    return ok;
}
DWORD set_protected_dacl(HANDLE h, ACL *dacl) {
    // The result is the error code itself, with ERROR_SUCCESS for success, so the planned code is
    // returned and not a BOOL.
    if (fails(call::set_protected_dacl)) return sysmock_win::error_of(call::set_protected_dacl);
    return SetSecurityInfo(h, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, dacl, nullptr);
}
LONG gen_random(void *buf, ULONG len) {
    // The planned code is returned as an NTSTATUS: a value with the top bit set, such as
    // 0xC0000001, becomes a negative LONG, which counts as failure.
    if (fails(call::gen_random)) return static_cast<LONG>(sysmock_win::error_of(call::gen_random));
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), len, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}
BOOL set_file_size(HANDLE h, uint64_t size) {
    if (fails(call::set_file_size)) return FALSE;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts or extends the file at the file pointer, so the pointer goes to size first
    // and back to the start afterwards.
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return FALSE;
    at.QuadPart = 0;
    return SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
}
void *map_file(HANDLE h, size_t len) {
    if (fails(call::map_file)) return nullptr;
    // Widened to 64 bits so that the shift by 32 is valid where size_t has 32 bits. For 5 GiB
    // (0x140000000) the high half is 1 and the low half 0x40000000. A mapping longer than the file
    // extends the file.
    const uint64_t size = len;
    HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr);
    if (mapping == nullptr) return nullptr;
    void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, len);
    // The view keeps the mapping alive by itself, so the handle can go at once, whether or not the
    // view was made.
    CloseHandle(mapping);
    return view;
}
BOOL flush_view(void *addr) {
    if (fails(call::flush_view)) return FALSE;
    // A length of 0 flushes from addr to the end of the mapping.
    return FlushViewOfFile(addr, 0);
}
BOOL unmap_view(void *addr) {
    if (fails(call::unmap_view)) {
        UnmapViewOfFile(addr);  // the view is gone whatever the call says
        // UnmapViewOfFile may have replaced the planned error, as in close_handle.
        SetLastError(sysmock_win::error_of(call::unmap_view));
        return FALSE;
    }
    return UnmapViewOfFile(addr);
}
void *virtual_alloc(size_t len) {
    if (fails(call::virtual_alloc)) return nullptr;
    return VirtualAlloc(nullptr, len, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}
BOOL virtual_free(void *addr) {
    // MEM_RELEASE demands a size of 0 and the very address that VirtualAlloc returned.
    return fails(call::virtual_free) ? FALSE : VirtualFree(addr, 0, MEM_RELEASE);
}

HANDLE std_handle(DWORD which) {
    return fails(call::std_handle) ? INVALID_HANDLE_VALUE : GetStdHandle(which);
}
void sleep_ms(DWORD ms) { Sleep(ms); }
BOOL process_affinity(DWORD_PTR *mask) {
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), mask, &system);
}
DWORD full_path_name(const wchar_t *path, DWORD len, wchar_t *buf) {
    // 0 means failure, while a result larger than len is the buffer size needed, not a length
    // written.
    return fails(call::full_path_name) ? 0 : GetFullPathNameW(path, len, buf, nullptr);
}
UINT set_error_mode(UINT mode) { return SetErrorMode(mode); }
UINT error_mode() { return GetErrorMode(); }
BOOL add_ctrl_handler(PHANDLER_ROUTINE handler) {
    return fails(call::add_ctrl_handler) ? FALSE : SetConsoleCtrlHandler(handler, TRUE);
}
wchar_t **command_line_args(int *count) {
    if (fails(call::command_line_args)) return nullptr;
    // The array is one block that the caller frees with local_free.
    return CommandLineToArgvW(GetCommandLineW(), count);
}
void local_free(void *mem) { LocalFree(mem); }

BOOL create_directory(const wchar_t *path, SECURITY_ATTRIBUTES *sa) {
    return fails(call::create_directory) ? FALSE : CreateDirectoryW(path, sa);
}
DWORD owner_and_dacl(HANDLE h, PSID *owner, ACL **dacl, PSECURITY_DESCRIPTOR *sd) {
    if (fails(call::owner_and_dacl)) return sysmock_win::error_of(call::owner_and_dacl);
    // The owner and the DACL point into *sd, so they last only until the caller frees *sd with
    // local_free.
    return GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                           owner, nullptr, dacl, nullptr, sd);
}
BOOL lock_byte(HANDLE h, uint64_t offset) {
    if (fails(call::lock_byte)) return FALSE;
    OVERLAPPED at = overlapped_at(offset);
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits for a lock held elsewhere instead of
    // failing.
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
}
BOOL unlock_byte(HANDLE h, uint64_t offset) {
    OVERLAPPED at = overlapped_at(offset);
    // The range must match the locked one exactly: one byte at the same offset.
    return UnlockFileEx(h, 0, 1, 0, &at);
}
BOOL write_at(HANDLE h, const void *buf, DWORD len, DWORD *written, uint64_t offset) {
    *written = 0;
    if (fails(call::write_at)) return FALSE;
    OVERLAPPED at = overlapped_at(offset);
    return WriteFile(h, buf, capped(call::write_at, len), written, &at);
}
BOOL volume_path(const wchar_t *path, wchar_t *buf, DWORD len) {
    return fails(call::volume_path) ? FALSE : GetVolumePathNameW(path, buf, len);
}
UINT drive_type(const wchar_t *root) {
    // The planned value is the answer here and not an error: planning DRIVE_REMOTE makes any root
    // look like a network drive.
    if (fails(call::drive_type)) return static_cast<UINT>(sysmock_win::error_of(call::drive_type));
    return GetDriveTypeW(root);
}
BOOL computer_name(wchar_t *buf, DWORD *len) {
    return GetComputerNameExW(ComputerNameDnsHostname, buf, len);
}
BOOL console_mode(HANDLE h, DWORD *mode) { return GetConsoleMode(h, mode); }

}  // namespace sys
