// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The real system calls behind the platform layer's seam.
#include "platform/posix/sys.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#if defined(SBLIMAGE_HAVE_PRCTL)
#include <sys/prctl.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <unistd.h>
#if defined(SBLIMAGE_HAVE_GETRANDOM) || defined(SBLIMAGE_HAVE_GETENTROPY)
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace sys {

// The leading :: in these wrappers is essential: without it, each would find its own name in sys
// first and call itself. They do not retry after EINTR; callers that need to, such as
// append_log_read, loop themselves.
int open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int close(int fd) { return ::close(fd); }
ssize_t pread(int fd, void *buf, size_t len, off_t offset) { return ::pread(fd, buf, len, offset); }
ssize_t write(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }
int fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int openat(int dir, const char *path, int flags, mode_t mode) {
    return ::openat(dir, path, flags, mode);
}
int fstatat(int dir, const char *path, struct stat *st, int flags) {
    return ::fstatat(dir, path, st, flags);
}
ssize_t readlinkat(int dir, const char *path, char *buf, size_t len) {
    return ::readlinkat(dir, path, buf, len);
}
int fcntl_getfl(int fd) { return ::fcntl(fd, F_GETFL); }
int fcntl_setfl(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
int fcntl_getfd(int fd) { return ::fcntl(fd, F_GETFD); }
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int fsync(int fd) { return ::fsync(fd); }
// An owner of -1 tells fchown to leave the owner unchanged.
int fchown_group(int fd, gid_t group) { return ::fchown(fd, static_cast<uid_t>(-1), group); }
int renameat(int fromDir, const char *from, int toDir, const char *to) {
    return ::renameat(fromDir, from, toDir, to);
}
int renameat_noreplace(int fromDir, const char *from, int toDir, const char *to) {
#if defined(RENAME_NOREPLACE)
    // Fails with EEXIST when the target name is taken, checked by the kernel in the same step as
    // the rename.
    return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
#else
    (void)fromDir, (void)from, (void)toDir, (void)to;
    errno = ENOSYS;
    return -1;
#endif
}
int linkat(int fromDir, const char *from, int toDir, const char *to) {
    return ::linkat(fromDir, from, toDir, to, 0);
}
// A failed fstatfs gives 0 too, so callers treat an unknown file system as not NFS.
int is_nfs(int fd) {
#if defined(__linux__)
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == 0x6969 ? 1 : 0;  // NFS_SUPER_MAGIC
#else
    (void)fd;
    return 0;
#endif
}
int unlinkat(int dir, const char *path) { return ::unlinkat(dir, path, 0); }
// AT_EACCESS tests with the effective ids, as a real open would; the default is the real ids.
int faccessat_w(int dir, const char *path) { return ::faccessat(dir, path, W_OK, AT_EACCESS); }
// When another descriptor holds the lock, this returns -1 with EWOULDBLOCK instead of waiting.
int flock_try(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }
int flock_wait(int fd) { return ::flock(fd, LOCK_EX); }
int flock_unlock(int fd) { return ::flock(fd, LOCK_UN); }
int mkdirat(int dir, const char *path, mode_t mode) { return ::mkdirat(dir, path, mode); }
int ftruncate(int fd, off_t len) { return ::ftruncate(fd, len); }
int gethostname(char *buf, size_t len) { return ::gethostname(buf, len); }
#if defined(F_SETLEASE) && defined(F_SETSIG)
int fcntl_setsig(int fd, int sig) { return ::fcntl(fd, F_SETSIG, sig); }
int fcntl_setlease(int fd, int type) { return ::fcntl(fd, F_SETLEASE, type); }
#else
int fcntl_setsig(int, int) {
    errno = EINVAL;
    return -1;
}
int fcntl_setlease(int, int) {
    errno = EINVAL;
    return -1;
}
#endif
int sigtimedwait_now(const sigset_t *set, siginfo_t *info) {
#if defined(__APPLE__)
    (void)set, (void)info;
    // The same answer as when no signal is pending, so callers need no case of their own for this
    // system.
    errno = EAGAIN;
    return -1;
#else
    // A zero timeout polls instead of waiting. The signals in set must be blocked in the threads,
    // as process_start does for the lease signal, or they would be delivered instead of staying
    // pending.
    const struct timespec none {0, 0};
    return ::sigtimedwait(set, info, &none);
#endif
}
uid_t geteuid() { return ::geteuid(); }
gid_t getegid() { return ::getegid(); }
// Reads until len bytes or the end of the file, because one read may return less than asked. A
// longer file is cut at len without an error, and no null is added, so the caller must use the
// count.
ssize_t read_text(const char *path, char *buf, size_t len) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) return -1;
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, which the caller needs from the failed read.
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return static_cast<ssize_t>(done);
}
#if defined(SBLIMAGE_HAVE_GETRANDOM)
// With flags 0 it waits until the kernel's source is initialised. It may return fewer bytes than
// asked, so random_bytes loops.
ssize_t getrandom(void *buf, size_t len) { return ::getrandom(buf, len, 0); }
#elif defined(SBLIMAGE_HAVE_GETENTROPY)
// getentropy gives at most 256 bytes a call, all or nothing.
ssize_t getrandom(void *buf, size_t len) {
    // Gives a short count for larger requests, which the loop in random_bytes completes: 600 bytes
    // take calls of 256, 256 and 88.
    const size_t n = len < 256 ? len : 256;
    return ::getentropy(buf, n) == 0 ? static_cast<ssize_t>(n) : -1;
}
#else
#error "no random source: neither getrandom nor getentropy"
#endif
void *mmap_anonymous(size_t len) {
    void *m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null; callers test for nullptr. The pages
    // start out as zeros.
    return m == MAP_FAILED ? nullptr : m;
}
// Callers must use the returned number, as map_output does; errno says nothing about this call.
int posix_fallocate(int fd, off_t offset, off_t len) { return ::posix_fallocate(fd, offset, len); }
// The file must already be len bytes long, since touching a page past its end raises SIGBUS;
// map_output extends it with posix_fallocate first. The mapping stays valid after fd is closed.
void *mmap_shared(int fd, size_t len) {
    void *m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return m == MAP_FAILED ? nullptr : m;
}
int munmap(void *addr, size_t len) { return ::munmap(addr, len); }
int madvise(void *addr, size_t len, int advice) { return ::madvise(addr, len, advice); }
int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    return ::sigaction(sig, act, old);
}
int pthread_sigmask(int how, const sigset_t *set, sigset_t *old) { return ::pthread_sigmask(how, set, old); }
int raise(int sig) { return ::raise(sig); }
// Cannot fail, and returns the previous mask. POSIX has no call that only reads it, so read_umask
// sets one and puts the old one back.
mode_t umask(mode_t mask) { return ::umask(mask); }
#if defined(SBLIMAGE_HAVE_PRCTL)
int set_not_dumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
#else
int set_not_dumpable() { return 0; }
#endif
int setrlimit_core(rlim_t limit) {
    // Lowers the hard limit along with the soft one, so an unprivileged process cannot raise it
    // again.
    const struct rlimit lim {limit, limit};
    return ::setrlimit(RLIMIT_CORE, &lim);
}
#if defined(__linux__)
int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Thread id 0 means the calling thread. The call fails if the kernel's mask is larger than
    // cpu_set_t.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}
#else
int affinity_cpus() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 && n < 65536 ? static_cast<int>(n) : -1;
}
#endif
int sleep_ms(int ms) {
    // Split because the nanoseconds must stay below one thousand million: 1500 ms becomes 1 s and
    // 500000000 ns.
    const struct timespec pause {ms / 1000, static_cast<long>(ms % 1000) * 1000 * 1000};
    return ::nanosleep(&pause, nullptr);
}

}  // namespace sys
