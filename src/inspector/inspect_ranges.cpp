// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The reading of a file in contiguous ranges at once, one thread each: for
// a check that needs no digest of the bytes in order, so that the kernel's
// copies and the CRCs (and decryption) of a large file spread over the
// CPUs. The whole-image CRC is joined from the ranges' CRC states with the
// shift across their blocks.
#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include "inspector/pipeline.h"
#include "format/text_image.h"
#include "crypto/xxtea.h"

namespace {

// One range: its chunks [from, to) and what came of them. Its buffers may
// hold key material.
struct range {
    uint64_t from = 0, to = 0;
    wiped<file_bytes> stored, plain;
    run_digests digests;
    status result;
};

// What the ranges share: the file and its lease, the pass's plan, and the
// lowest range that failed, after which no range need go on.
struct range_reading {
    const input_file &in;
    read_lease *lease = nullptr;
    uint64_t length = 0, whole = 0;
    size_t chunkBytes = 0;
    run_plan plan;
    std::atomic<size_t> firstFailed;
    std::mutex leaseLock;  // lease_broken releases the lease it finds broken

    // Whether range index is to read its next chunk: not once a range
    // before it failed (its own result no longer counts), nor once the
    // file's lease is broken (*result then says so). This is the one place
    // each range looks at before each chunk.
    bool go_on(size_t index, const std::stop_token &stop, status *result) {
        if (stop.stop_requested() || firstFailed.load(std::memory_order_relaxed) <= index) return false;
        if (lease == nullptr) return true;
        const std::lock_guard<std::mutex> hold(leaseLock);
        if (!lease_broken(lease)) return true;
        *result = failure(fault::invalid, changedWhileRead);
        failed(index);
        return false;
    }
    void failed(size_t index) {
        size_t seen = firstFailed.load(std::memory_order_relaxed);
        while (index < seen && !firstFailed.compare_exchange_weak(seen, index)) {
        }
    }
};

// Digests the chunk of r that starts at block firstBlock, n bytes long.
void digest_chunk(const range_reading &rr, range &r, uint64_t firstBlock, size_t n, bool first) {
    run_digests one;
    run_digests &into = first ? r.digests : one;
    const std::span<uint8_t> stored = std::span<uint8_t>(r.stored.value).first(n);
    if (rr.plan.key != nullptr && !rr.plan.digestStored) {
        // Nothing needs the blocks as stored: decrypted where they lie.
        decrypt_blocks(stored, rr.plan.key->value.words);
        into.plain.digest_run(stored, firstBlock);
    } else {
        digest_run(rr.plan, stored, firstBlock,
                   std::span<uint8_t>(r.plain.value).first(rr.plan.key ? n : 0), &into);
    }
    if (first) return;
    if (rr.plan.digestStored) r.digests.stored.join(one.stored);
    if (rr.plan.key != nullptr) r.digests.plain.join(one.plain);
}

// Reads and digests the chunks of range index; the first chunk of the
// file is already in range 0's buffer.
void read_range(range_reading &rr, std::vector<range> &ranges, size_t index,
                const std::stop_token &stop) {
    range &r = ranges[index];
    for (uint64_t k = r.from; k < r.to; ++k) {
        if (!rr.go_on(index, stop, &r.result)) return;
        const uint64_t off = k * rr.chunkBytes;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(rr.chunkBytes, rr.whole - off));
        if (k != 0) {
            r.result = read_part(rr.in, off, std::span<uint8_t>(r.stored.value).first(n), rr.length);
            if (!r.result) {
                rr.failed(index);
                return;
            }
        }
        digest_chunk(rr, r, off / blockBytes, n, k == r.from);
    }
}

}  // namespace

unsigned plan_ranges(uint64_t length, unsigned cpus) {
    if (length < inspectRangesFrom || cpus < 2) return 1;
    const uint64_t chunk = uint64_t{inspectChunkBlocks} * blockBytes;
    const uint64_t chunks = (length / blockBytes * blockBytes + chunk - 1) / chunk;
    return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>({inspectMaxWorkers, cpus, chunks})));
}

