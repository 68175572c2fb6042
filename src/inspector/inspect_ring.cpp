// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The ring of chunks a file is read into: each chunk digested on a worker
// or in line, then joined to the pass in file order, written out decrypted
// when asked and handed to the file's SHA-256.
#include <algorithm>

#include "inspector/pipeline.h"

namespace {

// Writes decrypted blocks to the sink until a write fails.
void pass_on(inspect_sink *sink, std::span<const uint8_t> blocks) {
    if (sink == nullptr || sink->out == nullptr || !sink->written || blocks.empty()) return;
    sink->written = output_write(sink->out, blocks);
}

}  // namespace

chunk_ring::chunk_ring(const ring_options &opt) : opt_(opt), pool_(inspectMaxWorkers + 2) {
    if (opt_.hashFile) sha_.emplace(opt_.threads.shaThread ? &pool_ : nullptr);
    // The first chunk's buffer, which gives the head; the others once it
    // tells what the run uses.
    add_slots(1);
}

// Every thread stops before any buffer goes, whatever the order of the
// members.
chunk_ring::~chunk_ring() { pool_.stop(); }

void chunk_ring::add_slots(size_t count) {
    while (ring_.size() < count) {
        ring_.push_back(std::make_unique<chunk_slot>());
        ring_.back()->stored.value.resize(opt_.chunkBytes);
    }
}

chunk_slot &chunk_ring::slot_of(uint64_t chunk) {
    return *ring_[static_cast<size_t>(chunk % ring_.size())];
}

void chunk_ring::know_head(const inspect_setup &setup, std::span<const uint8_t> head,
                           uint64_t length) {
    pass_.emplace(setup, head, length);
    if (opt_.hashFile) app_.emplace(opt_.threads.shaThread ? &pool_ : nullptr, pass_->app_plan());
    const bool appDecrypted = app_ && app_->source() == app_source::decrypted_blocks;
    if (pass_->decrypts()) {
        // The workers decrypt: the CRC of a chunk alone takes less time
        // than handing it over. Each holds one chunk at most.
        workers_.start(&pool_, opt_.threads.workers, opt_.threads.spin);
        inFlight_ = std::max(1u, workers_.started());
    }
    // A chunk's buffer is taken again only once it has been joined, and
    // once the digests on their threads have been fed depth more.
    const bool behind = (sha_ && sha_->threaded()) || (app_ && app_->threaded());
    add_slots(inFlight_ + (behind ? digest_behind::depth : 0));
    if (!pass_->decrypts()) return;
    // Neither a digest, nor the checks of the blocks as stored, nor the
    // output (which takes them decrypted) needs a chunk as read once it is
    // decrypted: then it is decrypted where it lies.
    inPlace_ = !pass_->plan().digestStored && !sha_ && !app_ && opt_.sink == nullptr;
    if (inPlace_) return;
    // The chunks in flight are consecutive: each has a decryption buffer
    // of its own; the application's digest may still read a chunk's after
    // it is joined, so then each slot has its own.
    plainCount_ = appDecrypted ? ring_.size() : inFlight_;
    plains_ = std::make_unique<wiped<file_bytes>[]>(plainCount_);
    for (size_t i = 0; i < plainCount_; ++i) plains_[i].value.resize(opt_.chunkBytes);
}

std::span<uint8_t> chunk_ring::next_chunk(size_t bytes) {
    while (submitted_ - retired_ >= inFlight_) retire_chunk();
    chunk_slot &slot = slot_of(submitted_);
    slot.size = bytes;
    return std::span<uint8_t>(slot.stored.value).first(bytes);
}

void chunk_ring::submit_chunk() {
    chunk_slot &slot = slot_of(submitted_);
    slot.firstBlock = nextBlock_;
    nextBlock_ += slot.size / blockBytes;
    slot.plan = pass_->plan();
    slot.inPlace = inPlace_ && slot.plan.key != nullptr;
    if (slot.plan.key != nullptr && !inPlace_)
        slot.plain = std::span<uint8_t>(plains_[static_cast<size_t>(submitted_ % plainCount_)].value);
    workers_.submit(&slot);
    ++submitted_;
}

void chunk_ring::retire_chunk() {
    chunk_slot &slot = slot_of(retired_);
    workers_.wait(&slot);
    pass_->join(slot.digests);
    if (slot.plan.key != nullptr && !slot.inPlace) pass_on(opt_.sink, slot.plain.first(slot.size));
    if (sha_) sha_->feed(std::span<const uint8_t>(slot.stored.value).first(slot.size));
    if (app_) {
        const bool plain = app_->source() == app_source::decrypted_blocks;
        app_->feed((plain ? slot.plain : std::span<uint8_t>(slot.stored.value)).first(slot.size),
                   slot.firstBlock * blockBytes);
    }
    ++retired_;
}

void chunk_ring::drain() {
    while (retired_ < submitted_) retire_chunk();
}

void chunk_ring::feed_rest(std::span<const uint8_t> rest) {
    drain();
    if (sha_) sha_->feed(rest);
    // The rest follows the last chunk.
    if (app_) app_->feed(rest, nextBlock_ * blockBytes);
}

inspect_report chunk_ring::finish(status *hashed) {
    drain();
    file_hash hash;
    hash.wanted = opt_.hashFile;
    if (sha_) hash.result = sha_->finish(&hash.digest);
    *hashed = hash.result;
    return pass_->finish(hash, app_ ? app_->finish() : app_hash{});
}
