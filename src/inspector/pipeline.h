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

#include "inspector/analysis.h"
#include "platform/thread_pool.h"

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
    // Whether runs may go to a thread (one is started on the first long
    // run, unless it cannot be): a run must then stay as said above.
    bool threaded() const { return pool_ != nullptr; }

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
    bool threaded() const { return behind_.threaded(); }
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
    bool threaded() const { return source_ != app_source::none && behind_.threaded(); }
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
    std::span<uint8_t> plain;  // where it is decrypted to, when plan.key is set
    bool inPlace = false;      // decrypted where it lies: nothing needs it as stored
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
    // The threads started.
    unsigned started() const { return started_; }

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
// buffer goes. It holds as many buffers as the run uses: one chunk's until
// the head is known; then one more for each chunk a worker may hold beyond
// the first, and digest_behind::depth more when a digest is on a thread;
// the decryption buffers only when the pass decrypts (and none when the
// chunks can be decrypted where they lie).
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
    void add_slots(size_t count);
    chunk_slot &slot_of(uint64_t chunk);
    void retire_chunk();
    void drain();

    ring_options opt_;
    // Declared first, so that it goes last; its threads' owners, declared
    // after what those threads read, stop them before it goes.
    thread_pool pool_;
    std::vector<std::unique_ptr<chunk_slot>> ring_;
    unsigned inFlight_ = 1;  // chunks handed over and not yet joined, at most
    bool inPlace_ = false;   // chunks decrypted where they lie
    // The decryption buffers, plainCount_ of them: one for each chunk in
    // flight, or for each slot when the application's digest takes the
    // decrypted chunks on its thread.
    std::unique_ptr<wiped<file_bytes>[]> plains_;
    size_t plainCount_ = 0;
    uint64_t submitted_ = 0, retired_ = 0;  // chunks
    uint64_t nextBlock_ = 0;                // the first block of the next chunk
    std::optional<inspect_pass> pass_;
    chunk_workers workers_;
    std::optional<sha256_behind> sha_;      // when the file is hashed
    std::optional<app_sha256_behind> app_;  // made with the pass, when hashing
};

// Below this many bytes a file's chunks are decrypted and digested on the
// thread that reads it: starting workers and handing them chunks costs more
// than they save (measured: see the performance page).
inline constexpr uint64_t inspectInlineBelow = 16u << 20;

// From this many bytes on, a file read with no digest of its bytes in order
// (no SHA-256, no decrypted output) is read in ranges at once.
inline constexpr uint64_t inspectRangesFrom = 16u << 20;

// How many contiguous ranges a file of length bytes is read in, for cpus
// usable CPUs: up to inspectMaxWorkers, never more than cpus nor than its
// chunks; 1 (the single reading) below inspectRangesFrom.
unsigned plan_ranges(uint64_t length, unsigned cpus);

// The file's whole blocks read in ranges contiguous ranges at once, each
// by a thread of pool (the calling thread takes the first, and any whose
// thread cannot be started, in turn), after the calling thread has read the
// first chunk and made the pass from its head. Each range digests its own
// blocks (decrypted where the pass decrypts); their digests are joined in
// file order once every range is done. Each byte is read once; the first
// failing read in file order is the status, as in the single reading; a
// lease found broken before any range's chunk is a changed file. The
// report has no SHA-256: the caller asks for none. Stamps are the caller's.
// With format automatic, a head that shows Intel HEX or S-record sets *text
// and nothing more is read.
status read_in_ranges(const input_file &in, const inspect_setup &setup, read_lease *lease,
                      format_choice format, unsigned ranges, thread_pool *pool,
                      inspect_report *report, std::optional<image_format> *text);

// Reads exactly buf.size() bytes at offset of the length-byte file in; a
// file that ends first is "file ended after N of length bytes".
status read_part(const input_file &in, uint64_t offset, std::span<uint8_t> buf, uint64_t length);

// inspect_file of a file read by read_in_ranges in ranges ranges on pool,
// between the file's stamps.
status inspect_file_in_ranges(const input_file &in, const inspect_request &req, unsigned ranges,
                              thread_pool *pool, inspect_report *report);
