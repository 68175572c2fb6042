// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The Windows calls of the platform layer, and nothing else. Everything in
// the layer's Windows implementation calls the system through these, so that
// a test can link its own implementation in place of the real one
// (sys_win.cpp) and make any call fail. Each has the meaning and the
// arguments of the Win32 function it names, and reports its error through
// SetLastError as that function does.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sys {

// An OVERLAPPED that names offset, for the calls at an offset below (shared
// by the real calls and the tests' stand-ins).
inline OVERLAPPED overlapped_at(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// CreateFileW.
HANDLE create_file(const wchar_t *path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *sa,
                   DWORD disposition, DWORD flags);
// CloseHandle.
BOOL close_handle(HANDLE h);
// ReadFile of a synchronous handle at offset (the offset in an OVERLAPPED);
// a read at or past the end succeeds with *got 0.
BOOL read_at(HANDLE h, void *buf, DWORD len, DWORD *got, uint64_t offset);
// WriteFile at the handle's position.
BOOL write_file(HANDLE h, const void *buf, DWORD len, DWORD *written);
// GetFileType (FILE_TYPE_UNKNOWN with an error set when it fails).
DWORD file_type(HANDLE h);
// GetFileInformationByHandle.
BOOL file_info(HANDLE h, BY_HANDLE_FILE_INFORMATION *info);
// FlushFileBuffers.
BOOL flush_file(HANDLE h);
// MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
BOOL move_replace(const wchar_t *from, const wchar_t *to);
// MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH): never over an existing name.
BOOL move_new(const wchar_t *from, const wchar_t *to);
// GetFileAttributesW (INVALID_FILE_ATTRIBUTES with the error set).
DWORD file_attributes(const wchar_t *path);
// DeleteFileW.
BOOL delete_file(const wchar_t *path);
// The TOKEN_USER of the process's token (OpenProcessToken and
// GetTokenInformation), in *buf.
BOOL token_user(std::vector<uint8_t> *buf);
// SetSecurityInfo of a file's DACL, protected from inheritance; returns a
// Win32 error code (ERROR_SUCCESS) as that function does.
DWORD set_protected_dacl(HANDLE h, ACL *dacl);
// BCryptGenRandom with the system-preferred generator; returns the NTSTATUS.
LONG gen_random(void *buf, ULONG len);
// The file's size set to size (SetFilePointerEx and SetEndOfFile, which
// allocate its blocks), with the file pointer put back at its start.
BOOL set_file_size(HANDLE h, uint64_t size);
// The first len bytes of a file open for reading and writing, mapped shared
// and writable (CreateFileMappingW and MapViewOfFile); nullptr with the
// error set when they cannot be.
void *map_file(HANDLE h, size_t len);
// FlushViewOfFile of the whole view, and UnmapViewOfFile.
BOOL flush_view(void *addr);
BOOL unmap_view(void *addr);
// VirtualAlloc of committed read-write memory (nullptr when there is none)
// and its VirtualFree.
void *virtual_alloc(size_t len);
BOOL virtual_free(void *addr);
// GetStdHandle.
HANDLE std_handle(DWORD which);
// Sleep.
void sleep_ms(DWORD ms);
// GetProcessAffinityMask of the current process: its mask into *mask.
BOOL process_affinity(DWORD_PTR *mask);
// GetFullPathNameW.
DWORD full_path_name(const wchar_t *path, DWORD len, wchar_t *buf);
// The process: SetErrorMode and GetErrorMode; SetConsoleCtrlHandler(handler,
// TRUE); the process's command line split as CommandLineToArgvW splits
// GetCommandLineW (nullptr with the error set when it cannot be), to be
// given back with LocalFree.
UINT set_error_mode(UINT mode);
UINT error_mode();
BOOL add_ctrl_handler(PHANDLER_ROUTINE handler);
wchar_t **command_line_args(int *count);
void local_free(void *mem);
// Folders and their access lists: CreateDirectoryW; GetSecurityInfo of a
// handle's owner and DACL (a Win32 error code; *sd given back with
// local_free, *owner and *dacl point into it).
BOOL create_directory(const wchar_t *path, SECURITY_ATTRIBUTES *sa);
DWORD owner_and_dacl(HANDLE h, PSID *owner, ACL **dacl, PSECURITY_DESCRIPTOR *sd);
// LockFileEx of the one byte at offset, exclusive, waiting for it;
// UnlockFileEx of it.
BOOL lock_byte(HANDLE h, uint64_t offset);
BOOL unlock_byte(HANDLE h, uint64_t offset);
// WriteFile at offset (the offset in an OVERLAPPED).
BOOL write_at(HANDLE h, const void *buf, DWORD len, DWORD *written, uint64_t offset);
// GetVolumePathNameW and GetDriveTypeW.
BOOL volume_path(const wchar_t *path, wchar_t *buf, DWORD len);
UINT drive_type(const wchar_t *root);
// GetComputerNameExW(ComputerNameDnsHostname).
BOOL computer_name(wchar_t *buf, DWORD *len);
// GetConsoleMode.
BOOL console_mode(HANDLE h, DWORD *mode);

}  // namespace sys
