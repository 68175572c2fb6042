// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// CPU feature queries: the x86 CPUID bits read once with CPUID itself, the arm64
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
namespace {

// The bits this program asks of the CPU, read with CPUID once a process:
// not through the compiler's feature queries, whose run-time part asks the
// CPU for every feature it knows at start-up, before main, whether or not
// the run needs any (each CPUID traps to the hypervisor on a virtual machine).
struct x86_bits {
    bool pclmul = false, sse41 = false, ssse3 = false, avx2 = false, vpclmul = false, sha = false;
    bool avx512f = false;
};

// The state the operating system saves (XCR0): bits 1 and 2 the YMM
// registers, without which no AVX instruction may run, bits 5 to 7 the
// AVX-512 registers; only asked when CPUID says OSXSAVE.
uint32_t os_saved_state() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    return lo;
}

x86_bits read_x86_bits() {
    x86_bits b;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return b;
    b.pclmul = (ecx & (1u << 1)) != 0;
    b.ssse3 = (ecx & (1u << 9)) != 0;
    b.sse41 = (ecx & (1u << 19)) != 0;
    const uint32_t saved = (ecx & (1u << 27)) != 0 ? os_saved_state() : 0;
    const bool avx = (ecx & (1u << 28)) != 0 && (saved & 0x06u) == 0x06u;
    const bool zmm = avx && (saved & 0xE0u) == 0xE0u;
    if (__get_cpuid_max(0, nullptr) < 7) return b;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    b.avx2 = avx && (ebx & (1u << 5)) != 0;
    b.vpclmul = avx && (ecx & (1u << 10)) != 0;
    b.sha = (ebx & (1u << 29)) != 0;
    b.avx512f = zmm && (ebx & (1u << 16)) != 0;
    return b;
}

const x86_bits &x86() {
    static const x86_bits bits = read_x86_bits();
    return bits;
}

}  // namespace

bool cpu_has_pclmul() { return x86().pclmul && x86().sse41; }
bool cpu_has_vpclmul() { return cpu_has_pclmul() && x86().vpclmul && x86().avx2; }
bool cpu_has_avx2() { return x86().avx2; }
bool cpu_has_avx512f() { return x86().avx2 && x86().avx512f; }
bool cpu_has_sha_x86() { return x86().sha && x86().ssse3 && x86().sse41; }
#else
bool cpu_has_pclmul() { return false; }
bool cpu_has_vpclmul() { return false; }
bool cpu_has_avx2() { return false; }
bool cpu_has_avx512f() { return false; }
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
