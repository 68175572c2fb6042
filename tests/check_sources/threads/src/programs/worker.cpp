// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// A thread of its own, outside the pool: the threads rule names line 7.
#include <thread>

void start() {
    auto *t = new std::thread([] {});
    t->join();
}
