// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// UTF-8 and UTF-16 names, and Win32 errors in words.
#include <cstddef>
#include <string>

#include "platform/windows/win_common.h"

// Converts names between UTF-8 and UTF-16, prepares long paths for the system calls and words
// Win32 error codes. Both conversions call the system twice, first to count and then to fill a
// buffer of that size. system_path builds on utf8_to_wide and, for a long name, resolves it to a
// full path before adding the prefix that lifts the classic length limit. win_reason stands apart
// and looks its code up in a constant table.
bool utf8_to_wide(const std::string &s, std::wstring *out) {
    out->clear();
    if (s.empty()) return true;
    // The system call takes its length as an int, so a longer name is refused before the cast
    // could change its value.
    if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
    const int len = static_cast<int>(s.size());
    // Malformed UTF-8 makes this return 0 instead of being replaced by other characters. Since len
    // is explicit, no terminator is counted: the two bytes C3 A9 give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, out->data(), n) == n;
}

// Unlike utf8_to_wide this is lenient: an unpaired surrogate becomes U+FFFD, so such a name does
// not convert back to itself. Empty, oversized and failed input all give an empty string.
std::string wide_to_utf8(const wchar_t *w, size_t n) {
    if (n == 0 || n > static_cast<size_t>(INT32_MAX)) return std::string();
    const int len = static_cast<int>(n);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), bytes, nullptr, nullptr);
    return out;
}

// Returns false only when the name does not convert; if resolving fails, *out keeps the plain
// converted name.
bool system_path(const std::string &name, std::wstring *out) {
    if (!utf8_to_wide(name, out)) return false;
    // Below this length every call takes the name as it is; the limit leaves
    // room for the suffix of a temporary file.
    constexpr size_t classicLimit = 200;
    // The length counts UTF-16 units, not UTF-8 bytes. A name already prefixed is passed through
    // as it is.
    if (out->size() < classicLimit || out->rfind(L"\\\\?\\", 0) == 0) return true;
    // The prefix turns off the system's handling of ".", ".." and forward slashes, so the name
    // must be made absolute first. Called with no buffer, this returns a size that includes the
    // terminator.
    const DWORD need = sys::full_path_name(out->c_str(), 0, nullptr);
    if (need == 0) return true;  // the call that uses it says what is wrong
    std::wstring full(need, L'\0');
    const DWORD got = sys::full_path_name(out->c_str(), need, full.data());
    // On success got excludes the terminator and is below need. A larger value means the path no
    // longer fits, as when the current directory changed between the calls.
    if (got == 0 || got >= need) return true;
    full.resize(got);
    // Tested before the plain "\\\\" case, which these would also match. Otherwise
    // \\server\share\x becomes \\?\UNC\server\share\x, and C:\a becomes \\?\C:\a.
    if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0)
        *out = full;  // a device or an already prefixed path
    else if (full.rfind(L"\\\\", 0) == 0)
        *out = L"\\\\?\\UNC\\" + full.substr(2);
    else
        *out = L"\\\\?\\" + full;
    return true;
}

namespace {

// Win32 errors and the words of the POSIX error of the same fault.
struct error_words {
    DWORD err;
    const char *words;
};
// Several codes may share one text, so the words cannot be mapped back to a code. The search stops
// at the first match.
constexpr error_words errorWords[] = {
    {ERROR_FILE_NOT_FOUND, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, "No such file or directory"},
    {ERROR_INVALID_DRIVE, "No such file or directory"},
    {ERROR_BAD_NETPATH, "No such file or directory"},
    {ERROR_BAD_NET_NAME, "No such file or directory"},
    {ERROR_BAD_PATHNAME, "No such file or directory"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {ERROR_PRIVILEGE_NOT_HELD, "Permission denied"},
    {ERROR_WRITE_PROTECT, "Read-only file system"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
    {ERROR_INVALID_HANDLE, "Bad file descriptor"},
    {ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory"},
    {ERROR_OUTOFMEMORY, "Cannot allocate memory"},
    {ERROR_HANDLE_DISK_FULL, "No space left on device"},
    {ERROR_DISK_FULL, "No space left on device"},
    {ERROR_FILE_EXISTS, "File exists"},
    {ERROR_ALREADY_EXISTS, "File exists"},
    {ERROR_INVALID_NAME, "Invalid argument"},
    {ERROR_INVALID_PARAMETER, "Invalid argument"},
    {ERROR_NO_UNICODE_TRANSLATION, "Invalid or incomplete multibyte or wide character"},
    {ERROR_FILENAME_EXCED_RANGE, "File name too long"},
    {ERROR_DIRECTORY, "Not a directory"},
    {ERROR_DIR_NOT_EMPTY, "Directory not empty"},
    {ERROR_SHARING_VIOLATION, "the file is in use by another process"},
    {ERROR_LOCK_VIOLATION, "the file is in use by another process"},
    {ERROR_NOT_SAME_DEVICE, "Invalid cross-device link"},
    {ERROR_CRC, "Input/output error"},
    {ERROR_READ_FAULT, "Input/output error"},
    {ERROR_WRITE_FAULT, "Input/output error"},
    {ERROR_GEN_FAILURE, "Input/output error"},
    {ERROR_IO_DEVICE, "Input/output error"},
    {ERROR_BROKEN_PIPE, "Broken pipe"},
    {ERROR_NO_DATA, "Broken pipe"},
    {ERROR_PIPE_BUSY, "Device or resource busy"},
    {ERROR_NOT_READY, "No medium found"},
    {ERROR_CANT_RESOLVE_FILENAME, "Too many levels of symbolic links"},
    {ERROR_INVALID_FUNCTION, "Operation not supported"},
    {ERROR_NOT_SUPPORTED, "Operation not supported"},
};

}  // namespace

std::string win_reason(DWORD err) {
    for (const error_words &e : errorWords)
        if (e.err == err) return e.words;
    // A code outside the table is still reported, in decimal: 1450 gives "Windows error 1450".
    return "Windows error " + std::to_string(err);
}
