// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// CRC-32 by 128-bit carry-less multiply folding: eight 16-byte chunks in
// flight, then a tree reduction, then 16-byte folds and the table for the tail.
#include "format/crc_fold.h"
#include "platform/cpu.h"
#include "format/crc_paths.h"

using namespace crc_fold;

// Takes and returns the raw CRC state, without initial or final inversion, so a buffer can be fed
// in pieces. Call it only when crc32_pclmul_supported() is true.
[[gnu::target("pclmul,sse4.1")]] uint32_t crc32_update_pclmul(uint32_t state,
                                                               std::span<const uint8_t> data) {
    // load128 reads 16 bytes at once, so shorter input, empty included, goes to the table code.
    if (data.size() < 16) return crc32_update_slice16(state, data);
    const uint8_t *p = data.data();
    size_t n = data.size();
    __m128i x;
    if (n >= 128) {
        // In the reflected CRC the incoming state combines with the first four message bytes, so
        // only the first chunk takes it.
        __m128i a0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(state)));
        __m128i a1 = load128(p + 16), a2 = load128(p + 32), a3 = load128(p + 48);
        __m128i a4 = load128(p + 64), a5 = load128(p + 80), a6 = load128(p + 96);
        __m128i a7 = load128(p + 112);
        p += 128;
        n -= 128;
        const __m128i k1024 = fold_k<1024>();
        while (n >= 128) {
            _mm_prefetch(reinterpret_cast<const char *>(p + 1024), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(p + 1088), _MM_HINT_T0);
            // Each chunk moves 1024 bits, 128 bytes, and lands on its own position in the next
            // block.
            a0 = _mm_xor_si128(fold(a0, k1024), load128(p));
            a1 = _mm_xor_si128(fold(a1, k1024), load128(p + 16));
            a2 = _mm_xor_si128(fold(a2, k1024), load128(p + 32));
            a3 = _mm_xor_si128(fold(a3, k1024), load128(p + 48));
            a4 = _mm_xor_si128(fold(a4, k1024), load128(p + 64));
            a5 = _mm_xor_si128(fold(a5, k1024), load128(p + 80));
            a6 = _mm_xor_si128(fold(a6, k1024), load128(p + 96));
            a7 = _mm_xor_si128(fold(a7, k1024), load128(p + 112));
            p += 128;
            n -= 128;
        }
        // Each distance is the gap to a7: a0 starts 112 bytes before it, hence 896 bits, and a7
        // itself stays unfolded.
        x = _mm_xor_si128(_mm_xor_si128(fold(a0, fold_k<896>()), fold(a1, fold_k<768>())),
                          _mm_xor_si128(fold(a2, fold_k<640>()), fold(a3, fold_k<512>())));
        x = _mm_xor_si128(x, _mm_xor_si128(_mm_xor_si128(fold(a4, fold_k<384>()),
                                                         fold(a5, fold_k<256>())),
                                           _mm_xor_si128(fold(a6, fold_k<128>()), a7)));
    } else {
        x = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(state)));
        p += 16;
        n -= 16;
    }
    const __m128i k128 = fold_k<128>();
    for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, k128), load128(p));
    // Fewer than 16 bytes remain. Of 300 bytes, 256 pass through the eight chunks, 32 through two
    // single folds and 12 end here.
    return crc32_update_slice16(reduce128(x), data.last(n));
}

bool crc32_pclmul_supported() { return cpu_has_pclmul(); }
