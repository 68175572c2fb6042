// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The layouts of the files the tool writes: blocked images (256 data bytes
// and a 4-byte CRC trailer per block), factory-style images (an 8192-byte
// SBL region with key material at 512 and the mode word at 764, then the
// application), key files and disable-secure files. Constants and pure
// functions on bytes only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A block of a blocked image: 256 data bytes, then the CRC-32 of those
// bytes as a 4-byte trailer; 260 bytes in all as stored.
inline constexpr size_t blockDataBytes = 256;
inline constexpr size_t blockTrailerBytes = 4;
inline constexpr size_t blockBytes = blockDataBytes + blockTrailerBytes;

// Largest application whose blocked image still fits a signed 32-bit size.
inline constexpr int64_t maxAppSize = 2114445312;

// Size of the blocked image for an application of size bytes: 260 per
// started 256-byte block.
inline int64_t blocked_image_size(int64_t size) {
    return (size + 255) / 256 * static_cast<int64_t>(blockBytes);
}

// Where a blocked build reads its application of size bytes in one piece:
// the last size bytes of img (blocked_image_size(size) bytes), whence
// blocked_slots_spread moves them into their slots.
std::span<uint8_t> blocked_input_area(std::span<uint8_t> img, size_t size);

// Moves the size bytes read into blocked_input_area(img, size) forward into
// the 256-byte slots at 260k, block 0 first (each block's bytes lie at or
// after its slot, and after every slot before it), and fills the last slot
// past them with 0xFF. The trailers are left holding what they held.
void blocked_slots_spread(std::span<uint8_t> img, size_t size);

// Factory-style images: the SBL region, then the application at 8192.
inline constexpr int SBLVersionMajor = 1;
inline constexpr int SBLVersionMinor = 0;
inline constexpr size_t sblRegionSize = 8192;
inline constexpr size_t keyMaterialOffset = 512;
inline constexpr size_t keyMaterialSize = 64;
inline constexpr size_t modeWordOffset = 764;
inline constexpr uint32_t factoryModeWord = 0x43218765u;
inline constexpr uint32_t devModeWord = 0xF00D5BADu;

// What a build makes: the run context's factoryImageCreate, a 32-bit int
// of these values.
enum class factory_mode : int32_t {
    blocked = 0,      // the blocked CRC image, no SBL region
    factory = 1,      // factory image: key material and factoryModeWord
    no_key = 2,       // factory-style image without key material or mode word
    development = 3,  // development image: key material and devModeWord
};

// Whether a factory-style image of mode carries key material.
inline bool mode_has_key(factory_mode mode) {
    return mode == factory_mode::factory || mode == factory_mode::development;
}

// Key files and disable-secure files: 64 little-endian words.
inline constexpr size_t keyFileSize = 256;
inline constexpr int keyFileWords = 64;
inline constexpr int keyMaterialWords = 16;
inline constexpr const char *disableSecureSuffix = "_dis_sec";

// The running CRC-32 state over block 0's 256 data bytes without bytes
// 204..207, where the whole-image CRC is stored.
uint32_t crc_block0_state(std::span<const uint8_t> block0);

// Whole-image CRC of a blocked image of at least one block: the data bytes
// of every block, bytes 204..207 left out.
uint32_t blocked_image_crc(std::span<const uint8_t> img);

// CRC of a factory-style application: bytes [0, crcLen) less 204..207;
// the caller guarantees 208 <= crcLen <= app.size().
uint32_t factory_app_crc(std::span<const uint8_t> app, uint32_t crcLen);
