// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// A file compared with an image in-process: the relations (same bytes,
// erased tail, ends early, differs) with the erased byte and the offset
// asked for, the first difference named in each kind's layout, and key
// material that differs without saying where.
#include <gtest/gtest.h>

#include "inspector/against.h"
#include "format/image_layout.h"
#include "support/testutil.h"
#include "crypto/xxtea.h"

namespace {

using testutil::Bytes;

// The first argument is a copy that grows and is returned, so the caller's vector stays as it was
// and one vector may be given as both arguments.
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// XOR with a nonzero value changes a byte whatever it held, so every flip is a real difference:
// 0xFF becomes 0xDE. An offset given twice would restore its byte, and one past the end throws
// from at() instead of writing outside the vector.
Bytes flipped(Bytes b, std::initializer_list<size_t> offsets) {
    for (size_t o : offsets) b.at(o) ^= 0x21;
    return b;
}

// Chunk sizes that cut the image at places of their own, and the checker's.
constexpr size_t chunkSizes[] = {1000, 65536};

// Built on the first call and then shared by reference. 6000 bytes take 24 blocks, the last one
// partly filled, and each block is 256 data bytes and a 4-byte trailer: 24 * 260 = 6240 bytes, the
// size the rendered texts are checked for.
const Bytes &blocked6000() {
    static const Bytes img = testutil::ref_blocked(testutil::make_app(6000));
    return img;
}

TEST(Against, RelationsOfADumpToItsImage) {
    const Bytes &img = blocked6000();
    // As long as the larger chunk size. Put before the image, it makes the image start at 65536, a
    // multiple of one chunk size but not of the other; put after it, it is a tail of mixed values.
    const Bytes junk = testutil::pattern(65536, 9);
    struct Case {
        const char *what;
        Bytes file;
        // Where the image starts in the file, then the erased byte as {any value, value}. Left
        // empty, this means offset 0 and 0xFF, so a 0x00 tail differs unless 0x00 is asked for.
        against_options opt;
        against_relation relation;
        // The length of the file past the image, even where those bytes turn out not to be erased:
        // the 300-byte tail with one flipped byte still gives 300.
        uint64_t erased;
        // Counted from the image's start and set whenever the file stops inside the image, also
        // when a difference makes the relation differs. A file shorter than the offset asked for
        // has no byte to compare and ends at 0.
        std::optional<uint64_t> endsAt;
        std::optional<uint64_t> differing;  // not checked when unset
        // Unset means that no difference is expected, and the loop then wants a count of zero too.
        // A tail byte that is not erased is a difference past the image's end: 6240 + 100 = 6340.
        std::optional<uint64_t> firstAt;
    };
    const Case cases[] = {
        {"the same bytes", img, {}, against_relation::same, 0, {}, 0, {}},
        {"one erased byte", concat(img, Bytes(1, 0xFF)), {}, against_relation::erased_tail, 1, {}, 0, {}},
        {"4096 erased bytes", concat(img, Bytes(4096, 0xFF)), {}, against_relation::erased_tail, 4096, {}, 0, {}},
        {"0x00 tail as 0x00", concat(img, Bytes(4096, 0x00)), {0, {false, 0x00}},
         against_relation::erased_tail, 4096, {}, 0, {}},
        {"0x00 tail as 0xff", concat(img, Bytes(4096, 0x00)), {}, against_relation::differs, 4096, {},
         4096, img.size()},
        {"any tail as any", concat(img, junk), {0, {true, 0}}, against_relation::erased_tail, 65536, {}, 0, {}},
        {"one byte of the tail not erased", concat(img, flipped(Bytes(300, 0xFF), {100})), {},
         against_relation::differs, 300, {}, 1, img.size() + 100},
        {"at 65536", concat(concat(junk, img), Bytes(10, 0xFF)), {65536, {}},
         against_relation::erased_tail, 10, {}, 0, {}},
        {"at 65536, not asked", concat(junk, img), {}, against_relation::differs, 65536, {}, {}, 0},
        {"short dump", Bytes(img.begin(), img.begin() + 2000), {}, against_relation::ends_early, 0, 2000, 0, {}},
        {"shorter than at", junk, {70000, {}}, against_relation::ends_early, 0, 0, 0, {}},
        {"short dump with a flip", flipped(Bytes(img.begin(), img.begin() + 2000), {1500}), {},
         against_relation::differs, 0, 2000, 1, 1500},
    };
    for (const Case &c : cases) {
        // Both chunk sizes must give the same result: at 1000 the image spans several chunks, so
        // offsets and counts have to carry over from one to the next, while at 65536 it fits in
        // one.
        for (size_t chunk : chunkSizes) {
            const against_result r = against_bytes(img, inspect_kind::blocked, c.file, c.opt, chunk);
            SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk));
            // Compared by name so that a failure prints words; the std::string makes this a
            // comparison of characters, not of pointers.
            EXPECT_EQ(against_relation_name(r.relation), std::string(against_relation_name(c.relation)));
            // A file that ends early matches as far as it goes, yet does not hold, because part of
            // the image is absent.
            EXPECT_EQ(r.holds, c.relation == against_relation::same ||
                                   c.relation == against_relation::erased_tail);
            EXPECT_EQ(r.erasedBytes, c.erased);
            EXPECT_EQ(r.endsAt, c.endsAt);
            EXPECT_EQ(r.at, c.opt.at);
            if (c.firstAt) {
                // ASSERT leaves the test here, as the lines below would otherwise read an empty
                // optional.
                ASSERT_TRUE(r.first.has_value());
                EXPECT_EQ(r.first->offset, *c.firstAt);
                if (c.differing) {
                    EXPECT_EQ(r.bytesDiffering, *c.differing);
                }
            } else {
                // The streamed message is evaluated only when the expectation fails, which is when
                // first has a value to read.
                EXPECT_FALSE(r.first.has_value()) << r.first->place;
                EXPECT_EQ(r.bytesDiffering, 0u);
            }
        }
    }
}

