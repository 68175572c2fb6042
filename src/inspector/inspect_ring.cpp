// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The ring of chunks a file is read into: each chunk digested on a worker
// or in line, then joined to the pass in file order, written out decrypted
// when asked and handed to the file's SHA-256.
#include <algorithm>

#include "pipeline.h"

namespace {

// Writes decrypted blocks to the sink until a write fails.
void pass_on(inspect_sink *sink, std::span<const uint8_t> blocks) {
    if (sink == nullptr || sink->out == nullptr || !sink->written || blocks.empty()) return;
    sink->written = output_write(sink->out, blocks);
}

}  // namespace

chunk_ring::chunk_ring(const ring_options &opt)
    // One chunk for each worker, and one for each the SHA-256 may still be
    // working on: a chunk's buffer is taken again only after it has been
    // joined, and sha256_behind::depth more after it.
    : opt_(opt),
      pool_(inspectMaxWorkers + 2),
      ringSize_(std::max(1u, opt.threads.workers) + sha256_behind::depth),
      sha_(opt.threads.shaThread ? &pool_ : nullptr) {
    ring_ = std::make_unique<chunk_slot[]>(ringSize_);
    for (size_t i = 0; i < ringSize_; ++i) ring_[i].stored.value.resize(opt_.chunkBytes);
}

// Every thread stops before any buffer goes, whatever the order of the
// members.
chunk_ring::~chunk_ring() { pool_.stop(); }

void chunk_ring::know_head(const inspect_setup &setup, std::span<const uint8_t> head,
                           uint64_t length) {
    pass_.emplace(setup, head, length);
    if (opt_.hashFile) app_.emplace(opt_.threads.shaThread ? &pool_ : nullptr, pass_->app_plan());
    if (!pass_->decrypts()) return;
    for (size_t i = 0; i < ringSize_; ++i) ring_[i].plain.value.resize(opt_.chunkBytes);
    // The workers decrypt: the CRC of a chunk alone takes less time than
    // handing it over.
    workers_.start(&pool_, opt_.threads.workers, opt_.threads.spin);
}

std::span<uint8_t> chunk_ring::next_chunk(size_t bytes) {
    const unsigned inFlight = std::max(1u, opt_.threads.workers);
    while (submitted_ - retired_ >= inFlight) retire_chunk();
    chunk_slot &slot = ring_[static_cast<size_t>(submitted_ % ringSize_)];
    slot.size = bytes;
    return std::span<uint8_t>(slot.stored.value).first(bytes);
}

void chunk_ring::submit_chunk() {
    chunk_slot &slot = ring_[static_cast<size_t>(submitted_ % ringSize_)];
    // The chunk before this one: its slot is not taken again before this.
    const chunk_slot &before = ring_[static_cast<size_t>((submitted_ + ringSize_ - 1) % ringSize_)];
    slot.firstBlock = submitted_ == 0 ? 0 : before.firstBlock + before.size / blockBytes;
    slot.plan = pass_->plan();
    workers_.submit(&slot);
    ++submitted_;
}

void chunk_ring::retire_chunk() {
    chunk_slot &slot = ring_[static_cast<size_t>(retired_ % ringSize_)];
    workers_.wait(&slot);
    pass_->join(slot.digests);
    if (slot.plan.key != nullptr)
        pass_on(opt_.sink, std::span<const uint8_t>(slot.plain.value).first(slot.size));
    if (opt_.hashFile) sha_.feed(std::span<const uint8_t>(slot.stored.value).first(slot.size));
    if (app_) {
        const bool plain = app_->source() == app_source::decrypted_blocks;
        app_->feed(std::span<const uint8_t>(plain ? slot.plain.value : slot.stored.value).first(slot.size),
                   slot.firstBlock * blockBytes);
    }
    ++retired_;
}

void chunk_ring::drain() {
    while (retired_ < submitted_) retire_chunk();
}

void chunk_ring::feed_rest(std::span<const uint8_t> rest) {
    drain();
    if (opt_.hashFile) sha_.feed(rest);
    if (app_) {
        // The rest follows the last chunk.
        uint64_t offset = 0;
        if (submitted_ > 0) {
            const chunk_slot &last = ring_[static_cast<size_t>((submitted_ - 1) % ringSize_)];
            offset = last.firstBlock * blockBytes + last.size;
        }
        app_->feed(rest, offset);
    }
}

inspect_report chunk_ring::finish(status *hashed) {
    drain();
    file_hash hash;
    hash.wanted = opt_.hashFile;
    if (hash.wanted) hash.result = sha_.finish(&hash.digest);
    *hashed = hash.result;
    return pass_->finish(hash, app_ ? app_->finish() : app_hash{});
}
