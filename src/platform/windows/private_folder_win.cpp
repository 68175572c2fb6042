// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Private folders and append-only logs on Windows, over the sys seam.
//
// The folder's lock. A folder's handle cannot take a byte-range lock, and
// an open of the folder itself that shares nothing would also keep the
// system from renaming a finished file into it (a rename opens the folder
// it renames into, sharing only reading and writing) and would wait on any
// program that merely lists the folder. So the lock is a file in the
// folder, opened with no sharing at all and deleted when its handle closes:
// while one handle has it open no other open of it succeeds, in this
// process or another, and the system closes the handle however the run
// ends, so nothing stays behind (a power cut may leave the empty file,
// which the next run opens and takes as it is). The folder admits the
// current user alone, so only the user's own runs can hold it.
//
// The log's lock is LockFileEx on the log's own handle, of one byte far
// past any end the log reaches: Windows locks are mandatory, and a lock on
// the log's bytes would keep every other program from reading it while a
// run appends.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/fileio_common.h"
#include "platform/private_folder.h"
#include "platform/windows/win_common.h"

#include <sddl.h>  // after windows.h, which it needs

namespace {

constexpr uint64_t logLockByte = uint64_t{1} << 62;
constexpr DWORD folderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;  // never moved while open
constexpr DWORD folderFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD longestLockWait = 50;  // ms between two tries of a held lock

status io_error(DWORD err) { return failure(fault::io, win_reason(err)); }
status bad_name() { return io_error(ERROR_NO_UNICODE_TRANSLATION); }

HANDLE handle_of(native_file f) { return reinterpret_cast<HANDLE>(f); }
native_file native_of(HANDLE h) { return reinterpret_cast<native_file>(h); }

void close_native(native_file *f) {
    if (*f != -1) sys::close_handle(handle_of(*f));
    *f = -1;
}

// The current user (a TOKEN_USER in buf); nullptr with the error set.
PSID current_user(std::vector<uint8_t> *buf) {
    if (!sys::token_user(buf)) return nullptr;
    PSID sid = reinterpret_cast<const TOKEN_USER *>(buf->data())->User.Sid;
    if (IsValidSid(sid)) return sid;
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
}

// What a new folder or log is made with: the current user its owner and
// the one entry of its access list, protected from inheritance; the folders
// and files made in it later inherit that entry.
struct user_only {
    std::vector<uint8_t> user;
    std::vector<uint8_t> aclBuf;
    SECURITY_DESCRIPTOR sd{};
    SECURITY_ATTRIBUTES sa{};
};

// Builds *u for a folder (inherited by what is made in it) or a file; false
// with the error set when it cannot.
bool make_user_only(user_only *u, bool folder) {
    PSID sid = current_user(&u->user);
    if (sid == nullptr) return false;
    const DWORD aclSize = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                             GetLengthSid(sid) - sizeof(DWORD));
    u->aclBuf.assign(aclSize, 0);
    auto *acl = reinterpret_cast<ACL *>(u->aclBuf.data());
    const DWORD inherit = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&u->sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&u->sd, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&u->sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&u->sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    u->sa.nLength = sizeof u->sa;
    u->sa.lpSecurityDescriptor = &u->sd;
    u->sa.bInheritHandle = FALSE;
    return true;
}

// A SID in its S-1-5-... form.
std::string sid_text(PSID sid) {
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
    std::string s = wide_to_utf8(text, wcslen(text));
    sys::local_free(text);
    return s;
}

// A security descriptor the system allocated, given back when it goes.
struct descriptor_held {
    PSECURITY_DESCRIPTOR sd = nullptr;
    descriptor_held() = default;
    descriptor_held(const descriptor_held &) = delete;
    descriptor_held &operator=(const descriptor_held &) = delete;
    ~descriptor_held() {
        if (sd != nullptr) sys::local_free(sd);
    }
};

// Whether the access list lets anyone in but user: the reason, or "".
// Entries that deny are no concern; one that allows someone else, or of a
// kind not judged here, is. The system itself (LocalSystem) is no one
// else: it opens every file whatever the list says, as root does a 0700
// folder, and Wine lists it for every file.
std::string others_let_in(ACL *dacl, PSID user) {
    if (dacl == nullptr) return "it holds keys: it has no access list, so anyone may open it";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return "it holds keys: its access list cannot be read";
        const BYTE type = static_cast<const ACE_HEADER *>(ace)->AceType;
        if (type == ACCESS_DENIED_ACE_TYPE) continue;
        if (type != ACCESS_ALLOWED_ACE_TYPE)
            return "it holds keys: its access list has an entry of type " + std::to_string(type) +
                   ", not only the current user's";
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
        if (!EqualSid(sid, user) && !IsWellKnownSid(sid, WinLocalSystemSid))
            return "it holds keys: its access list lets " + sid_text(sid) +
                   " in, not only the current user";
    }
    return {};
}

