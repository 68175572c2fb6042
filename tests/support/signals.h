// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Signals in the POSIX-only tests.
#pragma once

#include <csignal>

#include <pthread.h>

namespace testutil {

// The highest real-time signal this system can hold off: SIGRTMAX, less
// under qemu-user, which keeps the guest's last ones for itself.
inline int last_real_time_signal() {
    int sig = SIGRTMAX;
    for (; sig > SIGRTMIN; --sig) {
        sigset_t one, old, now;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_BLOCK, &one, &old);
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (sigismember(&now, sig) == 1) break;
    }
    return sig;
}

}  // namespace testutil
