// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0

// Intel HEX and S-record files read in-process: copies written by objcopy
// and srec_cat decoded back to their binaries, the address rules (segment
// wrap, 64 KiB crossings, mixed bases, mixed S1/S2), records out of order,
// every error with its line, detection, and the streamed reading in chunks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "format/image_layout.h"
#include "format/text_image.h"
#include "support/testutil.h"
#include "support/text_records.h"

namespace {

using testutil::Bytes;
using testutil::hex2;
using testutil::ihex;
using testutil::on_path;
using testutil::srec;

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An end record has no data and address 0, so its bytes before the checksum are 00, 00, 00 and 01.
// The checksum makes the sum of the whole record 0 modulo 256: 0x01 + 0xFF = 0x100.
const std::string ihexEnd = ":00000001FF\n";

// What one text_decode call returns and writes. The tests assert ok first, then read bytes and
// result after a success, or error after a failure.
struct decoded {
    bool ok = false;
    Bytes bytes;
    text_result result;
    text_error error;
};

// The format given here replaces one set in opts, while fill, maxDecoded and buffered pass
// through. opts is a copy, so a caller can use the same options for several decodes.
decoded decode(const std::string &text, image_format f, text_options opts = {}) {
    opts.format = f;
    decoded d;
    d.ok = text_decode(bytes_of(text), opts, &d.bytes, &d.result, &d.error);
    return d;
}

// std::mt19937 gives the same sequence for a seed on every standard library, so a failing case can
// be repeated from its size and seed. The low byte of each 32-bit output is kept.
Bytes random_image(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(gen());
    return b;
}

// Copies written by the two tools, decoded back to the binary at its address.
TEST(TextImage, ToolCopiesDecodeToTheBinary) {
    // One way of running one tool. A row without "OUT" among its args, as objcopy's, gets the
    // output path appended as its last argument.
    struct tool {
        const char *program;
        image_format format;
        std::vector<std::string> args;  // between input and output; @ is the address
        // Compared with the address of the image's last byte, not its first. The variant limited
        // to 0xFFFFF, the top of a 20-bit address, therefore runs at 0 and 0x0001FF00 and skips
        // the two higher addresses.
        uint32_t maxAddress;            // highest address the variant can write
    };
    const std::vector<tool> tools = {
        {"objcopy", image_format::ihex, {"-I", "binary", "-O", "ihex", "--change-addresses", "@"}, 0xFFFFFFFF},
        {"objcopy", image_format::srec, {"-I", "binary", "-O", "srec", "--change-addresses", "@"}, 0xFFFFFFFF},
        {"srec_cat", image_format::ihex, {"-Binary", "-offset", "@", "-execution-start-address=@", "-o", "OUT", "-Intel"}, 0xFFFFFFFF},
        {"srec_cat", image_format::ihex, {"-Binary", "-offset", "@", "-o", "OUT", "-Intel", "-address-length=3", "-Output_Block_Size=255"}, 0xFFFFF},
        {"srec_cat", image_format::srec, {"-Binary", "-offset", "@", "-execution-start-address=@", "-o", "OUT", "-Motorola"}, 0xFFFFFFFF},
        {"srec_cat", image_format::srec, {"-Binary", "-offset", "@", "-execution-start-address=@", "-o", "OUT", "-Motorola", "-Output_Block_Size=7"}, 0xFFFFFFFF},
    };
    // 70000 is more than 65536, so that size crosses a 64 KiB boundary from any start address. 300
    // bytes cross one from 0x0001FF00, ending at 0x0002002B.
    const std::vector<size_t> sizes = {1, 300, 70000};
    // The last address keeps even the largest image below 4 GiB: 0xFFFEE000 + 70000 - 1 =
    // 0xFFFFF16F. A larger size or a higher address here must keep that true, or the maxAddress
    // check drops the case.
    const std::vector<uint32_t> addresses = {0, 0x0001FF00, 0x08002000, 0xFFFEE000};
    testutil::TempDir dir;
    for (const tool &t : tools) {
        const std::string program = on_path(t.program);
        if (program.empty()) {
            // A missing tool drops only its own rows; the loop goes on, so the other tool is still
            // tested. With neither installed the test passes with nothing but these notes.
            std::printf("skipped: %s is not on PATH (Debian packages binutils, srecord)\n", t.program);
            continue;
        }
        for (size_t n : sizes) {
            for (uint32_t at : addresses) {
                if (at + n - 1 > t.maxAddress) continue;
                // Size and address are mixed into the seed, so the cases do not all share one run
                // of bytes, and output left from another case would not pass for this one.
                const Bytes image = random_image(n, static_cast<uint32_t>(n) ^ at);
                const std::string in = dir.file("in.bin"), out = dir.file("out.txt");
                testutil::write_file(in, image);
                std::vector<std::string> args = {t.program, in};
                const bool srecCat = std::string(t.program) == "srec_cat";
                // "@" alone becomes the address in decimal. In the execution-start argument the
                // "@" is only the tail of a longer string, which the equality test would not
                // match, so that argument is found by its prefix and rebuilt.
                for (const std::string &a : t.args)
                    args.push_back(a == "@" ? std::to_string(at)
                                   : a.rfind("-execution-start-address=", 0) == 0
                                       ? "-execution-start-address=" + std::to_string(at)
                                   : a == "OUT" ? out : a);
                if (!srecCat) args.push_back(out);
                const testutil::RunResult run = testutil::run(program, args);
                // in.bin and out.txt are reused by all cases. Going on after a failed run could
                // read the text written by the case before, so the test ends here.
                ASSERT_EQ(run.status, 0) << run.err;
                const Bytes text = testutil::read_file(out);
                std::string trace;
                for (const std::string &a : args) trace += a + " ";
                SCOPED_TRACE(trace + "(" + std::to_string(n) + " bytes)");
                EXPECT_EQ(detect_format(text, true), t.format);
                const decoded d = decode(std::string(text.begin(), text.end()), t.format);
                ASSERT_TRUE(d.ok) << d.error.line << ": " << d.error.reason;
                EXPECT_TRUE(d.bytes == image);
                EXPECT_EQ(d.result.decodedLength, n);
                EXPECT_EQ(d.result.lowestAddress, at);
                // The tools write their records in ascending order, so the decoder must manage
                // without holding the image in memory.
                EXPECT_FALSE(d.result.buffered);
                // S-record copies must carry the entry address at every address, 0 included. Intel
                // HEX copies are checked only above 0xFFFFF, which leaves out the srec_cat variant
                // that is given no start address and never runs above that limit.
                if (t.format == image_format::srec || at > 0xFFFFF) {
                    EXPECT_EQ(d.result.entryAddress, at);
                }
            }
        }
    }
}

// Address rules, line ends and case, each decoded to its bytes.
TEST(TextImage, AddressRules) {
    struct tcase {
        const char *name;
        image_format format;
        std::string text;
        Bytes bytes;  // 0xEE: a filled byte (the fill asked is 0xEE)
        uint32_t lowest;
        std::optional<uint32_t> entry;
        // Whether the decoder had to hold the data in memory because some record went back to a
        // lower address.
        bool buffered;
    };
    // Four bytes at offset 0xFFFE of segment 0x1000 (base 0x10000) land at 0x1FFFE, 0x1FFFF,
    // 0x10000 and 0x10001. The image thus spans the whole segment, 0x10000 bytes from 0x10000, and
    // the step back to its start makes the decode buffered.
    Bytes wrapped(0x10000, 0xEE);  // segment 0x1000: 0xFFFE and 0xFFFF, then 0 and 1
    wrapped[0xFFFE] = 1, wrapped[0xFFFF] = 2, wrapped[0] = 3, wrapped[1] = 4;
    // Four bytes at 0, four at 0x10 and twelve filled bytes between. Three cases share it, two of
    // which also hold an empty data record far from the rest (0x8000, or 0 below data at
    // 0x80000000), which must neither stretch the image nor move its lowest address.
    Bytes gapped(0x14, 0xEE);
    for (size_t i = 0; i < 4; ++i) gapped[i] = static_cast<uint8_t>(0xA0 + i), gapped[0x10 + i] = static_cast<uint8_t>(0xB0 + i);
    // In the mixed-base case type 02 gives 0x8000 * 16 = 0x80000 and type 04 gives 0x0008 << 16 =
    // 0x80000, so the three data records join up. A type 03 start of 1000:0123 is 0x1000 * 16 +
    // 0x0123 = 0x10123. The S5 count of 2 leaves out the S0 header, while the S6 count of 3 takes
    // in the empty S1 record. An S9 of address 0 gives an entry of 0, which is not the same as
    // having no entry.
    const std::vector<tcase> cases = {
        {"type 02 wraps within the segment", image_format::ihex,
         ihex(2, 0, {0x10, 0x00}) + ihex(0, 0xFFFE, {1, 2, 3, 4}) + ihexEnd, wrapped, 0x10000, {}, true},
        {"type 04 goes on past 64 KiB", image_format::ihex,
         ihex(4, 0, {0x00, 0x01}) + ihex(0, 0xFFFE, {1, 2, 3, 4}) + ihexEnd, {1, 2, 3, 4}, 0x1FFFE, {}, false},
        {"02 and 04 each set the base", image_format::ihex,
         ihex(4, 0, {0x00, 0x08}) + ihex(0, 0, {1, 2}) + ihex(2, 0, {0x80, 0x00}) + ihex(0, 2, {3, 4}) +
             ihex(4, 0, {0x00, 0x08}) + ihex(0, 4, {5}) + ihexEnd,
         {1, 2, 3, 4, 5}, 0x80000, {}, false},
        {"before any base, linear 0", image_format::ihex,
         ihex(0, 0xFFFF, {1, 2}) + ihexEnd, {1, 2}, 0xFFFF, {}, false},
        {"03 and 05: the last start record", image_format::ihex,
         ihex(3, 0, {0x10, 0x00, 0x01, 0x23}) + ihex(0, 0, {9}) + ihex(5, 0, {0x08, 0x00, 0x20, 0x01}) + ihexEnd,
         {9}, 0, 0x08002001, false},
        {"03 is CS * 16 + IP", image_format::ihex,
         ihex(3, 0, {0x10, 0x00, 0x01, 0x23}) + ihex(0, 0, {9}) + ihexEnd, {9}, 0, 0x10123, false},
        {"zero-length data adds nothing, gaps filled", image_format::ihex,
         ihex(0, 0, {0xA0, 0xA1, 0xA2, 0xA3}) + ihex(0, 0x8000, {}) + ihex(0, 0x10, {0xB0, 0xB1, 0xB2, 0xB3}) + ihexEnd,
         gapped, 0, {}, false},
        {"records out of order", image_format::ihex,
         ihex(0, 0x10, {0xB0, 0xB1, 0xB2, 0xB3}) + ihex(0, 2, {0xA2, 0xA3}) + ihex(0, 0, {0xA0, 0xA1}) + ihexEnd,
         gapped, 0, {}, true},
        {"a record out of order joins two runs", image_format::ihex,
         ihex(0, 0, {1, 2}) + ihex(0, 4, {5, 6, 7, 8, 9, 10}) + ihex(0, 2, {3, 4}) + ihex(0, 12, {13}) +
             ihex(0, 10, {11, 12}) + ihexEnd,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0, {}, true},
        {"lower case, CRLF and blank lines", image_format::ihex,
         "\r\n:020000040800f2\r\n\r\n:0200100001ffee\r\n\n:00000001ff\r\n\r\n", {1, 0xFF}, 0x08000010, {}, false},
        {"S1 then S2 across 64 KiB, S5, S8", image_format::srec,
         srec('0', 2, 0, bytes_of("hdr")) + srec('1', 2, 0xFFFE, {1, 2}) + srec('2', 3, 0x10000, {3, 4}) +
             srec('5', 2, 2, {}) + srec('8', 3, 0x123456, {}),
         {1, 2, 3, 4}, 0xFFFE, 0x123456, false},
        {"S3 out of order, S6, S9, no line end", image_format::srec,
         srec('3', 4, 0x80000010, {0xB0, 0xB1, 0xB2, 0xB3}) + srec('1', 2, 0, {}) + srec('3', 4, 0x80000000, {0xA0, 0xA1, 0xA2, 0xA3}) +
             srec('6', 3, 3, {}) + "S9030000FC",
         gapped, 0x80000000, 0, true},
    };
    text_options opts;
    // Differs from 0xFF, the fill StreamedInChunks expects when none is asked for, so a decoder
    // that ignored this option would fail.
    opts.fill = 0xEE;
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect_format(bytes_of(c.text), true), c.format);
        const decoded d = decode(c.text, c.format, opts);
        ASSERT_TRUE(d.ok) << d.error.line << ": " << d.error.reason;
        EXPECT_TRUE(d.bytes == c.bytes);
        EXPECT_EQ(d.result.decodedLength, c.bytes.size());
        EXPECT_EQ(d.result.lowestAddress, c.lowest);
        EXPECT_EQ(d.result.entryAddress, c.entry);
        EXPECT_EQ(d.result.buffered, c.buffered);
    }
    // A base record without data is a valid file of no bytes. Its lowest address is absent rather
    // than 0, which would look like data at address 0.
    const decoded none = decode(ihex(4, 0, {0, 1}) + ihexEnd, image_format::ihex);
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.result.decodedLength, 0u);
    EXPECT_EQ(none.result.lowestAddress, std::nullopt);
}

