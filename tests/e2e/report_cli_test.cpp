// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-inspect run on real outputs of sblimage: every kind recognised
// and verified, faults reported with their check and offset, the JSON report
// agreeing with the text one, --decrypt, the command line, and a memory
// that does not grow with the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <variant>

#include "support/json_reader.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::TempDir;

using testutil::Json;
using testutil::parse_json;

std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

Bytes flipped(Bytes b, size_t offset) {
    b.at(offset) ^= 0x10;
    return b;
}

// Every kind of output, built once with sblimage in one folder.
class Inspect : public ::testing::Test {
protected:
    static inline std::unique_ptr<TempDir> dir;

    static void build(const std::vector<std::string> &args, int status = 0) {
        RunResult r = testutil::run_tool(args, RunOptions().in(dir->path()));
        ASSERT_EQ(r.status, status) << r.err;
    }

    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        Bytes sbl(700);
        for (size_t i = 0; i < sbl.size(); ++i) sbl[i] = static_cast<uint8_t>(i * 7 + 3);
        testutil::write_file(file("sbl_nfc.bin"), sbl);
        testutil::write_file(file("app.bin"), testutil::make_app(3000));
        testutil::write_file(file("big.bin"), testutil::make_app(40000));
        testutil::write_file(file("other.bin"), Bytes(100, 0x5A));
        build({"-g", "k.bin"}, 255);
        build({"-g", "k2.bin"}, 255);
        build({"app.bin", "blk.bin"});
        build({"big.bin", "bigblk.bin"});
        build({"-e", "k.bin", "app.bin", "enc.bin"});
        build({"-f", "k.bin", "app.bin", "fac.bin"});
        build({"-d", "k.bin", "app.bin", "dev.bin"});
        build({"-f", "k.bin", "big.bin", "bigfac.bin"});
        build({"-fapp.bin", "nokey.bin"});
        build({"-d", "other.bin", "app.bin", "nokey2.bin"});
        // An SBL that is itself a blocked image, most of the factory image's blocks.
        const std::filesystem::path sub = dir->path() / "blocked_sbl";
        std::filesystem::create_directory(sub);
        testutil::write_file((sub / "sbl_nfc.bin").string(),
                             testutil::ref_blocked(testutil::make_app(31 * 256)));
        for (const char *mode : {"-f", "-d"}) {
            const char *out = mode[1] == 'f' ? "../facblk.bin" : "../devblk.bin";
            RunResult r = testutil::run_tool({mode, "../k.bin", "../app.bin", out},
                                             RunOptions().in(sub));
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    static void TearDownTestSuite() { dir.reset(); }

    static std::string file(const std::string &name) { return dir->file(name); }
    static Bytes bytes(const std::string &name) { return testutil::read_file(file(name)); }

    static RunResult inspect(std::vector<std::string> args, const RunOptions &opt = {}) {
        args.insert(args.begin(), "sblimage-inspect");
        RunOptions o = opt;
        if (o.cwd.empty()) o.in(dir->path());
        return testutil::run(SBLIMAGE_INSPECT_EXE, args, o);
    }
};

// The text report's line for check name, or "" when there is none.
std::string check_line(const std::string &report, const std::string &name) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 6 && line.compare(6, name.size() + 1, name + " ") == 0) return line;
    }
    return "";
}

// Whether the text report's check name fails, at offset unless that is -1.
bool fails_at(const std::string &report, const std::string &name, int64_t offset = -1) {
    const std::string line = check_line(report, name);
    if (offset < 0) return line.starts_with("FAIL  ") && line.find(" at ") != std::string::npos;
    return line.starts_with("FAIL  ") &&
           line.find(" at " + std::to_string(offset) + ": ") != std::string::npos;
}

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

// (name, ok, offset, detail) of every check line of a text report.
std::vector<std::string> text_checks(const std::string &report) {
    static const std::regex line(R"(^(ok|FAIL) +(\S+) +(?:at (\d+): )?(.*)$)");
    std::vector<std::string> out;
    std::istringstream in(report);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (l.starts_with("ok ") || l.starts_with("FAIL ")) {
            EXPECT_TRUE(std::regex_match(l, m, line)) << l;
            out.push_back(m[2].str() + "|" + (m[1] == "ok" ? "1" : "0") + "|" +
                          (m[3].matched ? m[3].str() : "-") + "|" + m[4].str());
        }
    }
    return out;
}

