// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// XXTEA against known answers of an independent implementation.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "builders/img_encrypt.h"
#include "support/testutil.h"

namespace {

// Runs encode_data and decode_data in place on small word arrays, checking stored ciphertext and
// the way back to the plain words, then holds encrypt_blocks to the same result as encode_data on
// each 65-word block. The tests share this key, and the expected words of the cases that use it
// hold for these four values alone.
const uint32_t kKey[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};

// Fixes the byte order to little-endian, so the CRC of the words is the same on every host.
testutil::Bytes as_bytes(const std::vector<uint32_t> &w) {
    testutil::Bytes b(4 * w.size());
    for (size_t i = 0; i < w.size(); ++i) testutil::put_le32(b, 4 * i, w[i]);
    return b;
}

TEST(Xxtea, ShortKnownAnswers) {
    struct {
        uint32_t key[4];
        std::vector<uint32_t> plain, cipher;
    } cases[] = {
        {{0, 0, 0, 0}, {0x3231C2CA, 0x959EF871}, {0x6435BB99, 0xBD2B25F9}},
        {{kKey[0], kKey[1], kKey[2], kKey[3]}, {1, 2}, {0x9406F153, 0x20E739AC}},
        {{kKey[0], kKey[1], kKey[2], kKey[3]}, {1, 2, 3}, {0x4842F63B, 0x9FE71AB1, 0x57B6914E}},
    };
    for (auto &c : cases) {
        // The coder overwrites its input, so it works on a copy and c.plain stays intact for the
        // round trip.
        std::vector<uint32_t> v = c.plain;
        encode_data(v.data(), static_cast<int32_t>(v.size()), c.key);
        EXPECT_EQ(v, c.cipher);
        decode_data(v.data(), static_cast<int32_t>(v.size()), c.key);
        EXPECT_EQ(v, c.plain);
    }
}

TEST(Xxtea, BlockSizedKnownAnswers) {
    struct {
        size_t n;
        uint32_t first, last, crc;
    } cases[] = {
        {64, 0x14767FE4, 0x2B776813, 0x96A057AE},
        {65, 0xE519F691, 0x9EFFEA66, 0x0F279B0B},
    };
    for (auto &c : cases) {
        std::vector<uint32_t> v(c.n);
        std::iota(v.begin(), v.end(), 0u);
        const std::vector<uint32_t> plain = v;
        encode_data(v.data(), static_cast<int32_t>(c.n), kKey);
        EXPECT_EQ(v.front(), c.first) << c.n;
        EXPECT_EQ(v.back(), c.last) << c.n;
        // The CRC covers the words between first and last, which the two checks above don't see.
        EXPECT_EQ(testutil::ref_crc32(as_bytes(v)), c.crc) << c.n;
        decode_data(v.data(), static_cast<int32_t>(c.n), kKey);
        EXPECT_EQ(v, plain) << c.n;
    }
}

TEST(Xxtea, FewerThanTwoWordsAreLeftAlone) {
    // With n = 1, v[1] lies just past the given length and must keep its value too.
    uint32_t v[2] = {0xDEADBEEF, 0x12345678};
    for (int32_t n : {0, 1}) {
        encode_data(v, n, kKey);
        EXPECT_EQ(v[0], 0xDEADBEEFu);
        decode_data(v, n, kKey);
        EXPECT_EQ(v[0], 0xDEADBEEFu);
        EXPECT_EQ(v[1], 0x12345678u);
    }
}

TEST(Xxtea, EncryptBlocksIsOneBlockAtATime) {
    testutil::Bytes img = testutil::make_app(260 * 5);
    testutil::Bytes enc = img;
    encrypt_blocks(enc, kKey);
    for (size_t k = 0; k < 5; ++k) {
        std::vector<uint32_t> w(65);
        // Word i of block k starts at byte 260 * k + 4 * i: block 2, word 3 is at 532. Reading
        // from img, not enc, gives each block its plain words.
        for (size_t i = 0; i < 65; ++i) w[i] = testutil::le32(img, 260 * k + 4 * i);
        encode_data(w.data(), 65, kKey);
        for (size_t i = 0; i < 65; ++i) ASSERT_EQ(testutil::le32(enc, 260 * k + 4 * i), w[i]);
    }
}

}  // namespace
