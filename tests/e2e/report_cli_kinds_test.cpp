// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-inspect run on real outputs of sblimage: every kind recognised
// and verified, faults reported with their check and offset, files of no kind
// with the reasons, and the hints it gives (the nearest kind, an application
// not yet built, a wrong key).
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "support/inspect_outputs.h"
#include "support/json_reader.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::Json;
using testutil::parse_json;

using testutil::check_line;
using testutil::fails_at;
using testutil::flipped;
using testutil::hex8;
using testutil::key_material_traces;

class Inspect : public testutil::InspectOutputs {};

struct ValidCase {
    const char *file;
    std::vector<std::string> args;
    const char *kind;
    uint32_t crcLen;  // 0: a key file or disable-secure file
    size_t headerOffset;
    const char *keyMaterial;  // factory-style images, else nullptr
};

TEST_F(Inspect, EveryOutputOfTheToolIsRecognisedAndHolds) {
    const ValidCase cases[] = {
        {"blk.bin", {}, "blocked", 3072, 192, nullptr},
        {"bigblk.bin", {}, "blocked", 32768, 192, nullptr},
        {"enc.bin", {"-k", "k.bin"}, "encrypted", 3072, 192, nullptr},
        {"fac.bin", {}, "factory", 3072, 8384, "present"},
        {"fac.bin", {"--key=k.bin"}, "factory", 3072, 8384, "matches"},
        {"dev.bin", {"-k", "k.bin"}, "development", 3072, 8384, "matches"},
        {"bigfac.bin", {"-k", "k.bin"}, "factory", 32768, 8384, "matches"},
        {"facblk.bin", {}, "factory", 3072, 8384, "present"},
        {"facblk.bin", {"-k", "k.bin"}, "factory", 3072, 8384, "matches"},
        {"nokey.bin", {}, "no-key", 3072, 8384, "none"},
        {"nokey2.bin", {}, "no-key", 3072, 8384, "none"},
        {"k.bin", {}, "key", 0, 192, nullptr},
        {"k.bin_dis_sec", {"-k", "k.bin"}, "disable-secure", 0, 192, nullptr},
    };
    for (const ValidCase &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.kind);
        std::vector<std::string> args = c.args;
        args.push_back(c.file);
        RunResult text = inspect(args);
        EXPECT_EQ(text.status, 0) << text.out << text.err;
        EXPECT_NE(text.out.find(std::string("\nkind    ") + c.kind + " ("), std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("\nresult  ok, "), std::string::npos);
        EXPECT_EQ(text.err, "");

        args.push_back("-j");
        Json j = parse_json(inspect(args).out);
        const Bytes f = bytes(c.file);
        EXPECT_EQ(j["kind"].str(), c.kind);
        EXPECT_TRUE(j["ok"].boolean());
        EXPECT_EQ(j["length"].num(), static_cast<double>(f.size()));
        EXPECT_EQ(j["header_offset"].num(), static_cast<double>(c.headerOffset));
        const Json &h = j["header"];
        EXPECT_EQ(h["header_marker"].str(), "0xfeeda5a5");
        if (c.crcLen == 0) {
            EXPECT_EQ(h["crc_len"].num(), 0);
            continue;
        }
        EXPECT_EQ(h["crc_len"].num(), c.crcLen);
        EXPECT_EQ(h["version"].str(), "1.2.3");
        EXPECT_EQ(h["img_type"].num(), 0);
        // The recomputed CRC equals the stored one, which is the file's own word.
        EXPECT_EQ(j["crc_computed"].str(), h["crc_value"].str());
        const Bytes plain = std::string(c.kind) == "encrypted" ? bytes("blk.bin") : f;
        EXPECT_EQ(h["crc_value"].str(), hex8(testutil::le32(plain, c.headerOffset + 12)));
        if (c.keyMaterial == nullptr) {
            EXPECT_EQ(j["blocks"].num(), static_cast<double>(f.size() / 260));
            EXPECT_EQ(j["bad_blocks"].num(), 0);
            EXPECT_TRUE(j["first_bad_block"].is_null());
            EXPECT_TRUE(j["mode"].is_null());
        } else {
            EXPECT_EQ(j["key_material"].str(), c.keyMaterial);
            EXPECT_TRUE(j["blocks"].is_null());
        }
    }
}

