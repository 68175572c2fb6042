// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The test implementation of the sys seam: real calls, with faults on demand.
#include "support/sys_mock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <cerrno>
#include <cstdint>
#include <cstdio>  // renameat
#include <ctime>

#include "support/fault_plan.h"
#include "platform/posix/sys.h"

namespace sysmock {

// Carries out the program's system calls for real, while a test decides which of them fail, fall
// short or are watched. A wrapped call first goes through fails(), which tells the observer, asks
// the fault plan and, if the call may go on, runs a one-shot hook. Then the real call is made, in
// places with a capped length, and its result passes through changed() or shown() to report it or
// to disguise file owners. All of this state is global and has no lock, and reset() puts it back
// between tests.
std::function<void()> hooks[static_cast<size_t>(call::count)];
// A plain pointer with a constant initialiser: a registration made before main by another file's
// static initialiser is not wiped when this file's own initialisers run.
void (*observer)(call) = nullptr;

void on_each_call(void (*fn)(call)) { observer = fn; }

void (*changeObserver)(call, int, const char *, std::string_view) = nullptr;

void on_each_change(void (*fn)(call, int, const char *, std::string_view)) { changeObserver = fn; }

// r, after telling the change observer of a call that succeeded.
template <typename R>
R changed(R r, call c, int fd, const char *name, std::string_view bytes = {}) {
    // Zero counts as success, so this fits calls that return 0 as well as those that return a
    // descriptor or a byte count.
    if (r >= 0 && changeObserver != nullptr) {
        // The observer may do file output of its own; the caller must not see errno changed by it.
        const int saved = errno;
        changeObserver(c, fd, name, bytes);
        errno = saved;
    }
    return r;
}

struct process_fakes {
    bool ids = false;
    unsigned euid = 0, egid = 0;
    std::map<std::string, std::string> texts;
    // From the real owner to the one shown.
    std::map<unsigned, unsigned> owners;
} fakes;

void fake_ids(unsigned euid, unsigned egid) {
    fakes.ids = true;
    fakes.euid = euid;
    fakes.egid = egid;
}
void fake_text(const std::string &path, const std::string &text) { fakes.texts[path] = text; }
void fake_owner(unsigned from, unsigned to) { fakes.owners[from] = to; }

// st as the faked owners show it; r passed through.
int shown(int r, struct stat *st) {
    // After a failed stat the buffer holds nothing to translate.
    if (r == 0) {
        // One lookup, never chained: with 0 to 1000 and 1000 to 5 set, a file of user 0 shows
        // 1000, not 5.
        if (auto it = fakes.owners.find(st->st_uid); it != fakes.owners.end())
            st->st_uid = static_cast<uid_t>(it->second);
    }
    return r;
}

// Replaces a hook still waiting for the same call.
void before_next(call c, std::function<void()> fn) { hooks[static_cast<size_t>(c)] = std::move(fn); }

// Counts the call; true when it is to fail (errno then set). Runs the hook
// of a call that goes on to the system.
bool fails(call c) {
    // Told before the plan is asked, so the observer also sees calls that are then made to fail.
    if (observer) observer(c);
    uint32_t err = 0;
    if (!fault_plan::fails(c, &err)) {
        // Taken out of its slot before it runs, so the hook may itself make the same call without
        // running again, or set a new hook for the next one. A call made to fail leaves the hook
        // waiting.
        if (std::function<void()> hook = std::move(hooks[static_cast<size_t>(c)])) {
            hooks[static_cast<size_t>(c)] = nullptr;
            hook();
        }
        return false;
    }
    // Set last, after the observer has run, so nothing here can overwrite the planned error.
    errno = static_cast<int>(err);
    return true;
}

size_t capped(call c, size_t len) { return fault_plan::capped(c, len); }

void fail(call c, int err, int skip, int times) {
    fault_plan::fail(c, static_cast<uint32_t>(err), skip, times);
}
void limit(call c, size_t n) { fault_plan::limit(c, n); }
int calls(call c) { return fault_plan::calls(c); }
// The sigaction calls that set a handler function for a signal left
// unblocked (handlers_set_unblocked).
int unblockedHandlerSets = 0;

// Whether the calling thread can hold sig blocked at all (qemu-user keeps
// the guest's last real-time signals for itself).
bool holdable(int sig) {
    // Blocks sig, reads the mask back to see whether that took effect, then restores the old mask.
    // The real functions are used, so the probe neither counts as a call nor meets a planned
    // fault.
    sigset_t one, old, now;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_BLOCK, &one, &old);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return sigismember(&now, sig) == 1;
}
int handlers_set_unblocked() { return unblockedHandlerSets; }

