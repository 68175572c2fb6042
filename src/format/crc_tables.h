// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Tables of the reflected CRC-32 (polynomial 0xEDB88320), built by the
// compiler, shared by the CRC paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc_tables {

inline constexpr uint32_t poly = 0xEDB88320u;

constexpr uint32_t byte_step(uint32_t c) {
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ poly : c >> 1;
    return c;
}

// slice[0] is the byte-at-a-time table; slice[j][b] is the state contribution
// of byte b followed by j zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 16> make_slices() {
    std::array<std::array<uint32_t, 256>, 16> t{};
    for (uint32_t b = 0; b < 256; ++b) t[0][b] = byte_step(b);
    for (size_t j = 1; j < 16; ++j)
        for (size_t b = 0; b < 256; ++b) t[j][b] = (t[j - 1][b] >> 8) ^ t[0][t[j - 1][b] & 0xFFu];
    return t;
}

inline constexpr std::array<std::array<uint32_t, 256>, 16> slice = make_slices();
static_assert(slice[0][1] == 0x77073096u && slice[0][255] == 0x2D02EF8Du);

}  // namespace crc_tables