// Every error, with the line of the record at fault, in both readings.
TEST(TextImage, ErrorsNameTheLine) {
    struct tcase {
        const char *name;
        image_format format;
        std::string text;
        uint64_t line;
        std::string reason;
        std::optional<uint8_t> fill = 0xFF;
        // The limit counts the span from lowest to highest address, gaps included. Data at 0x100
        // and 0x110 makes 0x110 - 0x100 + 1 = 17 bytes, one more than a limit of 16, although only
        // four bytes are given.
        uint64_t maxDecoded = largestImageBytes;
    };
    const std::string d4 = ihex(0, 0, {1, 2, 3, 4});
    const std::string s9 = "S9030000FC\n";
    // Worked values: an Intel checksum is the negated sum, so 01 + C2 = C3 expects 3D; an
    // S-record's is the inverted sum, so 04 + 01 = 05 expects FA. The longest Intel line is a
    // colon and 2 * (1 + 2 + 1 + 255 + 1) digits, 521 characters. Columns count from 1 at the
    // colon. Unlike type 02, type 04 does not wrap: the second byte after 0xFFFFFFFF is an error.
    // Three bytes at 0x0E reach 0x10, which is the address the overlap names.
    const std::vector<tcase> cases = {
        {"not a hex digit", image_format::ihex, d4 + ":0400000001020g0405\n" + ihexEnd, 2,
         "malformed record: 'g' at column 15 is not a hexadecimal digit"},
        {"not ASCII", image_format::ihex, d4 + ":04\xc3\xa9\n" + ihexEnd, 2,
         "malformed record: 0xc3 at column 4 is not a hexadecimal digit"},
        {"length disagrees", image_format::ihex, ":0500000001020304F1\n" + ihexEnd, 1,
         "malformed record: its length byte says 5 data bytes, the line holds 4"},
        {"too short", image_format::ihex, ":0000\n" + ihexEnd, 1,
         "malformed record: shorter than the 11 characters of an empty record"},
        {"line too long", image_format::ihex, d4 + ":" + std::string(600, '0') + "\n" + ihexEnd, 2,
         "malformed record: longer than 521 characters"},
        {"trailing space", image_format::ihex, d4 + ":00000001FF \n", 2,
         "malformed record: ' ' at column 12 is not a hexadecimal digit"},
        {"bad checksum", image_format::ihex, d4 + ":01000000C23C\n" + ihexEnd, 2,
         "record checksum 0x3c, expected 0x3d"},
        {"bad S checksum", image_format::srec, "S1040000013A\n" + s9, 1, "record checksum 0x3a, expected 0xfa"},
        {"unknown type", image_format::ihex, d4 + ihex(6, 0, {}) + ihexEnd, 2, "unknown record type 06"},
        {"unknown S type", image_format::srec, "SA030000FC\n" + s9, 1, "unknown record type SA"},
        {"S4", image_format::srec, "S4030000FC\n" + s9, 1, "S4 record: a reserved type"},
        {"04 of 3 bytes", image_format::ihex, ihex(4, 0, {0, 1, 2}) + ihexEnd, 1,
         "malformed record: a type 04 record holds 2 data bytes, this one 3"},
        {"end with data", image_format::ihex, d4 + ihex(1, 0, {0}), 2,
         "malformed record: a type 01 record holds 0 data bytes, this one 1"},
        {"S9 with data", image_format::srec, srec('9', 2, 0, {1}), 1,
         "malformed record: an S9 record's count is 3, this one says 4"},
        {"overlap, next record", image_format::ihex, d4 + ihex(0, 2, {5, 6}) + ihexEnd, 2,
         "overlapping addresses: 0x00000002 already holds data"},
        {"overlap, out of order", image_format::ihex,
         ihex(0, 0x10, {1, 2}) + d4 + ihex(0, 0x0E, {7, 8, 9}) + ihexEnd, 3,
         "overlapping addresses: 0x00000010 already holds data"},
        {"count disagrees", image_format::srec, srec('1', 2, 0, {1}) + srec('5', 2, 2, {}) + s9, 2,
         "count record says 2 data records, the file has 1 before it"},
        {"no end record", image_format::ihex, d4 + "\n\n", 1, "no end record (type 01) at the end of the file"},
        {"no S end record", image_format::srec, srec('1', 2, 0, {1}) + srec('5', 2, 1, {}), 2,
         "no end record (S7, S8 or S9) at the end of the file"},
        {"data after the end", image_format::ihex, d4 + ihexEnd + "\n" + ihex(0, 4, {5}), 4,
         "a record after the end record, line 2"},
        {"S end in an Intel file", image_format::ihex, d4 + s9, 2,
         "end record of the wrong type: an S-record end (S9) in an Intel HEX file, whose end record is type 01"},
        {"Intel end in an S file", image_format::srec, srec('1', 2, 0, {1}) + ihexEnd, 2,
         "end record of the wrong type: an Intel HEX end (type 01) in an S-record file, whose end record is S7, S8 or S9"},
        {"past 4 GiB under 04", image_format::ihex, ihex(4, 0, {0xFF, 0xFF}) + ihex(0, 0xFFFF, {1, 2}) + ihexEnd, 2,
         "address past 4 GiB: the record's data reaches 0x100000000"},
        {"past 4 GiB in S3", image_format::srec, srec('3', 4, 0xFFFFFFFE, {1, 2, 3}) + s9, 1,
         "address past 4 GiB: the record's data reaches 0x100000000"},
        {"larger than any image", image_format::srec,
         srec('3', 4, 0, {1}) + srec('3', 4, 0x80000000, {3}) + s9, 2,
         "decoded image of 2147483649 bytes (0x00000000..0x80000000) is larger than the largest image, 2147483520 bytes"},
        {"larger than the limit by one", image_format::srec,
         srec('3', 4, 0x100, {1}) + srec('3', 4, 0x10E, {2, 3}) + srec('3', 4, 0x110, {4}) + s9, 3,
         "decoded image of 17 bytes (0x00000100..0x00000110) is larger than the largest image, 16 bytes",
         0xFF, 16},
        {"gap without fill", image_format::ihex, d4 + ihex(0, 8, {1}) + ihexEnd, 2,
         "gap in the data at 0x00000004..0x00000007, with no erased byte to fill it", std::nullopt},
        {"gap without fill, out of order", image_format::ihex,
         ihex(0, 0x20, {1}) + ihex(0, 8, {1}) + d4 + ihexEnd, 2,
         "gap in the data at 0x00000004..0x00000007, with no erased byte to fill it", std::nullopt},
        {"gap before a run that grew downwards", image_format::ihex,
         d4 + ihex(0, 0x10, {1}) + ihex(0, 0x0C, {1, 2, 3, 4}) + ihexEnd, 3,
         "gap in the data at 0x00000004..0x0000000b, with no erased byte to fill it", std::nullopt},
        {"a later error before the gap", image_format::ihex, d4 + ihex(0, 8, {1}) + ihex(7, 0, {}) + ihexEnd, 3,
         "unknown record type 07", std::nullopt},
    };
    // Ties the default limit to the image layout. The "larger than any image" row has the same
    // limit written out in its reason, so a change of layout must change that text too.
    EXPECT_EQ(largestImageBytes, static_cast<uint64_t>(blocked_image_size(maxAppSize)));
    for (const tcase &c : cases) {
        // Both readings must name the same line and the same reason, although the buffered one
        // holds the data and the streamed one may have to start over.
        for (bool buffered : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (buffered ? ", buffered" : ""));
            text_options opts;
            opts.fill = c.fill;
            opts.maxDecoded = c.maxDecoded;
            opts.buffered = buffered;
            const decoded d = decode(c.text, c.format, opts);
            ASSERT_FALSE(d.ok);
            EXPECT_EQ(d.error.line, c.line);
            EXPECT_EQ(d.error.reason, c.reason);
        }
    }
}