// Judges the owner of what h is open on and, when wholeList, its access
// list.
status judge_access(HANDLE h, bool wholeList) {
    std::vector<uint8_t> userBuf;
    PSID user = current_user(&userBuf);
    if (user == nullptr) return io_error(GetLastError());
    PSID owner = nullptr;
    ACL *dacl = nullptr;
    descriptor_held held;
    if (const DWORD e = sys::owner_and_dacl(h, &owner, &dacl, &held.sd); e != ERROR_SUCCESS)
        return io_error(e);
    if (owner == nullptr || !EqualSid(owner, user))
        return failure(fault::refused, "it belongs to another user");
    if (!wholeList) return success();
    const std::string why = others_let_in(dacl, user);
    return why.empty() ? success() : failure(fault::refused, why);
}

// Opens the folder name without following a reparse point at its name,
// sharing no deletion (so that it is neither moved nor removed while it is
// open), and judges what it opened.
status open_judged_folder(const std::string &name, HANDLE *out) {
    std::wstring path;
    if (!system_path(name, &path)) return bad_name();
    HANDLE h = sys::create_file(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, folderShare,
                                nullptr, OPEN_EXISTING, folderFlags);
    if (h == INVALID_HANDLE_VALUE) return io_error(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    status s = success();
    if (!sys::file_info(h, &info))
        s = io_error(GetLastError());
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        s = failure(fault::refused, "it is a link or a junction");
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        s = failure(fault::refused, "it is not a folder");
    else
        s = judge_access(h, true);
    if (!s) {
        sys::close_handle(h);
        return s;
    }
    *out = h;
    return success();
}

// Creates the folder name with the current user's access alone unless
// something has the name.
status make_folder(const std::string &name) {
    std::wstring path;
    if (!system_path(name, &path)) return bad_name();
    user_only u;
    if (!make_user_only(&u, true))
        return failure(fault::io, "cannot limit access to the current user: " +
                                      win_reason(GetLastError()));
    if (sys::create_directory(path.c_str(), &u.sa)) return success();
    const DWORD err = GetLastError();
    return err == ERROR_ALREADY_EXISTS ? success() : io_error(err);
}

bool starts_with(const std::wstring &s, const wchar_t *prefix) { return s.rfind(prefix, 0) == 0; }

// Refuses a name on a network drive or share, before anything is made
// there: appends from several machines are not atomic there.
status refuse_remote(const std::string &name) {
    std::wstring path;
    if (!system_path(name, &path)) return bad_name();
    std::vector<wchar_t> full(32768);
    const DWORD n = sys::full_path_name(path.c_str(), static_cast<DWORD>(full.size()), full.data());
    if (n == 0 || n >= full.size()) return io_error(n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    const std::wstring abs(full.data(), n);
    const bool unc = starts_with(abs, L"\\\\?\\UNC\\") ||
                     (starts_with(abs, L"\\\\") && !starts_with(abs, L"\\\\?\\") &&
                      !starts_with(abs, L"\\\\.\\"));
    if (unc)
        return failure(fault::refused,
                       "it is on a network share, where appends to the manifest are not atomic");
    std::vector<wchar_t> root(full.size());
    if (!sys::volume_path(abs.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return io_error(GetLastError());
    if (sys::drive_type(root.data()) == DRIVE_REMOTE)
        return failure(fault::refused,
                       "it is on a network drive, where appends to the manifest are not atomic");
    return success();
}

std::string without_trailing_separators(const char *path) {
    std::string name = path;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\') &&
           !(name.size() == 3 && name[1] == ':'))
        name.pop_back();
    return name;
}

std::string inside(const std::string &folder, std::string_view leaf) {
    std::string name = folder;
    if (!name.empty() && name.back() != '/' && name.back() != '\\') name += '/';
    name += leaf;
    return name;
}

// Whether a failed open of the folder's lock file means that another
// handle has it (or has just let it go and it is being deleted).
bool lock_busy(DWORD err, const std::wstring &path) {
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return true;
    if (err != ERROR_ACCESS_DENIED) return false;
    // A read-only file of the name is refused for good, not waited for.
    const DWORD attrs = sys::file_attributes(path.c_str());
    return attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_READONLY) == 0;
}

}  // namespace

private_folder::private_folder(private_folder &&other) noexcept { *this = std::move(other); }

private_folder &private_folder::operator=(private_folder &&other) noexcept {
    if (this != &other) {
        close_native(&lock);
        close_native(&fd);
        fd = other.fd;
        lock = other.lock;
        path = std::move(other.path);
        other.fd = -1;
        other.lock = -1;
    }
    return *this;
}

private_folder::~private_folder() {
    close_native(&lock);
    close_native(&fd);
}

status private_folder_open(private_folder *f, const char *path) {
    const std::string name = without_trailing_separators(path);
    if (name.empty()) return io_error(ERROR_PATH_NOT_FOUND);
    // Not even created on a network drive.
    status s = refuse_remote(name);
    if (s) s = make_folder(name);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (s) s = open_judged_folder(name, &h);
    if (!s) return s;
    *f = private_folder{};
    f->fd = native_of(h);
    f->path = path;
    return success();
}

status private_folder_open_in(const private_folder &parent, std::string_view leaf,
                              private_folder *f) {
    const std::string name = inside(parent.path, leaf);
    if (status s = make_folder(name); !s) return s;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (status s = open_judged_folder(name, &h); !s) return s;
    *f = private_folder{};
    f->fd = native_of(h);
    f->path = name;
    return success();
}

status private_folder_lock(const private_folder &f) {
    std::wstring path;
    if (!system_path(inside(f.path, lock_leaf(".folder")), &path)) return bad_name();
    for (DWORD pause = 1;; pause = std::min(pause * 2, longestLockWait)) {
        HANDLE h = sys::create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                    OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY |
                                        FILE_FLAG_DELETE_ON_CLOSE);
        if (h != INVALID_HANDLE_VALUE) {
            close_native(&f.lock);
            f.lock = native_of(h);
            return success();
        }
        const DWORD err = GetLastError();
        if (!lock_busy(err, path)) return io_error(err);
        sys::sleep_ms(pause);
    }
}

