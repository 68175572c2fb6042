// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The CPU feature queries against the compiler's own, which read the same
// CPUID bits their own way.
#include <gtest/gtest.h>

#include "platform/cpu.h"

namespace {

#if defined(__x86_64__)
TEST(CpuFeatures, AgreeWithTheCompilersQueries) {
    __builtin_cpu_init();
    const bool pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    EXPECT_EQ(cpu_has_pclmul(), pclmul);
    EXPECT_EQ(cpu_has_avx2(), static_cast<bool>(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(cpu_has_avx512f(), static_cast<bool>(__builtin_cpu_supports("avx512f")));
    EXPECT_EQ(cpu_has_vpclmul(), pclmul && __builtin_cpu_supports("vpclmulqdq") &&
                                     __builtin_cpu_supports("avx2"));
    // Asked twice, the same answer (it is read once).
    EXPECT_EQ(cpu_has_avx2(), cpu_has_avx2());
}
#endif

}  // namespace
