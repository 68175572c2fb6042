// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Linked, with the system-call stand-in, into the test build of
// sblimage-provision: what the environment asks of its system calls.
//   SBLTEST_KILL_AT=N      SIGKILL at the Nth call that changes a file or a
//                          folder (create, write, sync, rename, link,
//                          remove, mode, reserve, unmap, lock), before it
//                          reaches the system
//   SBLTEST_STEPS=PATH     at the end of the run, the number of such calls
//                          made is written to PATH
//   SBLTEST_TRACE=PATH     each change that reached the system, a line
//                          each, to PATH (see trace_change)
//   SBLTEST_FAIL=CALL:SKIP:ERRNO  the call after the next SKIP calls of CALL
//                          (write, fsync, posix_fallocate, renameat,
//                          mkdirat, openat) fails with ERRNO; a "failing"
//                          is_nfs says the file system is NFS
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/sys_mock.h"

namespace {

using sysmock::call;

long killAt = -1;
long steps = 0;
const char *stepsPath = nullptr;

bool changes_something(call c) {
    switch (c) {
        case call::mkdirat: case call::openat: case call::write: case call::fsync:
        case call::renameat: case call::renameat_noreplace: case call::linkat:
        case call::unlinkat: case call::fchmod: case call::ftruncate:
        case call::posix_fallocate: case call::munmap: case call::flock_wait:
            return true;
        default:
            return false;
    }
}

void on_call(call c) {
    if (!changes_something(c)) return;
    if (++steps == killAt) ::kill(::getpid(), SIGKILL);
}

void write_steps() {
    if (stepsPath == nullptr) return;
    if (FILE *f = std::fopen(stepsPath, "w")) {
        std::fprintf(f, "%ld\n", steps);
        std::fclose(f);
    }
}

FILE *trace = nullptr;

// One line of the trace: what was done, to which file or folder (device
// and inode of the descriptor), and the name in that folder; a write's
// line names the devices of the manifest lines it wrote, if any:
//   mkdir DEV:INO NAME | create DEV:INO NAME | rename DEV:INO NAME |
//   link DEV:INO NAME | unlink DEV:INO NAME | fsync DEV:INO |
//   write DEV:INO [ID ...]
void trace_change(call c, int fd, const char *name, std::string_view bytes) {
    const char *what = nullptr;
    switch (c) {
        case call::mkdirat: what = "mkdir"; break;
        case call::openat: what = "create"; break;
        case call::renameat: case call::renameat_noreplace: what = "rename"; break;
        case call::linkat: what = "link"; break;
        case call::unlinkat: what = "unlink"; break;
        case call::fsync: what = "fsync"; break;
        case call::write: what = "write"; break;
        default: return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) st = {};
    // Piece by piece: one expression of + draws a false -Wrestrict from
    // g++ 12 in optimised builds.
    std::string line = what;
    line += ' ';
    line += std::to_string(st.st_dev);
    line += ':';
    line += std::to_string(st.st_ino);
    if (name != nullptr) {
        line += ' ';
        line += name;
    }
    constexpr std::string_view device = "{\"device\":\"";
    for (size_t at = 0; (at = bytes.find(device, at)) != std::string_view::npos;) {
        at += device.size();
        line += ' ';
        line += bytes.substr(at, bytes.find('"', at) - at);
    }
    std::fprintf(trace, "%s\n", line.c_str());
    std::fflush(trace);
}

bool call_named(const std::string &name, call *c) {
    static const struct {
        const char *name;
        call c;
    } calls[] = {{"write", call::write},       {"fsync", call::fsync},
                 {"posix_fallocate", call::posix_fallocate}, {"renameat", call::renameat},
                 {"mkdirat", call::mkdirat},   {"openat", call::openat},
                 {"is_nfs", call::is_nfs}};
    for (const auto &k : calls)
        if (name == k.name) {
            *c = k.c;
            return true;
        }
    return false;
}

// Set up before main, as a preloaded library would be.
const bool installed = [] {
    if (const char *at = std::getenv("SBLTEST_KILL_AT")) killAt = std::atol(at);
    stepsPath = std::getenv("SBLTEST_STEPS");
    if (const char *path = std::getenv("SBLTEST_TRACE")) {
        trace = std::fopen(path, "w");
        if (trace != nullptr) sysmock::on_each_change(trace_change);
    }
    if (stepsPath != nullptr) std::atexit(write_steps);
    sysmock::on_each_call(on_call);
    if (const char *plan = std::getenv("SBLTEST_FAIL")) {
        const std::string p = plan;
        const size_t a = p.find(':'), b = p.find(':', a + 1);
        call c{};
        if (a != std::string::npos && b != std::string::npos && call_named(p.substr(0, a), &c))
            sysmock::fail(c, std::atoi(p.c_str() + b + 1), std::atoi(p.c_str() + a + 1), 1);
    }
    return true;
}();

}  // namespace
