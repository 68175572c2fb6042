// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The checker's pipeline, the other of its two parts: the ring of buffers a
// file is read into a chunk at a time, the worker threads that decrypt and
// digest the chunks, and the SHA-256 of the file on a thread of its own,
// all on one thread_pool. It calls the analysis (analysis.h) chunk by chunk
// in file order; the analysis knows nothing of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "analysis.h"
#include "thread_pool.h"

// The threads a run uses beside the one that reads.
struct thread_plan {
    unsigned workers = 1;     // 1: the chunks are digested in line
    bool shaThread = false;   // the file's SHA-256 on a thread of its own
    bool spin = false;        // waiters look again a while before they sleep
};

// The threads for a file of chunks chunks, asked (0: as many as
// inspectMaxWorkers) and cpus, the CPUs the run may use: as many workers as
// asked, never more than inspectMaxWorkers, cpus or chunks; with one CPU no
// thread at all. Waiters spin only when there are more CPUs than threads.
thread_plan plan_threads(unsigned asked, uint64_t chunks, unsigned cpus);

// Runs of a file's bytes digested on a thread of the pool, so that the
// digest overlaps with the reading and the checks: each run, with the file
// offset it was fed with, goes to take(context, bytes, offset) in the order
// fed. Up to depth runs wait their turn: feed waits while that many are not
// yet digested, then queues the new one. A run must stay unchanged, and
// alive, until depth more runs have been fed, or wait has returned. Short
// runs, and every run when no thread is to be (or can be) started, are
// digested in the call itself, after those before them. Its thread stops
// when it goes, or when the pool goes before it.
class digest_behind {
public:
    static constexpr size_t depth = 3;
    static constexpr size_t minRun = 16 * 1024;  // runs at least this long go to the thread
    using take_fn = void (*)(void *context, std::span<const uint8_t> bytes, uint64_t offset);

    // pool null: every run is digested in line.
    digest_behind(thread_pool *pool, take_fn take, void *context)
        : pool_(pool), take_(take), context_(context) {}
    digest_behind(const digest_behind &) = delete;
    digest_behind &operator=(const digest_behind &) = delete;
    ~digest_behind();

    void feed(std::span<const uint8_t> bytes, uint64_t offset = 0);
    // Waits until every run fed is digested.
    void wait();

private:
    struct run {
        std::span<const uint8_t> bytes;
        uint64_t offset = 0;
    };
    bool start();
    void work(std::stop_token stop);

    thread_pool *pool_;
    take_fn take_;
    void *context_;
    std::optional<size_t> thread_;  // its index in the pool, once started
    bool started_ = false;
    std::mutex lock_;
    std::condition_variable changed_;
    // runs_[first_] onwards, count_ of them: queued or being digested.
    run runs_[depth];
    size_t first_ = 0, count_ = 0;
};

// The file's SHA-256 on a digest_behind.
class sha256_behind {
public:
    static constexpr size_t depth = digest_behind::depth;
    static constexpr size_t minRun = digest_behind::minRun;

    explicit sha256_behind(thread_pool *pool) : behind_(pool, &take, this) {}

    void feed(std::span<const uint8_t> bytes) { behind_.feed(bytes); }
    void wait() { behind_.wait(); }
    // sha256_finish of every byte fed, once they are all hashed.
    status finish(sha256_digest *out);

private:
    static void take(void *self, std::span<const uint8_t> bytes, uint64_t) {
        sha256_update(&static_cast<sha256_behind *>(self)->ctx_, bytes);
    }
    sha256_ctx ctx_;
    digest_behind behind_;  // declared last: its thread stops before ctx_ goes
};

// The application's digest (application_sha256) of a file on a
// digest_behind: each run is the file's bytes at its offset as the pass's
// app_plan() says to take them (stored or decrypted chunks, and the bytes
// after the last whole block).
class app_sha256_behind {
public:
    app_sha256_behind(thread_pool *pool, app_source source)
        : source_(source), behind_(pool, &take, this) {}

    app_source source() const { return source_; }
    void feed(std::span<const uint8_t> bytes, uint64_t offset) {
        if (source_ != app_source::none) behind_.feed(bytes, offset);
    }
    // The digest of every run fed, once they are all digested.
    app_hash finish();

private:
    static void take(void *self, std::span<const uint8_t> bytes, uint64_t offset) {
        auto *me = static_cast<app_sha256_behind *>(self);
        app_digest_feed(&me->digest_, me->source_, offset, bytes);
    }
    app_source source_;
    application_sha256 digest_;
    digest_behind behind_;  // declared last: its thread stops before digest_ goes
};

