// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Application header at byte 192: loading, verification, the version shown.
#include "format/img_header.h"

// Little-endian read in which bytes past the end of img count as 0xFF: with only 0x34 0x12 left at
// off, the result is 0xFFFF1234.
uint32_t load_le32_padded(std::span<const uint8_t> img, size_t off) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        uint32_t b = off + i < img.size() ? img[off + i] : 0xFFu;
        v |= b << (8 * i);
    }
    return v;
}

IMG_HEADER_T img_header_load(std::span<const uint8_t> img) {
    auto at = [img](size_t field) { return load_le32_padded(img, offsetHeader + field); };
    return IMG_HEADER_T{at(hdrHeaderMarker), at(hdrImgType),        at(hdrCrcLen),
                        at(hdrCrcValue),     at(hdrUserFmwrVersion), at(hdrUserFmwrRevision)};
}

// Both words must be all zeros, or both all ones, to count as not set; version 0 with revision 5
// is set.
bool img_header_version_set(const IMG_HEADER_T &hdr) {
    bool unset = hdr.userFmwrVersion == 0 && hdr.userFmwrRevision == 0;
    bool erased = hdr.userFmwrVersion == 0xFFFFFFFFu && hdr.userFmwrRevision == 0xFFFFFFFFu;
    return !unset && !erased;
}

header_fault img_header_verify(std::span<uint8_t> img) {
    IMG_HEADER_T hdr = img_header_load(img);
    // Runs after the load, so hdr keeps the values from before this store, and before the checks,
    // so img is changed even when a fault is returned.
    if (offsetCrc + 4 <= img.size()) store_le32(img, offsetCrc, 0xFFFFFFFFu);
    if (hdr.header_marker != IMG_HEADER_MARKER) return header_fault::no_marker;
    if (!img_header_version_set(hdr)) return header_fault::no_version;
    return header_fault::none;
}

// Splits the version word into halves, 0x00010002 giving 1 and 2; the revision's upper 16 bits are
// dropped.
img_version img_header_version(const IMG_HEADER_T &hdr) {
    return {static_cast<int>(hdr.userFmwrVersion >> 16),
            static_cast<int>(hdr.userFmwrVersion & 0xFFFFu),
            static_cast<int>(hdr.userFmwrRevision & 0xFFFFu)};
}
