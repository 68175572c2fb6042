// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
#include "support/fault_plan.h"

#include <algorithm>

namespace fault_plan {

void watcher::read(int, uint64_t, std::span<uint8_t>) {}
void watcher::created(const char *) {}
void watcher::renaming(const char *) {}
void watcher::renamed(const char *) {}

namespace {
watcher idle;
watcher *current = nullptr;
}  // namespace

// The replaced watcher is returned so that a caller can put it back when done; w is not owned and
// must stay alive while it is set.
watcher *watch(watcher *w) {
    watcher *before = current;
    current = w;
    return before;
}
watcher &watching() { return current != nullptr ? *current : idle; }

// A call is counted even when it fails, and skip runs down only while failures are armed: with
// skip 1 and times 2, one call passes, two fail and later ones pass.
bool table::fails(size_t c, uint32_t *err) {
    plan &p = plans_.at(c);
    ++p.count;
    if (p.times == 0) return false;
    if (p.skip > 0) {
        --p.skip;
        return false;
    }
    --p.times;
    *err = p.err;
    return true;
}

// Replaces an earlier fault of c; its count and limit stay.
void table::fail(size_t c, uint32_t err, int skip, int times) {
    plan &p = plans_.at(c);
    p.err = err;
    p.skip = skip;
    p.times = times;
}

size_t table::capped(size_t c, size_t len) const {
    const size_t n = plans_.at(c).limit;
    return n == 0 ? len : std::min(len, n);
}

void table::reset() {
    for (plan &p : plans_) p = plan{};
}

}  // namespace fault_plan
