// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Fuzz target: the factory build from arbitrary SBL, key-file and
// application bytes, assembled by the same code as a file build. Input: a
// mode byte, a 16-bit application length, a 16-bit tail length (pattern
// bytes appended to the application), 64 bytes of key material, the
// application's bytes, and the SBL's bytes (the rest). Every accepted image
// must have the factory layout and a correct application CRC.
#include <vector>

#include "fuzz_support.h"
#include "builders/img_creator.h"
#include "builders/insert_crclen.h"

namespace {

// Aborts unless region is the SBL, then 0xFF, with the key material and the
// mode word over it in modes 1 and 3.
void check_sbl_region(std::span<const uint8_t> region, std::span<const uint8_t> sbl,
                      std::span<const uint8_t> key, int32_t mode) {
    const bool keyed = mode == 1 || mode == 3;
    const uint32_t word = mode == 1 ? 0x43218765u : 0xF00D5BADu;
    for (size_t i = 0; i < 8192; ++i) {
        uint8_t want = i < sbl.size() ? sbl[i] : 0xFF;
        if (keyed && i >= 512 && i < 576) want = key[i - 512];
        if (keyed && i >= 764 && i < 768) want = static_cast<uint8_t>(word >> (8 * (i - 764)));
        FUZZ_CHECK(region[i] == want);
    }
}

// Aborts unless part is app padded with 0xFF to a multiple of 256, its
// header completed and its CRC over [0, crc_len) less bytes 204..207.
void check_application(std::span<const uint8_t> part, std::span<const uint8_t> app) {
    const size_t imgLen = (app.size() + 255) / 256 * 256;
    FUZZ_CHECK(part.size() == imgLen);
    for (size_t pos = 0; pos < imgLen; ++pos) {
        if (pos >= 196 && pos < 208) continue;  // img_type, crc_len, crc_value
        FUZZ_CHECK(part[pos] == (pos < app.size() ? app[pos] : 0xFF));
    }
    const size_t crcLen = std::min<size_t>(imgLen, 32768);
    uint32_t crc;
    CRC32_Initialise(&crc);
    CRC32_Generate(&crc, part.data(), 204);
    CRC32_Generate(&crc, part.data() + 208, static_cast<int32_t>(crcLen - 208));
    CRC32_Complete(&crc);
    FUZZ_CHECK(load_le32(part, 196) == IMG_NORMAL);
    FUZZ_CHECK(load_le32(part, 200) == crcLen);
    FUZZ_CHECK(load_le32(part, 204) == crc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(fuzz::quiet() != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in{std::span<const uint8_t>(data, size)};
    const int32_t mode = static_cast<int32_t>(1 + in.u8() % 3);
    const size_t appLen = in.u16();
    const size_t tail = in.u16();
    std::vector<uint8_t> key(64, 0);  // the factory build always reads 64 bytes
    std::span<const uint8_t> keyBytes = in.bytes(64);
    std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
    const std::vector<uint8_t> app = fuzz::application(in.bytes(appLen), tail);
    const std::span<const uint8_t> sbl = in.rest;

    // The build must set every byte; start from a fill it never writes.
    const size_t imgLen = (app.size() + 255) / 256 * 256;
    std::vector<uint8_t> image(sblRegionSize + imgLen, 0x5A);
    const std::span<uint8_t> appPart = std::span<uint8_t>(image).subspan(sblRegionSize);
    for (size_t i = 0; i < app.size(); ++i) appPart[i] = app[i];
    const std::vector<uint8_t> before = image;

    const int rc =
        factory_image_assemble(image, app.size(), sbl, key, static_cast<factory_mode>(mode),
                               fuzz::quiet()) ? 0 : 1;
    if (sbl.size() > sblRegionSize) {
        FUZZ_CHECK(rc == 1 && image == before);
        return 0;
    }
    FUZZ_CHECK((rc == 0) == fuzz::header_acceptable(app));
    if (rc != 0) return 0;
    FUZZ_CHECK(image.size() == sblRegionSize + imgLen);
    check_sbl_region(std::span<const uint8_t>(image).first(sblRegionSize), sbl, key, mode);
    check_application(std::span<const uint8_t>(image).subspan(sblRegionSize), app);
    return 0;
}
