// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// XXTEA of many independent 65-word blocks at once: word p of block j sits
// in lane j % 8 of register v[p] of group j / 8; xxteaLanes blocks (eight
// groups) go together, the last ones sixteen at a time. In every step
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
#include "crypto/xxtea_avx2_lanes.h"

namespace {

using namespace xxtea_lanes;

// The word each of G groups carries from one step to the next.
template <size_t G>
struct carried {
    __m256i r[G];
};

[[XXTEA_AVX2, gnu::always_inline]] inline __m256i mx(__m256i sum, __m256i y, __m256i z, __m256i k) {
    const __m256i a = _mm256_add_epi32(_mm256_xor_si256(_mm256_srli_epi32(z, 5), _mm256_slli_epi32(y, 2)),
                                       _mm256_xor_si256(_mm256_srli_epi32(y, 3), _mm256_slli_epi32(z, 4)));
    const __m256i b = _mm256_add_epi32(_mm256_xor_si256(sum, y), _mm256_xor_si256(k, z));
    return _mm256_xor_si256(a, b);
}

// One step of the published loop on word p of every group; other is the
// word the step reads beside the carried one (p + 1 when encrypting, p - 1
// when decrypting). The groups are independent, so their steps overlap in
// the CPU: one group alone waits on each step's latency.
template <size_t G, bool encrypt>
[[XXTEA_AVX2, gnu::always_inline]] inline void step(std::array<lanes, G> &v, carried<G> &carry,
                                                    size_t p, size_t other, __m256i s, __m256i k) {
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g) {
        __m256i *w = v[g].w;
        carry.r[g] = w[p] = encrypt ? _mm256_add_epi32(w[p], mx(s, w[other], carry.r[g], k))
                                    : _mm256_sub_epi32(w[p], mx(s, carry.r[g], w[other], k));
    }
}

// The published loops for n = 65 on G groups of eight blocks.
template <size_t G, bool encrypt>
[[XXTEA_AVX2]] void cipher_groups(std::array<lanes, G> &v, const uint32_t key[4]) {
    const __m256i kv[4] = {_mm256_set1_epi32(static_cast<int>(key[0])),
                           _mm256_set1_epi32(static_cast<int>(key[1])),
                           _mm256_set1_epi32(static_cast<int>(key[2])),
                           _mm256_set1_epi32(static_cast<int>(key[3]))};
    const uint32_t rounds = 6 + 52 / words;
    carried<G> c;
    for (size_t g = 0; g < G; ++g) c.r[g] = encrypt ? v[g].w[words - 1] : v[g].w[0];
    uint32_t sum = encrypt ? 0 : rounds * DELTA;
    for (uint32_t r = rounds; r > 0; --r) {
        if (encrypt) sum += DELTA;
        const uint32_t e = (sum >> 2) & 3;
        const __m256i s = _mm256_set1_epi32(static_cast<int>(sum));
        const __m256i k[4] = {kv[0 ^ e], kv[1 ^ e], kv[2 ^ e], kv[3 ^ e]};
        if (encrypt) {
#pragma GCC unroll 4
            for (size_t p = 0; p < words - 1; ++p) step<G, true>(v, c, p, p + 1, s, k[p & 3]);
            // p = 64: the key word of position 64 is key[0 ^ e].
            step<G, true>(v, c, words - 1, 0, s, k[0]);
        } else {
#pragma GCC unroll 4
            for (size_t p = words - 1; p > 0; --p) step<G, false>(v, c, p, p - 1, s, k[p & 3]);
            // p = 0: the key word of position 0 is key[0 ^ e].
            step<G, false>(v, c, 0, words - 1, s, k[0]);
            sum -= DELTA;
        }
    }
}

// Runs the cipher on G groups of eight blocks at a time over bytes, as long
// as G * 8 whole blocks remain; returns the bytes it did not reach.
template <size_t G, bool encrypt>
[[XXTEA_AVX2]] std::span<uint8_t> run_groups(std::span<uint8_t> bytes, const uint32_t key[4]) {
    constexpr size_t eight = 8 * blockBytes;
    constexpr size_t group = G * eight;
    const size_t whole = bytes.size() / group * group;
    std::array<lanes, G> v;
    for (size_t i = 0; i < whole; i += group) {
        const std::span<uint8_t> run = bytes.subspan(i, group);
        for (size_t g = 0; g < G; ++g) load8(run.subspan(g * eight, eight), v[g]);
        cipher_groups<G, encrypt>(v, key);
        for (size_t g = 0; g < G; ++g) store8(v[g], run.subspan(g * eight, eight));
    }
    return bytes.subspan(whole);
}

// The blocks of bytes by xxteaLanes at a time, then the rest by sixteen,
// then one at a time.
template <bool encrypt>
[[XXTEA_AVX2]] void blocks_avx2(std::span<uint8_t> bytes, const uint32_t key[4]) {
    static_assert(xxteaLanes % 16 == 0);
    std::span<uint8_t> rest = run_groups<xxteaLanes / 8, encrypt>(bytes, key);
    rest = run_groups<2, encrypt>(rest, key);
    xxtea_chunks(rest, blockBytes, key, encrypt ? encode_data : decode_data);
}

}  // namespace

[[XXTEA_AVX2]] void xxtea_decrypt_blocks_avx2(std::span<uint8_t> bytes, const uint32_t key[4]) {
    blocks_avx2<false>(bytes, key);
}

[[XXTEA_AVX2]] void xxtea_encrypt_blocks_avx2(std::span<uint8_t> bytes, const uint32_t key[4]) {
    blocks_avx2<true>(bytes, key);
}

bool xxtea_avx2_supported() { return cpu_has_avx2(); }
