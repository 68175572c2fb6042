// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// SHA-256: the published example messages, digests that Python's hashlib
// made when the build was configured, and every CPU path against the
// portable one at every length, alignment and split of the input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/cpu.h"
#include "crypto/sha256.h"
#include "crypto/sha256_paths.h"

namespace {

// The paths this CPU runs, other than the portable one; the others are
// named on the test's output.
std::vector<sha256_path> cpu_paths() {
    std::vector<sha256_path> out;
    for (const sha256_path &p : sha256_paths()) {
        if (p.fn == &sha256_blocks_portable) continue;
        if (p.runs)
            out.push_back(p);
        else
            std::printf("note: this CPU lacks the %s path; not tested here\n", p.name);
    }
    return out;
}

// The digest of the runs fed in turn with fn, in hex.
std::string digest(sha256_blocks_fn fn, std::initializer_list<std::span<const uint8_t>> runs) {
    sha256_ctx ctx(fn);
    for (std::span<const uint8_t> run : runs) sha256_update(&ctx, run);
    sha256_digest d{};
    const status s = sha256_finish(&ctx, &d);
    EXPECT_TRUE(static_cast<bool>(s)) << s.reason;
    return sha256_hex(d);
}

std::string digest(sha256_blocks_fn fn, std::span<const uint8_t> bytes) {
    return digest(fn, {bytes});
}

std::span<const uint8_t> bytes_of(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// The high byte of each step of a 32-bit linear congruential generator:
// the messages of tests/support/sha256_vectors.py.
std::vector<uint8_t> message(size_t length, uint32_t seed) {
    std::vector<uint8_t> out(length);
    uint32_t x = seed;
    for (uint8_t &b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace

// The examples published with the standard: one block, two blocks (the
// 448-bit message, whose padding needs a block of its own), the 896-bit
// two-block message, and one million 'a' fed whole and in runs of 1000.
TEST(Sha256, PublishedExamplesOnEveryPath) {
    const std::string million(1000000, 'a');
    const struct {
        std::string message;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
         "lmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const sha256_path &p : sha256_paths()) {
        if (!p.runs) continue;
        for (const auto &c : cases)
            EXPECT_EQ(digest(p.fn, bytes_of(c.message)), c.digest)
                << p.name << ", " << c.message.size() << " bytes";
        sha256_ctx ctx(p.fn);
        for (size_t i = 0; i < million.size(); i += 1000)
            sha256_update(&ctx, bytes_of(million).subspan(i, 1000));
        sha256_digest d{};
        ASSERT_TRUE(static_cast<bool>(sha256_finish(&ctx, &d)));
        EXPECT_EQ(sha256_hex(d), cases[4].digest) << p.name << ", one million 'a' in runs of 1000";
    }
    // sha256_of, on whichever path this CPU chose.
    sha256_digest d{};
    ASSERT_TRUE(static_cast<bool>(sha256_of(bytes_of("abc"), &d)));
    EXPECT_EQ(sha256_hex(d), cases[1].digest);
    EXPECT_EQ(sha256_hex(d, 8), "ba7816bf8f01cfea");
}

#if defined(SBLIMAGE_SHA256_PY_VECTORS)
// Lengths around every block edge up to nine blocks, the lengths whose
// padding just fits or just does not, random lengths and three large ones.
TEST(Sha256, HashlibDigestsOnEveryPath) {
    const struct {
        size_t length;
        uint32_t seed;
        const char *digest;
    } cases[] = {
#include "sha256_vectors.inc"
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> m = message(c.length, c.seed);
        for (const sha256_path &p : sha256_paths()) {
            if (!p.runs) continue;
            EXPECT_EQ(digest(p.fn, m), c.digest) << p.name << ", " << c.length << " bytes";
        }
    }
}
#else
TEST(Sha256, HashlibDigestsOnEveryPath) {
    GTEST_SKIP() << "no Python 3 was found when the build was configured: "
                    "no digests from hashlib to compare with";
}
#endif

// Every length up to a few blocks past 256, from every alignment in a
// 16-byte window, gives the portable loop's digest.
TEST(Sha256, CpuPathsMatchThePortableOneAtEveryLengthAndAlignment) {
    const std::vector<sha256_path> cpu = cpu_paths();
    if (cpu.empty()) GTEST_SKIP() << "this machine runs no SHA-256 path but the portable one";
    const std::vector<uint8_t> m = message(320 + 16, 7);
    for (const sha256_path &p : cpu)
        for (size_t offset = 0; offset < 16; ++offset)
            for (size_t n = 0; n <= 320; ++n) {
                const std::span<const uint8_t> run(m.data() + offset, n);
                ASSERT_EQ(digest(p.fn, run), digest(&sha256_blocks_portable, run))
                    << p.name << ", " << n << " bytes at offset " << offset;
            }
}

// A message fed in three runs, split at every pair of offsets (empty runs
// included), or a byte at a time, gives the digest of the whole on every
// path: the bytes held over between runs are neither lost nor repeated.
TEST(Sha256, RunsSplitAtEveryOffsetGiveTheWholeDigest) {
    const std::vector<uint8_t> m = message(300, 11);
    const std::span<const uint8_t> all(m);
    const std::string whole = digest(&sha256_blocks_portable, all);
    for (const sha256_path &p : sha256_paths()) {
        if (!p.runs) continue;
        for (size_t i = 0; i <= m.size(); ++i)
            for (size_t j = i; j <= m.size(); ++j) {
                ASSERT_EQ(digest(p.fn, {all.first(i), all.subspan(i, j - i), all.subspan(j)}), whole)
                    << p.name << ", split at " << i << " and " << j;
            }
        sha256_ctx ctx(p.fn);
        for (size_t i = 0; i < m.size(); ++i) sha256_update(&ctx, all.subspan(i, 1));
        sha256_digest d{};
        ASSERT_TRUE(static_cast<bool>(sha256_finish(&ctx, &d)));
        EXPECT_EQ(sha256_hex(d), whole) << p.name << ", a byte at a time";
    }
}

// The path a digest starts with is the CPU's when it has one.
TEST(Sha256, TheCpuPathIsChosenWhereItRuns) {
    sha256_blocks_fn expected = &sha256_blocks_portable;
    for (const sha256_path &p : sha256_paths())
        if (p.runs) expected = p.fn;
    EXPECT_EQ(sha256_ctx().blocks, expected);
}

// A finished digest takes no more bytes and does not finish again; nor does
// one that would pass 2^61 - 1 bytes, whose length in bits no longer fits.
TEST(Sha256, FinishedOrOverlongDigestsFail) {
    sha256_ctx ctx;
    sha256_digest d{}, again{};
    ASSERT_TRUE(static_cast<bool>(sha256_finish(&ctx, &d)));
    sha256_update(&ctx, bytes_of("abc"));
    const status s = sha256_finish(&ctx, &again);
    EXPECT_FALSE(static_cast<bool>(s));
    EXPECT_EQ(s.reason, "SHA-256: the digest was already finished");
    EXPECT_EQ(sha256_hex(again), std::string(64, '0'));  // nothing written

    sha256_ctx full;
    full.total = (uint64_t{1} << 61) - 2;  // as if that many bytes had been fed
    sha256_update(&full, bytes_of("a"));
    EXPECT_TRUE(static_cast<bool>(full.result)) << "2^61 - 1 bytes is the longest message";
    sha256_update(&full, bytes_of("a"));
    const status over = sha256_finish(&full, &d);
    EXPECT_FALSE(static_cast<bool>(over));
    EXPECT_EQ(over.reason, "SHA-256: more than 2^61 - 1 bytes in one digest");
}
