// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// SHA-256 blocks with the x86 SHA extensions. SHA256RNDS2 takes the state
// as two registers, {A, B, E, F} and {C, D, G, H} (A in the top lane), does
// two rounds with the two message-plus-constant words in the low lanes of
// its third operand and returns the new {A, B, E, F}; the old one becomes
// the new {C, D, G, H}. SHA256MSG1 and SHA256MSG2 make four schedule words
// W[t..t+3] from W[t-16..t-1].
#if !defined(__x86_64__)
#error "the SHA extensions path is built for x86-64 only"
#endif

#include <immintrin.h>

#include "platform/cpu.h"
#include "crypto/sha256.h"
#include "crypto/sha256_paths.h"

#define SHA256_X86 gnu::target("sha,sse4.1,ssse3")

[[SHA256_X86]] void sha256_blocks_x86(uint32_t h[8], const uint8_t *blocks, size_t count) {
    // Each big-endian word of the message into a lane.
    const __m128i byteswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);

    // {A, B, C, D} and {E, F, G, H}, A and E in lane 0, into {F, E, B, A}
    // and {H, G, D, C} (lane 0 first).
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
    abcd = _mm_shuffle_epi32(abcd, 0xB1);  // B A D C
    efgh = _mm_shuffle_epi32(efgh, 0x1B);  // H G F E
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);    // F E B A
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);  // H G D C

    for (; count > 0; --count, blocks += sha256BlockBytes) {
        const __m128i abefStart = abef, cdghStart = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), byteswap);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            // w[g % 4] holds W[4g..4g+3]; from the fifth group on it is made
            // from the four groups before: W[t-16..] in w[g % 4] itself,
            // W[t-12..] in w[(g+1) % 4], W[t-8..] and W[t-4..] after them.
            if (g >= 4) {
                __m128i t = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                w[g & 3] = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
            }
            const __m128i wk = _mm_add_epi32(
                w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(sha256K + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);  // now {A, B, E, F}
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
        }
        abef = _mm_add_epi32(abef, abefStart);
        cdgh = _mm_add_epi32(cdgh, cdghStart);
    }

    // Back into {A, B, C, D} and {E, F, G, H}.
    const __m128i x = _mm_shuffle_epi32(abef, 0x1B);  // A B E F
    const __m128i y = _mm_shuffle_epi32(cdgh, 0xB1);  // G H C D
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(x, y, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(y, x, 8));
}

bool sha256_x86_supported() { return cpu_has_sha_x86(); }
