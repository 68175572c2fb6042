// UTF-8 and UTF-16 names, and Win32 errors in words.
#include <cstddef>
#include <string>

#include "win_common.h"

bool utf8_to_wide(const std::string &s, std::wstring *out) {
    out->clear();
    if (s.empty()) return true;
    if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
    const int len = static_cast<int>(s.size());
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), len, out->data(), n) == n;
}

std::string wide_to_utf8(const wchar_t *w, size_t n) {
    if (n == 0 || n > static_cast<size_t>(INT32_MAX)) return std::string();
    const int len = static_cast<int>(n);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), bytes, nullptr, nullptr);
    return out;
}

bool system_path(const std::string &name, std::wstring *out) {
    if (!utf8_to_wide(name, out)) return false;
    // Below this length every call takes the name as it is; the limit leaves
    // room for the suffix of a temporary file.
    constexpr size_t classicLimit = 200;
    if (out->size() < classicLimit || out->rfind(L"\\\\?\\", 0) == 0) return true;
    const DWORD need = GetFullPathNameW(out->c_str(), 0, nullptr, nullptr);
    if (need == 0) return true;  // the call that uses it says what is wrong
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(out->c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return true;
    full.resize(got);
    if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0)
        *out = full;  // a device or an already prefixed path
    else if (full.rfind(L"\\\\", 0) == 0)
        *out = L"\\\\?\\UNC\\" + full.substr(2);
    else
        *out = L"\\\\?\\" + full;
    return true;
}

std::string win_reason(DWORD err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return "Permission denied";
    case ERROR_WRITE_PROTECT:
        return "Read-only file system";
    case ERROR_TOO_MANY_OPEN_FILES:
        return "Too many open files";
    case ERROR_INVALID_HANDLE:
        return "Bad file descriptor";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "Cannot allocate memory";
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
        return "No space left on device";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return "File exists";
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        return "Invalid argument";
    case ERROR_NO_UNICODE_TRANSLATION:
        return "Invalid or incomplete multibyte or wide character";
    case ERROR_FILENAME_EXCED_RANGE:
        return "File name too long";
    case ERROR_DIRECTORY:
        return "Not a directory";
    case ERROR_DIR_NOT_EMPTY:
        return "Directory not empty";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return "the file is in use by another process";
    case ERROR_NOT_SAME_DEVICE:
        return "Invalid cross-device link";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
        return "Input/output error";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return "Broken pipe";
    case ERROR_PIPE_BUSY:
        return "Device or resource busy";
    case ERROR_NOT_READY:
        return "No medium found";
    case ERROR_CANT_RESOLVE_FILENAME:
        return "Too many levels of symbolic links";
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return "Operation not supported";
    default:
        return "Windows error " + std::to_string(err);
    }
}
