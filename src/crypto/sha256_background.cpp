// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The SHA-256 of runs of bytes on a thread of its own: a queue of up to
// sha256BackgroundDepth runs under one mutex, hashed in the order fed.
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "process.h"
#include "sha256.h"

struct sha256_worker {
    std::mutex lock;
    std::condition_variable changed;
    // runs[first] onwards, count of them: queued or being hashed.
    std::array<std::span<const uint8_t>, sha256BackgroundDepth> runs;
    size_t first = 0;
    size_t count = 0;
    bool stop = false;
    std::thread thread;
};

namespace {

void work(sha256_worker *w, sha256_ctx *ctx) {
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->changed.wait(hold, [w] { return w->count > 0 || w->stop; });
        if (w->count == 0) return;  // stopped with nothing left to hash
        const std::span<const uint8_t> run = w->runs[w->first];
        hold.unlock();
        sha256_update(ctx, run);
        hold.lock();
        w->first = (w->first + 1) % w->runs.size();
        --w->count;
        w->changed.notify_all();
    }
}

// Starts bg's worker; false when no thread can be started.
bool start(sha256_background *bg) {
    if (bg->worker != nullptr) return true;
    if (bg->noWorker) return false;
    auto *w = new sha256_worker;
    try {
        // Started with the terminating signals held off: only the main
        // thread takes them, and it removes the temporaries.
        signals_held held;
        w->thread = std::thread(work, w, &bg->ctx);
    } catch (const std::system_error &) {
        delete w;
        bg->noWorker = true;
        return false;
    }
    bg->worker = w;
    return true;
}

}  // namespace

void sha256_bg_wait(sha256_background *bg) {
    sha256_worker *w = bg->worker;
    if (w == nullptr) return;
    std::unique_lock<std::mutex> hold(w->lock);
    w->changed.wait(hold, [w] { return w->count == 0; });
}

void sha256_bg_feed(sha256_background *bg, std::span<const uint8_t> bytes) {
    if (bytes.size() < sha256BackgroundMin || !start(bg)) {
        sha256_bg_wait(bg);  // the runs before this one first
        sha256_update(&bg->ctx, bytes);
        return;
    }
    sha256_worker *w = bg->worker;
    {
        std::unique_lock<std::mutex> hold(w->lock);
        w->changed.wait(hold, [w] { return w->count < w->runs.size(); });
        w->runs[(w->first + w->count) % w->runs.size()] = bytes;
        ++w->count;
    }
    w->changed.notify_all();
}

status sha256_bg_finish(sha256_background *bg, sha256_digest *out) {
    sha256_bg_wait(bg);
    return sha256_finish(&bg->ctx, out);
}

sha256_background::~sha256_background() {
    if (worker == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(worker->lock);
        worker->stop = true;
    }
    worker->changed.notify_all();
    worker->thread.join();
    delete worker;
}
