// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// sblimage-inspect on what reached a device: application_sha256 of an
// application and of every image sblimage builds from it, recomputed by
// Python's hashlib from the formats page's definition; the coverage note of
// a factory image over 32 KiB; --against with read-back dumps, another
// device's image, and an image that fails its own checks; the options'
// usage errors.
#include <gtest/gtest.h>

#include <memory>

#include "support/json_reader.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::Json;
using testutil::parse_json;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::TempDir;

// The first argument is taken by value, so the append works on a copy and the caller's bytes stay
// as they were; blk3000.bin's bytes go through here several times in one test.
Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The images are built once for the suite, and the tests share the directory. A test that needs a
// damaged or extended file writes it under a name of its own, such as flip.bin or devA.bin.
// Overwriting one of the built images would change what later tests see.
class Against : public ::testing::Test {
protected:
    // Static because the suite-level set-up has no fixture object and each test gets a new one. It
    // is null outside the span from SetUpTestSuite to TearDownTestSuite, so file() and inspect()
    // may be called only between the two.
    static inline std::unique_ptr<TempDir> dir;

    static std::string file(const std::string &name) { return dir->file(name); }

    // A failed ASSERT leaves this function alone, not SetUpTestSuite: the remaining builds still
    // run, and the tests that need the missing image fail later on. The tool runs inside the
    // directory, so the arguments are bare file names.
    static void build(const std::vector<std::string> &args) {
        RunResult r = testutil::run_tool(args, RunOptions().in(dir->path()));
        ASSERT_EQ(r.status, 0) << r.err;
    }

    static void SetUpTestSuite() {
        dir = std::make_unique<TempDir>();
        // Written before the first build. No command line below names this file.
        testutil::write_file(file("sbl_nfc.bin"), testutil::pattern(3000, 4));
        testutil::write_file(file("k.bin"), testutil::pattern(256, 5));
        testutil::write_file(file("k2.bin"), testutil::pattern(256, 6));
        // The sizes sit around two limits, the 256-byte block and 32768 bytes. 3000 needs padding
        // to 3072, 32768 is exactly 128 blocks and needs none, and 40000 pads to 40192 and runs
        // past 32768.
        for (const char *n : {"3000", "32768", "40000"}) {
            const std::string app = std::string("app") + n + ".bin";
            testutil::write_file(file(app), testutil::make_app(std::stoul(n)));
            // Each output name is a kind followed by the application's size. The tests put the
            // names together again from those two parts, so a new kind or size has to follow the
            // same scheme.
            build({app, std::string("blk") + n + ".bin"});
            build({"-e", "k.bin", app, std::string("enc") + n + ".bin"});
            build({"-f", "k.bin", app, std::string("fac") + n + ".bin"});
            build({"-d", "k.bin", app, std::string("dev") + n + ".bin"});
            // The same option as for the fac images, but with no key file on the command line.
            build({"-f", app, std::string("nokey") + n + ".bin"});
        }
        // Differs from the fac3000.bin build in the key file alone, which lets tests set two
        // images of one application side by side.
        build({"-f", "k2.bin", "app3000.bin", "fac3000b.bin"});
    }
    static void TearDownTestSuite() { dir.reset(); }

    // run() takes the executable's path apart from the argument list, so the program name has to
    // be put in front as argument zero. The vector is a copy, so the caller's list keeps its first
    // element.
    static RunResult inspect(std::vector<std::string> args) {
        args.insert(args.begin(), "sblimage-inspect");
        return testutil::run(SBLIMAGE_INSPECT_EXE, args, RunOptions().in(dir->path()));
    }
    // Status 0 and status 1 both come with a report, 1 meaning a failed check or a difference, so
    // both are accepted here. Status 2 is the one for usage errors and unreadable files. EXPECT is
    // used because an ASSERT cannot return from a function that yields a value.
    static Json json_of(const std::vector<std::string> &args) {
        RunResult r = inspect(args);
        EXPECT_LE(r.status, 1) << r.err;
        return parse_json(r.out);
    }
};

