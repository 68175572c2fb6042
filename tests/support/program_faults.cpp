// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// Linked, with the system-call stand-in, into the test builds of the two
// programs: a watcher of their system calls that does what the environment
// asks, so that a whole-program test can act at a moment of a run.
//   SBLTEST_NORAND=1          every call of the random source fails (ENOSYS)
//   SBLTEST_HOLD=PATH         the hold point's files: PATH.held is made when
//                             the run stops, and it goes on once PATH.go
//                             exists (or after 20 s)
//   SBLTEST_HOLD_AT=WHEN      after-create: as soon as the first temporary
//                             file has been created; before-rename: before
//                             the first rename of a temporary
//   SBLTEST_SIGNAL_AFTER_CREATE=N     signal N to the process as soon as a
//                             temporary file has been created
//   SBLTEST_SIGNAL_BETWEEN_RENAMES=N  signal N to the process right after
//                             the first rename of a temporary
//   SBLTEST_PROBE=1           at the first read of any file, writes to
//                             standard error whether the process could dump
//                             core then: "probe: dumpable D, core limit S/H"
//   SBLTEST_APPEND_AT=N       after the Nth read, a child process appends a
//                             byte to the file read, as another process
//                             writing it would
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/fault_plan.h"
#include "support/sys_mock.h"

namespace {

bool is_temporary(const char *name) { return std::strstr(name, ".sblimage-tmp-") != nullptr; }

const char *env(const char *name) { return std::getenv(name); }

bool env_is(const char *name, const char *value) {
    const char *v = env(name);
    return v != nullptr && std::strcmp(v, value) == 0;
}

void signal_from(const char *variable) {
    if (const char *sig = env(variable)) kill(getpid(), std::atoi(sig));
}

// Stops until the test makes PATH.go (at most 20 s).
void hold_here() {
    const char *base = env("SBLTEST_HOLD");
    if (base == nullptr) return;
    const std::string held = std::string(base) + ".held", go = std::string(base) + ".go";
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    struct stat st {};
    for (int i = 0; i < 2000 && ::stat(go.c_str(), &st) != 0; ++i) {
        const struct timespec pause {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void report_dumpable() {
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    char line[128];
    const int n = std::snprintf(line, sizeof line, "probe: dumpable %d, core limit %llu/%llu\n",
                                prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
                                static_cast<unsigned long long>(core.rlim_cur),
                                static_cast<unsigned long long>(core.rlim_max));
    // Nothing to do if the line cannot be written: the test then misses it.
    if (n > 0 && ::write(2, line, static_cast<size_t>(n)) < 0) return;
}

// Another process appends: a child opens the file for writing (waiting,
// where the checker holds a read lease, until the checker lets it go)
// while the run reads on, once the child has had time to open it.
void append_to(int fd) {
    const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    if (fork() != 0) {
        const struct timespec pause {0, 300 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        return;
    }
    const int w = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (w < 0) _exit(1);
    if (::write(w, "x", 1) != 1) {
        // the test sees that the file did not change
    }
    ::close(w);
    _exit(0);
}

// Whether fd is a file of /proc or /sys, which the programs read to learn
// the CPUs they may use: not one of the files the tests count reads of.
bool is_kernel_file(int fd) {
    char path[256];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0) return false;
    const std::string_view p(path, static_cast<size_t>(n));
    return p.starts_with("/proc/") || p.starts_with("/sys/");
}

struct environment_watcher : fault_plan::watcher {
    int creates = 0, renames = 0, reads = 0;

    void created(const char *path) override {
        if (!is_temporary(path)) return;
        signal_from("SBLTEST_SIGNAL_AFTER_CREATE");
        if (++creates == 1 && env_is("SBLTEST_HOLD_AT", "after-create")) hold_here();
    }
    void renaming(const char *from) override {
        if (is_temporary(from) && renames == 0 && env_is("SBLTEST_HOLD_AT", "before-rename"))
            hold_here();
    }
    void renamed(const char *from) override {
        if (is_temporary(from) && ++renames == 1) signal_from("SBLTEST_SIGNAL_BETWEEN_RENAMES");
    }
    void read(int fd, uint64_t, std::span<uint8_t>) override {
        if (is_kernel_file(fd)) return;  // what the system tells of itself
        if (++reads == 1 && env_is("SBLTEST_PROBE", "1")) report_dumpable();
        const char *at = env("SBLTEST_APPEND_AT");
        if (at != nullptr && reads == std::atoi(at)) append_to(fd);
    }
};

environment_watcher watcher;

// Set up before main, as a preloaded library would be.
const bool installed = [] {
    fault_plan::watch(&watcher);
    if (env_is("SBLTEST_NORAND", "1")) sysmock::fail(sysmock::call::getrandom, ENOSYS, 0, INT_MAX);
    return true;
}();

}  // namespace
