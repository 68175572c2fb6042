// The names of the temporary files being written, for the signal handler to
// remove (process_posix.cpp holds them; fileio_posix.cpp registers them).
#pragma once

#include <signal.h>

#include <string>

// Records name for removal on SIGINT, SIGTERM or SIGHUP. Returns its slot,
// or -1 when none is free or the name is too long (it then stays behind
// after such a signal, as after SIGKILL).
int cleanup_register(const std::string &name);

// Forgets the name of slot (after its file was renamed or removed); -1 is
// ignored.
void cleanup_release(int slot);

// Blocks SIGINT, SIGTERM and SIGHUP for as long as it lives, so that a
// rename and the release of its name happen as one.
struct cleanup_signals_blocked {
    cleanup_signals_blocked();
    ~cleanup_signals_blocked();
    cleanup_signals_blocked(const cleanup_signals_blocked &) = delete;
    cleanup_signals_blocked &operator=(const cleanup_signals_blocked &) = delete;

private:
    sigset_t old_{};
};