// The formats page's definition, computed by Python's hashlib on the
// application file; empty when there is no Python.
std::string python_app_sha256(const std::string &path) {
#ifdef SBLIMAGE_PYTHON3
    // -len(a) % 256 is the distance to the next multiple of 256: 3000 bytes get 72 bytes of 0xff
    // and become 3072, while 32768 get none. Bytes 196 to 207 are then zeroed. The test for an
    // empty array matters because assigning to that slice of an empty bytearray would make it 12
    // bytes long.
    const std::string script =
        "import hashlib,sys\n"
        "a = bytearray(open(sys.argv[1], 'rb').read())\n"
        "a += b'\\xff' * (-len(a) % 256)\n"
        "if a:\n"
        "    a[196:208] = bytes(12)\n"
        "print(hashlib.sha256(a).hexdigest())\n";
    // The path travels as an argument, sys.argv[1], and not inside the script text, so it needs no
    // quoting.
    RunResult r = testutil::run(SBLIMAGE_PYTHON3, {"python3", "-c", script, path});
    // A failed run may leave the output empty, which the caller takes for "no Python" and skips;
    // this check still makes the test fail.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
#else
    (void)path;
    return "";
#endif
}

TEST_F(Against, OneApplicationDigestForTheApplicationAndEveryImageOfIt) {
    for (const char *n : {"3000", "32768", "40000"}) {
        SCOPED_TRACE(std::string("application of ") + n + " bytes");
        const std::string app = std::string("app") + n + ".bin";
        // The digest of the bare application is the reference for the five images made from it.
        const std::string want = json_of({"-j", app})["application_sha256"].str();
        // 32 bytes in hex. Checked first, since two empty strings would compare equal further
        // down.
        ASSERT_EQ(want.size(), 64u);
        const std::string py = python_app_sha256(file(app));
        if (!py.empty()) {
            EXPECT_EQ(want, py) << "hashlib, from the formats page's definition";
        }
        // The key file is given for all five kinds so that one command line serves them. The enc
        // images need it: without it they are reported as being of no known kind.
        for (const char *kind : {"blk", "enc", "fac", "dev", "nokey"}) {
            const std::string img = std::string(kind) + n + ".bin";
            const Json j = json_of({"-j", "-k", "k.bin", img});
            EXPECT_TRUE(j["ok"].boolean()) << img;
            EXPECT_EQ(j["application_sha256"].str(), want) << img;
            EXPECT_TRUE(j["application_sha256_why"].is_null()) << img;
        }
        // Another key, another SBL: the same application.
        EXPECT_EQ(json_of({"-j", "fac3000b.bin"})["application_sha256"].str(),
                  json_of({"-j", "fac3000.bin"})["application_sha256"].str());
    }
#ifndef SBLIMAGE_PYTHON3
    // Placed at the end so that the comparisons between images have already run; the skip just
    // tells that the outside reference was absent.
    GTEST_SKIP() << "no Python 3 was found when configuring: the digests were not recomputed";
#endif
}

// Two sorts of null digest are told apart: one that exists but cannot be worked out, which carries
// a reason, and one for a file without an application, which carries none.
TEST_F(Against, WhereTheApplicationDigestCannotBeKnownTheReportSaysWhy) {
    RunResult r = inspect({"enc3000.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\napp-sha unknown: the file is of no known kind; an encrypted image's "
                         "application is known only under its key file (-k)\n"),
              std::string::npos)
        << r.out;
    const Json j = json_of({"-j", "enc3000.bin"});
    EXPECT_TRUE(j["application_sha256"].is_null());
    EXPECT_NE(j["application_sha256_why"].str().find("-k"), std::string::npos);
    // A key file holds no application: null, and no reason.
    Bytes key = testutil::pattern(256, 8);
    // From 192 to 215 the pattern gives way to two set words and four zero words, at 200, 204, 208
    // and 212. With these in place the file is reported as kind "key". The fixture's k.bin is
    // plain pattern without them.
    testutil::put_le32(key, 192, 0xFEEDA5A5);
    testutil::put_le32(key, 196, 192);
    for (size_t at = 200; at < 216; at += 4) testutil::put_le32(key, at, 0);
    testutil::write_file(file("realkey.bin"), key);
    const Json k = json_of({"-j", "realkey.bin"});
    EXPECT_EQ(k["kind"].str(), "key");
    EXPECT_TRUE(k["application_sha256"].is_null());
    EXPECT_TRUE(k["application_sha256_why"].is_null());
}

