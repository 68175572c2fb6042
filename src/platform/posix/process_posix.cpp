// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Start-up, signals and secrets of the process on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/posix/cleanup.h"
#include "platform/process.h"
#include "platform/posix/sys.h"

namespace {

// The names of the temporary files being written: the process's one piece
// of global mutable state. Each is a folder's descriptor and a name within
// it, so that a folder moved or re-linked during the run changes nothing.
// Four slots to begin with (the key file and the disable-secure file
// written as a pair, the key's lock, and room to spare); cleanup_reserve
// makes more before threads that write files start. The slots are filled
// and emptied from any thread; each is claimed with an atomic, so the
// handler, which only reads slots marked whole, never sees half a name.
struct temp_slot {
    // free: no name; writing: a thread fills or empties it; named: a name
    // the handler removes; removing: the handler is at it.
    enum : int { free, writing, named, removing };
    std::atomic<int> state{free};
    int dir = -1;
    char leaf[NAME_MAX + 1] = {};
};
struct temp_registry {
    size_t count;
    temp_slot *slots;
};
constexpr size_t builtinSlots = 4;
temp_slot builtinNames[builtinSlots];
temp_registry builtinRegistry{builtinSlots, builtinNames};
std::atomic<const temp_registry *> tempNames{&builtinRegistry};
static_assert(std::atomic<const temp_registry *>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "the signal handler reads the registry without a lock");

// The signals that end a process and that the run takes to remove its
// temporaries first (terminatingSignals in process.h, the real-time ones).
sigset_t terminating_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const named_signal &s : terminatingSignals) sigaddset(&set, s.number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        if (s != lease_signal()) sigaddset(&set, s);
#endif
    return set;
}

// Removes the temporary files, then ends the process as the signal would
// (the handler is installed with SA_RESETHAND | SA_NODEFER). Calls only
// async-signal-safe functions.
extern "C" void remove_temporaries(int sig) {
    const int saved = errno;
    const temp_registry *r = tempNames.load(std::memory_order_acquire);
    for (size_t i = 0; i < r->count; ++i) {
        temp_slot &t = r->slots[i];
        int named = temp_slot::named;
        if (t.state.compare_exchange_strong(named, temp_slot::removing, std::memory_order_acquire))
            sys::unlinkat(t.dir, t.leaf);
    }
    errno = saved;
    sys::raise(sig);
}

// Installs the clean-up handler for each terminating signal with one call
// that also returns the action it replaces, and puts an ignored one back:
// a signal the caller ignores stays ignored. The signals are held off
// meanwhile, so that one ignored at start, arriving between the two calls,
// waits and is then discarded by the SIG_IGN put back. A signal whose
// handler cannot be set is left as it was: it ends the run without the
// clean-up, as SIGKILL would.
void take_terminating_signals() {
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries;
    sa.sa_mask = terminating_signals();
    sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    signals_held held;
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&sa.sa_mask, s) != 1) continue;
        struct sigaction old {};
        if (sys::sigaction(s, &sa, &old) == 0 && old.sa_handler == SIG_IGN)
            sys::sigaction(s, &old, nullptr);
    }
}

mode_t read_umask() {
    const mode_t m = sys::umask(022);
    sys::umask(m);
    return m;
}

}  // namespace

signals_held::signals_held() {
    static_assert(sizeof(sigset_t) <= sizeof old_, "a signal mask fits");
    const sigset_t set = terminating_signals();
    sys::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t *>(old_));
}

signals_held::~signals_held() {
    sys::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t *>(old_), nullptr);
}

unsigned process_umask() {
    static const mode_t m = read_umask();
    return static_cast<unsigned>(m);
}

int cleanup_register(int dir, const std::string &leaf) {
    if (leaf.size() > NAME_MAX) return -1;
    signals_held held;
    const temp_registry *r = tempNames.load(std::memory_order_acquire);
    for (size_t i = 0; i < r->count; ++i) {
        temp_slot &t = r->slots[i];
        int expected = temp_slot::free;
        if (!t.state.compare_exchange_strong(expected, temp_slot::writing,
                                             std::memory_order_acquire))
            continue;
        t.dir = dir;
        std::memcpy(t.leaf, leaf.c_str(), leaf.size() + 1);
        t.state.store(temp_slot::named, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void cleanup_release(int slot) {
    if (slot < 0) return;
    signals_held held;
    temp_slot &t = tempNames.load(std::memory_order_acquire)->slots[slot];
    // A handler removing the name ends the process: never a new name under
    // its eyes.
    for (int named = temp_slot::named;
         !t.state.compare_exchange_weak(named, temp_slot::free, std::memory_order_release);
         named = temp_slot::named) {
    }
}

void cleanup_reserve(size_t names) {
    const temp_registry *old = tempNames.load(std::memory_order_acquire);
    if (names <= old->count) return;
    // Made once per run and kept to its end: the handler may read it at
    // any time.
    auto *slots = new temp_slot[names];
    signals_held held;
    for (size_t i = 0; i < old->count; ++i) {
        if (old->slots[i].state.load(std::memory_order_acquire) != temp_slot::named) continue;
        slots[i].dir = old->slots[i].dir;
        std::memcpy(slots[i].leaf, old->slots[i].leaf, sizeof slots[i].leaf);
        slots[i].state.store(temp_slot::named, std::memory_order_relaxed);
    }
    tempNames.store(new temp_registry{names, slots}, std::memory_order_release);
}

void process_reserve_cleanup(size_t temporaries) { cleanup_reserve(temporaries); }

#if defined(SIGRTMIN)
int lease_signal() { return SIGRTMIN + 1; }
#else
int lease_signal() { return 0; }
#endif

program_args process_start(int argc, char **argv) {
    (void)process_umask();
    // Blocked before any thread starts, so in every thread: it waits for
    // sigtimedwait, and never ends the run.
#if defined(SIGRTMIN)
    sigset_t lease;
    sigemptyset(&lease);
    sigaddset(&lease, lease_signal());
    sys::pthread_sigmask(SIG_BLOCK, &lease, nullptr);
#endif
    for (int fd = 0; fd <= 2; ++fd) {
        if (sys::fcntl_getfd(fd) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the one just found closed.
        const int opened = sys::open("/dev/null", O_RDWR, 0);
        if (opened > 2) sys::close(opened);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sys::sigaction(SIGPIPE, &ignore, nullptr);
    sys::sigaction(SIGXFSZ, &ignore, nullptr);
    take_terminating_signals();
    program_args args;
    args.argc = argc;
    args.argv = argv;
    return args;
}

void process_protect_secrets() {
    // Two locks on one door, each tried whatever the other did: either alone
    // keeps the core file from being written.
    (void)sys::set_not_dumpable();
    (void)sys::setrlimit_core(0);
}

FILE *discard_stream() { return std::fopen("/dev/null", "w"); }