// One chunk of a file in the ring: as read, decrypted, and the digests of
// its blocks, made on a worker thread or in line. A worker touches only the
// slot it was handed, until it is done.
struct chunk_slot {
    wiped<file_bytes> stored;  // the chunk as read, in its first size bytes
    wiped<file_bytes> plain;   // the chunk decrypted, when plan.key is set
    size_t size = 0;
    uint64_t firstBlock = 0;  // the index of its first block in the file
    run_plan plan;
    run_digests digests;
    std::atomic<bool> done = true;  // set by the worker once its digests are made
};

// Worker threads on the pool that digest chunks handed to them, each chunk
// on one of them, in any order. With none started, chunks are digested in
// the submitting call. Its threads stop when it goes (once each has
// finished the chunk it has; chunks not yet taken are left), or when the
// pool goes before it.
class chunk_workers {
public:
    chunk_workers() = default;
    chunk_workers(const chunk_workers &) = delete;
    chunk_workers &operator=(const chunk_workers &) = delete;
    ~chunk_workers();

    // Starts count threads on pool, or as many as it can; none when count
    // is below two. spin: look for work a while before sleeping.
    void start(thread_pool *pool, unsigned count, bool spin);
    // Hands slot over; with no workers, digests it now.
    void submit(chunk_slot *slot);
    // Waits until slot's chunk is digested.
    void wait(const chunk_slot *slot);

private:
    chunk_slot *take(const std::stop_token &stop);
    void work(std::stop_token stop);

    thread_pool *pool_ = nullptr;
    std::vector<size_t> threads_;  // their indices in the pool
    unsigned started_ = 0;
    int spinLooks_ = 0;
    std::mutex lock_;
    std::condition_variable handed_;    // a chunk handed over, or stop
    std::condition_variable finished_;  // a chunk digested
    std::deque<chunk_slot *> queue_;        // handed over, not yet taken
    std::atomic<size_t> handedCount_ = 0;   // queue_.size(), for a look without the lock
};

// Where the decrypted chunks go, and whether the file is hashed.
struct ring_options {
    size_t chunkBytes = 0;
    thread_plan threads;
    bool hashFile = true;  // also the application's digest
    inspect_sink *sink = nullptr;
};

// The ring a file is read into, in file order, and the pass its chunks go
// through. The reader takes a buffer (next_chunk), reads the next chunk into
// it and hands it back (submit_chunk); the first chunk's bytes give the
// head, and the pass is made from it (know_head) before that chunk is
// handed back. It owns every buffer the file is read into, all of which may
// hold key material, and the threads that read them, which stop before any
// buffer goes.
class chunk_ring {
public:
    explicit chunk_ring(const ring_options &opt);
    chunk_ring(const chunk_ring &) = delete;
    chunk_ring &operator=(const chunk_ring &) = delete;
    ~chunk_ring();

    // The pass, of head (kept by the caller until finish) and length: once,
    // before the first submit_chunk.
    void know_head(const inspect_setup &setup, std::span<const uint8_t> head, uint64_t length);
    // The buffer to read the next chunk, of bytes, into: one whose chunk
    // has gone through every digest.
    std::span<uint8_t> next_chunk(size_t bytes);
    // Hands the chunk read into next_chunk's buffer to the digests; each
    // chunk is joined to the pass in file order once it is digested.
    void submit_chunk();
    // The bytes after the last whole block, for the file's SHA-256, once
    // every chunk is submitted.
    void feed_rest(std::span<const uint8_t> rest);
    // The report, once every chunk and the rest went in; *hashed is the
    // status of the file's SHA-256.
    inspect_report finish(status *hashed);

private:
    void retire_chunk();
    void drain();

    ring_options opt_;
    // Declared first, so that it goes last; its threads' owners, declared
    // after what those threads read, stop them before it goes.
    thread_pool pool_;
    size_t ringSize_ = 0;
    std::unique_ptr<chunk_slot[]> ring_;
    uint64_t submitted_ = 0, retired_ = 0;  // chunks
    std::optional<inspect_pass> pass_;
    chunk_workers workers_;
    sha256_behind sha_;
    std::optional<app_sha256_behind> app_;  // made with the pass, when hashing
};
