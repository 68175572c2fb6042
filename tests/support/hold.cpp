// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Preloaded into the programs by a test: holds a run at a chosen moment of
// an output's life so that the test can act there, and can signal the run
// right after it creates a temporary file. Driven by the environment:
//   SBLTEST_HOLD=PATH        the hold point's files: PATH.held is made when
//                            the run stops, and it goes on once PATH.go exists
//                            (or after 20 s)
//   SBLTEST_HOLD_AT=WHEN     after-create: as soon as the first temporary
//                            file has been created; before-rename: before the
//                            first rename of a temporary (renameat or renameat2)
//   SBLTEST_SIGNAL_AFTER_CREATE=N  signal N to the process as soon as a
//                            temporary file has been created
//   SBLTEST_SIGNAL_BETWEEN_RENAMES=N  signal N to the process right after
//                            the first rename of a temporary
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_temporary(const char *name) { return std::strstr(name, ".sblimage-tmp-") != nullptr; }

void hold_here() {
    const char *base = std::getenv("SBLTEST_HOLD");
    if (base == nullptr) return;
    const std::string held = std::string(base) + ".held", go = std::string(base) + ".go";
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    struct stat st {};
    for (int i = 0; i < 2000 && ::stat(go.c_str(), &st) != 0; ++i) {
        struct timespec pause {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

bool hold_at(const char *when) {
    const char *at = std::getenv("SBLTEST_HOLD_AT");
    return at != nullptr && std::strcmp(at, when) == 0;
}

int renames = 0, creates = 0;

void signal_from(const char *variable) {
    if (const char *sig = std::getenv(variable)) kill(getpid(), std::atoi(sig));
}

}  // namespace

extern "C" int renameat(int fromDir, const char *from, int toDir, const char *to) {
    using fn = int (*)(int, const char *, int, const char *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "renameat"));
    const bool temporary = is_temporary(from);
    if (temporary && renames == 0 && hold_at("before-rename")) hold_here();
    const int r = real(fromDir, from, toDir, to);
    if (temporary && r == 0 && ++renames == 1) signal_from("SBLTEST_SIGNAL_BETWEEN_RENAMES");
    return r;
}

// The create-only rename of a key pair, held and signalled as renameat.
extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to,
                         unsigned flags) {
    using fn = int (*)(int, const char *, int, const char *, unsigned);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "renameat2"));
    const bool temporary = is_temporary(from);
    if (temporary && renames == 0 && hold_at("before-rename")) hold_here();
    const int r = real(fromDir, from, toDir, to, flags);
    if (temporary && r == 0 && ++renames == 1) signal_from("SBLTEST_SIGNAL_BETWEEN_RENAMES");
    return r;
}

namespace {

using openat_fn = int (*)(int, const char *, int, ...);

int created(int fd, int flags, const char *path) {
    if (fd >= 0 && (flags & O_EXCL) != 0 && is_temporary(path)) {
        signal_from("SBLTEST_SIGNAL_AFTER_CREATE");
        if (++creates == 1 && hold_at("after-create")) hold_here();
    }
    return fd;
}

mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int openat(int dir, const char *path, int flags, ...) {
    static openat_fn real = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, "openat"));
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return created(real(dir, path, flags, mode), flags, path);
}

extern "C" int openat64(int dir, const char *path, int flags, ...) {
    static openat_fn real = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, "openat64"));
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return created(real(dir, path, flags, mode), flags, path);
}
