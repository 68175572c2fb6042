// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The worker threads of the checker: each takes the next chunk handed over,
// decrypts it into the chunk's own buffer and digests its blocks, then takes
// the next. The chunks are fed to the pass in file order by the thread that
// reads the file; the workers only make their digests.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "inspect_checks.h"
#include "process.h"
#include "xxtea.h"

struct chunk_workers {
    std::mutex lock;
    std::condition_variable handed;    // a chunk handed over, or stop
    std::condition_variable finished;  // a chunk digested
    std::deque<chunk_slot *> queue;  // handed over, not yet taken
    std::atomic<size_t> handedCount = 0;  // queue.size(), for a look without the lock
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
};

namespace {

// A chunk takes tens of microseconds; a thread that waits for one first
// looks again this many times, a pause apart, before it sleeps: waking a
// sleeping thread costs about as much as the chunk.
constexpr int spinLooks = 20000;

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Looks up to spinLooks times whether ready() holds.
template <typename Ready>
bool spin_until(Ready ready) {
    for (int i = 0; i < spinLooks; ++i) {
        if (ready()) return true;
        cpu_pause();
    }
    return ready();
}

// The next chunk handed over, or null once the workers are told to stop.
// Sleeps only when none came while it looked.
chunk_slot *take(chunk_workers *w) {
    for (;;) {
        const bool seen = spin_until([w] {
            return w->handedCount.load(std::memory_order_acquire) > 0 ||
                   w->stop.load(std::memory_order_acquire);
        });
        std::unique_lock<std::mutex> hold(w->lock);
        if (!seen)
            w->handed.wait(hold, [w] { return w->stop.load() || !w->queue.empty(); });
        if (w->stop.load()) return nullptr;
        if (w->queue.empty()) continue;  // another worker took it
        chunk_slot *slot = w->queue.front();
        w->queue.pop_front();
        w->handedCount.fetch_sub(1, std::memory_order_relaxed);
        return slot;
    }
}

void work(chunk_workers *w) {
    while (chunk_slot *slot = take(w)) {
        digest_chunk(*slot);
        {
            // A waiter looks at done under the lock before it sleeps.
            std::lock_guard<std::mutex> hold(w->lock);
            slot->done.store(true, std::memory_order_release);
        }
        w->finished.notify_all();
    }
}

}  // namespace

void digest_chunk(chunk_slot &slot) {
    const std::span<const uint8_t> stored =
        std::span<const uint8_t>(slot.stored.value).first(slot.size);
    if (slot.digestStored) slot.storedRun.digest_run(stored, slot.firstBlock);
    if (slot.key == nullptr) return;
    const std::span<uint8_t> plain = std::span<uint8_t>(slot.plain.value).first(slot.size);
    std::copy(stored.begin(), stored.end(), plain.begin());
    decrypt_blocks(plain, slot.key->value.words);
    slot.plainRun.digest_run(plain, slot.firstBlock);
}

chunk_workers *workers_start(unsigned count) {
    if (count < 2) return nullptr;
    auto *w = new chunk_workers;
    // Started with the terminating signals held off: only the main thread
    // takes them, and it removes the temporaries.
    const signals_held held;
    for (unsigned i = 0; i < count; ++i) {
        try {
            w->threads.emplace_back(work, w);
        } catch (const std::system_error &) {
            break;  // as many as could be started
        }
    }
    if (!w->threads.empty()) return w;
    delete w;
    return nullptr;
}

void workers_submit(chunk_workers *w, chunk_slot *slot) {
    if (w == nullptr) {
        digest_chunk(*slot);
        slot->done.store(true, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(w->lock);
        slot->done.store(false, std::memory_order_relaxed);
        w->queue.push_back(slot);
        w->handedCount.fetch_add(1, std::memory_order_release);
    }
    w->handed.notify_one();
}

void workers_wait(chunk_workers *w, const chunk_slot *slot) {
    auto done = [slot] { return slot->done.load(std::memory_order_acquire); };
    if (w == nullptr || spin_until(done)) return;
    std::unique_lock<std::mutex> hold(w->lock);
    w->finished.wait(hold, done);
}

void workers_stop(chunk_workers *w) {
    if (w == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->stop.store(true);
    }
    w->handed.notify_all();
    for (std::thread &t : w->threads) t.join();
    delete w;
}
