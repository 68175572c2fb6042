// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Files on Windows: every call goes through the sys seam and is checked.
// Names are UTF-8 and reach the system as UTF-16; every file is opened in
// binary, by handle, never through the C library's text mode.
#include <algorithm>
#include <functional>
#include <array>
#include <vector>

#include "platform/fileio.h"
#include "platform/fileio_common.h"
#include "platform/windows/win_common.h"

namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

status io_error(DWORD err) { return failure(fault::io, win_reason(err)); }
status bad_name() { return failure(fault::io, win_reason(ERROR_NO_UNICODE_TRANSLATION)); }

HANDLE handle_of(native_file f) { return reinterpret_cast<HANDLE>(f); }
native_file native_of(HANDLE h) { return reinterpret_cast<native_file>(h); }

// What a handle is: a file on disk (a regular file or a folder), a
// character device (NUL, CON, a serial port), a pipe.
struct handle_kind {
    DWORD type = FILE_TYPE_UNKNOWN;
    bool directory = false;
    file_id id;
    uint64_t size = 0;
    bool readOnly = false;
};

// Looks at an open handle; false with the error set when it cannot.
bool inspect(HANDLE h, handle_kind *k) {
    k->type = sys::file_type(h);
    if (k->type == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS) return false;
    if (k->type != FILE_TYPE_DISK) return true;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!sys::file_info(h, &info)) return false;
    k->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    k->readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    k->id = file_id{true, info.dwVolumeSerialNumber,
                    static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    k->size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    return true;
}


// The folder part of name with its final separator ("" for a bare name,
// "C:" for a name relative to a drive's current folder).
std::string folder_of(const std::string &name) {
    const size_t sep = name.find_last_of("/\\");
    if (sep != std::string::npos) return name.substr(0, sep + 1);
    if (name.size() >= 2 && name[1] == ':') return name.substr(0, 2);
    return std::string();
}

// The security descriptor of a file that only the current user may open:
// a protected DACL with one entry granting that user full access (as
// private keys are kept), so nothing is inherited from the folder.
struct owner_only_dacl {
    std::vector<uint8_t> user;    // TOKEN_USER
    std::vector<uint8_t> aclBuf;  // the ACL
    SECURITY_DESCRIPTOR sd{};
    SECURITY_ATTRIBUTES sa{};

    ACL *acl() { return reinterpret_cast<ACL *>(aclBuf.data()); }
};

