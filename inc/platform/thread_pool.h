// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The threads of the programs, all of them: a pool that starts each thread,
// with the terminating signals held off so that only the main thread takes
// them (it removes the temporaries), and that asks them to stop and joins
// them when it goes. The owner of what a thread reads stops that thread
// (stop(index)) before it goes, or the pool goes first.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"

class thread_pool {
public:
    // Room for up to most threads: starting them never moves the others.
    explicit thread_pool(size_t most) { threads_.reserve(most); }
    thread_pool(const thread_pool &) = delete;
    thread_pool &operator=(const thread_pool &) = delete;
    ~thread_pool() { stop(); }

    // Starts a thread running fn(std::stop_token) and returns its index;
    // nothing when the pool is full or the system starts no more threads.
    template <typename Fn>
    std::optional<size_t> start(Fn &&fn) {
        if (threads_.size() == threads_.capacity()) return std::nullopt;
        // Held in this thread while the new one is made, which begins with
        // this thread's mask and keeps it.
        const signals_held held;
        try {
            threads_.emplace_back(std::forward<Fn>(fn));
        } catch (const std::system_error &) {
            return std::nullopt;
        }
        return threads_.size() - 1;
    }

    // The threads started, running or stopped.
    size_t size() const { return threads_.size(); }

    // Asks thread index to stop and joins it.
    void stop(size_t index) {
        std::jthread &t = threads_.at(index);
        t.request_stop();
        if (t.joinable()) t.join();
    }

    // Asks every thread to stop, then joins them all.
    void stop() {
        for (std::jthread &t : threads_) t.request_stop();
        for (std::jthread &t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::vector<std::jthread> threads_;
};
