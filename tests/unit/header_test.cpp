// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
#include <gtest/gtest.h>

#include "support/capture.h"
#include "format/img_header.h"
#include "builders/insert_crclen.h"
#include "programs/messages.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;

// Checks how the image header is read, judged and shown. Each table row goes down two independent
// paths from its own copy of the image: straight through the verifier for the fault, and through
// the CRC build for the text printed. The other tests cover loading a header from a truncated
// image and splitting the version words into the numbers shown.
struct VerifyCase {
    const char *name;
    Bytes image;
    header_fault result;
    const char *err;  // the message the build then prints
};

// The marker comes first here but last in make_app. A size under 216 cuts into the header, whose
// marker starts at byte 192, version at 208 and revision at 212.
Bytes with_header(uint32_t marker, uint32_t version, uint32_t revision, size_t size = 256) {
    return testutil::make_app(size, version, revision, marker);
}

TEST(HeaderVerify, Table) {
    // The version fault needs both words 0 or both all ones, so a mix of the two passes. The
    // marker is judged first: an empty image lacks both and reports only the marker. With 209
    // bytes the version reads 0xFFFFFF02, which is enough to pass.
    const VerifyCase cases[] = {
        {"good", with_header(0xFEEDA5A5, 0x00010002, 3), header_fault::none, ""},
        {"marker wrong", with_header(0xFEEDA5A4, 0x00010002, 3), header_fault::no_marker,
         "ERROR: Image header missing in original file feeda5a4\r\n"},
        {"marker zero", with_header(0, 0x00010002, 3), header_fault::no_marker,
         "ERROR: Image header missing in original file 0\r\n"},
        {"version and revision 0", with_header(0xFEEDA5A5, 0, 0), header_fault::no_version,
         "ERROR: Firmware Version number is not updated \r\n"},
        {"version and revision all ones", with_header(0xFEEDA5A5, 0xFFFFFFFF, 0xFFFFFFFF), header_fault::no_version,
         "ERROR: Firmware Version number is not updated \r\n"},
        {"version 0, revision set", with_header(0xFEEDA5A5, 0, 7), header_fault::none, ""},
        {"version set, revision 0", with_header(0xFEEDA5A5, 0x00020000, 0), header_fault::none, ""},
        {"mixed 0 and all ones", with_header(0xFEEDA5A5, 0, 0xFFFFFFFF), header_fault::none, ""},
        {"mixed all ones and 0", with_header(0xFEEDA5A5, 0xFFFFFFFF, 0), header_fault::none, ""},
        {"empty image", Bytes{}, header_fault::no_marker, "ERROR: Image header missing in original file ffffffff\r\n"},
        {"195 bytes: marker cut short", with_header(0xFEEDA5A5, 1, 1, 195), header_fault::no_marker,
         "ERROR: Image header missing in original file ffeda5a5\r\n"},
        {"196 bytes: marker whole, version missing", with_header(0xFEEDA5A5, 1, 1, 196), header_fault::no_version,
         "ERROR: Firmware Version number is not updated \r\n"},
        {"208 bytes: version missing", with_header(0xFEEDA5A5, 1, 1, 208), header_fault::no_version,
         "ERROR: Firmware Version number is not updated \r\n"},
        {"209 bytes: one version byte", with_header(0xFEEDA5A5, 0x00010002, 3, 209), header_fault::none, ""},
        {"215 bytes: revision cut short", with_header(0xFEEDA5A5, 0x00010002, 3, 215), header_fault::none, ""},
    };
    for (const VerifyCase &c : cases) {
        Bytes img = c.image;
        const header_fault f = img_header_verify(img);
        EXPECT_EQ(f, c.result) << c.name;
        // The build's message for it, from the header it found.
        Bytes app = c.image;
        testutil::Capture out;
        // Rounds up to whole 256-byte blocks: 195 becomes 256, 256 stays, and 0 stays 0. The
        // unpadded length is still passed to the build separately.
        const size_t slotsize = (app.size() + 255) / 256 * 256;
        app.resize(slotsize, 0xFF);
        EXPECT_EQ(build_message(GenAndInsertCrcBinaryArray(app, c.image.size(), out.fp())), c.err)
            << c.name;
        // The word at 204 must be all ones after the call whatever the fault; it is whole only
        // from 208 bytes on.
        if (img.size() >= 208) {
            EXPECT_EQ(testutil::le32(img, 204), 0xFFFFFFFFu) << c.name;
        }
    }
}

TEST(HeaderVerify, ShortImageReadsPastEndAsFF) {
    Bytes img = with_header(0xFEEDA5A5, 0x00010002, 3, 210);  // version bytes 208, 209 only
    IMG_HEADER_T h = img_header_load(img);
    EXPECT_EQ(h.header_marker, 0xFEEDA5A5u);
    // The little-endian bytes 02 00 are present and the two missing ones read as FF, giving
    // 0xFFFF0002.
    EXPECT_EQ(h.userFmwrVersion, 0xFFFF0002u);
    EXPECT_EQ(h.userFmwrRevision, 0xFFFFFFFFu);
}

TEST(HeaderVersion, ShowsMajorMinorRevision) {
    struct {
        uint32_t version, revision;
        int major, minor, rev;
    } cases[] = {
        {0x00010002, 0xFFFFFFFF, 1, 2, 65535},
        {0, 7, 0, 0, 7},
        {0xFFFF0010, 0x00050003, 65535, 16, 3},
    };
    for (const auto &c : cases) {
        IMG_HEADER_T h{0xFEEDA5A5, 0, 0, 0, c.version, c.revision};
        // The major number is the version's high half and the minor its low half; the revision
        // keeps its low 16 bits, so 0x00050003 shows 3.
        const img_version v = img_header_version(h);
        EXPECT_EQ(v.versionMajor, c.major);
        EXPECT_EQ(v.versionMinor, c.minor);
        EXPECT_EQ(v.revision, c.rev);
    }
}

}  // namespace
