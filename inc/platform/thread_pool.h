// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The threads of the programs, all of them: a pool that starts each thread,
// with the terminating signals held off so that only the main thread takes
// them (it removes the temporaries), and that asks them to stop and joins
// them when it goes. The owner of what a thread reads stops that thread
// (stop(index)) before it goes, or the pool goes first.
//
// A thread that sleeps waits on a condition that also looks at its
// stop_token, and is woken by the wake function it was started with, which
// the pool calls in the stopping thread right after asking it to stop. No
// std::stop_callback (nor condition_variable_any's wait with a stop_token,
// which makes one) is used: where there is no futex (Windows), g++ 12's
// library can lose the wake-up a sleeping thread needs to remove its
// callback once another thread has run it, and that thread never ends.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

class thread_pool {
public:
    // Room for up to most threads: starting them never moves the others.
    explicit thread_pool(size_t most) {
        threads_.reserve(most);
        wakes_.reserve(most);
    }
    thread_pool(const thread_pool &) = delete;
    thread_pool &operator=(const thread_pool &) = delete;
    ~thread_pool() { stop(); }

    // Starts a thread running fn(std::stop_token) and returns its index;
    // nothing when the pool is full or the system starts no more threads.
    // wake, when given, wakes the thread where it sleeps: it takes the lock
    // the thread waits under and notifies its condition. It is called until
    // the thread is joined, and never after.
    template <typename Fn>
    std::optional<size_t> start(Fn &&fn, std::function<void()> wake = {}) {
        if (threads_.size() == threads_.capacity()) return std::nullopt;
        wakes_.push_back(std::move(wake));
        // Held in this thread while the new one is made, which begins with
        // this thread's mask and keeps it.
        const signals_held held;
        try {
            threads_.emplace_back(std::forward<Fn>(fn));
        } catch (const std::system_error &) {
            wakes_.pop_back();
            return std::nullopt;
        }
        return threads_.size() - 1;
    }

    // The threads started, running or stopped.
    size_t size() const { return threads_.size(); }

    // Asks thread index to stop and joins it.
    void stop(size_t index) {
        ask_stop(index);
        std::jthread &t = threads_.at(index);
        if (t.joinable()) t.join();
    }

    // Asks every thread to stop, then joins them all.
    void stop() {
        for (size_t i = 0; i < threads_.size(); ++i) ask_stop(i);
        for (std::jthread &t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void ask_stop(size_t index) {
        std::jthread &t = threads_.at(index);
        if (!t.joinable()) return;  // joined already: its owner may be gone
        t.request_stop();
        if (wakes_[index]) wakes_[index]();
    }

    std::vector<std::jthread> threads_;
    std::vector<std::function<void()>> wakes_;  // one for each thread
};
