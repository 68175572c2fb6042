// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Little-endian words, loaded and stored byte by byte whatever the host's
// byte order: every multi-byte value of every file format goes through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Little-endian word at buf[off]; the caller guarantees off + 4 <= size.
inline uint32_t load_le32(std::span<const uint8_t> buf, size_t off) {
    return static_cast<uint32_t>(buf[off]) | static_cast<uint32_t>(buf[off + 1]) << 8 |
           static_cast<uint32_t>(buf[off + 2]) << 16 | static_cast<uint32_t>(buf[off + 3]) << 24;
}

// Stores v little-endian at buf[off]; the caller guarantees off + 4 <= size.
inline void store_le32(std::span<uint8_t> buf, size_t off, uint32_t v) {
    buf[off] = static_cast<uint8_t>(v);
    buf[off + 1] = static_cast<uint8_t>(v >> 8);
    buf[off + 2] = static_cast<uint8_t>(v >> 16);
    buf[off + 3] = static_cast<uint8_t>(v >> 24);
}
