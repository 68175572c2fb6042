// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Files on POSIX systems: every call goes through the sys seam and is
// checked.
#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/cleanup.h"
#include "platform/fileio_common.h"
#include "platform/fileio.h"
#include "platform/process.h"
#include "platform/posix/sys.h"

namespace {

status io_error(int err) { return failure(fault::io, std::strerror(err)); }

bool clear_nonblock(int fd) {
    int flags = sys::fcntl_getfl(fd);
    return flags != -1 && sys::fcntl_setfl(fd, flags & ~O_NONBLOCK) != -1;
}

// The identity of the file st describes.
file_id id_of(const struct stat &st) {
    return file_id{true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Closes *fd and sets it to -1. A close that fails with EINTR has still
// released the descriptor, and is no failure.
bool close_checked(int *fd) {
    if (*fd == -1) return true;
    const bool ok = sys::close(*fd) == 0 || errno == EINTR;
    *fd = -1;
    return ok;
}

// The folder part of name with its final slash ("" for a bare name).
std::string folder_of(const std::string &name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// What the system says of a /proc text, nullopt when it cannot be read.
std::optional<std::string> proc_text(const char *path) {
    std::array<char, 4096> buf{};
    const ssize_t n = sys::read_text(path, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
}

// The trust rule of this run, asked of the system each time: the ids and
// the namespace's maps. Where the maps cannot be read (no /proc, another
// system) every id counts as mapped.
owner_rule current_rule() {
    return make_owner_rule(sys::geteuid(), sys::getegid(), proc_text("/proc/self/uid_map"),
                           proc_text("/proc/self/gid_map"),
                           proc_text("/proc/sys/kernel/overflowuid"));
}

bool same_object(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The links the system itself keeps, judged by what they open rather than
// by the owner they show: /dev/fd, /dev/stdin, /dev/stdout, /dev/stderr,
// and every link of the proc file system (the /proc/self/fd/N entries).
// *magic: a link of the proc file system, which is not read but opened.
bool system_link(const struct stat &link, bool *magic) {
    *magic = false;
    static constexpr const char *devLinks[] = {"/dev/fd", "/dev/stdin", "/dev/stdout",
                                               "/dev/stderr"};
    if (std::any_of(std::begin(devLinks), std::end(devLinks), [&link](const char *name) {
            struct stat st {};
            return sys::fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   same_object(st, link);
        }))
        return true;
    struct stat st {};
    if (sys::fstatat(AT_FDCWD, "/proc/self/fd", &st, 0) == 0 && st.st_dev == link.st_dev) {
        *magic = true;
        return true;
    }
    return false;
}

// What a name is, looked up relative to a folder: nothing, or through every
// link on the way a file, and whether each of those links is trusted.
struct found {
    bool exists = false;
    bool viaLink = false;
    bool linksTrusted = true;
    struct stat st {};
    std::string path;  // where the object is, relative to the folder (or absolute)
};

// What a link of the system's own under /proc/self/fd leads to: what the
// descriptor holds (opened, not read), or nothing.
status follow_opened(int dir, const std::string &path, found *f) {
    if (sys::fstatat(dir, path.c_str(), &f->st, 0) != 0)
        return errno == ENOENT ? success() : io_error(errno);
    f->exists = true;
    f->path = path;
    return success();
}

// Where the link at path in dir leads, relative to dir (or absolute); empty
// when it leads nowhere.
status read_link(int dir, const std::string &path, std::string *next) {
    std::vector<char> target(PATH_MAX);
    const ssize_t n = sys::readlinkat(dir, path.c_str(), target.data(), target.size());
    if (n < 0) return io_error(errno);
    if (static_cast<size_t>(n) >= target.size()) return io_error(ENAMETOOLONG);
    std::string to(target.data(), static_cast<size_t>(n));
    if (!to.empty() && to[0] != '/') to = folder_of(path) + to;
    if (to.size() >= PATH_MAX) return io_error(ENAMETOOLONG);
    *next = std::move(to);
    return success();
}

// Follows the links at the last component of leaf in dir one by one, with
// their owners judged by the trust rule, to what they lead to.
status follow_links(int dir, const std::string &leaf, found *f) {
    const owner_rule rule = current_rule();
    std::string path = leaf;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (sys::fstatat(dir, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? success() : io_error(errno);
        if (!S_ISLNK(st.st_mode)) {
            f->exists = true;
            f->st = st;
            f->path = path;
            return success();
        }
        f->viaLink = true;
        if (hops == 40) return io_error(ELOOP);
        bool magic = false;
        const bool ofSystem = system_link(st, &magic);
        if (magic) return follow_opened(dir, path, f);
        if (!link_trusted(st.st_uid, ofSystem, rule)) f->linksTrusted = false;
        if (status s = read_link(dir, path, &path); !s || path.empty()) return s;
    }
}

// The refusal of a name reached through a link of another user. Its reason
// is put together in two pieces: the compiler keeps the first 16 bytes of a
// literal as a constant of their own, and "a link of anothe" would read as
// a misspelling.
status foreign_link_refusal() {
    constexpr std::string_view text = foreignLink;
    std::string why(text.substr(0, 10));
    why += text.substr(10);
    return failure(fault::refused, std::move(why));
}

}  // namespace

status open_input(input_file *in, const char *name, bool refuseForeignLinks) {
    close_input(in);
    found f;
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (refuseForeignLinks) {
        if (status s = follow_links(AT_FDCWD, name, &f); !s) return s;
        if (!f.linksTrusted) return foreign_link_refusal();
        if (!f.viaLink) flags |= O_NOFOLLOW;  // a link put there since is not followed
    }
    int fd = sys::open(name, flags, 0);
    if (fd == -1) return io_error(errno);
    struct stat st {};
    status s = success();
    if (sys::fstat(fd, &st) == -1)
        s = io_error(errno);
    else if (refuseForeignLinks && f.exists && !same_object(st, f.st))
        s = foreign_link_refusal();
    else if (!S_ISREG(st.st_mode))
        s = failure(fault::not_regular, S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file");
    else if (!clear_nonblock(fd))
        s = io_error(errno);
    if (!s) {
        sys::close(fd);
        return s;
    }
    in->fd = fd;
    in->size = static_cast<int64_t>(st.st_size);
    in->id = id_of(st);
    in->perms = static_cast<uint32_t>(st.st_mode & 0777);
    in->group = static_cast<int64_t>(st.st_gid);
    return s;
}

read_lease::~read_lease() { lease_release(this); }

namespace {

sigset_t lease_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, lease_signal());
    return set;
}

}  // namespace

lease_result lease_take(const input_file &in, read_lease *lease) {
    lease_release(lease);
    if (lease_signal() == 0) return lease_result::unavailable;
    // A break of an earlier file's lease, still pending, is not this one's.
    const sigset_t set = lease_signals();
    siginfo_t info{};
    while (sys::sigtimedwait_now(&set, &info) > 0) {
    }
    if (sys::fcntl_setsig(in.fd, lease_signal()) != 0) return lease_result::unavailable;
    if (sys::fcntl_setlease(in.fd, F_RDLCK) != 0)
        return errno == EAGAIN ? lease_result::writers : lease_result::unavailable;
    lease->fd = in.fd;
    return lease_result::held;
}

bool lease_broken(read_lease *lease) {
    if (lease->fd == -1) return false;
    const sigset_t set = lease_signals();
    siginfo_t info{};
    bool broken = false;
    while (sys::sigtimedwait_now(&set, &info) > 0)
        if (info.si_fd == lease->fd) broken = true;
    if (broken) lease_release(lease);  // the writer waits no longer than this
    return broken;
}

void lease_release(read_lease *lease) {
    if (lease->fd != -1) sys::fcntl_setlease(lease->fd, F_UNLCK);
    lease->fd = -1;
}

status input_stamp(const input_file &in, file_stamp *out) {
    struct stat st {};
    if (sys::fstat(in.fd, &st) == -1) return io_error(errno);
    auto ns = [](const timespec &t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
    };
    *out = file_stamp{static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
    return success();
}

void close_input(input_file *in) {
    if (in->fd != -1) sys::close(in->fd);  // an input: nothing was written to lose
    in->fd = -1;
}

status read_upto(const input_file &in, uint64_t offset, std::span<uint8_t> buf, size_t *got) {
    size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = sys::pread(in.fd, buf.data() + done, buf.size() - done,
                               static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error(errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return success();
}

status output_write(output_file *out, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = sys::write(state_of(out).fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return io_error(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    return success();
}

namespace prim {

status check_name(const std::string &name) {
    if (name.empty() || name.back() == '/') return io_error(name.empty() ? ENOENT : EISDIR);
    return success();
}

// Standard output and standard error are forbidden where they are a
// regular file, a FIFO or a socket; terminals and other devices are not.
forbidden_files forbidden(std::span<const file_id> inputs) {
    forbidden_files f{inputs, {}};
    for (int fd : {1, 2}) {
        struct stat st {};
        if (sys::fstat(fd, &st) == 0 &&
            (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            f.stdStreams[fd - 1] = id_of(st);
    }
    return f;
}

status open_folder(output_file *out) {
    output_access::state &o = state_of(out);
    const std::string folder = folder_of(o.name);
    o.leaf = o.name.substr(folder.size());
    // A folder that may be searched but not read is opened for lookups
    // alone, where the system can.
    const char *path = folder.empty() ? "." : folder.c_str();
    o.dir = sys::openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
#if defined(O_PATH)
    if (o.dir == -1 && errno == EACCES)
        o.dir = sys::openat(AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
#endif
    return o.dir == -1 ? io_error(errno) : success();
}

status look_up(const output_file &out, destination *d) {
    const output_access::state &o = state_of(out);
    found f;
    if (status s = follow_links(o.dir, o.leaf, &f); !s) return s;
    d->exists = f.exists;
    d->linksTrusted = f.linksTrusted;
    if (!f.exists) return success();
    const struct stat &st = f.st;
    d->directory = S_ISDIR(st.st_mode);
    d->regular = S_ISREG(st.st_mode);
    d->id = id_of(st);
    d->ownerTrusted = trusted_owner(st.st_uid, current_rule());
    // /dev/null, /dev/zero and /dev/full, whatever owner they show (in a
    // user namespace, the overflow user).
    d->specialTrusted = S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 &&
                        (minor(st.st_rdev) == 3 || minor(st.st_rdev) == 5 ||
                         minor(st.st_rdev) == 7);
    d->perms = static_cast<uint32_t>(st.st_mode & 0777);
    d->group = static_cast<int64_t>(st.st_gid);
    d->path = f.path;
    return success();
}

status open_direct(output_file *out, const destination &d, const forbidden_files &refuse) {
    output_access::state &o = state_of(out);
    // O_NONBLOCK: a FIFO nobody reads fails with ENXIO instead of hanging.
    int fd = sys::openat(o.dir, o.leaf.c_str(),
                         O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd == -1) {
        return errno == ENXIO ? failure(fault::io, "FIFO without a reader") : io_error(errno);
    }
    struct stat st {};
    status s = success();
    if (sys::fstat(fd, &st) == -1 || !clear_nonblock(fd))
        s = io_error(errno);
    else if (S_ISREG(st.st_mode) || !same_file(id_of(st), d.id))  // put there since it was judged
        s = failure(fault::io, "the file changed while it was opened");
    else if (const char *why = refusal(refuse, id_of(st)))
        s = failure(fault::refused, why);
    if (!s) {
        sys::close(fd);
        return s;
    }
    o.fd = fd;
    return s;
}

status check_writable(const output_file &out, const destination &d) {
    return sys::faccessat_w(state_of(out).dir, d.path.c_str()) == 0 ? success() : io_error(errno);
}

status create_temporary(output_file *out, output_kind /*kind: every temporary is 0600*/) {
    output_access::state &o = state_of(out);
    const std::string folder = o.name.substr(0, o.name.size() - o.leaf.size());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::array<uint8_t, 12> rnd{};
        ssize_t got = sys::getrandom(rnd.data(), rnd.size());
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(rnd.size())) {
            const int err = got >= 0 ? EIO : errno;
            o.tempLeaf.clear();
            return io_error(err);
        }
        o.tempLeaf = temporary_leaf(o.leaf, rnd);
        signals_held held;
        o.fd = sys::openat(o.dir, o.tempLeaf.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (o.fd != -1) {
            o.slot = cleanup_register(o.dir, o.tempLeaf);
            o.temp = folder + o.tempLeaf;
            return success();
        }
        if (errno != EEXIST) {
            const int err = errno;
            o.tempLeaf.clear();
            return io_error(err);
        }
    }
    o.tempLeaf.clear();
    return io_error(EEXIST);
}

status set_mode_and_group(output_file *out) {
    output_access::state &o = state_of(out);
    uint32_t perms = static_cast<uint32_t>(o.finalMode);
    struct stat st {};
    if (sys::fstat(o.fd, &st) != 0) return io_error(errno);
    int64_t group = static_cast<int64_t>(st.st_gid);
    if (o.group >= 0 && o.group != group) {
        // A group that cannot be kept takes its permissions with it.
        if (sys::fchown_group(o.fd, static_cast<gid_t>(o.group)) == 0)
            group = o.group;
        else
            perms &= ~070u;
    }
    perms = limit_readers(perms, group, o.readersLimit, o.readersGroup);
    return sys::fchmod(o.fd, static_cast<mode_t>(perms)) == 0 ? success() : io_error(errno);
}

status sync_file(output_file *out) {
    return sys::fsync(state_of(out).fd) == 0 ? success() : io_error(errno);
}

status close_file(output_file *out) {
    return close_checked(&state_of(out).fd) ? success() : io_error(errno);
}

void hold_events(const std::function<void()> &fn) {
    signals_held held;
    fn();
}

status rename_into_place(output_file *out) {
    output_access::state &o = state_of(out);
    if (sys::renameat(o.dir, o.tempLeaf.c_str(), o.dir, o.leaf.c_str()) != 0)
        return io_error(errno);
    cleanup_release(o.slot);
    o.slot = -1;
    o.temp.clear();
    o.tempLeaf.clear();
    return success();
}

status rename_create_only(output_file *out) {
    output_access::state &o = state_of(out);
    const char *from = o.tempLeaf.c_str(), *to = o.leaf.c_str();
    struct stat tmp {};
    if (sys::fstatat(o.dir, from, &tmp, AT_SYMLINK_NOFOLLOW) != 0) return io_error(errno);
    if (sys::renameat_noreplace(o.dir, from, o.dir, to) != 0) {
        if (errno == EEXIST) return failure(fault::exists, std::strerror(EEXIST));
        if (errno != EINVAL && errno != ENOSYS) return io_error(errno);
        // A kernel or file system without the create-only rename: a second
        // link, which never replaces, then the temporary's name goes. Never
        // a plain rename.
        if (sys::linkat(o.dir, from, o.dir, to) != 0) {
            const int err = errno;
            // Over NFS the link may have been made though its reply was
            // lost: then the temporary has two links, and the name is it.
            struct stat now {}, named {};
            const bool made = sys::is_nfs(o.dir) == 1 &&
                              sys::fstatat(o.dir, from, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                              now.st_nlink == 2 &&
                              sys::fstatat(o.dir, to, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                              same_object(named, tmp);
            if (!made) return err == EEXIST ? failure(fault::exists, std::strerror(EEXIST))
                                            : io_error(err);
        }
        if (sys::unlinkat(o.dir, from) != 0) {
            const int err = errno;
            sys::unlinkat(o.dir, to);  // not published after all
            return io_error(err);
        }
    }
    o.published = id_of(tmp);
    cleanup_release(o.slot);
    o.slot = -1;
    o.temp.clear();
    o.tempLeaf.clear();
    return success();
}

void remove_published(output_file *out) {
    output_access::state &o = state_of(out);
    struct stat st {};
    if (o.dir == -1 || !o.published.valid) return;
    // Only while the name is still the file this run put there.
    if (sys::fstatat(o.dir, o.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(id_of(st), o.published))
        sys::unlinkat(o.dir, o.leaf.c_str());
    o.published = file_id{};
}

status name_taken(const char *name, bool *taken) {
    struct stat st {};
    if (sys::fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *taken = true;
        return success();
    }
    if (errno != ENOENT) return io_error(errno);
    *taken = false;
    return success();
}

// A folder open for lookups alone, or a file system that cannot sync
// folders, is no failure.
status sync_folder(output_file *out) {
    const output_access::state &o = state_of(out);
    if (o.dir == -1) return success();
    int fd = sys::openat(o.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd == -1) return errno == EACCES ? success() : io_error(errno);
    status s = success();
    if (sys::fsync(fd) != 0 && errno != EINVAL) s = io_error(errno);
    sys::close(fd);
    return s;
}

void remove_temporary(output_file *out) {
    output_access::state &o = state_of(out);
    if (o.fd != -1) sys::close(o.fd);
    o.fd = -1;
    if (!o.tempLeaf.empty()) sys::unlinkat(o.dir, o.tempLeaf.c_str());
    o.temp.clear();
    o.tempLeaf.clear();
    cleanup_release(o.slot);
    o.slot = -1;
}

void close_folder(output_file *out) {
    output_access::state &o = state_of(out);
    if (o.dir != -1) sys::close(o.dir);
    o.dir = -1;
}

}  // namespace prim

namespace prim {

bool lock_folder(output_lock *lock, const char *name) {
    const std::string full = name, folder = folder_of(full);
    lock->leaf = lock_leaf(full.substr(folder.size()));
    lock->shown = folder + lock->leaf;
    lock->dir = sys::openat(AT_FDCWD, folder.empty() ? "." : folder.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
#if defined(O_PATH)
    if (lock->dir == -1 && errno == EACCES)
        lock->dir = sys::openat(AT_FDCWD, folder.empty() ? "." : folder.c_str(),
                                O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
#endif
    return lock->dir != -1;
}

void lock_open(output_lock *lock, lock_found *found) {
    *found = lock_found{};
    lock->fd = sys::openat(lock->dir, lock->leaf.c_str(),
                           O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st {};
    if (lock->fd != -1) {
        found->opened = true;
        if (sys::fstat(lock->fd, &st) != 0) {
            found->reason = std::strerror(errno);
            lock_close(lock);
            found->opened = false;
            return;
        }
    } else {
        found->reason = std::strerror(errno);
        // What is there that could not be opened (a link, another user's
        // file in a sticky folder): judged by its owner all the same.
        if (sys::fstatat(lock->dir, lock->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    }
    found->exists = true;
    found->regular = S_ISREG(st.st_mode);
    found->ownedByUser = st.st_uid == sys::geteuid();
    if (found->opened && !(found->regular && found->ownedByUser)) lock_close(lock);
}

lock_take_result lock_take(output_lock *lock) {
    if (sys::flock_try(lock->fd) == 0) return lock_take_result::held;
    return errno == EWOULDBLOCK || errno == EINTR ? lock_take_result::busy
                                                  : lock_take_result::unsupported;
}

bool lock_confirm(output_lock *lock) {
    struct stat held {}, named {};
    if (sys::fstat(lock->fd, &held) != 0 ||
        sys::fstatat(lock->dir, lock->leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_object(held, named))
        return false;
    lock->slot = cleanup_register(lock->dir, lock->leaf);
    lock->held = true;
    return true;
}

void lock_release(output_lock *lock) {
    if (lock->held) {
        // The name goes while the lock is still held, and with the signals
        // held off the clean-up cannot remove a successor's file after it.
        signals_held hold;
        sys::unlinkat(lock->dir, lock->leaf.c_str());
        cleanup_release(lock->slot);
        lock->slot = -1;
        lock->held = false;
    }
    lock_close(lock);
    if (lock->dir != -1) sys::close(lock->dir);
    lock->dir = -1;
}

void lock_close(output_lock *lock) {
    if (lock->fd != -1) sys::close(lock->fd);  // and with it the lock
    lock->fd = -1;
}

void lock_pause(int ms) { sys::sleep_ms(ms); }

}  // namespace prim
