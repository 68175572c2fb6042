// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// SHA-256 blocks with the ARMv8 SHA-2 instructions: SHA256H and SHA256H2 do
// four rounds on {A, B, C, D} and {E, F, G, H} (A and E in lane 0), each
// given the other half as it was before the four rounds; SHA256SU0 and
// SHA256SU1 make four schedule words W[t..t+3] from W[t-16..t-1].
#if !defined(__aarch64__)
#error "the ARMv8 SHA-2 path is built for arm64 only"
#endif

#include <arm_neon.h>

#include "platform/cpu.h"
#include "crypto/sha256.h"
#include "crypto/sha256_paths.h"

void sha256_blocks_armv8(uint32_t h[8], const uint8_t *blocks, size_t count) {
    uint32x4_t abcd = vld1q_u32(h);
    uint32x4_t efgh = vld1q_u32(h + 4);
    for (; count > 0; --count, blocks += sha256BlockBytes) {
        const uint32x4_t abcdStart = abcd, efghStart = efgh;
        uint32x4_t w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * i)));
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            // w[g % 4] holds W[4g..4g+3]; from the fifth group on it is made
            // from the four groups before it.
            if (g >= 4)
                w[g & 3] = vsha256su1q_u32(vsha256su0q_u32(w[g & 3], w[(g + 1) & 3]),
                                           w[(g + 2) & 3], w[(g + 3) & 3]);
            const uint32x4_t wk = vaddq_u32(w[g & 3], vld1q_u32(sha256K + 4 * g));
            const uint32x4_t abcdBefore = abcd;
            abcd = vsha256hq_u32(abcd, efgh, wk);
            efgh = vsha256h2q_u32(efgh, abcdBefore, wk);
        }
        abcd = vaddq_u32(abcd, abcdStart);
        efgh = vaddq_u32(efgh, efghStart);
    }
    vst1q_u32(h, abcd);
    vst1q_u32(h + 4, efgh);
}

bool sha256_armv8_supported() { return cpu_has_arm_sha2(); }
