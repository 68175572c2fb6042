// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The CRCs that tie the layouts together, and the move of a blocked
// build's input into its slots.
#include "format/image_layout.h"

#include <algorithm>

#include "format/crc_drv.h"
#include "format/img_header.h"

// Skips the four bytes at offsetCrc, where the CRC itself is kept, and returns the state
// uncompleted so that blocked_image_crc can carry on from it.
uint32_t crc_block0_state(std::span<const uint8_t> block0) {
    uint32_t crc;
    CRC32_Initialise(&crc);
    CRC32_Generate(&crc, block0.data(), static_cast<int32_t>(offsetCrc));
    CRC32_Generate(&crc, block0.data() + offsetCrc + 4,
                   static_cast<int32_t>(blockDataBytes - offsetCrc - 4));
    return crc;
}

uint32_t blocked_image_crc(std::span<const uint8_t> img) {
    // Rounds down, so a partial last block is left out. The image must hold at least
    // blockDataBytes bytes for block 0.
    const size_t blocks = img.size() / blockBytes;
    uint32_t crc = crc_block0_state(img.first(blockDataBytes));
    for (size_t k = 1; k < blocks; ++k)
        CRC32_Generate(&crc, img.data() + k * blockBytes, static_cast<int32_t>(blockDataBytes));
    CRC32_Complete(&crc);
    return crc;
}

uint32_t factory_app_crc(std::span<const uint8_t> app, uint32_t crcLen) {
    uint32_t crc;
    CRC32_Initialise(&crc);
    CRC32_Generate(&crc, app.data(), static_cast<int32_t>(offsetCrc));
    // crcLen counts from the start of app and includes the skipped field.
    CRC32_Generate(&crc, app.data() + offsetCrc + 4, static_cast<int32_t>(crcLen - offsetCrc - 4));
    CRC32_Complete(&crc);
    return crc;
}

std::span<uint8_t> blocked_input_area(std::span<uint8_t> img, size_t size) {
    return img.last(size);
}

void blocked_slots_spread(std::span<uint8_t> img, size_t size) {
    const size_t from = img.size() - size;
    // Block k's bytes lie 4 * (N - k) bytes or more past its slot, never
    // before it: moving the blocks in order never overwrites one not yet
    // moved, and a block that overlaps its own slot is moved as memmove
    // would (std::copy allows a destination before its source).
    for (size_t at = 0; at < size; at += blockDataBytes) {
        const size_t len = std::min(blockDataBytes, size - at);
        const auto src = img.begin() + static_cast<std::ptrdiff_t>(from + at);
        std::copy(src, src + static_cast<std::ptrdiff_t>(len),
                  img.begin() + static_cast<std::ptrdiff_t>(at / blockDataBytes * blockBytes));
    }
    if (const size_t used = size % blockDataBytes; used != 0) {
        const std::span<uint8_t> rest = img.last(blockBytes).subspan(used, blockDataBytes - used);
        std::fill(rest.begin(), rest.end(), uint8_t{0xFF});
    }
}