// A file is text only when its first non-blank line is a whole record with
// a good checksum; a forced format is taken as it is.
TEST(TextImage, Detection) {
    Bytes app = testutil::make_app(1024);
    // The first byte alone must not decide the format, so these binaries begin as a record of
    // either kind would.
    app[0] = ':';
    Bytes appS = app;
    appS[0] = 'S';
    const Bytes colonLine = bytes_of(":00000001FF\n") ;  // then binary bytes
    // The app's first byte, the ':' set above, is left out, so the second line does not open like
    // a record.
    Bytes textThenBinary = colonLine;
    textThenBinary.insert(textThenBinary.end(), app.begin() + 1, app.end());
    struct tcase {
        const char *name;
        Bytes head;
        // False means head is only the start of the file. The answer may then be nullopt, which
        // asks for more bytes: "\n:000000" is undecided as a head, but binary as a whole file,
        // since the record can no longer be completed.
        bool whole;
        std::optional<image_format> want;
        // Any other choice is returned without looking at the bytes; even an empty, partial head
        // gives the forced format.
        format_choice choice = format_choice::automatic;
    };
    // Only CR and LF make a blank line: a leading space makes the file binary. The S must be upper
    // case, though hex digits may be lower case. The S0 line is good because 06 + 48 + 44 + 52 =
    // E4, whose inverse is 1B.
    const std::vector<tcase> cases = {
        {"binary image starting with ':'", app, true, image_format::bin},
        {"binary image starting with 'S'", appS, true, image_format::bin},
        {"binary head starting with ':'", Bytes(app.begin(), app.begin() + 100), false, std::nullopt},
        {"a record, then binary bytes: text", textThenBinary, true, image_format::ihex},
        {"bad checksum", bytes_of(":00000001FE\n"), true, image_format::bin},
        {"blank lines first", bytes_of("\n\r\n\n:00000001FF"), true, image_format::ihex},
        {"a space before the record", bytes_of(" :00000001FF\n"), true, image_format::bin},
        {"S-record", bytes_of("S00600004844521B\r\n"), true, image_format::srec},
        {"lower-case s", bytes_of("s9030000FC\n"), true, image_format::bin},
        {"cut inside the first record", bytes_of("\n:000000"), false, std::nullopt},
        {"cut before CRLF ends", bytes_of("\r"), false, std::nullopt},
        {"the whole file cut inside it", bytes_of("\n:000000"), true, image_format::bin},
        {"empty", {}, true, image_format::bin},
        {"forced S-record", app, true, image_format::srec, format_choice::srec},
        {"forced binary", colonLine, true, image_format::bin, format_choice::bin},
        {"forced Intel HEX", {}, false, image_format::ihex, format_choice::ihex},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect_format(c.head, c.whole, c.choice), c.want);
    }
    // Once taken as text, the binary bytes after the first line are an error.
    const decoded d = decode(std::string(textThenBinary.begin(), textThenBinary.end()), image_format::ihex);
    ASSERT_FALSE(d.ok);
    EXPECT_EQ(d.error.line, 2u);
}

