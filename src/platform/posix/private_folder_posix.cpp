// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Private folders and append-only logs on POSIX systems, over the sys seam.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/private_folder.h"
#include "platform/posix/sys.h"

namespace {

// Takes the number as an argument because callers save errno before a close or another call can
// overwrite it.
status io_error(int err) { return failure(fault::io, std::strerror(err)); }

// Keeps the permission and special bits and drops the file type: 040750 becomes "0750". The mask
// leaves at most four octal digits, so text has room to spare.
std::string octal_mode(mode_t m) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(m & 07777));
    return text;
}

// Opens the folder leaf of dir without following a link at its name, and
// judges what it opened.
status open_owned_folder(int dir, const char *leaf, int *fd, struct stat *st) {
    *fd = sys::openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (*fd == -1) {
        // The fstatat below may overwrite errno, so the reason the open failed is kept first.
        const int err = errno;
        struct stat lst {};
        // For a link, O_NOFOLLOW with O_DIRECTORY may report either error, so the name is looked
        // at again to word the refusal. This only picks the message: if the entry has become a
        // folder meanwhile, the first error is still returned.
        if ((err == ELOOP || err == ENOTDIR) &&
            sys::fstatat(dir, leaf, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(lst.st_mode)) return failure(fault::refused, "it is a symbolic link");
            if (!S_ISDIR(lst.st_mode)) return failure(fault::refused, "it is not a folder");
        }
        return io_error(err);
    }
    // Asks the descriptor, not the name, so the owner tested is that of the folder really opened,
    // even if the name is replaced meanwhile.
    if (sys::fstat(*fd, st) != 0) {
        const int err = errno;
        sys::close(*fd);
        *fd = -1;
        return io_error(err);
    }
    // The effective user counts, so even root is refused a folder that belongs to someone else.
    if (st->st_uid != sys::geteuid()) {
        sys::close(*fd);
        *fd = -1;
        return failure(fault::refused, "it belongs to another user");
    }
    return success();
}

// Creates the folder leaf of dir 0700 unless something has the name, and
// makes its name durable in dir before anything is written into it.
status make_folder(int dir, const char *leaf) {
    // EEXIST says only that the name is taken, perhaps by a file or a link. Callers must follow
    // with open_owned_folder, which judges what is there.
    if (sys::mkdirat(dir, leaf, 0700) != 0) return errno == EEXIST ? success() : io_error(errno);
    // EINVAL is let through: some file systems cannot sync a folder, and that should not stop the
    // run.
    if (sys::fsync(dir) != 0 && errno != EINVAL) return io_error(errno);
    return success();
}

}  // namespace

// Goes through the assignment, which closes any fd already held, so fd must start as -1.
private_folder::private_folder(private_folder &&other) noexcept { *this = std::move(other); }

private_folder &private_folder::operator=(private_folder &&other) noexcept {
    if (this != &other) {
        if (fd != -1) sys::close(fd);
        fd = other.fd;
        lock = other.lock;
        path = std::move(other.path);
        // The source gives up its descriptor; otherwise both destructors would close the same
        // number, which may by then belong to another file.
        other.fd = -1;
        other.lock = -1;
    }
    return *this;
}

private_folder::~private_folder() {
    if (fd != -1) sys::close(fd);
}

// Splits path into parent and leaf, creates the leaf if it is absent, then opens and judges it.
// Links in the parent part are followed; only one at the leaf is refused. *f changes only on
// success, when the descriptor it held before is closed.
status private_folder_open(private_folder *f, const char *path) {
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty()) return io_error(ENOENT);
    const size_t slash = name.rfind('/');
    // After trailing slashes are dropped, "keys" gives "." and "keys", "/keys" gives "/" and
    // "keys", and "a/b/" gives "a" and "b". A bare "/" leaves an empty leaf, which mkdirat refuses
    // with ENOENT.
    const std::string parent =
        slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    const int up = sys::openat(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (up == -1) return io_error(errno);
    // Not even created on NFS: the log's appends would not be atomic there.
    status s = sys::is_nfs(up) == 1
                   ? failure(fault::refused,
                             "it is on NFS, where appends to the manifest are not atomic")
                   : make_folder(up, leaf.c_str());
    int fd = -1;
    struct stat st {};
    if (s) s = open_owned_folder(up, leaf.c_str(), &fd, &st);
    sys::close(up);
    if (!s) return s;
    // Any bit for group or others refuses the folder: 0750 & 077 is 050. The mode is reported, not
    // corrected. This concerns folders that existed before, as make_folder asks for 0700.
    if ((st.st_mode & 077) != 0) s = failure(fault::refused, "it holds keys: its mode is " +
                                                                 octal_mode(st.st_mode) +
                                                                 ", not 0700");
    else if (sys::is_nfs(fd) == 1)
        s = failure(fault::refused, "it is on NFS, where appends to the manifest are not atomic");
    if (!s) {
        sys::close(fd);
        return s;
    }
    *f = private_folder{};
    f->fd = fd;
    f->path = path;
    return success();
}

