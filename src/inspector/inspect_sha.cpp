// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The SHA-256 of a file's runs of bytes on a thread of the pool: a queue of
// up to sha256_behind::depth runs under one mutex, hashed in the order fed.
#include "pipeline.h"

void sha256_behind::work(std::stop_token stop) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (!changed_.wait(hold, stop, [this] { return count_ > 0; })) return;  // stopped
        const std::span<const uint8_t> run = runs_[first_];
        hold.unlock();
        sha256_update(&ctx_, run);
        hold.lock();
        first_ = (first_ + 1) % depth;
        --count_;
        changed_.notify_all();
    }
}

bool sha256_behind::start() {
    if (started_) return true;
    if (pool_ == nullptr) return false;
    thread_ = pool_->start([this](std::stop_token stop) { work(std::move(stop)); });
    started_ = thread_.has_value();
    if (!started_) pool_ = nullptr;  // no thread: every run in line from now on
    return started_;
}

sha256_behind::~sha256_behind() {
    if (thread_) pool_->stop(*thread_);
}

void sha256_behind::wait() {
    if (!started_) return;
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return count_ == 0; });
}

void sha256_behind::feed(std::span<const uint8_t> bytes) {
    if (bytes.size() < minRun || !start()) {
        wait();  // the runs before this one first
        sha256_update(&ctx_, bytes);
        return;
    }
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return count_ < depth; });
        runs_[(first_ + count_) % depth] = bytes;
        ++count_;
    }
    changed_.notify_all();
}

status sha256_behind::finish(sha256_digest *out) {
    wait();
    return sha256_finish(&ctx_, out);
}