status private_folder_entry(const private_folder &f, std::string_view leaf, entry_kind *kind) {
    std::wstring path;
    if (!system_path(inside(f.path, leaf), &path)) return bad_name();
    const DWORD attrs = sys::file_attributes(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return io_error(err);
        *kind = entry_kind::none;
        return success();
    }
    const bool regular =
        (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    *kind = regular ? entry_kind::regular : entry_kind::other;
    return success();
}

status private_folder_remove(const private_folder &f, std::string_view leaf) {
    std::wstring path;
    if (!system_path(inside(f.path, leaf), &path)) return bad_name();
    return sys::delete_file(path.c_str()) ? success() : io_error(GetLastError());
}

append_log::~append_log() { close_native(&fd); }

status append_log_open(append_log *log, const private_folder &dir, std::string_view leaf) {
    std::wstring path;
    if (!system_path(inside(dir.path, leaf), &path)) return bad_name();
    user_only u;
    if (!make_user_only(&u, false))
        return failure(fault::io, "cannot limit access to the current user: " +
                                      win_reason(GetLastError()));
    // A folder of the name opens too (backup semantics), to be refused as
    // what it is.
    HANDLE h = sys::create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &u.sa, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | folderFlags);
    if (h == INVALID_HANDLE_VALUE) return io_error(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    status s = success();
    if (sys::file_type(h) != FILE_TYPE_DISK || !sys::file_info(h, &info))
        s = failure(fault::refused, "it is not a regular file");
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        s = failure(fault::refused, "it is a link or a junction");
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        s = failure(fault::refused, "it is not a regular file");
    else
        s = judge_access(h, false);
    if (!s) {
        sys::close_handle(h);
        return s;
    }
    log->fd = native_of(h);
    return success();
}

status append_log_lock(const append_log &log) {
    return sys::lock_byte(handle_of(log.fd), logLockByte) ? success() : io_error(GetLastError());
}

void append_log_unlock(const append_log &log) {
    (void)sys::unlock_byte(handle_of(log.fd), logLockByte);
}

status append_log_read(const append_log &log, uint64_t offset, std::string *out) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        DWORD n = 0;
        if (!sys::read_at(handle_of(log.fd), buf.data(), static_cast<DWORD>(buf.size()), &n, offset))
            return io_error(GetLastError());
        if (n == 0) return success();
        out->append(buf.data(), n);
        offset += n;
    }
}

// The log is written at the end its reader found under the lock: a
// position of the caller's, not the handle's, so that cutting it back never
// moves where the next append goes.
status append_log_append(const append_log &log, uint64_t size, std::string_view bytes) {
    if (bytes.size() > 0xFFFFFFFFu) return io_error(ERROR_INVALID_PARAMETER);
    DWORD n = 0;
    const BOOL ok = sys::write_at(handle_of(log.fd), bytes.data(), static_cast<DWORD>(bytes.size()),
                                  &n, size);
    if (ok && n == bytes.size()) return success();
    const std::string why = !ok ? win_reason(GetLastError())
                                : "wrote only " + std::to_string(n) + " of " +
                                      std::to_string(bytes.size()) + " bytes";
    // No torn line stays: the log is cut back to what it held.
    if (n > 0 && !sys::set_file_size(handle_of(log.fd), size))
        return failure(fault::io,
                       why + ", and it could not be cut back: " + win_reason(GetLastError()));
    return failure(fault::io, why);
}

status append_log_cut(const append_log &log, uint64_t size) {
    return sys::set_file_size(handle_of(log.fd), size) ? success() : io_error(GetLastError());
}

status append_log_sync(const append_log &log) {
    return sys::flush_file(handle_of(log.fd)) ? success() : io_error(GetLastError());
}

std::string host_name() {
    std::array<wchar_t, 256> name{};
    DWORD len = static_cast<DWORD>(name.size());
    if (!sys::computer_name(name.data(), &len)) return {};
    return wide_to_utf8(name.data(), len);
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    return sys::console_mode(sys::std_handle(STD_ERROR_HANDLE), &mode) != 0;
}
