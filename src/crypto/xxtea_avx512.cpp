// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// XXTEA of many independent 65-word blocks at once in AVX-512 registers:
// word p of block j sits in lane j % 16 of register v[p] of group j / 16.
// xxteaLanes512 blocks (four groups) go together, then sixteen; the rest
// goes to the AVX2 path. Each group is loaded as two halves of eight
// blocks, transposed as the AVX2 path does. In every step all blocks use
// the same key word, so the published loop runs unchanged on whole
// registers; the groups are independent, so their steps overlap.
#if !defined(__x86_64__)
#error "the AVX-512 path is built for x86-64 only"
#endif

#include <immintrin.h>

#include <array>

#include "platform/cpu.h"
#include "crypto/xxtea_avx2_lanes.h"
#include "crypto/xxtea_paths.h"

// g++ 12 takes the undefined source registers of its own AVX-512
// intrinsics (the unmasked shifts, inserts and extracts) for uninitialised
// reads once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

using xxtea_lanes::DELTA;
using xxtea_lanes::lanes;
using xxtea_lanes::words;

#define XXTEA_AVX512 gnu::target("avx512f")

// Sixteen blocks in registers: w[p] holds word p of each of the sixteen.
struct lanes16 {
    __m512i w[words];
};
// The word each of G groups carries from one step to the next.
template <size_t G>
struct carried16 {
    __m512i r[G];
};

[[XXTEA_AVX512, gnu::always_inline]] inline __m512i mx(__m512i sum, __m512i y, __m512i z, __m512i k) {
    const __m512i a = _mm512_add_epi32(_mm512_xor_si512(_mm512_srli_epi32(z, 5), _mm512_slli_epi32(y, 2)),
                                       _mm512_xor_si512(_mm512_srli_epi32(y, 3), _mm512_slli_epi32(z, 4)));
    const __m512i b = _mm512_add_epi32(_mm512_xor_si512(sum, y), _mm512_xor_si512(k, z));
    return _mm512_xor_si512(a, b);
}

// One step of the published loop on word p of every group; other is the
// word the step reads beside the carried one (p + 1 when encrypting, p - 1
// when decrypting).
template <size_t G, bool encrypt>
[[XXTEA_AVX512, gnu::always_inline]] inline void step(std::array<lanes16, G> &v, carried16<G> &carry,
                                                      size_t p, size_t other, __m512i s, __m512i k) {
#pragma GCC unroll 8
    for (size_t g = 0; g < G; ++g) {
        __m512i *w = v[g].w;
        carry.r[g] = w[p] = encrypt ? _mm512_add_epi32(w[p], mx(s, w[other], carry.r[g], k))
                                    : _mm512_sub_epi32(w[p], mx(s, carry.r[g], w[other], k));
    }
}

// The published loops for n = 65 on G groups of sixteen blocks.
template <size_t G, bool encrypt>
[[XXTEA_AVX512]] void cipher_groups(std::array<lanes16, G> &v, const uint32_t key[4]) {
    const __m512i kv[4] = {_mm512_set1_epi32(static_cast<int>(key[0])),
                           _mm512_set1_epi32(static_cast<int>(key[1])),
                           _mm512_set1_epi32(static_cast<int>(key[2])),
                           _mm512_set1_epi32(static_cast<int>(key[3]))};
    const uint32_t rounds = 6 + 52 / words;
    carried16<G> c;
    for (size_t g = 0; g < G; ++g) c.r[g] = encrypt ? v[g].w[words - 1] : v[g].w[0];
    uint32_t sum = encrypt ? 0 : rounds * DELTA;
    for (uint32_t r = rounds; r > 0; --r) {
        if (encrypt) sum += DELTA;
        const uint32_t e = (sum >> 2) & 3;
        const __m512i s = _mm512_set1_epi32(static_cast<int>(sum));
        const __m512i k[4] = {kv[0 ^ e], kv[1 ^ e], kv[2 ^ e], kv[3 ^ e]};
        if (encrypt) {
            for (size_t p = 0; p < words - 1; ++p) step<G, true>(v, c, p, p + 1, s, k[p & 3]);
            // p = 64: the key word of position 64 is key[0 ^ e].
            step<G, true>(v, c, words - 1, 0, s, k[0]);
        } else {
            for (size_t p = words - 1; p > 0; --p) step<G, false>(v, c, p, p - 1, s, k[p & 3]);
            // p = 0: the key word of position 0 is key[0 ^ e].
            step<G, false>(v, c, 0, words - 1, s, k[0]);
            sum -= DELTA;
        }
    }
}

// Sixteen consecutive 260-byte blocks into v, as two halves of eight.
[[XXTEA_AVX512]] void load16(std::span<const uint8_t> blocks, lanes16 &v) {
    lanes lo, hi;
    const size_t half = blocks.size() / 2;
    xxtea_lanes::load8(blocks.first(half), lo);
    xxtea_lanes::load8(blocks.last(half), hi);
    for (size_t p = 0; p < words; ++p)
        v.w[p] = _mm512_inserti64x4(_mm512_castsi256_si512(lo.w[p]), hi.w[p], 1);
}

// v back into the sixteen blocks.
[[XXTEA_AVX512]] void store16(const lanes16 &v, std::span<uint8_t> blocks) {
    lanes lo, hi;
    for (size_t p = 0; p < words; ++p) {
        lo.w[p] = _mm512_castsi512_si256(v.w[p]);
        hi.w[p] = _mm512_extracti64x4_epi64(v.w[p], 1);
    }
    const size_t half = blocks.size() / 2;
    xxtea_lanes::store8(lo, blocks.first(half));
    xxtea_lanes::store8(hi, blocks.last(half));
}

// The cipher on G groups of sixteen blocks at a time over bytes, as long as
// G * 16 whole blocks remain; returns the bytes it did not reach.
template <size_t G, bool encrypt>
[[XXTEA_AVX512]] std::span<uint8_t> run_groups(std::span<uint8_t> bytes, const uint32_t key[4]) {
    constexpr size_t sixteen = 16 * blockBytes;
    constexpr size_t group = G * sixteen;
    const size_t whole = bytes.size() / group * group;
    std::array<lanes16, G> v;
    for (size_t i = 0; i < whole; i += group) {
        const std::span<uint8_t> run = bytes.subspan(i, group);
        for (size_t g = 0; g < G; ++g) load16(run.subspan(g * sixteen, sixteen), v[g]);
        cipher_groups<G, encrypt>(v, key);
        for (size_t g = 0; g < G; ++g) store16(v[g], run.subspan(g * sixteen, sixteen));
    }
    return bytes.subspan(whole);
}

}  // namespace

[[XXTEA_AVX512]] void xxtea_decrypt_blocks_avx512(std::span<uint8_t> bytes, const uint32_t key[4]) {
    static_assert(xxteaLanes512 % 16 == 0);
    std::span<uint8_t> rest = run_groups<xxteaLanes512 / 16, false>(bytes, key);
    rest = run_groups<1, false>(rest, key);
    xxtea_decrypt_blocks_avx2(rest, key);
}

[[XXTEA_AVX512]] void xxtea_encrypt_blocks_avx512(std::span<uint8_t> bytes, const uint32_t key[4]) {
    std::span<uint8_t> rest = run_groups<xxteaLanes512 / 16, true>(bytes, key);
    rest = run_groups<1, true>(rest, key);
    xxtea_encrypt_blocks_avx2(rest, key);
}

bool xxtea_avx512_supported() { return cpu_has_avx512f(); }
