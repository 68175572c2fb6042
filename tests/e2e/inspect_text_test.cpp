// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-inspect on Intel HEX and S-record copies of the tool's outputs:
// copies made by objcopy and srec_cat checked as their binaries are, records
// out of order and gaps, binaries that only look like text, the record
// faults with their lines, --format, --decrypt, and a memory that does not
// grow with a file whose records ascend.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "support/json_reader.h"
#include "support/memory_limits.h"
#include "support/testutil.h"
#include "support/text_records.h"

namespace {

using testutil::Bytes;
using testutil::Json;
using testutil::parse_json;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::TempDir;
using testutil::hex2;
using testutil::hex8;
using testutil::ihex;
using testutil::on_path;

std::vector<std::string> lines_of(const Bytes &text) {
    std::vector<std::string> out;
    std::istringstream in(std::string(text.begin(), text.end()));
    for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
    return out;
}

Bytes joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) s += l;
    return Bytes(s.begin(), s.end());
}

// The tools that write text copies, and how: @ is the address, IN and OUT
// the files.
struct text_tool {
    const char *name;  // for the traces
    const char *program;
    const char *format;  // as the report names it
    std::vector<std::string> args;
};

const std::vector<text_tool> &text_tools() {
    static const std::vector<text_tool> tools = {
        {"objcopy ihex",
         "objcopy",
         "ihex",
         {"-I", "binary", "-O", "ihex", "--change-addresses", "@", "IN", "OUT"}},
        {"objcopy srec",
         "objcopy",
         "srec",
         {"-I", "binary", "-O", "srec", "--change-addresses", "@", "IN", "OUT"}},
        // srec_cat writes no S-record end record unless given a start address.
        {"srec_cat Intel",
         "srec_cat",
         "ihex",
         {"IN", "-Binary", "-offset", "@", "-execution-start-address=@", "-o", "OUT", "-Intel"}},
        {"srec_cat Motorola",
         "srec_cat",
         "srec",
         {"IN", "-Binary", "-offset", "@", "-execution-start-address=@", "-o", "OUT", "-Motorola"}},
    };
    return tools;
}

// Writes the copy of in at address to out with tool; false when the tool
// is not on PATH.
bool write_copy(const text_tool &t, const std::string &in, uint32_t address,
                const std::string &out) {
    const std::string program = on_path(t.program);
    if (program.empty()) return false;
    std::vector<std::string> args = {t.program};
    for (const std::string &a : t.args) {
        std::string w = a == "IN" ? in : a == "OUT" ? out : a;
        if (const size_t at = w.find('@'); at != std::string::npos)
            w.replace(at, 1, std::to_string(address));
        args.push_back(w);
    }
    const RunResult r = testutil::run(program, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

// The checks of a JSON report, one string each.
std::vector<std::string> checks_of(const Json &j) {
    std::vector<std::string> out;
    for (const Json &c : j["checks"].arr())
        out.push_back(c["name"].str() + "|" + (c["ok"].boolean() ? "1" : "0") + "|" +
                      (c["offset"].is_null()
                           ? "-"
                           : std::to_string(static_cast<long long>(c["offset"].num()))) +
                      "|" + c["detail"].str());
    for (const Json &n : j["notes"].arr()) out.push_back("note|" + n.str());
    return out;
}

// Every kind of output, built once from a random application.
class InspectText : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> dir;

    static void build(const std::vector<std::string> &args, int status = 0) {
        const RunResult r = testutil::run_tool(args, RunOptions().in(dir->path()));
        ASSERT_EQ(r.status, status) << r.err;
    }

    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        std::mt19937 gen(28);
        Bytes app = testutil::make_app(5000);
        for (size_t i = 0; i < app.size(); ++i)
            if (i < 192 || i >= 216) app[i] = static_cast<uint8_t>(gen());
        Bytes sbl(700);
        for (uint8_t &b : sbl) b = static_cast<uint8_t>(gen());
        testutil::write_file(file("app.bin"), app);
        // Several of the checker's chunks; its 98 bytes after the last whole
        // block span 196608, where the decoded bytes' 64 KiB pieces meet.
        Bytes big = testutil::make_app(196658);
        for (size_t i = 216; i < big.size(); ++i) big[i] = static_cast<uint8_t>(gen());
        testutil::write_file(file("big.bin"), big);
        testutil::write_file(file("sbl_nfc.bin"), sbl);
        build({"-g", "k.bin"}, 255);
        build({"app.bin", "blk.bin"});
        build({"-e", "k.bin", "app.bin", "enc.bin"});
        build({"-f", "k.bin", "app.bin", "fac.bin"});
        build({"-d", "k.bin", "app.bin", "dev.bin"});
        build({"-fapp.bin", "nokey.bin"});
        build({"big.bin", "bigblk.bin"});
        build({"-e", "k.bin", "big.bin", "bigenc.bin"});
    }
    static void TearDownTestSuite() { dir.reset(); }

    static std::string file(const std::string &name) { return dir->file(name); }
    static Bytes bytes(const std::string &name) { return testutil::read_file(file(name)); }

    static RunResult inspect(std::vector<std::string> args) {
        args.insert(args.begin(), "sblimage-inspect");
        return testutil::run(SBLIMAGE_INSPECT_EXE, args, RunOptions().in(dir->path()));
    }
    static Json inspect_json(std::vector<std::string> args, int *status = nullptr) {
        args.push_back("--json");
        const RunResult r = inspect(args);
        if (status != nullptr) *status = r.status;
        EXPECT_LE(r.status, 1) << r.err;
        return parse_json(r.out);
    }
    // The copy of name at address written by tool, as copyName; skips the
    // test when the tool is missing.
    static bool copy(const text_tool &t, const std::string &name, uint32_t address,
                     const std::string &copyName) {
        return write_copy(t, file(name), address, file(copyName));
    }
};

