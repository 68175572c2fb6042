// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The CRCs that tie the layouts together.
#include "image_layout.h"

#include "crc_drv.h"
#include "img_header.h"

uint32_t crc_block0_state(std::span<const uint8_t> block0) {
    uint32_t crc;
    CRC32_Initialise(&crc);
    CRC32_Generate(&crc, block0.data(), static_cast<int32_t>(offsetCrc));
    CRC32_Generate(&crc, block0.data() + offsetCrc + 4,
                   static_cast<int32_t>(blockDataBytes - offsetCrc - 4));
    return crc;
}

uint32_t blocked_image_crc(std::span<const uint8_t> img) {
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
    CRC32_Generate(&crc, app.data() + offsetCrc + 4, static_cast<int32_t>(crcLen - offsetCrc - 4));
    CRC32_Complete(&crc);
    return crc;
}
