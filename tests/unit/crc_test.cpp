// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "format/crc_drv.h"
#include "support/testutil.h"

namespace {

// Checks CRC-32 both as the one-shot CRC32_Compute and as a running state that the caller holds:
// CRC32_Initialise sets it, CRC32_Generate advances it and CRC32_Complete makes it the final
// value, in that order. Both ways must agree on known texts, on no data and on a random buffer
// measured against testutil::ref_crc32.
const uint8_t *bytes(std::string_view s) { return reinterpret_cast<const uint8_t *>(s.data()); }

uint32_t three_call(const uint8_t *data, int32_t len) {
    uint32_t crc;
    CRC32_Initialise(&crc);
    CRC32_Generate(&crc, data, len);
    CRC32_Complete(&crc);
    return crc;
}

TEST(Crc32, KnownValues) {
    struct Case {
        std::string_view text;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case &c : cases) {
        auto len = static_cast<int32_t>(c.text.size());
        EXPECT_EQ(three_call(bytes(c.text), len), c.crc) << c.text;
        EXPECT_EQ(CRC32_Compute(bytes(c.text), len), c.crc) << c.text;
    }
}

TEST(Crc32, LengthZero) {
    // A state that is neither 0 nor 0xFFFFFFFF shows that a zero length neither resets nor inverts
    // it.
    uint32_t crc = 0x12345678u;
    CRC32_Generate(&crc, bytes("x"), 0);
    EXPECT_EQ(crc, 0x12345678u);
    // With no data the start state 0xFFFFFFFF goes straight to the final inversion, giving 0.
    EXPECT_EQ(CRC32_Compute(bytes("x"), 0), 0u);
    EXPECT_EQ(three_call(bytes("x"), 0), 0u);
}

TEST(Crc32, InitialiseAndComplete) {
    uint32_t crc = 0;
    CRC32_Initialise(&crc);
    EXPECT_EQ(crc, 0xFFFFFFFFu);
    CRC32_Complete(&crc);
    EXPECT_EQ(crc, 0u);
}

TEST(Crc32, ChainedOverAnySplitEqualsOneCall) {
    std::mt19937 rng(42);
    testutil::Bytes data(70000);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    const uint32_t whole = testutil::ref_crc32(data);
    EXPECT_EQ(CRC32_Compute(data.data(), static_cast<int32_t>(data.size())), whole);
    for (int trial = 0; trial < 50; ++trial) {
        uint32_t crc;
        CRC32_Initialise(&crc);
        size_t pos = 0;
        while (pos < data.size()) {
            // A draw of 0 puts an empty call inside the chain, and the minimum ends the last piece
            // at byte 70000.
            size_t len = std::min<size_t>(data.size() - pos, rng() % 3000);
            CRC32_Generate(&crc, data.data() + pos, static_cast<int32_t>(len));
            pos += len;
        }
        CRC32_Complete(&crc);
        ASSERT_EQ(crc, whole) << "trial " << trial;
    }
}

}  // namespace
