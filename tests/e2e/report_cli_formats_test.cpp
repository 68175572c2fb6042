// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-inspect's reports: the JSON report agreeing with the text one,
// file names and the order of report and errors in one pipe, the SHA-256 and
// key fingerprint of every kind, several files in one run, and the command
// line's options and errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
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
using testutil::flipped;

class Inspect : public testutil::InspectOutputs {};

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

}  // namespace