// Builds *d; false with the error set when it cannot.
bool make_owner_only(owner_only_dacl *d) {
    if (!sys::token_user(&d->user)) return false;
    const auto *tu = reinterpret_cast<const TOKEN_USER *>(d->user.data());
    PSID sid = tu->User.Sid;
    if (!IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
    const DWORD aclSize = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) +
                                             GetLengthSid(sid) - sizeof(DWORD));
    d->aclBuf.assign(aclSize, 0);
    if (!InitializeAcl(d->acl(), aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(d->acl(), ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&d->sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&d->sd, TRUE, d->acl(), FALSE) ||
        !SetSecurityDescriptorControl(&d->sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    d->sa.nLength = sizeof d->sa;
    d->sa.lpSecurityDescriptor = &d->sd;
    d->sa.bInheritHandle = FALSE;
    return true;
}

// Creates a new temporary file beside name with an unpredictable name
// (CREATE_NEW: never an existing file nor through a link), shared for
// deletion only so that the console control handler can remove it.
// Returns the handle, or INVALID_HANDLE_VALUE with *err set.
HANDLE create_temporary_file(const std::string &name, SECURITY_ATTRIBUTES *sa, std::string *temp,
                             std::wstring *wtemp, DWORD *err) {
    const std::string folder = folder_of(name);
    const std::string leaf = name.substr(folder.size());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<uint8_t, 12> rnd{};
        if (sys::gen_random(rnd.data(), static_cast<ULONG>(rnd.size())) < 0) {
            *err = ERROR_GEN_FAILURE;
            return INVALID_HANDLE_VALUE;
        }
        *temp = folder + temporary_leaf(leaf, rnd);
        if (!system_path(*temp, wtemp)) {
            *err = ERROR_NO_UNICODE_TRANSLATION;
            return INVALID_HANDLE_VALUE;
        }
        // Rights on the access list only for a file that gets its own.
        // Read and write: the image may be built in the file mapped.
        const DWORD access =
            GENERIC_READ | GENERIC_WRITE | (sa != nullptr ? READ_CONTROL | WRITE_DAC : 0);
        HANDLE h = sys::create_file(wtemp->c_str(), access, FILE_SHARE_DELETE, sa, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL);
        if (h != INVALID_HANDLE_VALUE) return h;
        *err = GetLastError();
        if (*err != ERROR_FILE_EXISTS && *err != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
    }
    *err = ERROR_FILE_EXISTS;
    return INVALID_HANDLE_VALUE;
}

// Opens the existing path and looks at what it holds: the handle in *h, or
// an error (its code also left as the last error) with nothing left open.
status open_inspected(const std::wstring &path, DWORD access, DWORD share, DWORD flags,
                      HANDLE *h, handle_kind *k) {
    *h = sys::create_file(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags);
    if (*h != INVALID_HANDLE_VALUE && inspect(*h, k)) return success();
    const DWORD err = GetLastError();
    if (*h != INVALID_HANDLE_VALUE) sys::close_handle(*h);
    *h = INVALID_HANDLE_VALUE;
    status s = io_error(err);
    SetLastError(err);  // for a caller that tells one error from another
    return s;
}

// Opens an existing destination that is not a file on disk (a device such
// as NUL or CON, a pipe) for writing as it is.
status open_direct_path(output_file *out, const std::wstring &path) {
    HANDLE h = INVALID_HANDLE_VALUE;
    handle_kind k;
    if (status s = open_inspected(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  FILE_ATTRIBUTE_NORMAL, &h, &k);
        !s)
        return s;
    if (k.type == FILE_TYPE_DISK) {  // put there since it was looked at: not written
        sys::close_handle(h);
        return failure(fault::io, "the file changed while it was opened");
    }
    state_of(out).fd = native_of(h);
    return success();
}

// What path is now: nothing (*exists false), or through any link a file
// on disk, a folder, a device or a pipe. A link to nothing is nothing: it
// is replaced, not followed.
status look_up_path(const std::wstring &path, handle_kind *k, bool *exists) {
    *exists = false;
    HANDLE h = INVALID_HANDLE_VALUE;
    status s = open_inspected(path, FILE_READ_ATTRIBUTES, shareAll, FILE_FLAG_BACKUP_SEMANTICS, &h, k);
    if (!s) {
        const DWORD err = GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? success() : s;
    }
    sys::close_handle(h);
    *exists = true;
    return success();
}

}  // namespace

// Windows files have no owner that the trust rule could read the way POSIX
// files do; the access lists decide who may plant what.
status open_input(input_file *in, const char *name, bool /*refuseForeignLinks*/) {
    close_input(in);
    std::wstring path;
    if (!system_path(name, &path)) return bad_name();
    // Folders open too (backup semantics), to be refused as folders.
    HANDLE h = INVALID_HANDLE_VALUE;
    handle_kind k;
    if (status s = open_inspected(path, GENERIC_READ, shareAll, FILE_FLAG_BACKUP_SEMANTICS, &h, &k);
        !s)
        return s;
    if (k.type != FILE_TYPE_DISK || k.directory) {
        sys::close_handle(h);
        return failure(fault::not_regular, k.directory ? "Is a directory" : "not a regular file");
    }
    in->fd = native_of(h);
    in->size = static_cast<int64_t>(k.size);
    in->id = k.id;
    return success();
}

status input_stamp(const input_file &in, file_stamp *out) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!sys::file_info(handle_of(in.fd), &info)) return io_error(GetLastError());
    const uint64_t written = static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                             info.ftLastWriteTime.dwLowDateTime;
    *out = file_stamp{static_cast<int64_t>(static_cast<uint64_t>(info.nFileSizeHigh) << 32 |
                                           info.nFileSizeLow),
                      static_cast<int64_t>(written), 0};
    return success();
}

void close_input(input_file *in) {
    if (in->fd != -1) sys::close_handle(handle_of(in->fd));  // nothing written to lose
    in->fd = -1;
}

status read_upto(const input_file &in, uint64_t offset, std::span<uint8_t> buf, size_t *got) {
    size_t done = 0;
    while (done < buf.size()) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size() - done, 1u << 30));
        DWORD n = 0;
        if (!sys::read_at(handle_of(in.fd), buf.data() + done, want, &n, offset + done))
            return io_error(GetLastError());
        if (n == 0) break;
        done += n;
    }
    *got = done;
    return success();
}