// Each kind, copied by each tool at two addresses: the copy's report is the
// binary's, its own bytes' length and SHA-256 apart, with the decoded bytes'
// SHA-256 the binary's.
TEST_F(InspectText, ToolCopiesAreCheckedAsTheirBinaries) {
    struct input {
        const char *file;
        std::vector<std::string> args;
    };
    const std::vector<input> inputs = {
        {"blk.bin", {}},
        {"enc.bin", {"-k", "k.bin"}},
        {"fac.bin", {"-k", "k.bin", "--sbl", "sbl_nfc.bin"}},
        {"dev.bin", {"-k", "k.bin"}},
        {"nokey.bin", {"--sbl", "sbl_nfc.bin"}},
        {"app.bin", {}},
        {"k.bin", {}},
        {"k.bin_dis_sec", {"-k", "k.bin"}},
        {"big.bin", {}},
        {"bigblk.bin", {}},
        {"bigenc.bin", {"-k", "k.bin"}},
    };
    size_t copies = 0;
    for (const text_tool &t : text_tools()) {
        for (const uint32_t address : {0u, 0x08002000u}) {
            for (const input &in : inputs) {
                SCOPED_TRACE(std::string(t.name) + " at " + hex8(address) + ": " + in.file);
                if (!copy(t, in.file, address, "copy.txt")) break;
                ++copies;
                std::vector<std::string> args = in.args;
                args.push_back(in.file);
                int binStatus = 0, textStatus = 0;
                const Json bin = inspect_json(args, &binStatus);
                args.back() = "copy.txt";
                const Json text = inspect_json(args, &textStatus);
                // The copy's own bytes, read as a binary file.
                const Json raw = inspect_json({"--format=bin", "copy.txt"});

                EXPECT_EQ(textStatus, binStatus);
                EXPECT_EQ(binStatus, 0);
                EXPECT_EQ(text["kind"].str(), bin["kind"].str());
                EXPECT_EQ(text["ok"].boolean(), bin["ok"].boolean());
                EXPECT_EQ(checks_of(text), checks_of(bin));
                EXPECT_EQ(text["key_fingerprint"].is_null(), bin["key_fingerprint"].is_null());
                if (!bin["key_fingerprint"].is_null()) {
                    EXPECT_EQ(text["key_fingerprint"].str(), bin["key_fingerprint"].str());
                }

                EXPECT_EQ(bin["format"].str(), "bin");
                EXPECT_EQ(bin["decoded_sha256"].str(), bin["sha256"].str());
                EXPECT_TRUE(bin["lowest_address"].is_null());
                EXPECT_EQ(text["format"].str(), t.format);
                EXPECT_EQ(text["decoded_sha256"].str(), bin["sha256"].str());
                EXPECT_EQ(text["decoded_length"].num(), bin["length"].num());
                EXPECT_EQ(text["lowest_address"].num(), address);
                // objcopy writes no Intel start record for address 0.
                if (address != 0 || !text["entry_address"].is_null()) {
                    EXPECT_EQ(text["entry_address"].num(), address);
                }
                EXPECT_EQ(text["length"].num(), static_cast<double>(bytes("copy.txt").size()));
                EXPECT_EQ(text["sha256"].str(), raw["sha256"].str());

                std::vector<std::string> targs = in.args;
                targs.push_back("copy.txt");
                const RunResult report = inspect(targs);
                const std::string line =
                    std::string("\nformat  ") + t.format +
                    (std::string(t.format) == "ihex" ? " (Intel HEX)" : " (S-record)") +
                    ", lowest address " + hex8(address) + ", entry address " +
                    (text["entry_address"].is_null() ? "none" : hex8(address)) + "\ndecoded " +
                    std::to_string(bytes(in.file).size()) + " bytes, sha256 " +
                    bin["sha256"].str() + "\n";
                EXPECT_NE(report.out.find(line), std::string::npos) << report.out;

                // Byte for byte the binary, at its address; and the binary
                // holds the copy taken as the image.
                std::vector<std::string> against = in.args;
                against.insert(against.end(), {"-q", std::string("--against=") + in.file,
                                               "--at=" + std::to_string(address), "copy.txt"});
                EXPECT_EQ(inspect(against).status, 0);
                against.end()[-3] = "--against=copy.txt";
                against.back() = in.file;
                against.end()[-2] = "--at=0";
                EXPECT_EQ(inspect(against).status, 0);
            }
        }
    }
    if (copies == 0) GTEST_SKIP() << "neither objcopy nor srec_cat is on PATH (binutils, srecord)";
}