struct FaultCase {
    const char *name;
    const char *file;
    int64_t flip;     // offset of the byte to change, or -1
    size_t truncate;  // keep this many bytes, or 0
    std::vector<std::string> args;
    const char *check;  // the check that must fail
    int64_t offset;     // at this offset
};

TEST_F(Inspect, FaultsNameTheirCheckAndOffset) {
    const FaultCase cases[] = {
        {"blocked data byte", "blk.bin", 1000, 0, {}, "block_trailers", 780},
        {"blocked data byte, whole CRC", "blk.bin", 1000, 0, {}, "crc_value", 204},
        {"blocked trailer", "blk.bin", 777, 0, {}, "block_trailers", 520},
        {"blocked crc_value", "blk.bin", 205, 0, {}, "crc_value", 204},
        {"blocked img_type", "blk.bin", 196, 0, {}, "img_type", 196},
        {"blocked data past crc_len", "bigblk.bin", 150 * 260 + 10, 0, {}, "crc_value", 204},
        {"blocked version erased", "erased.bin", -1, 0, {}, "version", 208},
        {"truncated blocked", "blk.bin", -1, 3000, {}, "length", 2860},
        {"encrypted block", "enc.bin", 600, 0, {"-k", "k.bin"}, "block_trailers", 520},
        {"wrong key", "enc.bin", -1, 0, {"-k", "k2.bin", "-tencrypted"}, "header_marker", 192},
        {"factory mode word", "fac.bin", 765, 0, {}, "mode_word", 764},
        {"development mode word", "dev.bin", 767, 0, {"-k", "k.bin"}, "mode_word", 764},
        {"factory key material", "fac.bin", 530, 0, {"-k", "k.bin"}, "key_material", 512},
        {"factory, other key", "fac.bin", -1, 0, {"-k", "k3.bin"}, "key_material", 512},
        {"factory application byte", "fac.bin", 8192 + 1000, 0, {}, "crc_value", 8396},
        {"factory crc_value", "fac.bin", 8192 + 206, 0, {}, "crc_value", 8396},
        {"factory byte inside crc_len", "bigfac.bin", 8192 + 32767, 0, {}, "crc_value", 8396},
        {"truncated factory", "fac.bin", -1, 11000, {}, "length", 10752},
        {"development forced as factory", "dev.bin", -1, 0, {"-t", "factory"}, "mode_word", 764},
        {"no-key forced as factory", "nokey.bin", -1, 0, {"-t", "factory"}, "mode_word", 764},
        {"factory forced as no-key", "fac.bin", -1, 0, {"-t", "no-key"}, "mode_word", 764},
        {"key file crc_len", "k.bin", 200, 0, {}, "crc_len", 200},
        {"key file img_type", "k.bin", 196, 0, {}, "img_type", 196},
        // clang-format off
        {"dis-sec wrong key", "k.bin_dis_sec", -1, 0, {"-k", "k2.bin", "-tdisable-secure"}, "header_marker", 192},
        // clang-format on
    };
    // A blocked image whose version words read as erased, every CRC good.
    Bytes erased = testutil::make_app(3072, 0xFFFFFFFF, 0xFFFFFFFF);
    testutil::write_file(file("erased.bin"), testutil::ref_blocked(erased));
    // A key file that differs from k.bin in its first byte.
    testutil::write_file(file("k3.bin"), flipped(bytes("k.bin"), 0));
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = bytes(c.file);
        if (c.flip >= 0) b = flipped(b, static_cast<size_t>(c.flip));
        if (c.truncate != 0) b.resize(c.truncate);
        testutil::write_file(file("fault.bin"), b);
        std::vector<std::string> args = c.args;
        args.push_back("fault.bin");
        RunResult r = inspect(args);
        EXPECT_EQ(r.status, 1) << r.out;
        std::string line = check_line(r.out, c.check);
        EXPECT_TRUE(line.starts_with("FAIL  ")) << r.out;
        EXPECT_NE(line.find("at " + std::to_string(c.offset) + ": "), std::string::npos) << line;
        EXPECT_NE(r.out.find("result  FAIL"), std::string::npos);
    }
}

