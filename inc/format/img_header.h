// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Application image header: 24 bytes at byte 192 of every application image,
// also used inside key files and disable-secure files. All words are
// little-endian on disk; they are loaded and stored byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "format/le32.h"

inline constexpr uint32_t IMG_NORMAL = 0;
inline constexpr uint32_t IMG_EN_SEC = 192;
inline constexpr uint32_t IMG_DIS_SEC = 193;

inline constexpr uint32_t IMG_HEADER_MARKER = 0xFEEDA5A5u;

inline constexpr size_t offsetHeader = 192;
inline constexpr size_t offsetCrc = offsetHeader + 12;  // crc_value, 204
inline constexpr size_t headerSize = 24;                 // header ends at 216
inline constexpr uint32_t maxCrcLen = 32768;

// Byte offsets of the header fields, relative to the start of the header.
inline constexpr size_t hdrHeaderMarker = 0;
inline constexpr size_t hdrImgType = 4;
inline constexpr size_t hdrCrcLen = 8;
inline constexpr size_t hdrCrcValue = 12;
inline constexpr size_t hdrUserFmwrVersion = 16;
inline constexpr size_t hdrUserFmwrRevision = 20;

// The header as values; never overlaid on a byte buffer.
typedef struct _IMG_HEADER_T {
    uint32_t header_marker;
    uint32_t img_type;
    uint32_t crc_len;
    uint32_t crc_value;
    uint32_t userFmwrVersion;
    uint32_t userFmwrRevision;
} IMG_HEADER_T;

// Little-endian word at img[off], with bytes past the end of img read as 0xFF.
uint32_t load_le32_padded(std::span<const uint8_t> img, size_t off);

// The header of img (at byte 192), bytes past the end of img read as 0xFF.
IMG_HEADER_T img_header_load(std::span<const uint8_t> img);

// Whether the application's build set the version: version and revision
// are neither both 0 nor both 0xFFFFFFFF.
bool img_header_version_set(const IMG_HEADER_T &hdr);

// What is wrong with an application's header, if anything.
enum class header_fault {
    none,
    no_marker,   // the word at 192 is not IMG_HEADER_MARKER
    no_version,  // version and revision are both 0 or both 0xFFFFFFFF
};

// Verifies the header at byte 192 of img: sets crc_value to 0xFFFFFFFF where
// the image holds it, checks the marker and that the version was set.
header_fault img_header_verify(std::span<uint8_t> img);

// The version an application's header carries, as the tool shows it:
// the high and low halves of userFmwrVersion, and the low half of
// userFmwrRevision.
struct img_version {
    int versionMajor;
    int versionMinor;
    int revision;
};
img_version img_header_version(const IMG_HEADER_T &hdr);
