// The worker threads of the checker: each takes the next chunk handed over,
// decrypts it into the chunk's own buffer and digests its blocks, then takes
// the next. The chunks are fed to the pass in file order by the thread that
// reads the file; the workers only make their digests.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "inspect_checks.h"
#include "xxtea.h"

struct chunk_workers {
    std::mutex lock;
    std::condition_variable handed;    // a chunk handed over, or stop
    std::condition_variable finished;  // a chunk digested
    std::deque<chunk_slot *> queue;  // handed over, not yet taken
    bool stop = false;
    std::vector<std::thread> threads;
};

namespace {

void work(chunk_workers *w) {
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        w->handed.wait(hold, [w] { return w->stop || !w->queue.empty(); });
        if (w->stop) return;
        chunk_slot *slot = w->queue.front();
        w->queue.pop_front();
        hold.unlock();
        digest_chunk(*slot);
        hold.lock();
        slot->done = true;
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
        slot->done = true;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(w->lock);
        slot->done = false;
        w->queue.push_back(slot);
    }
    w->handed.notify_one();
}

void workers_wait(chunk_workers *w, const chunk_slot *slot) {
    if (w == nullptr) return;
    std::unique_lock<std::mutex> hold(w->lock);
    w->finished.wait(hold, [slot] { return slot->done; });
}

void workers_stop(chunk_workers *w) {
    if (w == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->stop = true;
    }
    w->handed.notify_all();
    for (std::thread &t : w->threads) t.join();
    delete w;
}
