// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The CPU features the fast paths need, asked of the CPU or the operating
// system once per call (callers keep the answer).
#pragma once

// x86-64: carry-less multiply with SSE4.1; the same on 256-bit registers
// with AVX2; AVX2 alone. false on other CPUs.
bool cpu_has_pclmul();
bool cpu_has_vpclmul();
bool cpu_has_avx2();
// x86-64: the SHA extensions (CPUID leaf 7, EBX bit 29) with SSSE3 and
// SSE4.1, which their use needs. false on other CPUs.
bool cpu_has_sha_x86();

// arm64: the ARMv8 CRC32 instructions. false on other CPUs.
bool cpu_has_arm_crc32();
// arm64: the ARMv8 SHA-256 instructions (Linux's HWCAP_SHA2). false on other
// CPUs and systems.
bool cpu_has_arm_sha2();
