// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The SHA-256 block functions, each callable directly so that tests and
// benchmarks reach every one the CPU can run. All give the same state as
// sha256_blocks_portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The round constants K0..K63.
extern const uint32_t sha256K[64];

// The compression function in plain C++, one block at a time.
void sha256_blocks_portable(uint32_t h[8], const uint8_t *blocks, size_t count);

#if defined(__x86_64__)
#define SBLIMAGE_SHA256_X86 1
// The x86 SHA extensions (SHA256RNDS2, SHA256MSG1/2) with SSSE3 and SSE4.1.
void sha256_blocks_x86(uint32_t h[8], const uint8_t *blocks, size_t count);
bool sha256_x86_supported();
#endif

#if defined(__aarch64__) && !defined(__AARCH64EB__)
#define SBLIMAGE_SHA256_ARMV8 1
// The ARMv8 SHA-2 instructions (SHA256H, SHA256H2, SHA256SU0/1).
void sha256_blocks_armv8(uint32_t h[8], const uint8_t *blocks, size_t count);
bool sha256_armv8_supported();
#endif

// Every block function built for this processor, the portable one first,
// with whether this CPU runs it: the one list the tests and benchmarks use.
struct sha256_path {
    const char *name;
    void (*fn)(uint32_t h[8], const uint8_t *blocks, size_t count);
    bool runs;
};

inline std::vector<sha256_path> sha256_paths() {
    return {
        {"portable", &sha256_blocks_portable, true},
#if defined(SBLIMAGE_SHA256_X86)
        {"x86_sha", &sha256_blocks_x86, sha256_x86_supported()},
#endif
#if defined(SBLIMAGE_SHA256_ARMV8)
        {"armv8_sha2", &sha256_blocks_armv8, sha256_armv8_supported()},
#endif
    };
}