TEST(Against, FirstDifferenceNamedInTheImagesLayout) {
    const Bytes app40000 = testutil::make_app(40000);
    const Bytes sbl = testutil::pattern(3000, 4), key = testutil::pattern(256, 5);
    // The third argument picks the kind: 1 is factory, 3 development and 2 the image without key.
    const Bytes fac = testutil::ref_factory(sbl, key, 1, app40000);
    const Bytes dev = testutil::ref_factory(sbl, key, 3, app40000);
    const Bytes nokey = testutil::ref_factory(sbl, key, 2, app40000);
    // A copy, since encrypt_blocks works in place and the plain image is used by other rows.
    Bytes enc = blocked6000();
    const uint32_t k[4] = {1, 2, 3, 4};
    encrypt_blocks(enc, k);
    const Bytes app = testutil::make_app(3000);
    struct Case {
        inspect_kind kind;
        const Bytes *img;
        std::vector<size_t> flips;
        const char *place;
        // For an encrypted image this is the start of the block, not the flipped byte: 4460 / 260
        // is 17, and 17 * 260 = 4420. The count is still of single bytes, 2 in that row.
        uint64_t offset;
        uint64_t differing;
    };
    // A blocked offset splits into block and position: 4460 = 17 * 260 + 40, and positions 256 to
    // 259 are the trailer. In the factory layouts the application starts at 8192, and its places
    // are named from there, so 8192 + 201 falls in crc_len, which starts at 200.
    const Case cases[] = {
        {inspect_kind::blocked, &blocked6000(), {4460}, "block 17, data byte 40 (image offset 4460)", 4460, 1},
        {inspect_kind::blocked, &blocked6000(), {17 * 260 + 257, 17 * 260 + 259}, "block 17, CRC trailer",
         17 * 260 + 257, 2},
        {inspect_kind::blocked, &blocked6000(), {205}, "block 0, header field crc_value (image offset 205)", 205, 1},
        // Bytes 512..575 of a blocked image are the application's.
        {inspect_kind::blocked, &blocked6000(), {520}, "block 2, data byte 0 (image offset 520)", 520, 1},
        {inspect_kind::encrypted, &enc, {4460, 4461}, "block 17 (image offset 4420)", 4420, 2},
        {inspect_kind::encrypted, &enc, {259}, "block 0 (image offset 0)", 0, 1},
        {inspect_kind::factory, &fac, {1200}, "SBL region offset 1200", 1200, 1},
        {inspect_kind::factory, &fac, {765}, "mode word", 765, 1},
        {inspect_kind::development, &dev, {767, 9000}, "mode word", 767, 2},
        {inspect_kind::factory, &fac, {8192 + 35000}, "application offset 35000", 8192 + 35000, 1},
        {inspect_kind::factory, &fac, {8192 + 201},
         "application header field crc_len (application offset 201)", 8192 + 201, 1},
        {inspect_kind::development, &dev, {8192 + 192},
         "application header field header_marker (application offset 192)", 8192 + 192, 1},
        // No key material, no mode word: those offsets are the SBL region's.
        {inspect_kind::no_key, &nokey, {764}, "SBL region offset 764", 764, 1},
        {inspect_kind::no_key, &nokey, {512, 575}, "SBL region offset 512", 512, 2},
        {inspect_kind::application, &app, {196}, "header field img_type (offset 196)", 196, 1},
        {inspect_kind::application, &app, {1000}, "offset 1000", 1000, 1},
    };
    for (const Case &c : cases) {
        Bytes file = *c.img;
        for (size_t o : c.flips) file.at(o) ^= 0x40;
        for (size_t chunk : chunkSizes) {
            const against_result r = against_bytes(*c.img, c.kind, file, {}, chunk);
            SCOPED_TRACE(std::string(inspect_kind_name(c.kind)) + " " + c.place);
            EXPECT_EQ(r.relation, against_relation::differs);
            EXPECT_FALSE(r.holds);
            ASSERT_TRUE(r.first.has_value());
            EXPECT_EQ(r.first->place, c.place);
            EXPECT_EQ(r.first->offset, c.offset);
            EXPECT_EQ(r.bytesDiffering, c.differing);
            // The flips in factory and development images stay outside 512..575; those at 512, 520
            // and 575 are in kinds that have no key material.
            EXPECT_FALSE(r.keyMaterialDiffers);
        }
    }
}

