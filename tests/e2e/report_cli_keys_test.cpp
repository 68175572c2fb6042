// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-inspect and key material: none of it, nor the key derived from it,
// in any report; what a probe with a given SBL or key learns; and no core
// dump of a process that holds it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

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
using testutil::key_material_traces;

class Inspect : public testutil::InspectOutputs {};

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

}  // namespace