// The streamed reading: any chunks give the same bytes, ascending records
// reach the sink before the end, and a record out of order asks for the
// file again and is then decoded in memory.
TEST(TextImage, StreamedInChunks) {
    // 200000 bytes are 0x30D40, so the image crosses three 64 KiB boundaries and needs three
    // further type 04 records.
    const Bytes image = random_image(200000, 7);
    std::string text = ihex(4, 0, {0x08, 0x00});
    for (size_t at = 0; at < image.size(); at += 32) {
        // A data record has only a 16-bit offset, so the upper half of the address must be renewed
        // every 64 KiB: at 0x20000 the record holds 08 02. The step of 32 divides 0x10000, so the
        // test meets each boundary exactly and no record straddles one.
        if (at % 0x10000 == 0 && at > 0) text += ihex(4, 0, {0x08, static_cast<uint8_t>(at >> 16)});
        text += ihex(0, at & 0xFFFF, Bytes(image.begin() + static_cast<ptrdiff_t>(at), image.begin() + static_cast<ptrdiff_t>(std::min(at + 32, image.size()))));
    }
    text += ihexEnd;
    const Bytes file = bytes_of(text);
    // Chunks of 1 and 5 bytes cut records in the middle, so the reader must keep a partial line
    // from one feed to the next. The last size gives the whole file in one feed.
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}, file.size()}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        Bytes got;
        size_t largestPiece = 0;
        text_reader r;
        // The sink is handed a view of the bytes and copies them at once. It refers to got and
        // largestPiece, which are declared before the reader and so outlive it.
        text_reader_start(&r, {image_format::ihex}, [&](std::span<const uint8_t> b) {
            got.insert(got.end(), b.begin(), b.end());
            largestPiece = std::max(largestPiece, b.size());
        });
        size_t beforeEnd = 0;
        for (size_t at = 0; at < file.size(); at += chunk) {
            ASSERT_EQ(text_reader_feed(&r, std::span(file).subspan(at, std::min(chunk, file.size() - at))),
                      text_step::ok);
            // While addresses ascend, the data goes to the sink and none is set aside in segments.
            EXPECT_TRUE(r.segments.empty());
            // Overwritten after each feed, so the loop leaves the count delivered before
            // text_reader_finish is called.
            beforeEnd = got.size();
        }
        // The reader may keep back at most 64 KiB for the finish: at least 200000 - 65536 = 134464
        // bytes must have arrived by now. This is what shows that the data was streamed and not
        // saved up.
        EXPECT_GE(beforeEnd, image.size() - 64 * 1024);
        ASSERT_EQ(text_reader_finish(&r), text_step::ok);
        EXPECT_LE(largestPiece, 64u * 1024);
        EXPECT_TRUE(got == image);
        EXPECT_EQ(r.result.lowestAddress, 0x08000000u);
    }

    // Out of order: restart at the record that goes back, then from the start.
    const std::string back = ihex(0, 0x10, {5, 6}) + ihex(0, 0, {1, 2}) + ihexEnd;
    Bytes got;
    text_reader r;
    text_reader_start(&r, {image_format::ihex}, [&](std::span<const uint8_t> b) {
        got.insert(got.end(), b.begin(), b.end());
    });
    const std::string first = ihex(0, 0x10, {5, 6});
    // The sink gets these two bytes at once, before the reader can know that a lower address
    // follows.
    ASSERT_EQ(text_reader_feed(&r, bytes_of(first)), text_step::ok);
    EXPECT_EQ(got, Bytes({5, 6}));
    // The record at 0 lies below data already handed out, which cannot be taken back. The reader
    // therefore asks for the whole file again instead of reporting an error.
    EXPECT_EQ(text_reader_feed(&r, bytes_of(back.substr(first.size()))), text_step::restart);
    // The caller must drop what the sink took before the restart, or 5 and 6 would appear twice.
    // The reader itself is not started again: it is fed from the first byte of the file and now
    // keeps the data.
    got.clear();
    ASSERT_EQ(text_reader_feed(&r, bytes_of(back)), text_step::ok);
    // Nothing may be handed out before the finish, since a later record could still hold a lower
    // address.
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(text_reader_finish(&r), text_step::ok);
    // From 0 to 0x11 are 0x12 bytes; the fourteen between the two records, 2 to 0x0F, take the
    // fill used when none is asked for.
    Bytes want(0x12, 0xFF);
    want[0] = 1, want[1] = 2, want[0x10] = 5, want[0x11] = 6;
    EXPECT_EQ(got, want);
    EXPECT_TRUE(r.result.buffered);
}

}  // namespace
