// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The worker threads of the checker: each takes the next chunk handed over,
// decrypts it into the chunk's own buffer and digests its blocks, then takes
// the next. The chunks are joined to the pass in file order by the thread
// that reads the file; the workers only make their digests.
#include <algorithm>

#include "inspector/pipeline.h"
#include "crypto/xxtea.h"

namespace {

// A chunk takes tens of microseconds; where a CPU is free for it, a thread
// that waits for one first looks again this many times, a pause apart,
// before it sleeps: waking a sleeping thread costs about as much as the
// chunk.
constexpr int spinLooks = 20000;

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Looks up to looks times whether ready() holds.
template <typename Ready>
bool spin_until(int looks, Ready ready) {
    for (int i = 0; i < looks; ++i) {
        if (ready()) return true;
        cpu_pause();
    }
    return ready();
}

void digest_slot(chunk_slot &slot) {
    if (slot.inPlace) {
        const std::span<uint8_t> blocks = std::span<uint8_t>(slot.stored.value).first(slot.size);
        decrypt_blocks(blocks, slot.plan.key->value.words);
        slot.digests.plain.digest_run(blocks, slot.firstBlock);
        return;
    }
    digest_run(slot.plan, std::span<const uint8_t>(slot.stored.value).first(slot.size),
               slot.firstBlock, slot.plain.first(slot.plan.key ? slot.size : 0),
               &slot.digests);
}

}  // namespace

thread_plan plan_threads(unsigned asked, uint64_t chunks, unsigned cpus) {
    thread_plan plan;
    if (cpus < 2) return plan;  // one CPU: everything in line
    const unsigned wanted = asked == 0 ? inspectMaxWorkers : std::min(asked, inspectMaxWorkers);
    plan.workers = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>({wanted, cpus, chunks})));
    plan.shaThread = true;
    // The reader, the SHA-256's thread and the workers (none when 1).
    const unsigned threads = 2 + (plan.workers > 1 ? plan.workers : 0);
    plan.spin = cpus > threads;
    return plan;
}

chunk_slot *chunk_workers::take(const std::stop_token &stop) {
    for (;;) {
        const bool seen = spin_until(spinLooks_, [this, &stop] {
            return handedCount_.load(std::memory_order_acquire) > 0 || stop.stop_requested();
        });
        std::unique_lock<std::mutex> hold(lock_);
        if (!seen) handed_.wait(hold, [this, &stop] { return !queue_.empty() || stop.stop_requested(); });
        if (stop.stop_requested()) return nullptr;
        if (queue_.empty()) continue;  // another worker took it
        chunk_slot *slot = queue_.front();
        queue_.pop_front();
        handedCount_.fetch_sub(1, std::memory_order_relaxed);
        return slot;
    }
}

void chunk_workers::work(std::stop_token stop) {
    while (chunk_slot *slot = take(stop)) {
        digest_slot(*slot);
        {
            // A waiter looks at done under the lock before it sleeps.
            std::lock_guard<std::mutex> hold(lock_);
            slot->done.store(true, std::memory_order_release);
        }
        finished_.notify_all();
    }
}

void chunk_workers::start(thread_pool *pool, unsigned count, bool spin) {
    if (count < 2) return;
    spinLooks_ = spin ? spinLooks : 0;
    pool_ = pool;
    for (unsigned i = 0; i < count; ++i) {
        const std::optional<size_t> t = pool->start([this](std::stop_token stop) { work(std::move(stop)); },
                                                    [this] {
                                                        std::lock_guard<std::mutex> hold(lock_);
                                                        handed_.notify_all();
                                                    });
        if (!t) break;  // as many as could be started
        threads_.push_back(*t);
        ++started_;
    }
}

chunk_workers::~chunk_workers() {
    for (const size_t t : threads_) pool_->stop(t);
}

void chunk_workers::submit(chunk_slot *slot) {
    if (started_ == 0) {
        digest_slot(*slot);
        slot->done.store(true, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        slot->done.store(false, std::memory_order_relaxed);
        queue_.push_back(slot);
        handedCount_.fetch_add(1, std::memory_order_release);
    }
    handed_.notify_one();
}

void chunk_workers::wait(const chunk_slot *slot) {
    auto done = [slot] { return slot->done.load(std::memory_order_acquire); };
    if (started_ == 0 || spin_until(spinLooks_, done)) return;
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, done);
}