TEST_F(Against, BytesPastTheFactoryCrcAreSaidToBeUncovered) {
    for (const char *kind : {"fac", "dev", "nokey"}) {
        SCOPED_TRACE(kind);
        const Json big = json_of({"-j", std::string(kind) + "40000.bin"});
        // An ASSERT, because the next lines index into the array.
        ASSERT_FALSE(big["uncovered"].is_null());
        EXPECT_EQ(big["uncovered"].arr().at(0).num(), 32768);
        // The range is inclusive and counts the padding: 40000 bytes pad to 157 blocks, 40192
        // bytes, so the last offset is 40191. The 32768-byte application ends just where the range
        // would begin, hence null there.
        EXPECT_EQ(big["uncovered"].arr().at(1).num(), 40191);
        EXPECT_TRUE(json_of({"-j", std::string(kind) + "32768.bin"})["uncovered"].is_null());
    }
    EXPECT_TRUE(json_of({"-j", "blk40000.bin"})["uncovered"].is_null());  // every byte in a CRC
    // A flipped byte there: every check still holds, and the note says why.
    Bytes fac = testutil::read_file(file("fac40000.bin"));
    // In this image the application starts at 8192, so application offset 35000 is file offset
    // 43192. It lies between 32768 and 40191, where no CRC notices the flip.
    fac.at(8192 + 35000) ^= 1;
    testutil::write_file(file("fac40000x.bin"), fac);
    RunResult r = inspect({"fac40000x.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nnote    application bytes 32768..40191 are not covered by any CRC\n"),
              std::string::npos)
        << r.out;
    // Against the image it came from, the byte is found.
    r = inspect({"--against=fac40000.bin", "fac40000x.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\ndiffers first at application offset 35000; 1 byte differs in all, "
                         "key material left out\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Against, ReadBackDumpsAreSaidToHoldTheImageOrWhereTheyDiffer) {
    const Bytes blk = testutil::read_file(file("blk3000.bin"));
    const Bytes ff(4096, 0xFF);
    testutil::write_file(file("dump.bin"), concat(blk, ff));
    Bytes flip = concat(blk, ff);
    // The image is made of 260-byte units, 256 data bytes and a 4-byte CRC: 3000 bytes pad to 12
    // blocks, 3120 bytes. Offset 1500 is 5 * 260 + 200, which the report calls block 5, data byte
    // 200.
    flip.at(1500) ^= 4;
    testutil::write_file(file("flip.bin"), flip);
    // The tail is 0x00 where the default erased value is 0xff, so the same file differs by default
    // and holds the image under --erased=0x00 or --erased=any.
    testutil::write_file(file("zeros.bin"), concat(blk, Bytes(100, 0)));
    // 0x10000 bytes come before the image, so it is found only with --at=0x10000, which the report
    // prints as 65536.
    testutil::write_file(file("whole.bin"), concat(concat(Bytes(0x10000, 0xFF), blk), ff));
    testutil::write_file(file("short.bin"), Bytes(blk.begin(), blk.begin() + 2000));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;  // a line the report must have
    };
    const Case cases[] = {
        {{"--against=blk3000.bin", "blk3000.bin"}, 0, "\nholds   the same bytes: 3120\n"},
        {{"--against=blk3000.bin", "dump.bin"}, 0,
         "\nholds   blk3000.bin's 3120 bytes, then 4096 erased bytes (0xff)\n"},
        {{"--against=blk3000.bin", "flip.bin"}, 1,
         "\ndiffers first at block 5, data byte 200 (image offset 1500); 1 byte differs in all\n"},
        {{"--against=blk3000.bin", "zeros.bin"}, 1,
         "\ndiffers first at byte 0 after the image's end (image offset 3120); 100 bytes differ in all\n"},
        {{"--against=blk3000.bin", "--erased=0x00", "zeros.bin"}, 0, "then 100 erased bytes (0x00)\n"},
        {{"--against=blk3000.bin", "--erased=any", "zeros.bin"}, 0, "then 100 erased bytes (any value)\n"},
        {{"--against=blk3000.bin", "--at=0x10000", "whole.bin"}, 0,
         "\nagainst blk3000.bin, at offset 65536 of the file (bytes before it not compared)\n"},
        {{"--against=blk3000.bin", "short.bin"}, 1, "\nshort   short.bin ends at 2000 of blk3000.bin's 3120 bytes\n"},
        {{"-k", "k.bin", "--against=enc3000.bin", "blk3000.bin"}, 1,
         "\nnote    the same application as enc3000.bin (equal application_sha256); what differs: kind\n"},
        // Several FILEs: the worst status.
        {{"--against=blk3000.bin", "dump.bin", "flip.bin", "blk3000.bin"}, 1, "\nresult  FAIL, does not hold blk3000.bin\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args.front());
        RunResult r = inspect(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Most expected lines begin with a newline, which ties the match to the start of a report
        // line. The two erased-tail cases match the end of a line instead.
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        // IMAGE's own report comes first.
        EXPECT_EQ(r.out.find("file    "), 0u);
    }
    // The JSON: IMAGE's report, then each FILE's with its against object.
    RunResult r = inspect({"-j", "--against=blk3000.bin", "dump.bin", "flip.bin"});
    EXPECT_EQ(r.status, 1);
    const Json j = parse_json(r.out);
    ASSERT_EQ(j.arr().size(), 3u);
    EXPECT_EQ(j.arr()[0]["file"].str(), "blk3000.bin");
    // A missing member throws in this reader, unlike a member that is present and null. IMAGE's
    // own entry must have no against object at all.
    EXPECT_THROW(j.arr()[0]["against"], std::runtime_error);
    const Json &held = j.arr()[1]["against"];
    EXPECT_TRUE(held["holds"].boolean());
    EXPECT_EQ(held["relation"].str(), "erased_tail");
    EXPECT_EQ(held["erased_bytes"].num(), 4096);
    EXPECT_EQ(held["at"].num(), 0);
    EXPECT_TRUE(held["first_difference"].is_null());
    EXPECT_EQ(held["bytes_differing"].num(), 0);
    // A dump that holds the image holds its application, whatever follows it.
    EXPECT_EQ(j.arr()[1]["application_sha256"].str(), j.arr()[0]["application_sha256"].str());
    const Json &differs = j.arr()[2]["against"];
    EXPECT_FALSE(differs["holds"].boolean());
    EXPECT_EQ(differs["relation"].str(), "differs");
    EXPECT_EQ(differs["first_difference"]["offset"].num(), 1500);
    EXPECT_EQ(differs["first_difference"]["place"].str(), "block 5, data byte 200 (image offset 1500)");
    EXPECT_EQ(differs["bytes_differing"].num(), 1);
    EXPECT_EQ(j.arr()[0]["schema"].num(), 1);
}

TEST_F(Against, AnotherDevicesImageDiffersInKeyMaterialAloneWithOneApplication) {
    // The two copies get different bits flipped at different offsets, 520 and 570. Both places
    // count as key material, so the two reports must come out alike and give away neither position
    // nor value.
    Bytes a = testutil::read_file(file("fac3000.bin")), b = a, c = a;
    b.at(520) ^= 1;
    c.at(570) ^= 0x80;
    testutil::write_file(file("devA.bin"), b);
    testutil::write_file(file("devB.bin"), c);
    const RunResult ra = inspect({"--against=fac3000.bin", "devA.bin"});
    const RunResult rb = inspect({"--against=fac3000.bin", "devB.bin"});
    EXPECT_EQ(ra.status, 1);
    // Only the names and the files' own digests tell the reports apart.
    auto scrub = [](std::string s, const std::string &name) {
        for (size_t at; (at = s.find(name)) != std::string::npos;) s.replace(at, name.size(), "FILE");
        const size_t sha = s.rfind("sha256  ");
        return s.erase(sha, s.find('\n', sha) - sha);
    };
    EXPECT_EQ(scrub(ra.out, "devA.bin"), scrub(rb.out, "devB.bin"));
    EXPECT_NE(ra.out.find("\ndiffers key material differs\n"), std::string::npos) << ra.out;
    // "offset 5" would match either flipped position, 520 or 570.
    EXPECT_EQ(ra.out.find("offset 5"), std::string::npos) << ra.out;
    // Two devices' factory images built from one application with their own keys.
    const Json j = json_of({"-j", "--against=fac3000.bin", "fac3000b.bin", "dev3000.bin", "blk3000.bin"});
    const Json &other = j.arr()[1]["against"];
    EXPECT_TRUE(other["key_material_differs"].boolean());
    // Key material is left out of the byte comparison, so a difference there shows in its own flag
    // while the count stays 0 and no first difference is given.
    EXPECT_TRUE(other["first_difference"].is_null());
    EXPECT_EQ(other["bytes_differing"].num(), 0);
    ASSERT_FALSE(other["same_application_differs"].is_null());
    EXPECT_EQ(other["same_application_differs"].arr().size(), 1u);
    EXPECT_EQ(other["same_application_differs"].arr()[0].str(), "key material");
    // dev3000.bin was built with the same key file as fac3000.bin, so key material is not in its
    // list.
    const Json &dev = j.arr()[2]["against"]["same_application_differs"];
    ASSERT_EQ(dev.arr().size(), 2u);
    EXPECT_EQ(dev.arr()[0].str(), "kind");
    EXPECT_EQ(dev.arr()[1].str(), "mode word");
    EXPECT_EQ(j.arr()[3]["against"]["same_application_differs"].arr()[0].str(), "kind");
    RunResult t = inspect({"--against=fac3000.bin", "fac3000b.bin"});
    EXPECT_NE(t.out.find("\nnote    the same application as fac3000.bin (equal application_sha256); "
                         "what differs: key material\n"),
              std::string::npos)
        << t.out;
}

TEST_F(Against, AnImageThatFailsItsOwnChecksIsComparedWithNothing) {
    Bytes bad = testutil::read_file(file("blk3000.bin"));
    // Offset 1000 is 3 * 260 + 220, a data byte of block 3, so that block's CRC no longer matches.
    bad.at(1000) ^= 1;
    testutil::write_file(file("bad.bin"), bad);
    testutil::write_file(file("noise.bin"), testutil::pattern(5000, 3));
    struct Case {
        const char *image;
        const char *err;
    };
    const Case cases[] = {
        {"bad.bin", "error: bad.bin: its own checks fail; no FILE compared with it\n"},
        {"noise.bin", "error: noise.bin: not an image of a known kind; no FILE compared with it\n"},
    };
    for (const Case &c : cases) {
        RunResult r = inspect({std::string("--against=") + c.image, "blk3000.bin"});
        // IMAGE could be read but is unfit to compare with, which gives 1; a file that cannot be
        // read, as in the two runs after this loop, gives 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("blk3000.bin"), std::string::npos) << r.out;  // no FILE's report
        EXPECT_NE(r.out.find("result  FAIL"), std::string::npos) << r.out;
    }
    RunResult r = inspect({"--against=missing.bin", "blk3000.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: missing.bin: cannot read: No such file or directory\n");
    r = inspect({"--against=blk3000.bin", "missing.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: missing.bin: cannot read: No such file or directory\n");
}

TEST_F(Against, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char *err;
    };
    // Several values sit just past a limit: 0x100 is one more than a byte holds,
    // 18446744073709551616 is 2 to the 64th, and "0x" has a prefix but no digits. The -o case is
    // reported under the name --decrypt.
    const Case cases[] = {
        {{"--erased=0x00", "blk3000.bin"}, "error: --erased needs --against (see sblimage-inspect --help)\n"},
        {{"--at=4", "blk3000.bin"}, "error: --at needs --against (see sblimage-inspect --help)\n"},
        {{"--against=blk3000.bin", "--erased=ff", "blk3000.bin"},
         "error: --erased takes 0xNN or any, not 'ff' (see sblimage-inspect --help)\n"},
        {{"--against=blk3000.bin", "--erased=0x100", "blk3000.bin"},
         "error: --erased takes 0xNN or any, not '0x100' (see sblimage-inspect --help)\n"},
        {{"--against=blk3000.bin", "--at=12k", "blk3000.bin"},
         "error: --at takes a decimal or 0x-hex offset, not '12k' (see sblimage-inspect --help)\n"},
        {{"--against=blk3000.bin", "--at=0x", "blk3000.bin"},
         "error: --at takes a decimal or 0x-hex offset, not '0x' (see sblimage-inspect --help)\n"},
        {{"--against=blk3000.bin", "--at=18446744073709551616", "blk3000.bin"},
         "error: --at takes a decimal or 0x-hex offset, not '18446744073709551616' (see "
         "sblimage-inspect --help)\n"},
        {{"--against=", "blk3000.bin"}, "error: --against needs a file name (see sblimage-inspect --help)\n"},
        {{"--against=blk3000.bin", "-k", "k.bin", "-o", "o.bin", "enc3000.bin"},
         "error: --decrypt and --against do not go together (see sblimage-inspect --help)\n"},
        {{"--against=blk3000.bin"}, "error: no FILE given (see sblimage-inspect --help)\n"},
    };
    for (const Case &c : cases) {
        RunResult r = inspect(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        // A usage error must stop the run before any report is printed, even where the named files
        // exist.
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