// S3 records of an objcopy copy: each data record's address and data length.
struct srec_line {
    uint32_t address = 0;
    size_t bytes = 0;
};
srec_line srec_of(const std::string &l) {
    srec_line s;
    s.bytes = std::stoul(l.substr(2, 2), nullptr, 16) - 5;
    s.address = static_cast<uint32_t>(std::stoul(l.substr(4, 8), nullptr, 16));
    return s;
}

// Records out of order are decoded in memory to the same bytes; records
// left out leave gaps of 0xFF.
TEST_F(InspectText, RecordsInAnyOrderAndGapsFilledWithFF) {
    const text_tool &objcopySrec = text_tools()[1];
    const uint32_t base = 0x08002000;
    for (const char *name : {"blk.bin", "big.bin"}) {
        SCOPED_TRACE(name);
        if (!copy(objcopySrec, name, base, "copy.srec")) GTEST_SKIP() << "objcopy is not on PATH";
        const std::vector<std::string> lines = lines_of(bytes("copy.srec"));
        ASSERT_GT(lines.size(), 10u);
        ASSERT_TRUE(lines.front().starts_with("S0") && lines.back().starts_with("S7"));
        ASSERT_TRUE(lines[1].starts_with("S3"));
        const Bytes blk = bytes(name);

        struct tcase {
            const char *name;
            std::vector<size_t> order;  // the data lines kept, in this order (1-based)
        };
        std::vector<size_t> ascending, reversed, shuffled, holes;
        for (size_t i = 1; i + 1 < lines.size(); ++i) ascending.push_back(i);
        reversed.assign(ascending.rbegin(), ascending.rend());
        shuffled = ascending;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
        for (size_t i : shuffled)
            if (i != 3 && i != 40 && i != 41) holes.push_back(i);
        const std::vector<tcase> cases = {{"reversed", reversed},
                                          {"shuffled", shuffled},
                                          {"shuffled, three records left out", holes}};
        for (const tcase &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> text = {lines.front()};
            Bytes want = blk;
            std::vector<bool> kept(lines.size(), false);
            for (size_t i : c.order) {
                text.push_back(lines[i]);
                kept[i] = true;
            }
            text.push_back(lines.back());
            for (size_t i = 1; i + 1 < lines.size(); ++i) {
                if (kept[i]) continue;
                const srec_line s = srec_of(lines[i]);
                std::fill_n(want.begin() + (s.address - base), s.bytes, 0xFF);
            }
            testutil::write_file(file("order.srec"), joined(text));
            testutil::write_file(file("want.bin"), want);
            const Json got = inspect_json({"order.srec"});
            const Json ref = inspect_json({"want.bin"});
            EXPECT_EQ(got["decoded_sha256"].str(), ref["sha256"].str());
            EXPECT_EQ(got["lowest_address"].num(), base);
            EXPECT_EQ(checks_of(got), checks_of(ref));
            EXPECT_EQ(got["ok"].boolean(), ref["ok"].boolean());
        }
    }
}