TEST_F(Inspect, JsonCarriesTheFiguresOfTheTextReport) {
    testutil::write_file(file("bad.bin"), flipped(flipped(bytes("blk.bin"), 1000), 2000));
    testutil::write_file(file("badfac.bin"), flipped(bytes("fac.bin"), 765));
    const std::vector<std::vector<std::string>> cases = {{"blk.bin"},
                                                         {"bad.bin"},
                                                         {"-k", "k.bin", "enc.bin"},
                                                         {"-k", "k.bin", "badfac.bin"},
                                                         {"nokey.bin"},
                                                         {"k.bin"},
                                                         {"enc.bin"}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args.back());
        RunResult text = inspect(args);
        std::vector<std::string> jargs = args;
        jargs.push_back("--json");
        RunResult json = inspect(jargs);
        EXPECT_EQ(text.status, json.status);
        Json j = parse_json(json.out);

        std::vector<std::string> fromJson;
        for (const Json &c : j["checks"].arr()) {
            fromJson.push_back(c["name"].str() + "|" + (c["ok"].boolean() ? "1" : "0") + "|" +
                               (c["offset"].is_null()
                                    ? "-"
                                    : std::to_string(static_cast<long long>(c["offset"].num()))) +
                               "|" + c["detail"].str());
        }
        EXPECT_EQ(fromJson, text_checks(text.out));
        EXPECT_EQ(j["ok"].boolean(), text.status == 0);
        EXPECT_EQ(j["file"].str(), args.back());
        EXPECT_NE(text.out.find("\nkind    " + j["kind"].str() + " ("), std::string::npos);
        EXPECT_NE(
            text.out.find("\nlength  " + std::to_string(static_cast<long long>(j["length"].num())) +
                          " bytes\n"),
            std::string::npos);
        if (!j["header"].is_null() && j["kind"].str() != "key") {
            // The text's crc_value line shows the stored CRC, and the computed one when they
            // differ.
            std::string line = check_line(text.out, "crc_value");
            EXPECT_NE(line.find(j["header"]["crc_value"].str()), std::string::npos) << line;
            if (line.starts_with("FAIL")) {
                EXPECT_NE(line.find("computed " + j["crc_computed"].str()), std::string::npos)
                    << line;
            }
        }
        if (!j["blocks"].is_null() && j["bad_blocks"].num() > 0) {
            std::string line = check_line(text.out, "block_trailers");
            const long long bad = static_cast<long long>(j["bad_blocks"].num());
            const long long first = static_cast<long long>(j["first_bad_block"].num());
            EXPECT_EQ(static_cast<long long>(j["first_bad_offset"].num()), first * 260);
            EXPECT_NE(line.find(std::to_string(bad) + " of "), std::string::npos) << line;
            EXPECT_NE(line.find("block " + std::to_string(first) + " "), std::string::npos) << line;
        }
    }
}

TEST_F(Inspect, NoKeyMaterialOrDerivedKeyIsEverPrinted) {
    const Bytes k = bytes("k.bin");
    std::vector<uint32_t> words;
    for (size_t i = 0; i < 16; ++i) words.push_back(testutil::le32(k, 4 * i));
    for (size_t i = 0; i < 4; ++i)
        words.push_back(words[4 * i] ^ words[4 * i + 1] ^ words[4 * i + 2]);
    const std::vector<std::vector<std::string>> cases = {{"-k", "k.bin", "fac.bin"},
                                                         {"-k", "k.bin", "dev.bin"},
                                                         {"-k", "k.bin", "enc.bin"},
                                                         {"-k", "k.bin", "k.bin_dis_sec"},
                                                         {"k.bin"},
                                                         {"-k", "k.bin", "k.bin"},
                                                         {"-k", "k.bin", "--sbl", "sbl_nfc.bin",
                                                          "fac.bin", "enc.bin", "k.bin"}};
    for (auto args : cases) {
        for (bool json : {false, true}) {
            if (json) args.push_back("-j");
            RunResult r = inspect(args);
            for (uint32_t w : words) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "%08x", w);
                EXPECT_EQ(r.out.find(hex), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find(std::to_string(w)), std::string::npos) << r.out;
            }
        }
    }
}

// What would give away the key material of a factory-style image: each
// 4-byte window of the key file's first 64 bytes (as a word in hex and in
// decimal, and as bytes in hex), and the CRC-32 of the data of blocks 1 and 2
// of a blocked reading of the image, which hold bytes 512..575.
std::vector<std::string> key_material_traces(const Bytes &key, const Bytes &image) {
    std::vector<std::string> out;
    for (size_t o = 0; o + 4 <= 64; ++o) {
        const uint32_t w = testutil::le32(key, o);
        char bytesHex[16];
        std::snprintf(bytesHex, sizeof bytesHex, "%02x%02x%02x%02x", key[o], key[o + 1],
                      key[o + 2], key[o + 3]);
        out.insert(out.end(), {hex8(w).substr(2), std::to_string(w), bytesHex});
    }
    for (size_t k : std::initializer_list<size_t>{1, 2})
        out.push_back(hex8(testutil::ref_crc32(image.data() + 260 * k, 256)).substr(2));
    return out;
}

