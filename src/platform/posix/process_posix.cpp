// Start-up, signals and secrets of the process on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#if defined(SBLIMAGE_HAVE_PRCTL)
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "cleanup.h"
#include "process.h"
#include "sys.h"

namespace {

// The names of the temporary files being written: the process's one piece
// of global mutable state. Two slots, for the key file and the
// disable-secure file written as a pair. A slot is only written with the
// cleanup signals blocked, so the handler never sees half a name.
constexpr size_t cleanupSlots = 2;
char tempNames[cleanupSlots][PATH_MAX];

constexpr std::array<int, 3> cleanupSignals = {SIGINT, SIGTERM, SIGHUP};

// Removes the temporary files, then ends the process as the signal would
// (the handler is installed with SA_RESETHAND | SA_NODEFER). Calls only
// async-signal-safe functions.
extern "C" void remove_temporaries(int sig) {
    const int saved = errno;
    for (char *name : tempNames)
        if (name[0] != '\0') unlink(name);
    errno = saved;
    raise(sig);
}

}  // namespace

cleanup_signals_blocked::cleanup_signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleanupSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old_);
}

cleanup_signals_blocked::~cleanup_signals_blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

int cleanup_register(const std::string &name) {
    if (name.size() >= PATH_MAX) return -1;
    cleanup_signals_blocked blocked;
    for (size_t i = 0; i < cleanupSlots; ++i) {
        if (tempNames[i][0] != '\0') continue;
        std::memcpy(tempNames[i], name.c_str(), name.size() + 1);
        return static_cast<int>(i);
    }
    return -1;
}

void cleanup_release(int slot) {
    if (slot < 0) return;
    cleanup_signals_blocked blocked;
    tempNames[slot][0] = '\0';
}

program_args process_start(int argc, char **argv) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (sys::fcntl_getfd(fd) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the one just found closed.
        const int opened = sys::open("/dev/null", O_RDWR, 0);
        if (opened > 2) sys::close(opened);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries;
    sigemptyset(&sa.sa_mask);
    for (int s : cleanupSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    for (int s : cleanupSignals) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(s, &sa, nullptr);
    }
    program_args args;
    args.argc = argc;
    args.argv = argv;
    return args;
}

void process_protect_secrets() {
#if defined(SBLIMAGE_HAVE_PRCTL)
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    struct rlimit none {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

FILE *err_stream() {
    std::fflush(stdout);
    return stderr;
}