// Works from the parent's descriptor, so a parent renamed since it was opened is still the one
// used. Type and owner are tested here, but not mode or NFS. f must not be parent itself: it is
// reset before parent.path is read.
status private_folder_open_in(const private_folder &parent, std::string_view leaf,
                              private_folder *f) {
    const std::string name(leaf);
    if (status s = make_folder(parent.fd, name.c_str()); !s) return s;
    int fd = -1;
    struct stat st {};
    if (status s = open_owned_folder(parent.fd, name.c_str(), &fd, &st); !s) return s;
    *f = private_folder{};
    f->fd = fd;
    f->path = parent.path;
    if (!f->path.empty() && f->path.back() != '/') f->path += '/';
    f->path += name;
    return success();
}

// The lock belongs to the open descriptor, so it lasts until that is closed, at the latest by the
// destructor of the private_folder holding it. A signal that interrupts the wait just starts it
// again.
status private_folder_lock(const private_folder &f) {
    while (sys::flock_wait(f.fd) != 0) {
        if (errno != EINTR) return io_error(errno);
    }
    return success();
}

// A missing name is an answer, entry_kind::none, not a failure. Links are not followed, so a link
// to a regular file counts as other.
status private_folder_entry(const private_folder &f, std::string_view leaf, entry_kind *kind) {
    const std::string name(leaf);
    struct stat st {};
    if (sys::fstatat(f.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return io_error(errno);
        *kind = entry_kind::none;
        return success();
    }
    *kind = S_ISREG(st.st_mode) ? entry_kind::regular : entry_kind::other;
    return success();
}

// Removes a link itself, not its target, and does not remove folders. A name that is already gone
// is an error here.
status private_folder_remove(const private_folder &f, std::string_view leaf) {
    const std::string name(leaf);
    return sys::unlinkat(f.fd, name.c_str()) == 0 ? success() : io_error(errno);
}

append_log::~append_log() {
    if (fd != -1) sys::close(fd);
}

// Opens or creates the log and accepts only a regular file of the effective user. O_NONBLOCK and
// O_NOCTTY matter before that test: a device under the name must not stall the open or become the
// controlling terminal. The log passed in must hold no descriptor, since its fd is overwritten
// without a close.
status append_log_open(append_log *log, const private_folder &dir, std::string_view leaf) {
    const std::string name(leaf);
    const int fd = sys::openat(dir.fd, name.c_str(),
                               O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                   O_CLOEXEC,
                               0600);
    if (fd == -1) {
        if (errno == ELOOP) return failure(fault::refused, "it is a symbolic link");
        return io_error(errno);
    }
    struct stat st {};
    status s = success();
    if (sys::fstat(fd, &st) != 0)
        s = io_error(errno);
    else if (!S_ISREG(st.st_mode))
        s = failure(fault::refused, "it is not a regular file");
    else if (st.st_uid != sys::geteuid())
        s = failure(fault::refused, "it belongs to another user");
    if (!s) {
        sys::close(fd);
        return s;
    }
    log->fd = fd;
    return success();
}

status append_log_lock(const append_log &log) {
    while (sys::flock_wait(log.fd) != 0) {
        if (errno != EINTR) return io_error(errno);
    }
    return success();
}

void append_log_unlock(const append_log &log) { (void)sys::flock_unlock(log.fd); }

// Adds to *out whatever lies from offset to the end of the file, keeping what the string already
// held. After an error, the pieces read so far remain in it. An offset at or past the end adds
// nothing.
status append_log_read(const append_log &log, uint64_t offset, std::string *out) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = sys::pread(log.fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error(errno);
        if (n == 0) return success();
        out->append(buf.data(), static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
}

// Writes bytes with a single write, since a second one could land after another process's line.
// size must be the log's length before the call, and the lock must be held from measuring it until
// the return, or the cut could remove someone else's line. With size 1000 and 120 of 200 bytes
// written, the file is cut from 1120 back to 1000.
status append_log_append(const append_log &log, uint64_t size, std::string_view bytes) {
    ssize_t n;
    do {
        n = sys::write(log.fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(bytes.size())) return success();
    const std::string why = n < 0 ? std::strerror(errno)
                                  : "wrote only " + std::to_string(n) + " of " +
                                        std::to_string(bytes.size()) + " bytes";
    // No torn line stays: the log is cut back to what it held.
    if (n > 0 && sys::ftruncate(log.fd, static_cast<off_t>(size)) != 0)
        return failure(fault::io, why + ", and it could not be cut back: " + std::strerror(errno));
    return failure(fault::io, why);
}

// size must not exceed the current length: ftruncate would extend the log with zero bytes.
status append_log_cut(const append_log &log, uint64_t size) {
    return sys::ftruncate(log.fd, static_cast<off_t>(size)) == 0 ? success() : io_error(errno);
}

status append_log_sync(const append_log &log) {
    return sys::fsync(log.fd) == 0 ? success() : io_error(errno);
}

std::string host_name() {
    // Zeroed and filled to one byte less than its size, so the name ends in a null even when
    // gethostname cuts it without one.
    char name[256] = {};
    if (sys::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// An error, such as descriptor 2 being closed, counts as no terminal.
bool stderr_is_terminal() { return ::isatty(2) == 1; }
