// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The system's cryptographic random source (the system-preferred
// generator of BCryptGenRandom).
#include <algorithm>
#include <cstdio>

#include "platform/random.h"
#include "platform/windows/win_common.h"

// Fills all of out in requests of at most 1 GiB, because the generator takes its length as a
// 32-bit ULONG; an empty span succeeds without a call.
status random_bytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ULONG want = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
        const LONG st = sys::gen_random(out.data() + done, want);
        if (st < 0) {
            char reason[64];
            std::snprintf(reason, sizeof reason, "BCryptGenRandom failed with status 0x%08lx",
                          static_cast<unsigned long>(st));
            // Chunks filled before the failure stay in out.
            return failure(fault::no_random, reason);
        }
        done += want;
    }
    return success();
}