// A binary image whose first bytes are ':' or 'S', even a whole line that
// is almost a record, is checked as the binary it is.
TEST_F(InspectText, BinariesThatStartLikeTextStayBinary) {
    const std::vector<std::string> starts = {":", "S", ":00000001FE\n", "S1030000FB\n", "\n\n:0"};
    for (const std::string &start : starts) {
        SCOPED_TRACE(start);
        Bytes app = bytes("app.bin");
        std::copy(start.begin(), start.end(), app.begin());
        testutil::write_file(file("colon.bin"), app);
        build({"colon.bin", "colon_blk.bin"});
        ASSERT_EQ(bytes("colon_blk.bin")[0], start[0]);
        int status = -1;
        const Json j = inspect_json({"colon_blk.bin"}, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(j["kind"].str(), "blocked");
        EXPECT_EQ(j["format"].str(), "bin");
    }
}

// Once a file is taken as text, every fault of a record is an error with
// its line: status 2, no report, and nothing written by --decrypt.
TEST_F(InspectText, RecordFaultsAreErrorsWithTheirLine) {
    const text_tool &objcopyHex = text_tools()[0];
    const text_tool &objcopySrec = text_tools()[1];
    if (!copy(objcopyHex, "enc.bin", 0x08002000, "enc.hex") ||
        !copy(objcopySrec, "enc.bin", 0x08002000, "enc.srec"))
        GTEST_SKIP() << "objcopy is not on PATH";
    const std::vector<std::string> hex = lines_of(bytes("enc.hex"));
    const std::vector<std::string> srec = lines_of(bytes("enc.srec"));
    ASSERT_TRUE(hex[0].starts_with(":02000004") && hex.back().starts_with(":00000001FF")) << hex[0];

    struct tcase {
        const char *name;
        std::vector<std::string> lines;
        const char *ext;
        size_t line;
        std::string reason;
    };
    auto with = [](std::vector<std::string> l, size_t at, const std::string &s) {
        l[at] = s;
        return l;
    };
    auto without = [](std::vector<std::string> l, size_t at) {
        l.erase(l.begin() + static_cast<std::ptrdiff_t>(at));
        return l;
    };
    auto inserted = [](std::vector<std::string> l, size_t at, const std::string &s) {
        l.insert(l.begin() + static_cast<std::ptrdiff_t>(at), s);
        return l;
    };
    std::string badSum = hex[2];
    const size_t digit = badSum.find_last_of("0123456789ABCDEF");  // the checksum's last
    badSum[digit] = badSum[digit] == '0' ? '1' : '0';
    const std::vector<tcase> cases = {
        {"checksum", with(hex, 2, badSum), "hex", 3, "record checksum 0x"},
        {"unknown type", with(hex, 3, ihex(6, 0, {})), "hex", 4, "unknown record type 06"},
        {"overlap", inserted(hex, 4, hex[2]), "hex", 5, "overlapping addresses: 0x08002"},
        {"no end record", without(hex, hex.size() - 1), "hex", hex.size() - 1,
         "no end record (type 01) at the end of the file"},
        {"data after the end", inserted(hex, hex.size(), hex[2]), "hex", hex.size() + 1,
         "a record after the end record, line " + std::to_string(hex.size())},
        {"binary after a record", with(hex, 1, std::string("\x01\x02\xfe\n", 4)), "hex", 2,
         "malformed record: it does not start with ':'"},
        {"S4", inserted(srec, 2, "S4030000FC\n"), "srec", 3, "S4 record: a reserved type"},
        {"count disagrees", inserted(srec, 3, "S5030001FB\n"), "srec", 4,
         "count record says 1 data records, the file has 2 before it"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("bad.") + c.ext;
        testutil::write_file(file(name), joined(c.lines));
        for (const bool decrypt : {false, true}) {
            std::vector<std::string> args = {"-k", "k.bin", name};
            if (decrypt) args.insert(args.begin(), "--decrypt=out.bin");
            const RunResult r = inspect(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            const std::string want =
                "error: " + name + ":" + std::to_string(c.line) + ": " + c.reason;
            EXPECT_TRUE(r.err.starts_with(want)) << r.err << "wanted: " << want;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(testutil::exists(file("out.bin")));
        }
    }
}

// Compared with an image, a text file's --at is an address in it, its gaps
// hold the erased byte (with --erased=any, none: an error), and the image's
// bytes below its lowest address are not in it.
TEST_F(InspectText, AgainstAnImageAtAnAddress) {
    const text_tool &objcopyHex = text_tools()[0];
    const uint32_t base = 0x08002000;
    if (!copy(objcopyHex, "blk.bin", base, "blk.hex")) GTEST_SKIP() << "objcopy is not on PATH";
    // A read-back dump: the image and 4096 erased bytes, as HEX.
    Bytes dump = bytes("blk.bin");
    dump.resize(dump.size() + 4096, 0xFF);
    testutil::write_file(file("dump.bin"), dump);
    ASSERT_TRUE(copy(objcopyHex, "dump.bin", base, "dump.hex"));
    // The record of bytes 48..63 left out.
    std::vector<std::string> lines = lines_of(bytes("blk.hex"));
    ASSERT_TRUE(lines[4].starts_with(":10203000"));
    lines.erase(lines.begin() + 4);
    testutil::write_file(file("gap.hex"), joined(lines));
    const std::string at = "--at=" + std::to_string(base);
    struct tcase {
        std::vector<std::string> args;
        int status;
        std::string says;  // in the last lines of the output
    };
    const std::vector<tcase> cases = {
        {{"--against=blk.bin", at, "blk.hex"}, 0, "against blk.bin, at address 0x08002000 of the file\nholds   the same bytes: 5200\n"},
        {{"--against=blk.hex", at, "blk.hex"}, 0, "holds   the same bytes: 5200\n"},
        {{"--against=blk.bin", at, "dump.hex"}, 0, "holds   blk.bin's 5200 bytes, then 4096 erased bytes (0xff)\n"},
        {{"--against=blk.bin", "--at=0x08001ff0", "blk.hex"}, 1, "differs first at block 0, data byte 0 (image offset 0)"},
        {{"--against=blk.bin", "blk.hex"}, 1, "differs first at block 0, data byte 0 (image offset 0)"},
        {{"--against=blk.bin", "--at=0x08002010", "blk.hex"}, 1, "short   blk.hex ends at 5184 of blk.bin's 5200 bytes\n"},
        {{"--against=blk.bin", at, "gap.hex"}, 1, "differs first at block 0, data byte 48 (image offset 48); 16 bytes differ in all\n"},
        {{"--against=blk.bin", at, "--erased=any", "gap.hex"}, 2, "error: gap.hex:5: gap in the data at 0x08002030..0x0800203f, with no erased byte to fill it\n"},
    };
    for (const tcase &c : cases) {
        std::string trace;
        for (const std::string &a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const RunResult r = inspect(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string &text = c.status == 2 ? r.err : r.out;
        EXPECT_NE(text.find(c.says), std::string::npos) << r.out << r.err;
    }
}

// --format reads a file as the format it names, whatever its first line.
TEST_F(InspectText, FormatForcesTheReading) {
    const text_tool &objcopyHex = text_tools()[0];
    if (!copy(objcopyHex, "blk.bin", 0x08002000, "blk.hex"))
        GTEST_SKIP() << "objcopy is not on PATH";
    struct tcase {
        std::vector<std::string> args;
        int status;
        std::string out;  // in the report, or the start of the error
    };
    const std::vector<tcase> cases = {
        {{"--format=ihex", "blk.hex"}, 0, "\nformat  ihex (Intel HEX), lowest address 0x08002000"},
        {{"--format", "bin", "blk.hex"}, 1, "\nkind    unknown (not recognised)\n"},
        {{"--format=ihex", "blk.bin"},
         2,
         "error: blk.bin:1: malformed record: it does not start with ':'"},
        {{"--format=srec", "blk.hex"}, 2, "error: blk.hex:1: malformed record"},
        {{"--format=hex", "blk.hex"}, 2, "error: unknown format 'hex': bin, ihex or srec"},
    };
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const RunResult r = inspect(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2) {
            EXPECT_TRUE(r.err.starts_with(c.out)) << r.err;
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
    }
    const Json bin = inspect_json({"--format=bin", "blk.hex"});
    EXPECT_EQ(bin["format"].str(), "bin");
    EXPECT_EQ(bin["length"].num(), static_cast<double>(bytes("blk.hex").size()));
}

// --decrypt of a text copy writes the decrypted binary, to a file and, from
// a second decoding, to a FIFO; records out of order too.
TEST_F(InspectText, DecryptOfATextCopyWritesTheBinary) {
    const text_tool &objcopySrec = text_tools()[1];
    if (!copy(objcopySrec, "enc.bin", 0x08002000, "enc.srec"))
        GTEST_SKIP() << "objcopy is not on PATH";
    std::vector<std::string> lines = lines_of(bytes("enc.srec"));
    std::reverse(lines.begin() + 1, lines.end() - 1);
    testutil::write_file(file("rev.srec"), joined(lines));
    for (const char *in : {"enc.srec", "rev.srec"}) {
        SCOPED_TRACE(in);
        std::filesystem::remove(file("dec.bin"));
        const RunResult r = inspect({"-q", "-k", "k.bin", "-o", "dec.bin", in});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(bytes("dec.bin") == bytes("blk.bin"));
#ifndef _WIN32
        std::filesystem::remove(file("dec.fifo"));
        testutil::FifoReader reader(file("dec.fifo"));
        ASSERT_TRUE(reader.ok());
        const RunResult fifo = inspect({"-q", "-k", "k.bin", "-o", "dec.fifo", in});
        const Bytes got = reader.finish();
        EXPECT_EQ(fifo.status, 0) << fifo.err;
        EXPECT_TRUE(got == bytes("blk.bin")) << got.size();
#endif
    }
}

#ifndef _WIN32
// Writes an S-record file of size bytes of 0x5A from address 0, in S3
// records of 32 bytes, in descending order when reversed; a line at a time,
// so that the test's own memory stays small (a child's peak counts the
// parent's pages at the fork).
void write_srec_file(const std::string &path, size_t size, bool reversed) {
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; i += 32) {
        const size_t at = reversed ? size - 32 - i : i;
        Bytes b = {37, static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16),
                   static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
        b.resize(5 + 32, 0x5A);
        unsigned sum = 0;
        std::string line = "S3";
        for (uint8_t x : b) {
            sum += x;
            line += hex2(x);
        }
        out << line << hex2(0xFF - (sum & 0xFF)) << "\n";
    }
    out << "S70500000000FA\n";
    ASSERT_TRUE(out.flush()) << path;
}
#endif

// Records that ascend are checked in memory that does not grow with the
// file; out of order, memory of the decoded size.
TEST(InspectTextMemory, AscendingRecordsInConstantMemory) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the peak resident set comes from wait4";
#else
    if (testutil::kSanitizer) GTEST_SKIP() << "the sanitizers' shadow memory grows with what is touched";
    if (!testutil::emulator().empty()) GTEST_SKIP() << "the emulator's memory is counted too";
    TempDir dir;
    write_srec_file(dir.file("small.srec"), 1 << 20, false);
    write_srec_file(dir.file("big.srec"), 32 << 20, false);
    write_srec_file(dir.file("rev.srec"), 32 << 20, true);
    const long small = testutil::inspect_peak_kib({"-q", dir.file("small.srec")});
    const long big = testutil::inspect_peak_kib({"-q", dir.file("big.srec")});
    const long rev = testutil::inspect_peak_kib({"-q", dir.file("rev.srec")});
    EXPECT_LE(big - small, 4 * 1024) << small << " KiB for 1 MiB, " << big << " KiB for 32 MiB";
    // Out of order: the decoded 32 MiB are held.
    EXPECT_GE(rev - small, 30 * 1024) << rev << " KiB";
#endif
}

}  // namespace
