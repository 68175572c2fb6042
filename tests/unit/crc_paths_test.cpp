// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Every CRC-32 path the CPU can run, called directly, against the byte loop.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "format/crc_drv.h"
#include "format/crc_paths.h"
#include "support/testutil.h"

namespace {

struct Path {
    const char *name;
    crc32_update_fn fn;
    bool runs;
};

std::vector<Path> paths() {
    return {
        {"slice16", &crc32_update_slice16, true},
#if defined(SBLIMAGE_CRC_X86)
        {"pclmul", &crc32_update_pclmul, crc32_pclmul_supported()},
        {"vpclmul", &crc32_update_vpclmul, crc32_vpclmul_supported()},
#endif
#if defined(SBLIMAGE_CRC_ARMV8)
        {"armv8", &crc32_update_armv8, crc32_armv8_supported()},
#endif
    };
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

class CrcPath : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!GetParam().runs) GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
    }
};

// Every length 0..2048 at every alignment 0..15, from a varying start state.
TEST_P(CrcPath, EveryLengthAndAlignment) {
    const std::vector<uint8_t> buf = random_bytes(2048 + 16, 1);
    const crc32_update_fn fn = GetParam().fn;
    for (size_t align = 0; align < 16; ++align) {
        for (size_t len = 0; len <= 2048; ++len) {
            std::span<const uint8_t> s(buf.data() + align, len);
            const uint32_t state = static_cast<uint32_t>(len * 0x9E3779B9u) ^ 0xFFFFFFFFu;
            ASSERT_EQ(fn(state, s), crc32_update_bytewise(state, s))
                << "length " << len << " alignment " << align;
        }
    }
}

// Large buffers, whole and chained at random split points.
TEST_P(CrcPath, LargeBuffersAndChainedSplits) {
    const crc32_update_fn fn = GetParam().fn;
    std::mt19937 rng(7);
    for (size_t n : {size_t{65536}, size_t{1} << 20, (size_t{3} << 20) + 13}) {
        const std::vector<uint8_t> buf = random_bytes(n, static_cast<uint32_t>(n));
        const uint32_t whole = crc32_update_bytewise(0xFFFFFFFFu, buf);
        ASSERT_EQ(fn(0xFFFFFFFFu, buf), whole) << n;
        EXPECT_EQ(~whole, testutil::ref_crc32(buf.data(), buf.size()));
        for (int trial = 0; trial < 4; ++trial) {
            uint32_t state = 0xFFFFFFFFu;
            size_t at = 0;
            while (at < n) {
                size_t len = std::min<size_t>(n - at, rng() % (trial == 0 ? 300 : 70000));
                state = fn(state, std::span<const uint8_t>(buf).subspan(at, len));
                at += len;
            }
            EXPECT_EQ(state, whole) << n << " trial " << trial;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, CrcPath, ::testing::ValuesIn(paths()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CrcDispatch, GenerateUsesAPathThatMatchesTheByteLoop) {
    const std::vector<uint8_t> buf = random_bytes(100000, 3);
    uint32_t crc;
    CRC32_Initialise(&crc);
    CRC32_Generate(&crc, buf.data(), 40000);
    CRC32_Generate(&crc, buf.data() + 40000, 60000);
    EXPECT_EQ(crc, crc32_update_bytewise(0xFFFFFFFFu, buf)) << crc32_best_name();
}

// Combining block CRCs with the 256-zero-byte shift gives the CRC of the run.
TEST(CrcShift, CombinesBlockCrcsIntoTheWholeCrc) {
    const std::vector<uint8_t> buf = random_bytes(256 * 9, 5);
    uint32_t t = ~0x12345678u;  // inverted running state
    for (size_t k = 0; k < 9; ++k) {
        const uint32_t block = ~crc32_update_bytewise(0xFFFFFFFFu,
                                                      std::span<const uint8_t>(buf).subspan(256 * k, 256));
        t = block ^ crc32_shift256(t);
    }
    EXPECT_EQ(~t, crc32_update_bytewise(0x12345678u, buf));
}

// The shift across n blocks at once is n single shifts: for counts that
// set each low bit, a count past 2^32 against feeding its zero bytes
// split in two, and 0 (no change).
TEST(CrcShift, ManyBlocksAtOnceAreTheSingleShiftsInTurn) {
    for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{255},
                             uint64_t{256}, uint64_t{1000}, uint64_t{65537}}) {
        SCOPED_TRACE(n);
        for (const uint32_t s : {0u, 1u, 0x80000000u, 0xDEADBEEFu}) {
            uint32_t want = s;
            for (uint64_t b = 0; b < n; ++b) want = crc32_shift256(want);
            EXPECT_EQ(crc32_shift256_times(s, n), want);
        }
    }
    // 2^33 + 5 blocks = (2^32 + 2) + (2^32 + 3): the shift is composable.
    const uint64_t a = (uint64_t{1} << 32) + 2, b = (uint64_t{1} << 32) + 3;
    EXPECT_EQ(crc32_shift256_times(crc32_shift256_times(0x1234u, a), b),
              crc32_shift256_times(0x1234u, a + b));
    const std::vector<uint8_t> zeros(256 * 5, 0);
    EXPECT_EQ(crc32_shift256_times(0x9ABCu, 5), crc32_update_bytewise(0x9ABCu, zeros));
}

// The read-only check over blocks the one-pass writer completed: the same
// state, split anywhere on a block boundary, every bad trailer counted with
// the first one's index, and not one byte of the blocks written.
TEST(CrcBlocks, VerifyAgreesWithTheTrailerWriterOverAnySplit) {
    std::mt19937 rng(3);
    std::vector<uint8_t> blocks(37 * 260);
    for (uint8_t &b : blocks) b = static_cast<uint8_t>(rng());
    const uint32_t state = crc32_blocks_with_trailers(0x1234567u, blocks);
    blocks[5 * 260 + 256] ^= 1;    // trailer of block 5
    blocks[30 * 260 + 17] ^= 0x80;  // data of block 30
    const std::vector<uint8_t> before = blocks;
    for (size_t split : {size_t{0}, size_t{1}, size_t{6}, size_t{31}, size_t{37}}) {
        SCOPED_TRACE(split);
        crc_trailer_tally tally;
        const std::span<const uint8_t> all(blocks);
        uint32_t s = crc32_blocks_verify(0x1234567u, all.first(split * 260), 0, &tally);
        s = crc32_blocks_verify(s, all.subspan(split * 260), split, &tally);
        EXPECT_EQ(tally.bad, 2u);
        EXPECT_EQ(tally.firstBad, 5);
        // Block 30's data changed: the state is that of the changed bytes.
        std::vector<uint8_t> redo = blocks;
        EXPECT_EQ(s, crc32_blocks_with_trailers(0x1234567u, redo));
        EXPECT_NE(s, state);
    }
    EXPECT_EQ(blocks, before);
    crc_trailer_tally none;
    std::vector<uint8_t> good(3 * 260, 0x33);
    crc32_blocks_with_trailers(0, good);
    crc32_blocks_verify(0, good, 0, &none);
    EXPECT_EQ(none.bad, 0u);
    EXPECT_EQ(none.firstBad, -1);
}

}  // namespace