TEST(Against, KeyMaterialDiffersWithoutOffsetOrCount) {
    const Bytes app = testutil::make_app(3000);
    const Bytes sbl = testutil::pattern(3000, 4), key = testutil::pattern(256, 5);
    for (int mode : {1, 3}) {
        const inspect_kind kind = mode == 1 ? inspect_kind::factory : inspect_kind::development;
        const Bytes img = testutil::ref_factory(sbl, key, mode, app);
        // The text of the first set of flips becomes the reference for the others of the same
        // mode. One flipped byte or three, at either edge or inside, must read the same, so the
        // text gives away neither place nor number.
        std::string firstText;
        for (const std::vector<size_t> &flips :
             std::vector<std::vector<size_t>>{{512}, {540}, {575}, {513, 530, 574}}) {
            Bytes file = img;
            for (size_t o : flips) file.at(o) ^= 0x40;
            const against_result r = against_bytes(img, kind, file, {});
            EXPECT_EQ(r.relation, against_relation::differs);
            EXPECT_FALSE(r.holds);
            EXPECT_TRUE(r.keyMaterialDiffers);
            EXPECT_FALSE(r.first.has_value());
            EXPECT_EQ(r.bytesDiffering, 0u);
            const std::string text = against_render_text(r, "dump.bin", "img.bin");
            EXPECT_NE(text.find("key material differs"), std::string::npos) << text;
            if (firstText.empty()) firstText = text;
            EXPECT_EQ(text, firstText) << "flips from " << flips.front();
        }
        // Beside a difference elsewhere: that one is named and counted alone.
        Bytes file = flipped(img, {520, 1200});
        // 520 lies in the key material and 1200 in the SBL region, so two bytes were flipped but
        // only one is counted.
        const against_result r = against_bytes(img, kind, file, {});
        EXPECT_TRUE(r.keyMaterialDiffers);
        ASSERT_TRUE(r.first.has_value());
        EXPECT_EQ(r.first->place, "SBL region offset 1200");
        EXPECT_EQ(r.bytesDiffering, 1u);
        // Under --at the key material is at at + 512 of the file.
        const Bytes shifted = concat(Bytes(4096, 0), flipped(img, {530}));
        // The flipped byte is at 4096 + 530 = 4626 of the file, which is inside the key material
        // only once the offset is taken off.
        const against_result s = against_bytes(img, kind, shifted, {4096, {}});
        EXPECT_TRUE(s.keyMaterialDiffers);
        EXPECT_FALSE(s.first.has_value());
    }
}

