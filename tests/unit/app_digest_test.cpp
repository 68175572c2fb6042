// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The application's digest fed in runs split anywhere, and through the
// blocks of a blocked image, against the SHA-256 of the bytes it stands
// for: the application padded with 0xFF to 256, bytes 196..207 zeroed.
#include <gtest/gtest.h>

#include "crypto/app_digest.h"
#include "format/image_layout.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;

std::string hex_of(const Bytes &bytes) {
    sha256_digest d{};
    EXPECT_TRUE(static_cast<bool>(sha256_of(bytes, &d)));
    return sha256_hex(d);
}

// What the digest is of, written out.
Bytes stands_for(Bytes app) {
    app.resize((app.size() + 255) / 256 * 256, 0xFF);
    for (size_t i = 196; i < 208 && i < app.size(); ++i) app[i] = 0;
    return app;
}

std::string fed_in_runs(const Bytes &app, std::initializer_list<size_t> cuts) {
    application_sha256 d;
    size_t at = 0;
    for (size_t cut : cuts) {
        if (cut <= at || cut >= app.size()) continue;
        application_sha256_feed(&d, std::span<const uint8_t>(app).subspan(at, cut - at));
        at = cut;
    }
    application_sha256_feed(&d, std::span<const uint8_t>(app).subspan(at));
    sha256_digest out{};
    EXPECT_TRUE(static_cast<bool>(application_sha256_finish(&d, &out)));
    return sha256_hex(out);
}

TEST(AppDigest, RunsSplitAroundTheZeroedWordsAndThePadding) {
    for (size_t len : {0u, 1u, 195u, 196u, 200u, 207u, 208u, 209u, 255u, 256u, 3000u, 32768u, 40000u}) {
        const Bytes app = testutil::pattern(len, 7);
        const std::string want = hex_of(stands_for(app));
        sha256_digest once{};
        ASSERT_TRUE(static_cast<bool>(application_sha256_of(app, &once)));
        EXPECT_EQ(sha256_hex(once), want) << len;
        EXPECT_EQ(fed_in_runs(app, {1, 195, 196, 197, 203, 207, 208, 209}), want) << len;
        EXPECT_EQ(fed_in_runs(app, {200, 204, 256, 2999}), want) << len;
        // Byte by byte.
        application_sha256 d;
        for (size_t i = 0; i < app.size(); ++i)
            application_sha256_feed(&d, std::span<const uint8_t>(app).subspan(i, 1));
        sha256_digest bytewise{};
        ASSERT_TRUE(static_cast<bool>(application_sha256_finish(&d, &bytewise)));
        EXPECT_EQ(sha256_hex(bytewise), want) << len;
    }
}

TEST(AppDigest, WordsTheBuildWritesDoNotCountOthersDo) {
    const Bytes app = testutil::make_app(3000);
    sha256_digest base{}, other{};
    ASSERT_TRUE(static_cast<bool>(application_sha256_of(app, &base)));
    for (size_t at : {size_t{196}, size_t{201}, size_t{207}}) {
        Bytes b = app;
        b[at] ^= 0x5A;
        ASSERT_TRUE(static_cast<bool>(application_sha256_of(b, &other)));
        EXPECT_EQ(other, base) << at;
    }
    for (size_t at : {size_t{0}, size_t{195}, size_t{208}, size_t{2999}}) {
        Bytes b = app;
        b[at] ^= 0x5A;
        ASSERT_TRUE(static_cast<bool>(application_sha256_of(b, &other)));
        EXPECT_NE(other, base) << at;
    }
    // A copy padded with 0xFF to 256 is the same application; one more
    // 0xFF block is not.
    Bytes padded = app;
    padded.resize(3072, 0xFF);
    ASSERT_TRUE(static_cast<bool>(application_sha256_of(padded, &other)));
    EXPECT_EQ(other, base);
    padded.resize(3072 + 256, 0xFF);
    ASSERT_TRUE(static_cast<bool>(application_sha256_of(padded, &other)));
    EXPECT_NE(other, base);
}

TEST(AppDigest, BlocksGiveTheApplicationTheyHold) {
    for (size_t len : {256u, 3000u, 40000u}) {
        const Bytes app = testutil::make_app(len);
        const Bytes img = testutil::ref_blocked(app);
        ASSERT_EQ(img.size() % blockBytes, 0u);
        application_sha256 d;
        // In runs of whole blocks of uneven counts.
        size_t at = 0;
        for (size_t run = 1; at < img.size(); run += 2) {
            const size_t n = std::min(run * blockBytes, img.size() - at);
            application_sha256_feed_blocks(&d, std::span<const uint8_t>(img).subspan(at, n));
            at += n;
        }
        sha256_digest got{};
        ASSERT_TRUE(static_cast<bool>(application_sha256_finish(&d, &got)));
        EXPECT_EQ(sha256_hex(got), hex_of(stands_for(app))) << len;
    }
}

}  // namespace
