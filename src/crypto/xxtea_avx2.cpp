// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// XXTEA of sixteen independent 65-word blocks at once: word p of block j sits
// in lane j % 8 of register v[p] of one of two groups of eight. In every step
// all blocks use the same key word, which depends only on the round and p, so
// the published loop runs unchanged on whole registers.
#if !defined(__x86_64__)
#error "the AVX2 path is built for x86-64 only"
#endif

#include <immintrin.h>

#include <array>

#include "platform/cpu.h"
#include "format/image_layout.h"
#include "format/le32.h"
#include "crypto/xxtea.h"
#include "crypto/xxtea_paths.h"

namespace {

constexpr size_t words = blockBytes / 4;  // 65
constexpr uint32_t DELTA = 0x9E3779B9u;
#define XXTEA_AVX2 gnu::target("avx2")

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

[[XXTEA_AVX2]] inline __m256i mx(__m256i sum, __m256i y, __m256i z, __m256i k) {
    const __m256i a = _mm256_add_epi32(_mm256_xor_si256(_mm256_srli_epi32(z, 5), _mm256_slli_epi32(y, 2)),
                                       _mm256_xor_si256(_mm256_srli_epi32(y, 3), _mm256_slli_epi32(z, 4)));
    const __m256i b = _mm256_add_epi32(_mm256_xor_si256(sum, y), _mm256_xor_si256(k, z));
    return _mm256_xor_si256(a, b);
}

// The published encryption loop for n = 65 on two groups of eight blocks.
[[XXTEA_AVX2]] void encode16(lanes &la, lanes &lb, const uint32_t key[4]) {
    __m256i *a = la.w, *b = lb.w;
    const __m256i kv[4] = {_mm256_set1_epi32(static_cast<int>(key[0])),
                           _mm256_set1_epi32(static_cast<int>(key[1])),
                           _mm256_set1_epi32(static_cast<int>(key[2])),
                           _mm256_set1_epi32(static_cast<int>(key[3]))};
    uint32_t sum = 0;
    __m256i za = a[words - 1], zb = b[words - 1];
    for (uint32_t rounds = 6 + 52 / words; rounds > 0; --rounds) {
        sum += DELTA;
        const uint32_t e = (sum >> 2) & 3;
        const __m256i s = _mm256_set1_epi32(static_cast<int>(sum));
        const __m256i k[4] = {kv[0 ^ e], kv[1 ^ e], kv[2 ^ e], kv[3 ^ e]};
        for (size_t p = 0; p < words - 1; ++p) {
            const __m256i kp = k[p & 3];
            za = a[p] = _mm256_add_epi32(a[p], mx(s, a[p + 1], za, kp));
            zb = b[p] = _mm256_add_epi32(b[p], mx(s, b[p + 1], zb, kp));
        }
        // p = 64: the key word of position 64 is key[0 ^ e].
        za = a[words - 1] = _mm256_add_epi32(a[words - 1], mx(s, a[0], za, k[0]));
        zb = b[words - 1] = _mm256_add_epi32(b[words - 1], mx(s, b[0], zb, k[0]));
    }
}

// The published decryption loop for n = 65 on two groups of eight blocks.
[[XXTEA_AVX2]] void decode16(lanes &la, lanes &lb, const uint32_t key[4]) {
    __m256i *a = la.w, *b = lb.w;
    const __m256i kv[4] = {_mm256_set1_epi32(static_cast<int>(key[0])),
                           _mm256_set1_epi32(static_cast<int>(key[1])),
                           _mm256_set1_epi32(static_cast<int>(key[2])),
                           _mm256_set1_epi32(static_cast<int>(key[3]))};
    const uint32_t rounds = 6 + 52 / words;
    uint32_t sum = rounds * DELTA;
    __m256i ya = a[0], yb = b[0];
    for (uint32_t r = rounds; r > 0; --r, sum -= DELTA) {
        const uint32_t e = (sum >> 2) & 3;
        const __m256i s = _mm256_set1_epi32(static_cast<int>(sum));
        const __m256i k[4] = {kv[0 ^ e], kv[1 ^ e], kv[2 ^ e], kv[3 ^ e]};
        for (size_t p = words - 1; p > 0; --p) {
            const __m256i kp = k[p & 3];
            ya = a[p] = _mm256_sub_epi32(a[p], mx(s, ya, a[p - 1], kp));
            yb = b[p] = _mm256_sub_epi32(b[p], mx(s, yb, b[p - 1], kp));
        }
        // p = 0: the key word of position 0 is key[0 ^ e].
        ya = a[0] = _mm256_sub_epi32(a[0], mx(s, ya, a[words - 1], k[0]));
        yb = b[0] = _mm256_sub_epi32(b[0], mx(s, yb, b[words - 1], k[0]));
    }
}

// Runs cipher16 over every group of sixteen blocks of bytes, the rest of
// the whole blocks one at a time with cipher.
[[XXTEA_AVX2]] void blocks16(std::span<uint8_t> bytes, const uint32_t key[4],
                             void (*cipher16)(lanes &, lanes &, const uint32_t *),
                             void (*cipher)(uint32_t *, int32_t, const uint32_t *)) {
    constexpr size_t group = xxteaLanes * blockBytes;
    const size_t whole = bytes.size() / group * group;
    lanes a, b;
    for (size_t i = 0; i < whole; i += group) {
        std::span<uint8_t> g = bytes.subspan(i, group);
        load8(g.first(group / 2), a);
        load8(g.last(group / 2), b);
        cipher16(a, b, key);
        store8(a, g.first(group / 2));
        store8(b, g.last(group / 2));
    }
    xxtea_chunks(bytes.subspan(whole), blockBytes, key, cipher);
}

}  // namespace

[[XXTEA_AVX2]] void xxtea_decrypt_blocks_avx2(std::span<uint8_t> bytes, const uint32_t key[4]) {
    blocks16(bytes, key, decode16, decode_data);
}

[[XXTEA_AVX2]] void xxtea_encrypt_blocks_avx2(std::span<uint8_t> bytes, const uint32_t key[4]) {
    blocks16(bytes, key, encode16, encode_data);
}

bool xxtea_avx2_supported() { return cpu_has_avx2(); }