namespace {

// The head, from the first chunk (range 0's buffer), and the bytes after the
// last whole block when the whole blocks end inside the head. *fromFirst: how
// much of the head the first chunk gave.
status read_head(const input_file &in, uint64_t whole, size_t chunkBytes, uint64_t chunks,
                 range *first, wiped<file_bytes> *head, wiped<file_bytes> *rest,
                 size_t *fromFirst) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    head->value.resize(static_cast<size_t>(std::min<uint64_t>(length, inspectHeadBytes)));
    rest->value.resize(static_cast<size_t>(length - whole));
    *fromFirst = std::min(head->value.size(), chunkBytes);
    if (chunks > 0) {
        const std::span<uint8_t> part = std::span<uint8_t>(first->stored.value).first(chunkBytes);
        if (status s = read_part(in, 0, part, length); !s) return s;
        std::copy_n(part.begin(), *fromFirst, head->value.begin());
    }
    if (*fromFirst < head->value.size()) {
        // The whole blocks end inside the head: the rest now, in order.
        if (status s = read_part(in, whole, rest->value, length); !s) return s;
        std::copy_n(rest->value.begin(), head->value.size() - *fromFirst,
                    head->value.begin() + static_cast<std::ptrdiff_t>(*fromFirst));
    }
    return success();
}

// As the single reading finds it: with format automatic, a head that shows
// a text file sets *text.
status find_text(const input_file &in, format_choice format, std::span<const uint8_t> head,
                 std::optional<image_format> *text) {
    if (format != format_choice::automatic) return success();
    std::optional<image_format> found =
        detect_format(head, head.size() == static_cast<uint64_t>(in.size));
    if (!found) {
        found = image_format::bin;
        if (status s = inspect_file_format(in, format, &*found); !s) return s;
    }
    if (*found != image_format::bin) *text = found;
    return success();
}

// Reads every range, range 0 and those whose thread cannot start on this
// thread, in order, the others on threads of pool; returns when all are done.
void read_all_ranges(range_reading &rr, std::vector<range> &ranges, thread_pool *pool) {
    const size_t count = ranges.size();
    std::latch done(static_cast<std::ptrdiff_t>(count));
    std::vector<size_t> inLine{0};  // the ranges this thread reads, in order
    for (size_t i = 1; i < count; ++i) {
        const auto started = pool->start([&rr, &ranges, &done, i](std::stop_token stop) {
            read_range(rr, ranges, i, stop);
            done.count_down();
        });
        if (!started) inLine.push_back(i);
    }
    for (const size_t i : inLine) {
        read_range(rr, ranges, i, std::stop_token{});
        done.count_down();
    }
    done.wait();
}

}  // namespace

status read_in_ranges(const input_file &in, const inspect_setup &setup, read_lease *lease,
                      format_choice format, unsigned count, thread_pool *pool,
                      inspect_report *report, std::optional<image_format> *text) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    const uint64_t whole = length / blockBytes * blockBytes;
    const size_t chunkBytes =
        static_cast<size_t>(std::min<uint64_t>(whole, uint64_t{inspectChunkBlocks} * blockBytes));
    const uint64_t chunks = chunkBytes == 0 ? 0 : (whole + chunkBytes - 1) / chunkBytes;
    count = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(count, chunks)));

    // Every buffer before any thread starts; the threads are done before
    // they go.
    std::vector<range> ranges(count);
    for (size_t i = 0; i < count; ++i) {
        ranges[i].from = chunks * i / count;
        ranges[i].to = chunks * (i + 1) / count;
        ranges[i].stored.value.resize(chunkBytes);
    }
    wiped<file_bytes> head, rest;
    size_t fromFirst = 0;
    if (status s = read_head(in, whole, chunkBytes, chunks, &ranges[0], &head, &rest, &fromFirst); !s)
        return s;
    if (status s = find_text(in, format, head.value, text); !s || text->has_value()) return s;
    inspect_pass pass(setup, head.value, length);
    if (pass.decrypts() && pass.plan().digestStored)
        for (range &r : ranges) r.plain.value.resize(chunkBytes);

    range_reading rr{in, lease, length, whole, chunkBytes, pass.plan(), {count}, {}};
    read_all_ranges(rr, ranges, pool);

    const size_t failed = rr.firstFailed.load();
    if (failed < count) return ranges[failed].result;
    for (const range &r : ranges) pass.join(r.digests);
    if (fromFirst == head.value.size()) {
        if (status s = read_part(in, whole, rest.value, length); !s) return s;
    }
    file_hash none;
    none.wanted = false;
    *report = pass.finish(none);
    return success();
}