TEST_F(Inspect, BytesOutsideTheCoveredStretchAreNotFaults) {
    // A factory image's CRC ends at crc_len: a byte after it changes nothing.
    testutil::write_file(file("outside.bin"), flipped(bytes("bigfac.bin"), 8192 + 32768 + 5));
    EXPECT_EQ(inspect({"-q", "outside.bin"}).status, 0);
    // A damaged mode word is still taken for the mode it is nearest to.
    testutil::write_file(file("mode.bin"), flipped(bytes("fac.bin"), 764));
    Json j = parse_json(inspect({"-j", "mode.bin"}).out);
    EXPECT_EQ(j["kind"].str(), "factory");
    EXPECT_EQ(j["mode"].str(), "damaged");
}

TEST_F(Inspect, UnrecognisedFilesAreStatus1WithTheReasons) {
    testutil::write_file(file("empty.bin"), {});
    testutil::write_file(file("noise.bin"), testutil::make_app(1000, 0, 0, 0x12345678));
    const std::vector<std::vector<std::string>> cases = {
        {"enc.bin"},                  // no key
        {"-k", "k2.bin", "enc.bin"},  // wrong key
        {"k.bin_dis_sec"},
        {"-k", "k2.bin", "k.bin_dis_sec"},
        {"empty.bin"},
        {"noise.bin"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.back());
        RunResult r = inspect(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\nkind    unknown ("), std::string::npos) << r.out;
        EXPECT_TRUE(check_line(r.out, "kind").starts_with("FAIL  ")) << r.out;
        EXPECT_NE(r.out.find("\nnote    "), std::string::npos);
        // The wrong key of an encrypted image or disable-secure file is hinted at.
        EXPECT_EQ(r.out.find("\nnote    wrong key? ") != std::string::npos, args.size() == 3)
            << r.out;
    }
}

// A blocked image whose application holds a mode word, or a word a byte from
// one, where a factory image has it (image bytes 764..767): blocked when every
// check of it holds, else taken for factory-style as before. Either way no
// word of bytes 512..575 and no CRC over them is shown.
TEST_F(Inspect, ModeWordInsideABlockedImage) {
    struct Case {
        const char *name;
        size_t appSize;
        uint32_t word;  // application bytes 756..759
        int64_t flip;   // image byte to change, or -1
        std::vector<std::string> args;
        const char *kind;
        int status;
        const char *note;  // a note line starts so; nullptr: no note line
    };
    const char *reading = "read as blocked, not as a factory image: the word at 764 ";
    const Case cases[] = {
        {"mode word", 20000, 0x43218765, -1, {}, "blocked", 0, reading},
        {"a byte from it", 20000, 0x43218766, -1, {}, "blocked", 0, reading},
        {"development", 20000, 0xF00D5BAD, -1, {}, "blocked", 0, "read as blocked, not as a development"},
        {"data byte damaged", 20000, 0x43218765, 5000, {}, "factory", 1, nullptr},
        {"trailer damaged", 20000, 0x43218765, 777, {}, "factory", 1, nullptr},
        {"forced, holding", 20000, 0x43218765, -1, {"-t", "blocked"}, "blocked", 0, nullptr},
        {"forced, damaged", 20000, 0x43218765, 5000, {"-t", "blocked"}, "blocked", 1,
         "computed CRCs are withheld"},
        {"no SBL region", 3000, 0x43218765, -1, {}, "blocked", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes app = testutil::make_app(c.appSize);
        testutil::put_le32(app, 756, c.word);
        testutil::write_file(file("mw_app.bin"), app);
        build({"mw_app.bin", "mw.bin"});
        Bytes img = bytes("mw.bin");
        ASSERT_EQ(testutil::le32(img, 764), c.word);
        if (c.flip >= 0) img = flipped(img, static_cast<size_t>(c.flip));
        testutil::write_file(file("mw.bin"), img);
        const std::vector<std::string> traces =
            key_material_traces(Bytes(img.begin() + 512, img.begin() + 576), img);

        std::vector<std::string> args = c.args;
        args.push_back("mw.bin");
        RunResult text = inspect(args);
        EXPECT_EQ(text.status, c.status) << text.out;
        EXPECT_NE(text.out.find(std::string("\nkind    ") + c.kind + " ("), std::string::npos)
            << text.out;
        const size_t note = text.out.find("\nnote    ");
        if (c.note == nullptr) {
            EXPECT_EQ(note, std::string::npos) << text.out;
        } else {
            EXPECT_EQ(text.out.compare(note + 9, std::strlen(c.note), c.note), 0) << text.out;
        }
        args.push_back("-j");
        RunResult json = inspect(args);
        const Json j = parse_json(json.out);
        if (std::string(c.kind) == "blocked") {
            // The computed CRC is shown where it is the stored one, every check holding.
            const Json &computed = j["crc_computed"];
            EXPECT_EQ(computed.is_null() ? "null" : computed.str(),
                      c.status == 0 ? j["header"]["crc_value"].str() : "null");
        }
        for (const std::string &t : traces) {
            EXPECT_EQ(text.out.find(t), std::string::npos) << t << "\n" << text.out;
            EXPECT_EQ(json.out.find(t), std::string::npos) << t << "\n" << json.out;
        }
    }
}

// An unknown --type is a usage error that lists the kinds and names the
// nearest one within two edits; each kind it lists is taken.
TEST_F(Inspect, UnknownKindListsTheKindsAndTheNearest) {
    const std::string kinds =
        "blocked, encrypted, factory, development, no-key, key, disable-secure, application";
    const struct {
        const char *given;
        const char *nearest;  // nullptr: none within two edits
    } cases[] = {
        {"nokey", "no-key"},        {"bolcked", "blocked"},
        {"Factory", "factory"},     {"disable_secure", "disable-secure"},
        {"keys", "key"},            {"applications", "application"},
        {"bogus", nullptr},         {"", nullptr},
        {"developmnet-x", nullptr}, {"xyzzy", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        RunResult r = inspect({"-t", c.given, "blk.bin"}, RunOptions().in(dir->path()).within(5));
        std::string want = std::string("error: unknown kind '") + c.given + "', not one of " + kinds;
        if (c.nearest != nullptr) want += std::string("; the nearest is '") + c.nearest + "'";
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, want + " (see sblimage-inspect --help)\n");
    }
    std::stringstream listed(kinds);
    for (std::string k; std::getline(listed >> std::ws, k, ',');) {
        SCOPED_TRACE(k);
        RunResult r = inspect({"-t", k, "-k", "k.bin", "blk.bin"}, RunOptions().in(dir->path()).within(5));
        EXPECT_EQ(r.err.find("unknown kind"), std::string::npos) << r.err;
    }
}

// An application not yet built is checked as the build's input: status 0
// exactly when the build accepts it, and what the build will make of it.
TEST_F(Inspect, ApplicationNotYetBuilt) {
    struct Case {
        const char *name;
        Bytes app;
        std::vector<std::string> args;
        const char *failed;  // the check that fails, or nullptr
    };
    const Case cases[] = {
        {"small.bin", testutil::make_app(1000), {}, nullptr},
        {"large.bin", testutil::make_app(40000), {}, nullptr},  // crc_len at its limit
        {"short.bin", testutil::make_app(200), {}, "version"},  // the version lies past its end
        {"unset.bin", testutil::make_app(3000, 0, 0), {}, "version"},
        {"ffff.bin", testutil::make_app(3000, 0xFFFFFFFF, 0xFFFFFFFF), {}, "version"},
        {"whole.bin", testutil::make_app(3120), {"-t", "application"}, nullptr},
        {"nomark.bin", testutil::make_app(3000, 0x10002, 3, 0x12345678), {"-t", "application"},
         "header_marker"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::write_file(file(c.name), c.app);
        std::vector<std::string> args = c.args;
        args.push_back(c.name);
        RunResult text = inspect(args);
        args.push_back("-j");
        Json j = parse_json(inspect(args).out);
        EXPECT_EQ(j["kind"].str(), "application") << text.out;
        EXPECT_EQ(text.status, c.failed ? 1 : 0) << text.out;
        if (c.failed) {
            EXPECT_TRUE(fails_at(text.out, c.failed)) << text.out;
        }
        // The build agrees, and writes what the report said it would.
        const std::string out = std::string("built_") + c.name;
        RunResult b = testutil::run_tool({c.name, out}, RunOptions().in(dir->path()));
        EXPECT_EQ(b.status == 0, text.status == 0) << b.out << b.err;
        if (b.status != 0) continue;
        const Bytes built = bytes(out);
        EXPECT_EQ(static_cast<double>(built.size()), j["built_blocks"].num() * 260);
        EXPECT_EQ(static_cast<double>(testutil::le32(built, 200)), j["built_crc_len"].num());
    }
    // Other kinds have no such figures.
    Json blk = parse_json(inspect({"-j", "blk.bin"}).out);
    EXPECT_TRUE(blk["built_crc_len"].is_null());
    EXPECT_TRUE(blk["built_blocks"].is_null());
}

// A blocked image built from a blocked image (its arguments in the wrong
// order) gets a note, also as the application of a factory image or once
// decrypted; images built from an application do not.
TEST_F(Inspect, ApplicationThatIsItselfABlockedImage) {
    const std::filesystem::path sub = dir->path() / "double";
    std::filesystem::create_directories(sub);
    testutil::write_file((sub / "sbl_nfc.bin").string(), bytes("sbl_nfc.bin"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"../blk.bin", "dblk.bin"},
          {"-e", "../k.bin", "../blk.bin", "denc.bin"},
          {"-f", "../k.bin", "../blk.bin", "dfac.bin"}}) {
        RunResult r = testutil::run_tool(args, RunOptions().in(sub));
        ASSERT_EQ(r.status, 0) << r.err;
    }
    struct Case {
        std::vector<std::string> args;
        bool note;
    };
    const Case cases[] = {
        {{"double/dblk.bin"}, true},  {{"-k", "k.bin", "double/denc.bin"}, true},
        {{"double/dfac.bin"}, true},  {{"blk.bin"}, false},
        {{"-k", "k.bin", "enc.bin"}, false}, {{"fac.bin"}, false},
        {{"bigblk.bin"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult r = inspect(c.args);
        EXPECT_EQ(r.status, 0) << r.out;  // a note, not a failure: the image itself holds
        EXPECT_EQ(r.out.find("\nnote    the application is itself a blocked image") !=
                      std::string::npos,
                  c.note)
            << r.out;
    }
}

// Under the wrong key nothing decrypts: the report says so, found or forced.
TEST_F(Inspect, WrongKeyIsHinted) {
    const std::vector<std::string> cases[] = {
        {"-k", "k2.bin", "enc.bin"},
        {"-k", "k2.bin", "-t", "encrypted", "enc.bin"},
        {"-k", "k2.bin", "k.bin_dis_sec"},
        {"-k", "k2.bin", "-t", "disable-secure", "k.bin_dis_sec"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        RunResult wrong = inspect(args);
        EXPECT_EQ(wrong.status, 1);
        EXPECT_NE(wrong.out.find("\nnote    wrong key? "), std::string::npos) << wrong.out;
        std::vector<std::string> right = args;
        right[1] = "k.bin";
        RunResult ok = inspect(right);
        EXPECT_EQ(ok.status, 0) << ok.out;
        EXPECT_EQ(ok.out.find("wrong key?"), std::string::npos) << ok.out;
    }
}

}  // namespace