TEST_F(Inspect, ReportsOfImagesWithKeyMaterialShowNoneOfIt) {
    struct Image {
        const char *file;
        const char *kind;
        bool damaged;  // one application byte flipped
    };
    const Image images[] = {
        {"fac.bin", "factory", false},     {"fac.bin", "factory", true},
        {"dev.bin", "development", false}, {"dev.bin", "development", true},
        {"facblk.bin", "factory", false},  {"facblk.bin", "factory", true},
        {"devblk.bin", "development", false}, {"devblk.bin", "development", true},
    };
    const std::vector<std::string> forms[] = {
        {}, {"-k", "k.bin"}, {"-t", "blocked"}, {"-t", "encrypted", "-k", "k.bin"}};
    const Bytes key = bytes("k.bin");
    for (const Image &img : images) {
        const Bytes b = img.damaged ? flipped(bytes(img.file), 8192 + 1000) : bytes(img.file);
        testutil::write_file(file("carrier.bin"), b);
        const std::vector<std::string> traces = key_material_traces(key, b);
        for (const auto &form : forms) {
            for (bool json : {false, true}) {
                std::vector<std::string> args = form;
                args.push_back("carrier.bin");
                if (json) args.push_back("-j");
                const std::string forced = form.empty() || form[0] != "-t" ? "" : form[1];
                SCOPED_TRACE(std::string(img.file) + (img.damaged ? " damaged" : "") + " " +
                             (forced.empty() ? "detected" : forced) + (json ? " json" : ""));
                RunResult r = inspect(args);
                EXPECT_EQ(r.status, img.damaged || !forced.empty() ? 1 : 0) << r.out << r.err;
                for (const std::string &t : traces) {
                    EXPECT_EQ(r.out.find(t), std::string::npos) << t << "\n" << r.out;
                    EXPECT_EQ(r.err.find(t), std::string::npos) << t << "\n" << r.err;
                }
                if (forced.empty()) {
                    // Found as what it is, the damage named with its place.
                    if (json) {
                        EXPECT_EQ(parse_json(r.out)["kind"].str(), img.kind);
                    } else {
                        EXPECT_NE(r.out.find(std::string("\nkind    ") + img.kind + " ("),
                                  std::string::npos)
                            << r.out;
                    }
                    if (img.damaged && !json) {
                        EXPECT_TRUE(fails_at(r.out, "crc_value", 8396)) << r.out;
                    }
                    continue;
                }
                // Forced: the checks still fail with their places; the computed values are
                // withheld, and a note says why.
                if (json) {
                    Json j = parse_json(r.out);
                    EXPECT_TRUE(j["crc_computed"].is_null());
                    EXPECT_GT(j["bad_blocks"].num(), 0);
                    bool trailers = false;
                    for (const Json &c : j["checks"].arr()) {
                        if (c["name"].str() != "block_trailers") continue;
                        trailers = true;
                        EXPECT_FALSE(c["ok"].boolean());
                        EXPECT_EQ(c["offset"].num(), j["first_bad_offset"].num());
                    }
                    EXPECT_TRUE(trailers) << r.out;
                } else {
                    EXPECT_NE(r.out.find("\nnote    computed CRCs are withheld: the file carries "
                                         "key material"),
                              std::string::npos)
                        << r.out;
                    EXPECT_EQ(r.out.find("computed 0x"), std::string::npos) << r.out;
                    EXPECT_TRUE(fails_at(r.out, "block_trailers")) << r.out;
                    EXPECT_TRUE(fails_at(r.out, "crc_value", 204)) << r.out;
                }
            }
        }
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

TEST_F(Inspect, DecryptGivesBackThePlainImage) {
    RunResult r = inspect({"--key=k.bin", "--decrypt=dec.bin", "-q", "enc.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(bytes("dec.bin"), bytes("blk.bin"));
    EXPECT_EQ(bytes("dec.bin"), testutil::ref_blocked(bytes("app.bin")));
#ifndef _WIN32
    // A device or FIFO is written directly, from a second reading checked
    // chunk by chunk. The FIFO's reader is open before the checker opens it,
    // and reads until the checker closes it.
    RunResult dev = inspect({"-q", "-k", "k.bin", "-o", "/dev/null", "enc.bin"});
    EXPECT_EQ(dev.status, 0) << dev.err;
    EXPECT_EQ(dev.out + dev.err, "");
    ASSERT_EQ(mkfifo(file("dec.fifo").c_str(), 0600), 0);
    const int fd = open(file("dec.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    Bytes got;
    std::thread reader([fd, &got] {
        uint8_t buf[4096];
        for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 20000) > 0; p.revents = 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0) got.insert(got.end(), buf, buf + n);
        }
    });
    RunResult fifo = inspect({"-q", "-k", "k.bin", "-o", "dec.fifo", "enc.bin"});
    reader.join();
    close(fd);
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(fifo.err, "");
    EXPECT_TRUE(got == bytes("blk.bin")) << got.size();
#endif
}

TEST_F(Inspect, DecryptNeverOverwritesItsInputsAndChecksWrites) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: POSIX links, /dev/full and a file-size limit; WindowsFiles.OutputThatIsAnInputIsRefused covers Windows";
#else
    const Bytes enc = bytes("enc.bin"), key = bytes("k.bin");
    ASSERT_EQ(link(file("enc.bin").c_str(), file("enc_link.bin").c_str()), 0);
    ASSERT_EQ(symlink("k.bin", file("k_sym.bin").c_str()), 0);
    for (const char *out : {"enc.bin", "./enc.bin", "enc_link.bin", "k.bin", "k_sym.bin"}) {
        SCOPED_TRACE(out);
        RunResult r = inspect({"-q", "-k", "k.bin", "-o", out, "enc.bin"});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with(std::string("error: ") + out + ": refused as output"))
            << r.err;
    }
    EXPECT_EQ(bytes("enc.bin"), enc);
    EXPECT_EQ(bytes("k.bin"), key);

    RunResult full = inspect({"-q", "-k", "k.bin", "-o", "/dev/full", "enc.bin"});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "error: /dev/full: cannot write: No space left on device\n");

    RunResult part = inspect({"-q", "-k", "k.bin", "-o", "part.bin", "enc.bin"},
                             RunOptions().in(dir->path()).limit(1000));
    EXPECT_EQ(part.status, 2);
    EXPECT_NE(part.err.find("part.bin"), std::string::npos) << part.err;
    EXPECT_FALSE(testutil::exists(file("part.bin")));
#endif
}

