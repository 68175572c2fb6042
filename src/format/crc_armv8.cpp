// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// CRC-32 with the ARMv8 CRC32 instructions (CRC32X and CRC32B compute the
// reflected polynomial 0xEDB88320 on the raw state, as the table paths do):
// bytes up to an 8-byte boundary one at a time, then eight bytes a step,
// then the tail. This file alone is compiled with the CRC extension.
#include <arm_acle.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/cpu.h"
#include "format/crc_paths.h"

#if !defined(__ARM_FEATURE_CRC32)
#error "crc_armv8.cpp needs -march=armv8-a+crc"
#endif

namespace {

// Little-endian 64-bit word at data[off], whatever the byte order of the machine.
inline uint64_t load_le64(std::span<const uint8_t> data, size_t off) {
    uint64_t v = 0;
    for (size_t i = 8; i-- > 0;) v = (v << 8) | data[off + i];
    return v;
}

}  // namespace

uint32_t crc32_update_armv8(uint32_t state, std::span<const uint8_t> data) {
    const size_t n = data.size();
    const size_t misaligned = reinterpret_cast<uintptr_t>(data.data()) & 7u;
    const size_t head = std::min(n, (8 - misaligned) & 7u);
    size_t i = 0;
    for (; i < head; ++i) state = __crc32b(state, data[i]);
    for (; i + 32 <= n; i += 32) {
        state = __crc32d(state, load_le64(data, i));
        state = __crc32d(state, load_le64(data, i + 8));
        state = __crc32d(state, load_le64(data, i + 16));
        state = __crc32d(state, load_le64(data, i + 24));
    }
    for (; i + 8 <= n; i += 8) state = __crc32d(state, load_le64(data, i));
    for (; i < n; ++i) state = __crc32b(state, data[i]);
    return state;
}

bool crc32_armv8_supported() { return cpu_has_arm_crc32(); }
