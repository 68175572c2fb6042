// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The multi-block XXTEA paths against encode_data and decode_data, one block
// at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "builders/img_encrypt.h"
#include "format/img_header.h"
#include "crypto/xxtea_paths.h"

namespace {

using encrypt_fn = void (*)(std::span<uint8_t>, const uint32_t *);

#if defined(SBLIMAGE_XXTEA_AVX512)
constexpr size_t widestRun = std::max(xxteaLanes, xxteaLanes512);
#else
constexpr size_t widestRun = xxteaLanes;
#endif

struct Path {
    const char *name;
    encrypt_fn fn;
    bool runs;
    bool decrypts = false;
};

std::vector<Path> paths() {
    return {
        {"scalar", &xxtea_encrypt_blocks_scalar, true},
        {"decrypt_scalar", &xxtea_decrypt_blocks_scalar, true, true},
#if defined(SBLIMAGE_XXTEA_AVX2)
        {"avx2", &xxtea_encrypt_blocks_avx2, xxtea_avx2_supported()},
        {"decrypt_avx2", &xxtea_decrypt_blocks_avx2, xxtea_avx2_supported(), true},
#endif
#if defined(SBLIMAGE_XXTEA_AVX512)
        {"avx512", &xxtea_encrypt_blocks_avx512, xxtea_avx512_supported()},
        {"decrypt_avx512", &xxtea_decrypt_blocks_avx512, xxtea_avx512_supported(), true},
#endif
        {"dispatch", &encrypt_blocks, true},
        {"decrypt_dispatch", &decrypt_blocks, true, true},
    };
}

// Each whole block of plain run on its own through encode_data, or
// decode_data when decrypting (n = 65).
std::vector<uint8_t> one_by_one(std::vector<uint8_t> plain, const uint32_t key[4],
                                bool decrypting) {
    for (size_t off = 0; off + 260 <= plain.size(); off += 260) {
        uint32_t w[65];
        for (size_t i = 0; i < 65; ++i) w[i] = load_le32(plain, off + 4 * i);
        (decrypting ? decode_data : encode_data)(w, 65, key);
        for (size_t i = 0; i < 65; ++i) store_le32(plain, off + 4 * i, w[i]);
    }
    return plain;
}

class XxteaPath : public ::testing::TestWithParam<Path> {};

// From one block to two full runs of the widest path and more: no full run,
// one and two, each with no, one or several groups of sixteen and every tail
// of single blocks after them; a stray byte past the last block stays as it
// was.
TEST_P(XxteaPath, MatchesEncodeDataForEveryCountOfBlocks) {
    if (!GetParam().runs) GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
    std::mt19937 rng(11);
    auto word = [&rng] { return static_cast<uint32_t>(rng()); };
    const uint32_t key[4] = {word(), word(), word(), word()};
    for (size_t blocks = 1; blocks <= 2 * widestRun + 40; ++blocks) {
        std::vector<uint8_t> plain(blocks * 260 + 3);
        for (uint8_t &b : plain) b = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> want = one_by_one(plain, key, GetParam().decrypts);
        std::vector<uint8_t> got = plain;
        GetParam().fn(got, key);
        ASSERT_EQ(got, want) << blocks << " blocks";
    }
}

// The 65-word known answer (word i = i) in every lane of a full run;
// decryption takes the answer back to the words.
TEST_P(XxteaPath, KnownAnswerInEveryLane) {
    if (!GetParam().runs) GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
    const uint32_t key[4] = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u};
    std::vector<uint8_t> img(widestRun * 260);
    for (size_t off = 0; off < img.size(); off += 260)
        for (uint32_t i = 0; i < 65; ++i) store_le32(img, off + 4 * i, i);
    if (GetParam().decrypts) {
        const std::vector<uint8_t> words = img;
        xxtea_encrypt_blocks_scalar(img, key);
        GetParam().fn(img, key);
        EXPECT_EQ(img, words);
        return;
    }
    GetParam().fn(img, key);
    for (size_t off = 0; off < img.size(); off += 260) {
        EXPECT_EQ(load_le32(img, off), 0xE519F691u) << "block " << off / 260;
        EXPECT_EQ(load_le32(img, off + 256), 0x9EFFEA66u) << "block " << off / 260;
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, XxteaPath, ::testing::ValuesIn(paths()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
