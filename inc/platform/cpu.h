// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The CPU features the fast paths need, asked of the CPU or the operating
// system once per call (callers keep the answer).
#pragma once

#include <string_view>

// x86-64: carry-less multiply with SSE4.1; the same on 256-bit registers
// with AVX2; AVX2 alone. false on other CPUs.
bool cpu_has_pclmul();
bool cpu_has_vpclmul();
bool cpu_has_avx2();
bool cpu_has_avx512f();  // AVX-512 Foundation, with the ZMM state saved by the OS
// x86-64: the SHA extensions (CPUID leaf 7, EBX bit 29) with SSSE3 and
// SSE4.1, which their use needs. false on other CPUs.
bool cpu_has_sha_x86();

// arm64: the ARMv8 CRC32 instructions. false on other CPUs.
bool cpu_has_arm_crc32();
// arm64: the ARMv8 SHA-256 instructions (Linux's HWCAP_SHA2). false on other
// CPUs and systems.
bool cpu_has_arm_sha2();

// How many CPUs this process may run on: those of its affinity mask (Linux
// sched_getaffinity, Windows the process's affinity mask), lowered to the
// CPU limit of its cgroup where one is set (cgroup v2 cpu.max, the quota
// over the period rounded up, the least of the cgroup's and its parents').
// At least 1.
unsigned cpu_usable_count();

// The CPUs a cgroup v2 cpu.max line allows ("QUOTA PERIOD", "max PERIOD"),
// the quota over the period rounded up; 0 for no limit or a line that says
// none.
unsigned cpu_limit_of_cgroup(std::string_view cpuMax);