status output_write(output_file *out, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD n = 0;
        if (!sys::write_file(handle_of(state_of(out).fd), data.data() + done, want, &n))
            return io_error(GetLastError());
        if (n == 0) return io_error(ERROR_WRITE_FAULT);
        done += n;
    }
    return success();
}

// No read leases here: the stamps alone tell.
read_lease::~read_lease() = default;
lease_result lease_take(const input_file &, read_lease *) { return lease_result::unavailable; }
bool lease_broken(read_lease *) { return false; }
void lease_release(read_lease *lease) { lease->fd = -1; }

namespace prim {

bool lock_folder(output_lock *lock, const char *name) {
    const std::string full = name, folder = folder_of(full);
    lock->leaf = lock_leaf(full.substr(folder.size()));
    lock->shown = folder + lock->leaf;
    return true;
}

void lock_open(output_lock *lock, lock_found *found) {
    *found = lock_found{};
    std::wstring path;
    if (!system_path(lock->shown, &path)) {
        found->reason = win_reason(ERROR_NO_UNICODE_TRANSLATION);
        return;
    }
    // No sharing: a second run cannot open it while the first holds it;
    // deleted when the last handle goes, however the run ends.
    HANDLE h = sys::create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        found->busy = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
        found->reason = win_reason(err);
        return;
    }
    lock->fd = native_of(h);
    found->opened = found->exists = found->regular = found->ownedByUser = true;
}

lock_take_result lock_take(output_lock * /*lock: held since its opening*/) {
    return lock_take_result::held;
}

bool lock_confirm(output_lock *lock) {
    lock->held = true;
    return true;
}

void lock_release(output_lock *lock) {
    lock->held = false;
    lock_close(lock);
}

void lock_close(output_lock *lock) {
    if (lock->fd != -1) sys::close_handle(handle_of(lock->fd));  // and the lock file goes with it
    lock->fd = -1;
}

void lock_pause(int ms) { sys::sleep_ms(static_cast<DWORD>(ms)); }

}  // namespace prim