// Two images of one application (equal application_sha256) that differ:
// what differs, by name; nothing for images of two applications.
TEST(Against, TwoImagesOfOneApplicationSayWhatDiffers) {
    const Bytes app = testutil::make_app(3000);
    const Bytes sbl = testutil::pattern(3000, 4), sbl2 = testutil::pattern(3000, 6);
    const Bytes key = testutil::pattern(256, 5), key2 = testutil::pattern(256, 7);
    const Bytes fac = testutil::ref_factory(sbl, key, 1, app);
    struct Case {
        const char *what;
        Bytes file;
        inspect_kind fileKind;
        const char *fileApp;
        // Compared as a whole, so the order of the names counts. The last row also has another
        // key, but expects nothing because the applications are not the same.
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"another key", testutil::ref_factory(sbl, key2, 1, app), inspect_kind::factory, "a", {"key material"}},
        {"another SBL", testutil::ref_factory(sbl2, key, 1, app), inspect_kind::factory, "a", {"SBL region"}},
        {"development", testutil::ref_factory(sbl, key, 3, app), inspect_kind::development, "a",
         {"kind", "mode word"}},
        {"blocked", testutil::ref_blocked(app), inspect_kind::blocked, "a", {"kind"}},
        {"another application", testutil::ref_factory(sbl, key2, 1, testutil::make_app(3000, 0x00010003)),
         inspect_kind::factory, "b", {}},
    };
    inspect_report image;
    image.kind = inspect_kind::factory;
    image.appSha256 = "a";
    for (const Case &c : cases) {
        inspect_report file;
        file.kind = c.fileKind;
        file.appSha256 = c.fileApp;
        // The bytes are compared in the factory image's layout whatever kind the file is; the
        // file's own kind comes in through its report.
        const against_result r = against_bytes(fac, inspect_kind::factory, c.file, {});
        EXPECT_EQ(against_same_application(image, file, r), c.want) << c.what;
    }
}

TEST(Against, TextSaysWhatHolds) {
    const Bytes &img = blocked6000();
    struct Case {
        Bytes file;
        against_options opt;
        // Each entry must occur somewhere in the rendered text; anything else the text says is not
        // checked.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {img, {}, {"against img.bin\n", "holds   the same bytes: 6240\n"}},
        {concat(img, Bytes(4096, 0)), {0, {false, 0}},
         {"holds   img.bin's 6240 bytes, then 4096 erased bytes (0x00)\n"}},
        {concat(Bytes(16, 1), img), {16, {true, 0}},
         {"against img.bin, at offset 16 of the file (bytes before it not compared)\n",
          "holds   the same bytes: 6240\n"}},
        {Bytes(img.begin(), img.begin() + 100), {}, {"short   dump.bin ends at 100 of img.bin's 6240 bytes\n"}},
        {flipped(img, {4460, 4461, 5000}), {},
         {"differs first at block 17, data byte 40 (image offset 4460); 3 bytes differ in all\n"}},
    };
    for (const Case &c : cases) {
        const std::string text =
            against_render_text(against_bytes(img, inspect_kind::blocked, c.file, c.opt), "dump.bin", "img.bin");
        // A failure prints the whole text, so the wording that came instead can be seen.
        for (const std::string &line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    }
}

}  // namespace
