// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// A stand-in for the platform layer's system calls, linked into the
// platform tests in place of the real ones: each call goes to the system
// unless the test has asked for it to fail, to be interrupted, or to move
// fewer bytes. Test-only state; nothing outside the tests links it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace sysmock {

enum class call {
    open, close, pread, write, fstat, openat, fstatat, readlinkat, fcntl_getfl,
    fcntl_setfl, fcntl_getfd, fchmod, fchown_group, fsync, renameat, renameat_noreplace, linkat,
    is_nfs, unlinkat, faccessat_w,
    flock_try, flock_wait, mkdirat, ftruncate, fcntl_setsig, fcntl_setlease, sigtimedwait_now, getrandom, mmap, munmap, posix_fallocate, mmap_shared, madvise, sigaction, pthread_sigmask, set_not_dumpable,
    setrlimit_core, affinity_cpus, count
};

// Makes `times` calls of c, after the next `skip` ones, fail with errno err
// (EINTR for an interrupted call) without reaching the system. Two calls
// read the plan in their own way: a "failing" is_nfs says the file system
// is NFS, and a linkat failing with ETIMEDOUT makes the link first, as a
// request whose reply was lost does.
void fail(call c, int err, int skip = 0, int times = 1);

// Makes every call of c that moves bytes (pread, write, getrandom)
// move at most n of them; 0 lifts the limit.
void limit(call c, size_t n);

// Runs fn once, just before the next call of c reaches the system (after
// any failure planned for it has been counted).
void before_next(call c, std::function<void()> fn);

// Runs fn with every call, before its plan is read (a test build of a
// program stops itself at the Nth call of a kind with it); nullptr stops.
// A plain function, so that it may be set before main, whatever the order
// in which the files' objects are made.
// One thread only: the stand-in's counts are not shared safely.
void on_each_call(void (*fn)(call));
// Runs fn after each call that changed a file or a folder and succeeded
// (mkdirat, openat that creates, write, fsync, renameat,
// renameat_noreplace, linkat, unlinkat): the call, the descriptor it
// worked on (for a name, the folder's: the target folder of a rename or
// link), the name within that folder (nullptr for write and fsync), and
// the bytes a write wrote. A plain function, as on_each_call; nullptr
// stops. One thread only.
void on_each_change(void (*fn)(call c, int fd, const char *name, std::string_view bytes));
// What the process is said to be: its effective ids, the texts of the
// system's small files (/proc/self/uid_map, ...), and the owners that
// fstat and fstatat report (every object of owner `from` shows `to`), as
// inside a user namespace. Cleared by reset.
void fake_ids(unsigned euid, unsigned egid);
void fake_text(const std::string &path, const std::string &text);
void fake_owner(unsigned from, unsigned to);

// How many times c was called since the last reset.
int calls(call c);

// How many sigaction calls since the last reset set a handler function for a
// signal that the calling thread did not hold blocked at that moment,
// though it could have.
int handlers_set_unblocked();

// Back to plain system calls, with the counts at zero.
void reset();

}  // namespace sysmock
