// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The application's digest: its bytes in order, 196..207 as zero, 0xFF up
// to the next multiple of 256.
#include "crypto/app_digest.h"

#include <algorithm>
#include <array>

#include "format/image_layout.h"

// d->fed is the position in the application and lasts across calls, so the bytes may arrive in
// runs of any length. With fed at 190, a run of 20 bytes is hashed as 6 bytes unchanged, 12 zeros
// for 196 to 207, then 2 bytes unchanged.
void application_sha256_feed(application_sha256 *d, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const uint64_t at = d->fed;
        if (at >= appZeroFrom && at < appZeroTo) {
            static constexpr std::array<uint8_t, appZeroTo - appZeroFrom> zeros{};
            const size_t n = static_cast<size_t>(std::min<uint64_t>(appZeroTo - at, bytes.size()));
            sha256_update(&d->ctx, std::span<const uint8_t>(zeros).first(n));
            bytes = bytes.subspan(n);
            d->fed += n;
            continue;
        }
        // Up to the zeroed words, or everything after them.
        const uint64_t room = at < appZeroFrom ? appZeroFrom - at : bytes.size();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(room, bytes.size()));
        sha256_update(&d->ctx, bytes.first(n));
        bytes = bytes.subspan(n);
        d->fed += n;
    }
}

void application_sha256_feed_blocks(application_sha256 *d, std::span<const uint8_t> blocks) {
    // Feeds each block's data and steps over its trailer, giving the digest of the unblocked
    // application. The run must start on a block's edge; an incomplete last block is ignored.
    for (size_t at = 0; at + blockBytes <= blocks.size(); at += blockBytes)
        application_sha256_feed(d, blocks.subspan(at, blockDataBytes));
}

status application_sha256_finish(application_sha256 *d, sha256_digest *out) {
    static constexpr std::array<uint8_t, appDigestRound> fill = [] {
        std::array<uint8_t, appDigestRound> f{};
        f.fill(0xFF);
        return f;
    }();
    // The outer modulo turns a full round into no padding: 1000 bytes fed give 24, 1024 give 0.
    const size_t pad = static_cast<size_t>((appDigestRound - d->fed % appDigestRound) % appDigestRound);
    // Going through the feed keeps the zeroed range in force: an application of 200 bytes still
    // gets zeros for 200 to 207, then 0xFF.
    application_sha256_feed(d, std::span<const uint8_t>(fill).first(pad));
    return sha256_finish(&d->ctx, out);
}

status application_sha256_of(std::span<const uint8_t> app, sha256_digest *out) {
    application_sha256 d;
    application_sha256_feed(&d, app);
    return application_sha256_finish(&d, out);
}
