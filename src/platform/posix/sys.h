// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The system calls of the platform layer, and nothing else. Everything in
// the layer calls the operating system through these, so that a test can
// link its own implementation in place of the real one (sys_posix.cpp) and
// make any call fail, return early or be interrupted. Each has the meaning,
// the arguments and the errno of the POSIX call of the same name.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace sys {

int open(const char *path, int flags, mode_t mode);
int close(int fd);
ssize_t pread(int fd, void *buf, size_t len, off_t offset);
ssize_t write(int fd, const void *buf, size_t len);
int fstat(int fd, struct stat *st);
// dir is a folder's descriptor or AT_FDCWD throughout.
int openat(int dir, const char *path, int flags, mode_t mode);
int fstatat(int dir, const char *path, struct stat *st, int flags);
ssize_t readlinkat(int dir, const char *path, char *buf, size_t len);
int fcntl_getfl(int fd);
int fcntl_setfl(int fd, int flags);
int fcntl_getfd(int fd);
int fchmod(int fd, mode_t mode);
int fsync(int fd);
int fchown_group(int fd, gid_t group);  // fchown(fd, -1, group)
int renameat(int fromDir, const char *from, int toDir, const char *to);
// renameat2(..., RENAME_NOREPLACE); -1 with ENOSYS where the system has none.
int renameat_noreplace(int fromDir, const char *from, int toDir, const char *to);
int linkat(int fromDir, const char *from, int toDir, const char *to);  // flags 0
// 1 when the file system of fd is NFS, 0 when not or unknown.
int is_nfs(int fd);
int unlinkat(int dir, const char *path);  // flags 0
int faccessat_w(int dir, const char *path);  // faccessat(dir, path, W_OK, AT_EACCESS)
int flock_try(int fd);  // flock(fd, LOCK_EX | LOCK_NB)
int flock_wait(int fd);  // flock(fd, LOCK_EX), waiting
int flock_unlock(int fd);  // flock(fd, LOCK_UN)
int mkdirat(int dir, const char *path, mode_t mode);
int ftruncate(int fd, off_t len);
// gethostname into buf of len bytes (not always terminated when cut).
int gethostname(char *buf, size_t len);
// fcntl(fd, F_SETSIG, sig) and fcntl(fd, F_SETLEASE, type); -1 with EINVAL
// where the system has no leases.
int fcntl_setsig(int fd, int sig);
int fcntl_setlease(int fd, int type);  // F_RDLCK or F_UNLCK
// sigtimedwait(set, info, {0, 0}): a pending signal of set, or -1 (EAGAIN
// when none is).
int sigtimedwait_now(const sigset_t *set, siginfo_t *info);
uid_t geteuid();
gid_t getegid();
// The first len bytes of a small file of the system (/proc), read at once:
// the count read, or -1 with errno set.
ssize_t read_text(const char *path, char *buf, size_t len);
ssize_t getrandom(void *buf, size_t len);
void *mmap_anonymous(size_t len);  // nullptr when the system has no memory to give
// Returns the error number (0 on success) and leaves errno alone, as
// posix_fallocate does.
int posix_fallocate(int fd, off_t offset, off_t len);
// len bytes of fd from offset 0, readable and writable, MAP_SHARED; nullptr
// with errno set on failure.
void *mmap_shared(int fd, size_t len);
int munmap(void *addr, size_t len);
// Advice on a mapping (MADV_HUGEPAGE, MADV_POPULATE_WRITE); a failure costs
// only speed.
int madvise(void *addr, size_t len, int advice);
// The process: its signals, its umask and its core dumps.
int sigaction(int sig, const struct sigaction *act, struct sigaction *old);
// Returns the error number (0 on success), as it does.
int pthread_sigmask(int how, const sigset_t *set, sigset_t *old);
int raise(int sig);
mode_t umask(mode_t mask);
// prctl(PR_SET_DUMPABLE, 0); 0 where the system has no prctl (the core size
// limit then does the work alone).
int set_not_dumpable();
int setrlimit_core(rlim_t limit);  // setrlimit(RLIMIT_CORE, {limit, limit})
// nanosleep for ms milliseconds (an interruption ends it early).
int sleep_ms(int ms);
// The number of CPUs in the calling thread's affinity mask
// (sched_getaffinity); -1 with errno set where it cannot be had.
int affinity_cpus();

}  // namespace sys
