// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// CPU feature queries: the x86 CPUID bits through the compiler or CPUID itself, the arm64
// hardware capabilities through the kernel's auxiliary vector.
#include "platform/cpu.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#if defined(__x86_64__)
bool cpu_has_pclmul() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"); }
bool cpu_has_vpclmul() {
    return cpu_has_pclmul() && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
}
bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
// The SHA bit straight from CPUID: not every compiler's
// __builtin_cpu_supports knows it.
bool cpu_has_sha_x86() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & (1u << 29)) != 0 && __builtin_cpu_supports("ssse3") &&
           __builtin_cpu_supports("sse4.1");
}
#else
bool cpu_has_pclmul() { return false; }
bool cpu_has_vpclmul() { return false; }
bool cpu_has_avx2() { return false; }
bool cpu_has_sha_x86() { return false; }
#endif

#if defined(__aarch64__) && defined(__linux__)
bool cpu_has_arm_crc32() { return (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0; }
bool cpu_has_arm_sha2() { return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0; }
#else
bool cpu_has_arm_crc32() { return false; }
bool cpu_has_arm_sha2() { return false; }
#endif

unsigned cpu_limit_of_cgroup(std::string_view cpuMax) {
    // "QUOTA PERIOD": two decimal numbers; "max PERIOD" is no limit.
    uint64_t quota = 0, period = 0;
    const auto number = [&cpuMax](uint64_t *v) {
        size_t i = 0;
        for (; i < cpuMax.size() && cpuMax[i] >= '0' && cpuMax[i] <= '9'; ++i) {
            if (*v > (UINT64_MAX - 9) / 10) return false;
            *v = *v * 10 + static_cast<uint64_t>(cpuMax[i] - '0');
        }
        cpuMax.remove_prefix(i);
        return i > 0;
    };
    if (!number(&quota) || cpuMax.empty() || cpuMax.front() != ' ') return 0;
    cpuMax.remove_prefix(1);
    if (!number(&period) || period == 0 || quota == 0) return 0;
    if (!cpuMax.empty() && cpuMax != "\n") return 0;
    const uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return cpus > 65535 ? 65535u : static_cast<unsigned>(cpus);
}
