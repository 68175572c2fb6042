// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// CRC-32 by 256-bit carry-less multiply folding (VPCLMULQDQ on AVX2
// registers): four 32-byte registers in flight, 128 bytes a step; what is
// left after the last full step goes through the 128-bit path's tail.
#include "format/crc_fold.h"
#include "platform/cpu.h"
#include "format/crc_paths.h"

using namespace crc_fold;

namespace {

template <unsigned bits>
[[gnu::target("vpclmulqdq,avx2,pclmul,sse4.1")]] inline __m256i fold_k256() {
    // The 256-bit multiply works on each 128-bit lane separately, so both lanes need the same pair
    // of multipliers.
    return _mm256_broadcastsi128_si256(fold_k<bits>());
}

[[gnu::target("vpclmulqdq,avx2,pclmul,sse4.1")]] inline __m256i fold256(__m256i y, __m256i kk) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(y, kk, 0x00),
                            _mm256_clmulepi64_epi128(y, kk, 0x11));
}

[[gnu::target("vpclmulqdq,avx2,pclmul,sse4.1")]] inline __m256i load256(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

}  // namespace

[[gnu::target("vpclmulqdq,avx2,pclmul,sse4.1")]] uint32_t crc32_update_vpclmul(
    uint32_t state, std::span<const uint8_t> data) {
    // From 256 bytes up, the wide loop runs at least once; shorter input is left to the 128-bit
    // path.
    if (data.size() < 256) return crc32_update_pclmul(state, data);
    const uint8_t *p = data.data();
    size_t n = data.size();
    // The arguments run from the highest element down, so the state, given last, meets the first
    // four data bytes.
    __m256i y0 = _mm256_xor_si256(load256(p), _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0,
                                                               static_cast<int>(state)));
    __m256i y1 = load256(p + 32), y2 = load256(p + 64), y3 = load256(p + 96);
    p += 128;
    n -= 128;
    // The distance is one whole step of 128 bytes, the same for every lane, so no data crosses
    // between lanes inside the loop.
    const __m256i k1024 = fold_k256<1024>();
    while (n >= 128) {
        _mm_prefetch(reinterpret_cast<const char *>(p + 1024), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(p + 1088), _MM_HINT_T0);
        y0 = _mm256_xor_si256(fold256(y0, k1024), load256(p));
        y1 = _mm256_xor_si256(fold256(y1, k1024), load256(p + 32));
        y2 = _mm256_xor_si256(fold256(y2, k1024), load256(p + 64));
        y3 = _mm256_xor_si256(fold256(y3, k1024), load256(p + 96));
        p += 128;
        n -= 128;
    }
    // Four registers into one, then its two halves into one 128-bit chunk.
    __m256i y = _mm256_xor_si256(_mm256_xor_si256(fold256(y0, fold_k256<768>()),
                                                  fold256(y1, fold_k256<512>())),
                                 _mm256_xor_si256(fold256(y2, fold_k256<256>()), y3));
    // The low half holds the earlier 16 bytes, so it is the one folded forward by 128 bits onto
    // the high half.
    __m128i x = _mm_xor_si128(fold(_mm256_castsi256_si128(y), fold_k<128>()),
                              _mm256_extracti128_si256(y, 1));
    const __m128i k128 = fold_k<128>();
    // Fewer than 128 bytes are left, so this runs at most seven times. For 500 bytes, 128 are
    // loaded, two wide steps take 256, seven folds take 112, and the tables get the last 4.
    for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, k128), load128(p));
    return crc32_update_slice16(reduce128(x), data.last(n));
}

bool crc32_vpclmul_supported() { return cpu_has_vpclmul(); }