void reset() {
    fault_plan::reset<call>();
    for (std::function<void()> &h : hooks) h = nullptr;
    observer = nullptr;
    changeObserver = nullptr;
    // Replaced whole, so a field added to the struct is reset too.
    fakes = process_fakes{};
    unblockedHandlerSets = 0;
}

}  // namespace sysmock

using sysmock::call;
using sysmock::capped;
using sysmock::changed;
using sysmock::fails;

namespace sys {

int open(const char *path, int flags, mode_t mode) {
    return fails(call::open) ? -1 : ::open(path, flags, mode);
}
int close(int fd) {
    if (fails(call::close)) {
        ::close(fd);  // as on Linux: the descriptor is gone whatever close says
        return -1;
    }
    return ::close(fd);
}
ssize_t pread(int fd, void *buf, size_t len, off_t offset) {
    if (fails(call::pread)) return -1;
    const ssize_t n = ::pread(fd, buf, capped(call::pread, len), offset);
    // The watcher gets a writable view of just the bytes read, before the caller sees them; at the
    // end of the file the view is empty.
    if (n >= 0)
        fault_plan::watching().read(fd, static_cast<uint64_t>(offset),
                                    std::span<uint8_t>(static_cast<uint8_t *>(buf),
                                                       static_cast<size_t>(n)));
    return n;
}
ssize_t write(int fd, const void *buf, size_t len) {
    if (fails(call::write)) return -1;
    const ssize_t n = ::write(fd, buf, capped(call::write, len));
    // The view covers what was written, not what was asked: 100 bytes capped to 10 show 10. A
    // failed write gives length 0, since -1 as a size would be huge.
    return changed(n, call::write, fd, nullptr,
                   std::string_view(static_cast<const char *>(buf), n > 0 ? static_cast<size_t>(n) : 0));
}
int fstat(int fd, struct stat *st) {
    return fails(call::fstat) ? -1 : sysmock::shown(::fstat(fd, st), st);
}
int openat(int dir, const char *path, int flags, mode_t mode) {
    if (fails(call::openat)) return -1;
    const int fd = ::openat(dir, path, flags, mode);
    // With O_EXCL, success proves that the file is new. The watcher may hold or signal the process
    // here, before the caller has the descriptor.
    if (fd >= 0 && (flags & O_EXCL) != 0) fault_plan::watching().created(path);
    // Reported by folder and name, not by the new descriptor. O_CREAT alone is enough, so opening
    // an existing file with it is reported too.
    return (flags & O_CREAT) != 0 ? changed(fd, call::openat, dir, path) : fd;
}
int fstatat(int dir, const char *path, struct stat *st, int flags) {
    return fails(call::fstatat) ? -1 : sysmock::shown(::fstatat(dir, path, st, flags), st);
}
ssize_t readlinkat(int dir, const char *path, char *buf, size_t len) {
    return fails(call::readlinkat) ? -1 : ::readlinkat(dir, path, buf, len);
}
int fcntl_getfl(int fd) { return fails(call::fcntl_getfl) ? -1 : ::fcntl(fd, F_GETFL); }
int fcntl_setfl(int fd, int flags) {
    return fails(call::fcntl_setfl) ? -1 : ::fcntl(fd, F_SETFL, flags);
}
int fcntl_getfd(int fd) { return fails(call::fcntl_getfd) ? -1 : ::fcntl(fd, F_GETFD); }
int fchmod(int fd, mode_t mode) { return fails(call::fchmod) ? -1 : ::fchmod(fd, mode); }
int fsync(int fd) { return fails(call::fsync) ? -1 : changed(::fsync(fd), call::fsync, fd, nullptr); }
int fchown_group(int fd, gid_t group) {
    // An owner of -1 leaves the user as it is.
    return fails(call::fchown_group) ? -1 : ::fchown(fd, static_cast<uid_t>(-1), group);
}
int renameat(int fromDir, const char *from, int toDir, const char *to) {
    if (fails(call::renameat)) return -1;
    // Told before the attempt, whether or not it succeeds; renamed() follows only on success. A
    // rename refused by the plan tells neither.
    fault_plan::watching().renaming(from);
    const int r = ::renameat(fromDir, from, toDir, to);
    if (r == 0) fault_plan::watching().renamed(from);
    return changed(r, call::renameat, toDir, to);
}
int renameat_noreplace(int fromDir, const char *from, int toDir, const char *to) {
    if (fails(call::renameat_noreplace)) return -1;
    fault_plan::watching().renaming(from);
    const int r = ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
    if (r == 0) fault_plan::watching().renamed(from);
    return changed(r, call::renameat_noreplace, toDir, to);
}
int linkat(int fromDir, const char *from, int toDir, const char *to) {
    if (!fails(call::linkat)) return changed(::linkat(fromDir, from, toDir, to, 0), call::linkat, toDir, to);
    // A planned ETIMEDOUT makes the link and still reports failure, like a network file system
    // whose reply was lost. If the real link fails, its own error is returned instead. The change
    // observer is not told of a link made this way.
    if (errno == ETIMEDOUT) {
        if (::linkat(fromDir, from, toDir, to, 0) != 0) return -1;
        errno = ETIMEDOUT;
    }
    return -1;
}
int is_nfs(int /*fd*/) {
    // A planned failure means yes here, not an error, so the errno set by fails() is undone.
    const int saved = errno;
    const int nfs = fails(call::is_nfs) ? 1 : 0;
    errno = saved;
    return nfs;
}
int unlinkat(int dir, const char *path) {
    return fails(call::unlinkat) ? -1 : changed(::unlinkat(dir, path, 0), call::unlinkat, dir, path);
}
int faccessat_w(int dir, const char *path) {
    // AT_EACCESS checks with the effective user and group, not the real ones.
    return fails(call::faccessat_w) ? -1 : ::faccessat(dir, path, W_OK, AT_EACCESS);
}
int flock_try(int fd) { return fails(call::flock_try) ? -1 : ::flock(fd, LOCK_EX | LOCK_NB); }
int flock_wait(int fd) { return fails(call::flock_wait) ? -1 : ::flock(fd, LOCK_EX); }
int flock_unlock(int fd) { return ::flock(fd, LOCK_UN); }
int mkdirat(int dir, const char *path, mode_t mode) {
    return fails(call::mkdirat) ? -1 : changed(::mkdirat(dir, path, mode), call::mkdirat, dir, path);
}
int gethostname(char *buf, size_t len) { return ::gethostname(buf, len); }
int ftruncate(int fd, off_t len) { return fails(call::ftruncate) ? -1 : ::ftruncate(fd, len); }
int fcntl_setsig(int fd, int sig) { return fails(call::fcntl_setsig) ? -1 : ::fcntl(fd, F_SETSIG, sig); }
int fcntl_setlease(int fd, int type) {
    return fails(call::fcntl_setlease) ? -1 : ::fcntl(fd, F_SETLEASE, type);
}
int sigtimedwait_now(const sigset_t *set, siginfo_t *info) {
    if (fails(call::sigtimedwait_now)) return -1;
    // A zero timeout only polls: with no signal pending, the call returns -1 at once with EAGAIN.
    const struct timespec none {0, 0};
    return ::sigtimedwait(set, info, &none);
}
uid_t geteuid() { return sysmock::fakes.ids ? sysmock::fakes.euid : ::geteuid(); }
gid_t getegid() { return sysmock::fakes.ids ? sysmock::fakes.egid : ::getegid(); }
ssize_t read_text(const char *path, char *buf, size_t len) {
    if (auto it = sysmock::fakes.texts.find(path); it != sysmock::fakes.texts.end()) {
        // Cut to the buffer and not terminated, like a real read; the caller must go by the
        // returned length.
        const size_t n = std::min(len, it->second.size());
        std::memcpy(buf, it->second.data(), n);
        return static_cast<ssize_t>(n);
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return -1;
    const ssize_t n = ::read(fd, buf, len);
    ::close(fd);
    return n;
}
ssize_t getrandom(void *buf, size_t len) {
    return fails(call::getrandom) ? -1 : ::getrandom(buf, capped(call::getrandom, len), 0);
}
void *mmap_anonymous(size_t len) {
    if (fails(call::mmap)) return nullptr;
    void *m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Failure is nullptr for callers, whether planned or real, never MAP_FAILED.
    return m == MAP_FAILED ? nullptr : m;
}
int posix_fallocate(int fd, off_t offset, off_t len) {
    // This function returns the error number itself instead of -1, so the planned one is handed
    // back from errno.
    return fails(call::posix_fallocate) ? errno : ::posix_fallocate(fd, offset, len);
}
void *mmap_shared(int fd, size_t len) {
    if (fails(call::mmap_shared)) return nullptr;
    void *m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return m == MAP_FAILED ? nullptr : m;
}
int munmap(void *addr, size_t len) { return fails(call::munmap) ? -1 : ::munmap(addr, len); }
int madvise(void *addr, size_t len, int advice) {
    return fails(call::madvise) ? -1 : ::madvise(addr, len, advice);
}
int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    if (fails(call::sigaction)) return -1;
    sigset_t now;
    // Taken before the handler is set, because what matters is whether the signal could arrive the
    // moment it is installed.
    const bool blocked = ::pthread_sigmask(SIG_SETMASK, nullptr, &now) == 0 && sigismember(&now, sig) == 1;
    const int r = ::sigaction(sig, act, old);
    // Only real handlers count, not ignoring or the default action. Signals that cannot be blocked
    // at all are left out, as no caller could have blocked them first.
    if (r == 0 && act != nullptr && act->sa_handler != SIG_IGN && act->sa_handler != SIG_DFL &&
        !blocked && sysmock::holdable(sig))
        ++sysmock::unblockedHandlerSets;
    return r;
}
int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) {
    // Returns the error number, like posix_fallocate above.
    return fails(call::pthread_sigmask) ? errno : ::pthread_sigmask(how, set, old);
}
int raise(int sig) { return ::raise(sig); }
mode_t umask(mode_t mask) { return ::umask(mask); }
int set_not_dumpable() {
    if (fails(call::set_not_dumpable)) return -1;
#if __has_include(<sys/prctl.h>)
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#else
    return 0;
#endif
}
int setrlimit_core(rlim_t limit) {
    if (fails(call::setrlimit_core)) return -1;
    // Lowers the hard limit as well, so an unprivileged process cannot raise it again.
    const struct rlimit lim {limit, limit};
    return ::setrlimit(RLIMIT_CORE, &lim);
}
int affinity_cpus() {
    if (fails(call::affinity_cpus)) return -1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    // limit(call::affinity_cpus, n): a mask of at most n CPUs.
    return static_cast<int>(capped(call::affinity_cpus, static_cast<size_t>(CPU_COUNT(&set))));
}
int sleep_ms(int ms) {
    // Split because the nanoseconds must stay below one second: 1500 ms gives 1 s and 500000000
    // ns. A signal can end the pause early, with -1.
    const struct timespec pause {ms / 1000, static_cast<long>(ms % 1000) * 1000 * 1000};
    return ::nanosleep(&pause, nullptr);
}

}  // namespace sys
