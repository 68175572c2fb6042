// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Carry-less multiply folding of the reflected CRC-32, shared by the PCLMULQDQ
// and VPCLMULQDQ paths. Every helper carries its own target attribute, so
// that this code never raises the instruction set of any other function.
#pragma once

#if !defined(__x86_64__)
#error "the carry-less multiply paths are built for x86-64 only"
#endif

#include <immintrin.h>

#include <cstdint>

namespace crc_fold {

// x^n mod P(x), P = 0x104C11DB7, in the normal (unreflected) bit order.
constexpr uint32_t xpow_mod(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x100000000ull) r ^= 0x104C11DB7ull;
    }
    return static_cast<uint32_t>(r);
}

constexpr uint32_t reflect32(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    return r;
}

// Multiplier that moves a reflected 64-bit half forward by n - 32 bits.
constexpr uint64_t k(unsigned n) { return static_cast<uint64_t>(reflect32(xpow_mod(n))) << 1; }

static_assert(k(544) == 0x154442bd4ull && k(480) == 0x1c6e41596ull);
static_assert(k(160) == 0x1751997d0ull && k(96) == 0x0ccaa009eull && k(64) == 0x163cd6124ull);

inline constexpr uint64_t polyReflected = 0x1DB710641ull;  // P(x), reflected, 33 bits
inline constexpr uint64_t mu = 0x1F7011641ull;             // floor(x^64 / P(x)), reflected

// The pair of multipliers that folds a 128-bit chunk forward by bits.
template <unsigned bits>
[[gnu::target("pclmul,sse4.1")]] static inline __m128i fold_k() {
    return _mm_set_epi64x(static_cast<long long>(k(bits - 32)),
                          static_cast<long long>(k(bits + 32)));
}

// x moved forward by the distance of kk, without the chunk it lands on.
[[gnu::target("pclmul,sse4.1")]] static inline __m128i fold(__m128i x, __m128i kk) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, kk, 0x00), _mm_clmulepi64_si128(x, kk, 0x11));
}

[[gnu::target("pclmul,sse4.1")]] static inline __m128i load128(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The raw CRC state of the 128-bit remainder x.
[[gnu::target("pclmul,sse4.1")]] static inline uint32_t reduce128(__m128i x) {
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    // 128 -> 96 bits, then 96 -> 64 bits.
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, fold_k<128>(), 0x10), _mm_srli_si128(x, 8));
    const __m128i k5 = _mm_set_epi64x(0, static_cast<long long>(k(64)));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00), _mm_srli_si128(x, 4));
    // Barrett reduction to 32 bits.
    const __m128i pm = _mm_set_epi64x(static_cast<long long>(mu), static_cast<long long>(polyReflected));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), pm, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), pm, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(t, x), 1));
}

}  // namespace crc_fold