TEST_F(Inspect, DecryptWritesNothingUnlessTheImageHolds) {
    testutil::write_file(file("badenc.bin"), flipped(bytes("enc.bin"), 600));
    for (const char *in : {"blk.bin", "badenc.bin"}) {
        SCOPED_TRACE(in);
        RunResult r = inspect({"-q", "-k", "k.bin", "-o", "none.bin", in});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(std::string("error: ") + in + ": ")) << r.err;
        EXPECT_FALSE(testutil::exists(file("none.bin")));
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

TEST_F(Inspect, CommandLine) {
#ifndef _WIN32
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
#endif
    testutil::write_file(file("short_key.bin"), Bytes(63, 1));
    struct Case {
        std::vector<std::string> args;
        std::string err;  // start of standard error
    };
    const Case errors[] = {
        {{}, "error: no FILE given"},
        {{"-k", "k.bin", "-o", "x.bin", "enc.bin", "blk.bin"}, "error: --decrypt takes one FILE"},
        {{"--sbl=", "fac.bin"}, "error: --sbl needs a file name"},
        {{"--sbl", "big.bin", "fac.bin"}, "error: big.bin: not an SBL: more than the 8192 bytes"},
        {{"-t", "bogus", "blk.bin"}, "error: unknown kind 'bogus'"},
        {{"-t", "bo\ngus\x1b", "blk.bin"}, "error: unknown kind 'bo\\ngus\\033', not one of"},
        {{"--bogus", "blk.bin"}, "error: unknown option: --bogus"},
        {{"-x", "blk.bin"}, "error: unknown option: -x"},
        {{"blk.bin", "-k"}, "error: option requires an argument: -k"},
        {{"--type=encrypted", "enc.bin"}, "error: --type encrypted needs --key"},
        {{"-o", "x.bin", "enc.bin"}, "error: --decrypt needs --key"},
        {{"--key=", "enc.bin"}, "error: --key needs a file name"},
        {{"missing.bin"}, "error: missing.bin: cannot read: No such file or directory"},
        {{"."}, "error: .: cannot read: Is a directory"},
#ifdef _WIN32
        {{"NUL"}, "error: NUL: cannot read: not a regular file"},
#else
        {{"fifo"}, "error: fifo: cannot read: not a regular file"},
#endif
        {{"-k", "missing.bin", "enc.bin"}, "error: missing.bin: cannot read:"},
        {{"-k", "short_key.bin", "enc.bin"}, "error: short_key.bin: not a key file: 63 bytes"},
    };
    for (const Case &c : errors) {
        SCOPED_TRACE(c.err);
        RunResult r = inspect(c.args, RunOptions().in(dir->path()).within(5));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    EXPECT_FALSE(testutil::exists(file("x.bin")));

    RunResult v = inspect({"--version", "blk.bin"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "sblimage-inspect " SBLIMAGE_VERSION "\n");
    EXPECT_EQ(inspect({"-V"}).out, v.out);
    RunResult h = inspect({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_TRUE(h.out.starts_with("Usage: sblimage-inspect [options] FILE...\n"));
    EXPECT_EQ(inspect({"--help"}).out, h.out);

    // Quiet: the status alone; options may follow FILE.
    testutil::write_file(file("q.bin"), flipped(bytes("blk.bin"), 300));
    RunResult ok = inspect({"blk.bin", "--quiet"}), bad = inspect({"q.bin", "-q"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(ok.out + ok.err + bad.out + bad.err, "");
    EXPECT_EQ(inspect({"--type=key", "blk.bin", "-q"}).status, 1);
}

// A file name may hold any byte but NUL. Forged lines: a name with newlines
// that tries to add a passing result line to a damaged image's report.
TEST_F(Inspect, TextReportShowsEveryFileNameOnOneLine) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names cannot hold the control characters this test puts in one";
#else
    const std::string forged = "evil\nresult  ok, 7 checks hold\n";
    testutil::write_file(file(forged), flipped(bytes("blk.bin"), 1000));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{forged}, {"-o", "out.bin", "-k", "k.bin", forged}}) {
        RunResult r = inspect(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.starts_with("file    evil\\nresult  ok, 7 checks hold\\n\nkind    "))
            << r.out;
        EXPECT_EQ(r.out.find("\nresult  ok"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nresult  FAIL, 2 of 7 checks failed: crc_value, block_trailers\n"),
                  std::string::npos);
        // An error line that names the file escapes it alike.
        if (args.size() > 1) {
            EXPECT_EQ(r.err,
                      "error: evil\\nresult  ok, 7 checks hold\\n: not an encrypted image; "
                      "out.bin not written\n");
        }
    }
    // The JSON report keeps the name as it is, in a JSON string.
    Json j = parse_json(inspect({"-j", forged}).out);
    EXPECT_EQ(j["file"].str(), forged);
#endif
}

// Runs the built checker in dir with standard output and standard error on
// one pipe, as a log or `2>&1 | less` takes them. Returns everything it wrote
// and its exit status (1000 + the signal when one ended it).
std::pair<std::string, int> run_on_one_pipe(const std::filesystem::path &dir,
                                            std::vector<std::string> args) {
    args.insert(args.begin(), "sblimage-inspect");
    const RunResult r = testutil::run(SBLIMAGE_INSPECT_EXE, args, RunOptions().in(dir).merge());
    return {r.out, r.status};
}

// A report and then an error line, both through one pipe: the report comes
// first, whole, byte for byte as on separate streams.
TEST_F(Inspect, ReportAndErrorKeepTheirOrderInOnePipe) {
    testutil::write_file(file("badenc.bin"), flipped(bytes("enc.bin"), 600));
    const std::vector<std::string> cases[] = {
        {"-k", "k.bin", "-o", "none.bin", "blk.bin"},        // not an encrypted image
        {"-k", "k.bin", "-o", "none.bin", "badenc.bin"},     // checks failed
        {"-j", "-k", "k.bin", "-o", "none.bin", "blk.bin"},  // the JSON report alike
        {"-k", "k.bin", "-o", "enc.bin", "enc.bin"},         // refused as output
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[args.size() - 2] + " " + args.back());
        const RunResult apart = inspect(args);
        ASSERT_NE(apart.out, "");
        ASSERT_NE(apart.err, "");
        const auto [all, status] = run_on_one_pipe(dir->path(), args);
        EXPECT_EQ(status, apart.status);
        EXPECT_EQ(all, apart.out + apart.err);
    }
    EXPECT_FALSE(testutil::exists(file("none.bin")));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// An image far larger than the memory the checker may have is read in
// chunks: checked, with and without a key, and nothing written for it.
TEST_F(Inspect, ImagesLargerThanItsMemoryAreChecked) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: needs an address-space limit (RLIMIT_AS)";
#else
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than any RLIMIT_AS "
                        "that would show the fault";
    if (!testutil::emulator().empty())
        GTEST_SKIP() << "the emulator ignores the address-space limit (RLIMIT_AS) of its guest";
    testutil::write_file(file("huge.bin"), {});
    ASSERT_EQ(truncate(file("huge.bin").c_str(), 1 << 30), 0);  // sparse
    const std::vector<std::string> cases[] = {
        {"huge.bin"},
        {"-j", "-k", "k.bin", "huge.bin"},
        {"-q", "-k", "k.bin", "-o", "out.bin", "huge.bin"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args.front());
        RunResult r = inspect(args, RunOptions().in(dir->path()).memory(256LL << 20).within(120));
        EXPECT_EQ(r.status, 1);  // zeros: of no kind
        if (args.front() == "-q") {
            EXPECT_EQ(r.err, "error: huge.bin: not an encrypted image; out.bin not written\n");
        } else {
            EXPECT_NE(r.out.find("\"kind\":\"unknown\"") == std::string::npos,
                      r.out.find("\nkind    unknown (") == std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_FALSE(testutil::exists(file("out.bin")));
    std::filesystem::remove(file("huge.bin"));
#endif
}

// --key reads and --decrypt writes an encrypted image in far less memory
// than the file's.
TEST_F(Inspect, KeyNeedsNoSecondCopyOfTheImage) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: needs an address-space limit (RLIMIT_AS)";
#else
    if (kAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than any RLIMIT_AS "
                        "that would show the fault";
    if (!testutil::emulator().empty())
        GTEST_SKIP() << "the emulator ignores the address-space limit (RLIMIT_AS) of its guest";
    build({"-g", "bk.bin"}, 255);
    testutil::write_file(file("bigapp.bin"), testutil::make_app(64 << 20));
    build({"bigapp.bin", "bigapp_blk.bin"});
    build({"-e", "bk.bin", "bigapp.bin", "bigapp_enc.bin"});
    const long long size = static_cast<long long>(std::filesystem::file_size(file("bigapp_enc.bin")));
    const RunOptions tight = RunOptions().in(dir->path()).memory(size / 4 + (40LL << 20));

    RunResult check = inspect({"-q", "-k", "bk.bin", "bigapp_enc.bin"}, tight);
    EXPECT_EQ(check.status, 0) << check.err;
    RunResult dec = inspect({"-q", "-k", "bk.bin", "-o", "bigapp_dec.bin", "bigapp_enc.bin"}, tight);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out + dec.err, "");
    EXPECT_TRUE(bytes("bigapp_dec.bin") == bytes("bigapp_blk.bin"));
    for (const char *f : {"bigapp.bin", "bigapp_blk.bin", "bigapp_enc.bin", "bigapp_dec.bin"})
        std::filesystem::remove(file(f));
#endif
}

// The SHA-256 of path as sha256sum prints it: an independent computation.
[[maybe_unused]] std::string sha256sum(const std::string &path) {  // unused on Windows
    RunResult r = testutil::run("/usr/bin/sha256sum", {"sha256sum", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
}

// The value of the text report's line that starts with label ("sha256  "),
// up to the first space; "" when there is none.
[[maybe_unused]] std::string text_field(const std::string &report, const std::string &label) {
    const size_t at = report.find("\n" + label);
    if (at == std::string::npos) return "";
    const size_t from = at + 1 + label.size();
    return report.substr(from, report.find_first_of(" \n", from) - from);
}

// Every file's SHA-256 and, where a key goes with it, the key fingerprint:
// the first 16 hex digits of the SHA-256 of the 64 key-material bytes, the
// same for a key file, the images built with it and an encrypted image under
// it. Files of many chunks and ending in part of a block too.
TEST_F(Inspect, Sha256AndKeyFingerprintOfEveryKind) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the reference digests come from /usr/bin/sha256sum";
#else
    testutil::write_file(file("abc.bin"), {'a', 'b', 'c'});
    testutil::write_file(file("empty.bin"), {});
    Bytes tail = testutil::ref_blocked(testutil::make_app(400000));
    tail.insert(tail.end(), {1, 2, 3, 4, 5, 6, 7});
    testutil::write_file(file("tail.bin"), tail);
    Bytes k = bytes("k.bin"), k2 = bytes("k2.bin");
    testutil::write_file(file("k64.bin"), Bytes(k.begin(), k.begin() + 64));
    testutil::write_file(file("k2_64.bin"), Bytes(k2.begin(), k2.begin() + 64));
    const std::string fp = sha256sum(file("k64.bin")).substr(0, 16);
    const std::string fp2 = sha256sum(file("k2_64.bin")).substr(0, 16);
    ASSERT_NE(fp, fp2);
    struct Case {
        std::vector<std::string> args;
        std::string sha;  // "" for sha256sum's
        std::string fingerprint;
    };
    const Case cases[] = {
        // Known vectors.
        {{"empty.bin"}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""},
        {{"abc.bin"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", ""},
        {{"blk.bin"}, "", ""},
        {{"tail.bin"}, "", ""},
        {{"nokey.bin"}, "", ""},
        {{"-k", "k.bin", "nokey.bin"}, "", ""},
        {{"k.bin"}, "", fp},
        {{"k2.bin"}, "", fp2},
        {{"fac.bin"}, "", fp},
        {{"-k", "k2.bin", "fac.bin"}, "", fp},  // the image's own material, which differs
        {{"dev.bin"}, "", fp},
        {{"bigfac.bin"}, "", fp},
        {{"-k", "k.bin", "enc.bin"}, "", fp},
        {{"-k", "k.bin", "k.bin_dis_sec"}, "", fp},
        {{"enc.bin"}, "", ""},
        {{"-t", "encrypted", "-k", "k2.bin", "enc.bin"}, "", fp2},
        {{"-t", "blocked", "fac.bin"}, "", ""},
    };
    for (const Case &c : cases) {
        const std::string name = c.args.back();
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::string sha = c.sha.empty() ? sha256sum(file(name)) : c.sha;
        RunResult text = inspect(c.args);
        EXPECT_EQ(text_field(text.out, "sha256  "), sha) << text.out;
        EXPECT_EQ(text_field(text.out, "key-fp  "), c.fingerprint) << text.out;
        if (!c.fingerprint.empty()) {
            EXPECT_NE(text.out.find("key-fp  " + c.fingerprint + " (key fingerprint: SHA-256 of "),
                      std::string::npos)
                << text.out;
        }
        std::vector<std::string> jargs = c.args;
        jargs.push_back("-j");
        Json j = parse_json(inspect(jargs).out);
        EXPECT_EQ(j["sha256"].str(), sha);
        if (c.fingerprint.empty()) {
            EXPECT_TRUE(j["key_fingerprint"].is_null());
            EXPECT_TRUE(j["key_fingerprint_of"].is_null());
        } else {
            EXPECT_EQ(j["key_fingerprint"].str(), c.fingerprint);
            EXPECT_FALSE(j["key_fingerprint_of"].str().empty());
        }
    }
#endif
}

// --sbl: the SBL region as the build lays it out from the given SBL, for
// every factory-style kind; the bytes of key material and mode word are the
// business of their own checks.
TEST_F(Inspect, SblRegionAgainstTheGivenSbl) {
    const Bytes sbl = bytes("sbl_nfc.bin");  // 700 bytes
    testutil::write_file(file("sbl_other.bin"), flipped(sbl, 100));
    testutil::write_file(file("sbl_short.bin"), Bytes(sbl.begin(), sbl.begin() + 600));
    testutil::write_file(file("sbl_keyarea.bin"), flipped(sbl, 520));
    testutil::write_file(file("sbl_full.bin"), Bytes(8192, 0x11));
    testutil::write_file(file("fac_fill.bin"), flipped(bytes("fac.bin"), 5000));
    struct Case {
        std::vector<std::string> args;
        int status;
        int64_t at;  // the sbl check's offset when it fails, else -1
    };
    const Case cases[] = {
        {{"--sbl", "sbl_nfc.bin", "fac.bin"}, 0, -1},
        {{"-s", "sbl_nfc.bin", "-k", "k.bin", "dev.bin"}, 0, -1},
        {{"--sbl=sbl_nfc.bin", "nokey.bin"}, 0, -1},
        {{"--sbl", "sbl_other.bin", "fac.bin"}, 1, 100},
        {{"--sbl", "sbl_short.bin", "fac.bin"}, 1, 600},  // the build's fill is expected there
        {{"--sbl", "sbl_full.bin", "fac.bin"}, 1, 0},
        {{"--sbl", "sbl_nfc.bin", "fac_fill.bin"}, 1, 5000},
        // Where the build writes key material the SBL's own bytes do not count...
        {{"--sbl", "sbl_keyarea.bin", "fac.bin"}, 0, -1},
        // ...but in an image without key material they are the SBL's.
        {{"--sbl", "sbl_keyarea.bin", "nokey.bin"}, 1, 520},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = inspect(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string line = check_line(r.out, "sbl");
        if (c.at < 0) {
            EXPECT_TRUE(line.starts_with("ok    sbl ")) << r.out;
        } else {
            EXPECT_TRUE(fails_at(r.out, "sbl", c.at)) << r.out;
        }
    }
    // A file without an SBL region fails the check rather than pass unchecked.
    for (const char *f : {"blk.bin", "k.bin", "app.bin"}) {
        RunResult r = inspect({"--sbl", "sbl_nfc.bin", f});
        EXPECT_EQ(r.status, 1) << f;
        EXPECT_TRUE(check_line(r.out, "sbl").starts_with("FAIL  sbl ")) << r.out;
    }
}

// No check compares the key material of an image with bytes the caller
// chooses. Probe SBLs that differ only in 512..575 and 764..767 give one
// report under every kind the SBL region is checked as, for a factory image
// and one whose mode word is a byte off.
TEST_F(Inspect, SblProbesLearnNothingOfTheKeyMaterial) {
    testutil::write_file(file("fac_mode.bin"), flipped(bytes("fac.bin"), 765));
    const std::vector<std::string> kinds[] = {
        {}, {"-t", "factory"}, {"-t", "development"}, {"-t", "no-key"}};
    for (const char *image : {"fac.bin", "fac_mode.bin"}) {
        // The image's own SBL region, the key material and mode word included,
        // then the same with those bytes changed.
        const Bytes img = bytes(image);
        const Bytes own(img.begin(), img.begin() + 8192);
        std::vector<Bytes> probes = {own, flipped(own, 512), flipped(own, 575), flipped(own, 766)};
        Bytes blank = own;
        std::fill(blank.begin() + 512, blank.begin() + 576, uint8_t{0});
        std::fill(blank.begin() + 764, blank.begin() + 768, uint8_t{0xFF});
        probes.push_back(blank);
        for (const auto &kind : kinds) {
            for (const bool json : {false, true}) {
                SCOPED_TRACE(std::string(image) + " " + testing::PrintToString(kind) +
                             (json ? " json" : ""));
                std::string first;
                for (size_t p = 0; p < probes.size(); ++p) {
                    testutil::write_file(file("probe_sbl.bin"), probes[p]);
                    std::vector<std::string> args = kind;
                    args.insert(args.end(), {"--sbl", "probe_sbl.bin", image});
                    if (json) args.push_back("-j");
                    const RunResult r = inspect(args);
                    if (!json) {
                        // Checked, and holding: the bytes left out are those probed alone.
                        EXPECT_TRUE(check_line(r.out, "sbl").starts_with("ok    sbl ")) << r.out;
                    }
                    if (p == 0) first = r.out;
                    EXPECT_EQ(r.out, first) << "probe " << p;
                }
            }
        }
    }
}

// Under --key the key material check says whether the 64 bytes match and
// nothing more: key files that differ from the right one at different
// offsets give one report.
TEST_F(Inspect, KeyProbesLearnOnlyWhetherTheKeyMatches) {
    const Bytes k = bytes("k.bin");
    const size_t offsets[] = {0, 1, 30, 62, 63};
    for (size_t i = 0; i < std::size(offsets); ++i)
        testutil::write_file(file("probe_k" + std::to_string(i) + ".bin"), flipped(k, offsets[i]));
    const std::vector<std::string> kinds[] = {{}, {"-t", "factory"}, {"-t", "development"}};
    for (const char *image : {"fac.bin", "dev.bin"}) {
        for (const auto &kind : kinds) {
            for (const bool json : {false, true}) {
                SCOPED_TRACE(std::string(image) + " " + testing::PrintToString(kind) +
                             (json ? " json" : ""));
                std::string first;
                for (size_t i = 0; i < std::size(offsets); ++i) {
                    std::vector<std::string> args = kind;
                    args.insert(args.end(), {"-k", "probe_k" + std::to_string(i) + ".bin", image});
                    if (json) args.push_back("-j");
                    const RunResult r = inspect(args);
                    EXPECT_EQ(r.status, 1);
                    if (!json) {
                        EXPECT_EQ(check_line(r.out, "key_material"),
                                  "FAIL  key_material    at 512: differs from the key file's "
                                  "first 64 bytes")
                            << r.out;
                    }
                    if (i == 0) first = r.out;
                    EXPECT_EQ(r.out, first) << "key differing at " << offsets[i];
                }
            }
        }
    }
}

// Any FILE may be a key file or carry key material: the checker may dump no
// core from before it reads the first file, with or without --key.
TEST_F(Inspect, NoCoreDumpFromTheFirstRead) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the probe is the POSIX stand-in's; on Windows the "
                    "checker only turns off the fault dialog";
#else
    // A core limit the checker has to lower itself.
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &was), 0);
    rlimit open{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &open) != 0) {
        open = {was.rlim_max, was.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_CORE, &open), 0);
    }
    const std::vector<std::string> cases[] = {
        {"fac.bin"},
        {"-j", "k.bin", "blk.bin"},
        {"-q", "--sbl", "sbl_nfc.bin", "fac.bin"},
        {"-k", "k.bin", "fac.bin"},
        {"-q", "-k", "k.bin", "-o", "probe_out.bin", "enc.bin"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r =
            inspect(args, RunOptions()
                              .in(dir->path())
                              .fault_build()
                              .setenv("SBLTEST_PROBE=1"));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.err.starts_with("probe: dumpable 0, core limit 0/0\n")) << r.err;
    }
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &was), 0);
#endif
}

// A FILE written while it is read (the probe appends a byte after its first
// read): an error and status 2 whatever the checks found, no report and no
// decrypted image.
TEST_F(Inspect, AFileWrittenWhileItIsReadIsAnError) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the probe that writes the file is the POSIX stand-in's";
#else
#if defined(__s390x__)
    // Under qemu-s390x the lease-break signal never reaches the guest (the
    // writer is held off until the kernel's break time instead); arm64 and
    // i386 under qemu, and native runs, see it.
    if (!testutil::emulator().empty())
        GTEST_SKIP() << "the s390x emulator delivers no lease-break signal";
#endif
    struct Case {
        std::vector<std::string> args;
        const char *image;
        const char *read;  // the read after which the probe appends: FILE's first
    };
    const Case cases[] = {
        {{"changing.bin"}, "blk.bin", "1"},
        {{"-j", "changing.bin"}, "fac.bin", "1"},
        {{"-k", "k.bin", "-o", "changing_out.bin", "changing.bin"}, "enc.bin", "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Bytes img = bytes(c.image);
        testutil::write_file(file("changing.bin"), img);
        const RunResult r =
            inspect(c.args, RunOptions()
                                .in(dir->path())
                                .fault_build()
                                .setenv("SBLTEST_PROBE=1")  // its line comes first
                                .setenv(std::string("SBLTEST_APPEND_AT=") + c.read));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with("\nerror: changing.bin: changed while it was read\n"))
            << r.err;
        // The probe's writer did write it, once the checker let it.
        for (int i = 0; i < 200 && bytes("changing.bin").size() == img.size(); ++i) usleep(10000);
        EXPECT_EQ(bytes("changing.bin").size(), img.size() + 1);
    }
    EXPECT_FALSE(testutil::exists(file("changing_out.bin")));
#endif
}

// A FILE that another process holds open for writing, also one it has
// mapped shared and then closed (writes through the mapping change no
// stamp), is not read at all where a read lease can be had: status 2.
TEST_F(Inspect, AFileOpenForWritingElsewhereIsNotRead) {
#if !defined(__linux__)
    GTEST_SKIP() << "read leases are Linux's";
#else
    if (!testutil::emulator().empty()) GTEST_SKIP() << "leases of the emulated process";
    struct Case {
        const char *name;
        bool mapped;
    };
    for (const Case c : {Case{"open for writing", false}, Case{"mapped shared, closed", true}}) {
        SCOPED_TRACE(c.name);
        testutil::write_file(file("held.bin"), bytes("blk.bin"));
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            const int fd = open(file("held.bin").c_str(), O_RDWR);
            if (fd < 0) _exit(2);
            void *m = nullptr;
            if (c.mapped) {
                m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (m == MAP_FAILED) _exit(3);
                static_cast<volatile char *>(m)[0] = static_cast<volatile char *>(m)[0];
                close(fd);
            }
            char b = 0;
            if (write(ready[1], "x", 1) != 1 || read(done[0], &b, 1) < 0) _exit(4);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        const RunResult r = inspect({"held.bin"}, RunOptions().in(dir->path()));
        EXPECT_EQ(write(done[1], "x", 1), 1);
        close(done[1]);
        close(ready[0]);
        int st = 0;
        waitpid(writer, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: held.bin: open for writing by another process\n");
    }
    // Once the writer is gone the file is read as ever.
    EXPECT_EQ(inspect({"-q", "held.bin"}, RunOptions().in(dir->path())).status, 0);
#endif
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

// Several FILEs: one report each in order, the worst status, and with
// --json one array (one FILE: one object); every object has the schema.
TEST_F(Inspect, SeveralFilesInOneRun) {
    testutil::write_file(file("bad1.bin"), flipped(bytes("blk.bin"), 1000));
    struct Case {
        std::vector<std::string> files;
        int status;
    };
    const Case cases[] = {
        {{"blk.bin", "fac.bin", "k.bin"}, 0},
        {{"blk.bin", "bad1.bin", "fac.bin"}, 1},
        {{"bad1.bin", "missing.bin", "blk.bin"}, 2},
        {{"missing.bin", "bad1.bin"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.files));
        RunResult text = inspect(c.files);
        EXPECT_EQ(text.status, c.status);
        std::vector<std::string> shown;
        for (const std::string &f : c.files) {
            const bool missing = f == "missing.bin";
            EXPECT_EQ(text.out.find("file    " + f + "\n") != std::string::npos, !missing);
            if (missing) {
                EXPECT_EQ(text.err, "error: missing.bin: cannot read: No such file or directory\n");
            } else {
                shown.push_back(f);
            }
        }
        std::vector<std::string> args = c.files;
        args.push_back("--json");
        RunResult json = inspect(args);
        EXPECT_EQ(json.status, c.status);
        Json j = parse_json(json.out);
        ASSERT_EQ(j.arr().size(), shown.size()) << json.out;
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(j.arr()[i]["file"].str(), shown[i]);
            EXPECT_EQ(j.arr()[i]["schema"].num(), 1);
            EXPECT_EQ(j.arr()[i]["ok"].boolean(), shown[i] != "bad1.bin");
        }
        args.push_back("-q");
        RunResult quiet = inspect(args);
        EXPECT_EQ(quiet.status, c.status);
        EXPECT_EQ(quiet.out, "");
    }
    // One FILE: one object, not an array.
    Json one = parse_json(inspect({"-j", "blk.bin"}).out);
    EXPECT_EQ(one["schema"].num(), 1);
    EXPECT_EQ(one["file"].str(), "blk.bin");
    // Every file unreadable: an empty array.
    RunResult none = inspect({"-j", "missing.bin", "missing.bin"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "[]\n");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer) || \
    __has_feature(thread_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

#ifndef _WIN32
// Peak resident set of sblimage-inspect run with args, in KiB, from wait4.
long peak_kib(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"sblimage-inspect"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(SBLIMAGE_INSPECT_EXE, argv.data());
        _exit(127);
    }
    int wstatus = 0;
    rusage use{};
    EXPECT_EQ(wait4(pid, &wstatus, 0, &use), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) <= 1) << wstatus;
    return use.ru_maxrss;
}

#endif  // !_WIN32

TEST(InspectStream, MemoryDoesNotGrowWithTheFile) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the peak resident set comes from wait4";
#else
    if (kSanitizer) GTEST_SKIP() << "the sanitizers' shadow memory grows with what is touched";
    if (!testutil::emulator().empty())
        GTEST_SKIP() << "the emulator's own memory is counted with the guest's";
    testutil::TempDir dir;
    testutil::write_file(dir.file("k.bin"), testutil::pattern(256, 9));
    for (const auto &[name, size] : {std::pair{"small.bin", 1L << 20}, std::pair{"huge.bin", 1L << 30}}) {
        testutil::write_file(dir.file(name), {});
        ASSERT_EQ(truncate(dir.file(name).c_str(), size), 0);  // sparse
    }
    for (const bool key : {false, true}) {
        SCOPED_TRACE(key ? "with --key" : "without a key");
        std::vector<std::string> args = {"-q"};
        if (key) args.insert(args.end(), {"-k", dir.file("k.bin")});
        std::vector<std::string> small = args, huge = args;
        small.push_back(dir.file("small.bin"));
        huge.push_back(dir.file("huge.bin"));
        const long base = peak_kib(small), big = peak_kib(huge);
        EXPECT_LE(big - base, 4 * 1024) << base << " KiB for 1 MiB, " << big << " KiB for 1 GiB";
        EXPECT_LE(big, 8 * 1024);
    }
    // A read-back dump compared with its image, with the report's digests:
    // the image followed by erased (here zero) bytes up to 1 MiB and 1 GiB.
    const Bytes img = testutil::ref_blocked(testutil::make_app(3000));
    testutil::write_file(dir.file("img.bin"), img);
    for (const auto &[name, size] : {std::pair{"dump1m.bin", 1L << 20}, std::pair{"dump1g.bin", 1L << 30}}) {
        testutil::write_file(dir.file(name), img);
        ASSERT_EQ(truncate(dir.file(name).c_str(), size), 0);
    }
    const std::vector<std::string> against = {"--against=" + dir.file("img.bin"), "--erased=0x00"};
    std::vector<std::string> small = against, huge = against;
    small.push_back(dir.file("dump1m.bin"));
    huge.push_back(dir.file("dump1g.bin"));
    const long base = peak_kib(small), big = peak_kib(huge);
    EXPECT_LE(big - base, 4 * 1024) << base << " KiB for 1 MiB, " << big << " KiB for 1 GiB";
    EXPECT_LE(big, 8 * 1024);
#endif
}

}  // namespace
