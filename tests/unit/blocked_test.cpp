// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The blocked image built in memory, checked against an independent model.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "support/capture.h"
#include "format/image_layout.h"
#include "builders/img_creator.h"
#include "builders/insert_crclen.h"
#include "programs/messages.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;

// The application's bytes in 256-byte slots 260 apart, 0xFF elsewhere: what
// the build reads its input into.
Bytes slots(const Bytes &app) {
    Bytes img(static_cast<size_t>(blocked_image_size(static_cast<int64_t>(app.size()))), 0xFF);
    for (size_t i = 0; i < app.size(); ++i) img[i / 256 * 260 + i % 256] = app[i];
    return img;
}

// The input read in one piece into the image's tail and moved into its
// slots: every slot as the model has it, the tail of the last one 0xFF,
// however near each block starts to its slot.
TEST(BlockedImage, InputReadAtTheTailIsMovedIntoItsSlots) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{300},
                        size_t{1023}, size_t{1024}, size_t{70000}}) {
        SCOPED_TRACE(size);
        const Bytes app = testutil::pattern(size, 11);
        const Bytes want = slots(app);
        Bytes img(want.size(), 0x5A);  // not 0xFF: the move must fill the last slot itself
        const std::span<uint8_t> area = blocked_input_area(img, size);
        ASSERT_EQ(area.size(), size);
        std::copy(app.begin(), app.end(), area.begin());
        blocked_slots_spread(img, size);
        for (size_t k = 0; k < img.size() / blockBytes; ++k) {
            const auto at = static_cast<std::ptrdiff_t>(k * blockBytes);
            ASSERT_EQ(Bytes(img.begin() + at, img.begin() + at + 256),
                      Bytes(want.begin() + at, want.begin() + at + 256)) << "block " << k;
        }
    }
}

TEST(BlockedImage, LayoutMatchesModelAtEverySizeThatMatters) {
    const size_t sizes[] = {209, 210, 215, 216, 217, 255, 256, 257, 300, 511, 512, 513,
                            32767, 32768, 32769, 33024, 70000};
    for (size_t size : sizes) {
        Bytes app = testutil::make_app(size);
        Bytes img = slots(app);
        testutil::Capture out;
        ASSERT_TRUE(blocked_image_complete(img, static_cast<int64_t>(size), out.fp())) << size;
        ASSERT_EQ(img.size() % 260, 0u);
        EXPECT_EQ(img.size(), (size + 255) / 256 * 260) << size;
        EXPECT_EQ(img, testutil::ref_blocked(app)) << size;
    }
}

TEST(BlockedImage, HeaderFieldsAndTrailers) {
    // 70000 bytes: crc_len is capped at 32768 while the CRC covers every block.
    Bytes app = testutil::make_app(70000);
    Bytes img = slots(app);
    testutil::Capture out;
    ASSERT_TRUE(blocked_image_complete(img, 70000, out.fp()));
    EXPECT_EQ(testutil::le32(img, 192), 0xFEEDA5A5u);
    EXPECT_EQ(testutil::le32(img, 196), 0u);
    EXPECT_EQ(testutil::le32(img, 200), 32768u);
    Bytes data;
    for (size_t k = 0; k < img.size() / 260; ++k) {
        const uint8_t *block = img.data() + 260 * k;
        EXPECT_EQ(testutil::le32(img, 260 * k + 256), testutil::ref_crc32(block, 256)) << k;
        data.insert(data.end(), block, block + 256);
    }
    Bytes covered(data.begin(), data.begin() + 204);
    covered.insert(covered.end(), data.begin() + 208, data.end());
    EXPECT_EQ(testutil::le32(img, 204), testutil::ref_crc32(covered));
    // Bytes 70000.. of the last block are fill.
    for (size_t i = 70000; i < data.size(); ++i) ASSERT_EQ(data[i], 0xFF) << i;
}

TEST(BlockedImage, ProgressLinesForOneBlock) {
    Bytes app = testutil::make_app(256, 0x00010002, 0xFFFFFFFF);
    Bytes img = slots(app);
    testutil::Capture out;
    ASSERT_TRUE(blocked_image_complete(img, 256, out.fp()));
    char crcLine[64];
    std::snprintf(crcLine, sizeof crcLine, "CRC value :\t0x%08x\n", testutil::le32(img, 204));
    EXPECT_EQ(out.text(), std::string("File size = 256\n"
                                      "Image header offset = 0xc0\n"
                                      "CRC length (bytes) = 0x100\n"
                                      "offsetCrc = 204\n"
                                      "version    = 1.2.65535\n"
                                      "Generating CRC on bytes 0 - 0xcc\n"
                                      "Skipping CRC at bytes 0xcc - 0xcf\n"
                                      "Generating CRC on bytes 0xd0 - 0x100\n"
                                      "CRC length:\t0x00000100\n") +
                              crcLine);
}

TEST(BlockedImage, HeaderFailuresLeaveDataAlone) {
    struct {
        size_t size;
        uint32_t marker, version, revision;
        const char *err;
    } cases[] = {
        {0, 0xFEEDA5A5, 1, 1, "ERROR: Image header missing in original file ffffffff\r\n"},
        {200, 0xFEEDA5A5, 1, 1, "ERROR: Firmware Version number is not updated \r\n"},
        {208, 0xFEEDA5A5, 1, 1, "ERROR: Firmware Version number is not updated \r\n"},
        {4096, 0, 1, 1, "ERROR: Image header missing in original file 0\r\n"},
        {4096, 0xFEEDA5A5, 0, 0, "ERROR: Firmware Version number is not updated \r\n"},
    };
    for (const auto &c : cases) {
        Bytes app = testutil::make_app(c.size, c.version, c.revision, c.marker);
        Bytes img = slots(app);
        testutil::Capture out;
        const build_status s = blocked_image_complete(img, static_cast<int64_t>(c.size), out.fp());
        EXPECT_FALSE(s) << c.size;
        EXPECT_EQ(build_message(s), c.err) << c.size;
        // No trailer was written.
        for (size_t k = 0; k < img.size() / 260; ++k)
            EXPECT_EQ(testutil::le32(img, 260 * k + 256), 0xFFFFFFFFu) << c.size;
    }
}

}  // namespace
