// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Fuzz target: the blocked build from arbitrary application bytes, read
// through the same slot reader and completed by the same code as a file
// build. Input: a 16-bit tail length (pattern bytes appended to the
// application), then the application's bytes. Every accepted image must have
// the blocked layout, correct trailers and whole-image CRC, and its encrypted
// form must decrypt back to it.
#include <array>

#include "fuzz_support.h"

namespace {

// Aborts unless img is the complete blocked image of app.
void check_layout(std::span<const uint8_t> app, std::span<const uint8_t> img) {
    const size_t blocks = (app.size() + 255) / 256;
    const size_t imgLen = blocks * 256;
    FUZZ_CHECK(img.size() == 260 * blocks);

    uint32_t whole;
    CRC32_Initialise(&whole);
    for (size_t k = 0; k < blocks; ++k) {
        std::span<const uint8_t> data = img.subspan(260 * k, 256);
        for (size_t i = 0; i < 256; ++i) {
            const size_t pos = 256 * k + i;
            if (pos >= 196 && pos < 208) continue;  // img_type, crc_len, crc_value
            FUZZ_CHECK(data[i] == (pos < app.size() ? app[pos] : 0xFF));
        }
        FUZZ_CHECK(load_le32(img, 260 * k + 256) == fuzz::crc32(data));
        if (k == 0) {
            CRC32_Generate(&whole, data.data(), 204);
            CRC32_Generate(&whole, data.data() + 208, 48);
        } else {
            CRC32_Generate(&whole, data.data(), 256);
        }
    }
    CRC32_Complete(&whole);
    FUZZ_CHECK(load_le32(img, 196) == IMG_NORMAL);
    FUZZ_CHECK(load_le32(img, 200) == std::min<size_t>(imgLen, 32768));
    FUZZ_CHECK(load_le32(img, 204) == whole);
}

// Aborts unless every encrypted block of img decrypts back to the plain one,
// under a key derived from app's first 64 bytes.
void check_encryption(std::span<const uint8_t> app, std::span<const uint8_t> img) {
    uint32_t key[4];
    fuzz::derive_key(app, key);

    std::vector<uint8_t> enc(img.begin(), img.end());
    encrypt_blocks(enc, key);
    FUZZ_CHECK(enc.size() == img.size());
    std::array<uint32_t, 65> words{};
    for (size_t off = 0; off < enc.size(); off += 260) {
        for (size_t w = 0; w < words.size(); ++w) words[w] = load_le32(enc, off + 4 * w);
        decode_data(words.data(), 65, key);
        for (size_t w = 0; w < words.size(); ++w)
            FUZZ_CHECK(words[w] == load_le32(img, off + 4 * w));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(fuzz::quiet() != nullptr);
    FUZZ_CHECK(fuzz::memory_file() != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in{std::span<const uint8_t>(data, size)};
    const size_t tail = in.u16();
    const std::vector<uint8_t> app = fuzz::application(in.rest, tail);
    const std::optional<std::vector<uint8_t>> img = fuzz::blocked_build(app);
    if (!img) return 0;
    check_layout(app, *img);
    check_encryption(app, *img);
    return 0;
}
