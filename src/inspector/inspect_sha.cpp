// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The digests of a file's runs of bytes on a thread of the pool (its
// SHA-256, the application's digest): a queue of up to digest_behind::depth
// runs under one mutex, digested in the order fed.
#include "inspector/pipeline.h"

void digest_behind::work(std::stop_token stop) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this, &stop] { return count_ > 0 || stop.stop_requested(); });
        if (count_ == 0) return;  // stopped
        const run r = runs_[first_];
        hold.unlock();
        take_(context_, r.bytes, r.offset);
        hold.lock();
        first_ = (first_ + 1) % depth;
        --count_;
        changed_.notify_all();
    }
}

bool digest_behind::start() {
    if (started_) return true;
    if (pool_ == nullptr) return false;
    thread_ = pool_->start([this](std::stop_token stop) { work(std::move(stop)); },
                           [this] {
                               std::lock_guard<std::mutex> hold(lock_);
                               changed_.notify_all();
                           });
    started_ = thread_.has_value();
    if (!started_) pool_ = nullptr;  // no thread: every run in line from now on
    return started_;
}

digest_behind::~digest_behind() {
    if (thread_) pool_->stop(*thread_);
}

void digest_behind::wait() {
    if (!started_) return;
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return count_ == 0; });
}

void digest_behind::feed(std::span<const uint8_t> bytes, uint64_t offset) {
    if (bytes.size() < minRun || !start()) {
        wait();  // the runs before this one first
        take_(context_, bytes, offset);
        return;
    }
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return count_ < depth; });
        runs_[(first_ + count_) % depth] = {bytes, offset};
        ++count_;
    }
    changed_.notify_all();
}

status sha256_behind::finish(sha256_digest *out) {
    wait();
    return sha256_finish(&ctx_, out);
}

app_hash app_sha256_behind::finish() {
    app_hash h;
    h.source = source_;
    if (source_ == app_source::none) return h;
    behind_.wait();
    h.result = application_sha256_finish(&digest_, &h.digest);
    return h;
}
