// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Preloaded into the checker by a test: at the first read of any file it
// writes to standard error whether the process could dump core then, as
// "probe: dumpable D, core limit SOFT/HARD". With READPROBE_APPEND=N, it
// has a child process append a byte to the file that its Nth read is of,
// after that read, as another process writing the file while it is read
// would: the child opens the file for writing (waiting, where the checker
// holds a read lease, until the checker lets it go) while the checker reads
// on.
#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void report_once() {
    static bool done = false;
    if (done) return;
    done = true;
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    char line[128];
    const int n = std::snprintf(line, sizeof line, "probe: dumpable %d, core limit %llu/%llu\n",
                                prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
                                static_cast<unsigned long long>(core.rlim_cur),
                                static_cast<unsigned long long>(core.rlim_max));
    // Nothing to do if the line cannot be written: the test then misses it.
    if (n > 0 && write(2, line, static_cast<size_t>(n)) < 0) return;
}

void append_at(int fd) {
    static int reads = 0;
    const char *at = std::getenv("READPROBE_APPEND");
    if (at == nullptr || ++reads != std::atoi(at)) return;
    const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    if (fork() != 0) {
        // The checker reads on once the child has had time to open the
        // file (it is nobody's to wait for).
        const struct timespec pause {0, 300 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        return;
    }
    const int w = open(path.c_str(), O_WRONLY | O_APPEND);
    if (w < 0) _exit(1);
    if (write(w, "x", 1) != 1) {
        // the test sees that the file did not change
    }
    close(w);
    _exit(0);
}

template <typename Offset>
ssize_t forward(const char *name, int fd, void *buf, size_t len, Offset offset) {
    report_once();
    using fn = ssize_t (*)(int, void *, size_t, Offset);
    auto next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, name));
    const ssize_t n = next(fd, buf, len, offset);
    append_at(fd);
    return n;
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t len, off_t offset) {
    return forward("pread", fd, buf, len, offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t len, off64_t offset) {
    return forward("pread64", fd, buf, len, offset);
}
