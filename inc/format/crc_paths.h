// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The CRC-32 implementations behind CRC32_Generate, each callable directly so
// that tests and benchmarks reach every one the CPU can run. All work on the
// raw state (no inversion before or after): chained calls over any split of
// the data give the state of one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

using crc32_update_fn = uint32_t (*)(uint32_t state, std::span<const uint8_t> data);

// One table look-up per byte: the reference.
uint32_t crc32_update_bytewise(uint32_t state, std::span<const uint8_t> data);
// Sixteen bytes per step through sixteen tables: the portable path.
uint32_t crc32_update_slice16(uint32_t state, std::span<const uint8_t> data);

#if defined(__x86_64__)
#define SBLIMAGE_CRC_X86 1
// 128-bit carry-less multiply folding; needs PCLMULQDQ and SSE4.1.
uint32_t crc32_update_pclmul(uint32_t state, std::span<const uint8_t> data);
// 256-bit carry-less multiply folding; needs VPCLMULQDQ, AVX2 and PCLMULQDQ.
uint32_t crc32_update_vpclmul(uint32_t state, std::span<const uint8_t> data);

bool crc32_pclmul_supported();
bool crc32_vpclmul_supported();
#endif

#if defined(__aarch64__)
#define SBLIMAGE_CRC_ARMV8 1
// The ARMv8 CRC32 instructions, eight bytes a step; needs the CRC32 extension.
uint32_t crc32_update_armv8(uint32_t state, std::span<const uint8_t> data);

bool crc32_armv8_supported();
#endif

// The fastest path this CPU runs, chosen once from its features.
crc32_update_fn crc32_best_update();
// Name of that path, for benchmarks and reports.
const char *crc32_best_name();

// The raw state after feeding 256 zero bytes to state: lets the CRC of a
// run of 256-byte blocks be combined from the CRCs of the blocks.
uint32_t crc32_shift256(uint32_t state);
// crc32_shift256 applied blocks times, in at most 40 steps: the CRC state
// of a run followed by that of blocks more blocks, combined.
uint32_t crc32_shift256_times(uint32_t state, uint64_t blocks);

// Fills the trailer of every 260-byte block of blocks with the CRC-32 of the
// block's first 256 bytes (little-endian), and returns state after feeding
// those 256 bytes of every block in turn (never the trailers): one pass.
uint32_t crc32_blocks_with_trailers(uint32_t state, std::span<uint8_t> blocks);

// What crc32_blocks_verify found: how many trailers differ from their
// block's CRC-32, and the index of the first such block (-1: none).
struct crc_trailer_tally {
    uint64_t bad = 0;
    int64_t firstBad = -1;
};

// The read-only counterpart of crc32_blocks_with_trailers: compares the
// trailer of every 260-byte block of blocks with the CRC-32 of the block's
// first 256 bytes, adds the blocks whose trailer differs to *tally (block
// indexes counted from firstIndex), and returns state after feeding those
// 256 bytes of every block in turn. blocks is never written.
uint32_t crc32_blocks_verify(uint32_t state, std::span<const uint8_t> blocks, uint64_t firstIndex,
                             crc_trailer_tally *tally);
