// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Eight 65-word blocks in AVX2 registers, word p of block j in lane j of
// register w[p]: the loads and stores that transpose the blocks in and out,
// shared by the AVX2 and AVX-512 paths (which joins two such halves).
#pragma once

#if !defined(__x86_64__)
#error "the AVX2 lanes are built for x86-64 only"
#endif

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/image_layout.h"
#include "format/le32.h"

#define XXTEA_AVX2 gnu::target("avx2")

namespace xxtea_lanes {

inline constexpr size_t words = blockBytes / 4;  // 65
inline constexpr uint32_t DELTA = 0x9E3779B9u;

// Eight blocks in registers: w[p] holds word p of each of the eight.
struct lanes {
    __m256i w[words];
};
// Eight rows of eight words.
struct square {
    __m256i r[8];
};

// Transposes the 8x8 words r[0..7] (row j: eight words of block j) in place.
[[XXTEA_AVX2]] inline void transpose8(square &sq) {
    __m256i *r = sq.r;
    __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Loads eight consecutive 260-byte blocks starting at blocks[0] into v.
[[XXTEA_AVX2]] inline void load8(std::span<const uint8_t> blocks, lanes &v) {
    square sq;
    __m256i *r = sq.r;
    for (size_t g = 0; g < 64; g += 8) {
        for (size_t j = 0; j < 8; ++j)
            r[j] = _mm256_loadu_si256(
                reinterpret_cast<const __m256i *>(blocks.data() + j * blockBytes + 4 * g));
        transpose8(sq);
        for (size_t j = 0; j < 8; ++j) v.w[g + j] = r[j];
    }
    std::array<int, 8> last;
    for (size_t j = 0; j < 8; ++j)
        last[j] = static_cast<int>(load_le32(blocks, j * blockBytes + 256));
    v.w[64] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(last.data()));
}

// Stores v back into the eight blocks starting at blocks[0].
[[XXTEA_AVX2]] inline void store8(const lanes &v, std::span<uint8_t> blocks) {
    square sq;
    __m256i *r = sq.r;
    for (size_t g = 0; g < 64; g += 8) {
        for (size_t j = 0; j < 8; ++j) r[j] = v.w[g + j];
        transpose8(sq);
        for (size_t j = 0; j < 8; ++j)
            _mm256_storeu_si256(
                reinterpret_cast<__m256i *>(blocks.data() + j * blockBytes + 4 * g), r[j]);
    }
    std::array<uint32_t, 8> last;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(last.data()), v.w[64]);
    for (size_t j = 0; j < 8; ++j) store_le32(blocks, j * blockBytes + 256, last[j]);
}

}  // namespace xxtea_lanes