namespace prim {

status check_name(const std::string &name) {
    if (name.empty()) return io_error(ERROR_FILE_NOT_FOUND);
    if (name.back() == '/' || name.back() == '\\') return failure(fault::io, "Is a directory");
    std::wstring path;
    return system_path(name, &path) ? success() : bad_name();
}

// Standard output and standard error are forbidden where they are a file
// on disk; devices and pipes have no name an output could give.
forbidden_files forbidden(std::span<const file_id> inputs) {
    forbidden_files f{inputs, {}};
    const DWORD which[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 2; ++i) {
        HANDLE h = sys::std_handle(which[i]);
        handle_kind k;
        if (h != nullptr && h != INVALID_HANDLE_VALUE && inspect(h, &k) && k.type == FILE_TYPE_DISK)
            f.stdStreams[i] = k.id;
    }
    return f;
}

status open_folder(output_file *out) {
    output_access::state &o = state_of(out);
    // Paths throughout: a folder that holds an open file cannot be moved.
    o.leaf = o.name.substr(folder_of(o.name).size());
    return success();
}

// Windows files have no owner that the trust rule could read the way POSIX
// files do: devices and pipes are written, the access lists decide who may
// plant what.
status look_up(const output_file &out, destination *d) {
    const output_access::state &o = state_of(out);
    std::wstring path;
    if (!system_path(o.name, &path)) return bad_name();
    handle_kind k;
    if (status s = look_up_path(path, &k, &d->exists); !s) return s;
    if (!d->exists) return success();
    d->directory = k.type == FILE_TYPE_DISK && k.directory;
    d->regular = k.type == FILE_TYPE_DISK && !k.directory;
    d->readOnly = k.readOnly;
    d->id = k.id;
    d->ownerTrusted = true;
    d->specialTrusted = true;
    d->path = o.name;
    return success();
}

status open_direct(output_file *out, const destination & /*d*/, const forbidden_files & /*refuse*/) {
    std::wstring path;
    if (!system_path(state_of(out).name, &path)) return bad_name();
    return open_direct_path(out, path);
}

status check_writable(const output_file &out, const destination &d) {
    // Read-only, denied by its ACL, or held open by a process that shares it
    // with no writer.
    if (d.readOnly) return io_error(ERROR_ACCESS_DENIED);
    std::wstring path;
    if (!system_path(state_of(out).name, &path)) return bad_name();
    HANDLE probe = sys::create_file(path.c_str(), FILE_WRITE_DATA, shareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL);
    if (probe == INVALID_HANDLE_VALUE) return io_error(GetLastError());
    sys::close_handle(probe);
    return success();
}

status create_temporary(output_file *out, output_kind kind) {
    output_access::state &o = state_of(out);
    // Key material: only the current user may open the file, or it is not
    // written. Images without it take the folder's inherited permissions.
    owner_only_dacl dacl;
    const bool secret = kind != output_kind::image;
    if (secret && !make_owner_only(&dacl))
        return failure(fault::io, "cannot limit access to the current user: " +
                                      win_reason(GetLastError()));
    std::wstring wtemp;
    DWORD err = 0;
    {
        // No console event between the creation and the registration.
        cleanup_events_held held;
        HANDLE h = create_temporary_file(o.name, secret ? &dacl.sa : nullptr, &o.temp, &wtemp, &err);
        if (h == INVALID_HANDLE_VALUE) {
            o.temp.clear();
            return io_error(err);
        }
        o.fd = native_of(h);
        o.slot = cleanup_register_held(wtemp);
    }
    if (secret) {
        // Set once more on the open file: a file system that keeps no
        // permissions says so here, and the file is not written.
        if (const DWORD e = sys::set_protected_dacl(handle_of(o.fd), dacl.acl());
            e != ERROR_SUCCESS) {
            remove_temporary(out);
            return failure(fault::io, "cannot limit access to the current user: " + win_reason(e));
        }
    }
    return success();
}

status set_mode_and_group(output_file * /*out: the access lists stand*/) { return success(); }

status sync_file(output_file *out) {
    return sys::flush_file(handle_of(state_of(out).fd)) ? success() : io_error(GetLastError());
}

status close_file(output_file *out) {
    output_access::state &o = state_of(out);
    if (o.fd == -1) return success();
    const bool ok = sys::close_handle(handle_of(o.fd)) != 0;
    const DWORD err = GetLastError();
    o.fd = -1;
    return ok ? success() : io_error(err);
}

void hold_events(const std::function<void()> &fn) {
    cleanup_events_held held;
    fn();
}

status rename_into_place(output_file *out) {
    output_access::state &o = state_of(out);
    std::wstring from, to;
    if (!system_path(o.temp, &from) || !system_path(o.name, &to)) return bad_name();
    // Write-through: the rename is on the disk when the call returns.
    if (!sys::move_replace(from.c_str(), to.c_str())) return io_error(GetLastError());
    cleanup_release_held(o.slot);
    o.slot = -1;
    o.temp.clear();
    return success();
}

status rename_create_only(output_file *out) {
    output_access::state &o = state_of(out);
    std::wstring from, to;
    if (!system_path(o.temp, &from) || !system_path(o.name, &to)) return bad_name();
    // Without MOVEFILE_REPLACE_EXISTING the move fails where the name is taken.
    if (!sys::move_new(from.c_str(), to.c_str())) {
        const DWORD err = GetLastError();
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
            return failure(fault::exists, win_reason(err));
        return io_error(err);
    }
    o.published = file_id{true, 0, 0};
    cleanup_release_held(o.slot);
    o.slot = -1;
    o.temp.clear();
    return success();
}

void remove_published(output_file *out) {
    output_access::state &o = state_of(out);
    std::wstring to;
    if (o.published.valid && system_path(o.name, &to)) sys::delete_file(to.c_str());
    o.published = file_id{};
}

status name_taken(const char *name, bool *taken) {
    std::wstring path;
    if (!system_path(name, &path)) return bad_name();
    const DWORD attrs = sys::file_attributes(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        *taken = true;
        return success();
    }
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return io_error(err);
    *taken = false;
    return success();
}

status sync_folder(output_file * /*out: the moves were written through*/) { return success(); }

void remove_temporary(output_file *out) {
    output_access::state &o = state_of(out);
    if (o.fd != -1) sys::close_handle(handle_of(o.fd));
    o.fd = -1;
    if (!o.temp.empty()) {
        std::wstring path;
        if (system_path(o.temp, &path)) sys::delete_file(path.c_str());
    }
    o.temp.clear();
    cleanup_release(o.slot);
    o.slot = -1;
}

void close_folder(output_file * /*out*/) {}

}  // namespace prim
