// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// End-to-end runs of the built tool: status, stdout and stderr byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <regex>
#include <thread>

#include "expected_text.h"
#include "testutil.h"

namespace {

using testutil::Bytes;
using testutil::run_tool;

using expected::kBanner;
using expected::kNames;
using expected::kUsage;

// Pads to eight digits, so a CRC of 0x1a2b gives "00001a2b"; the expected text is compared byte
// for byte, so the leading zeros count.
std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// The standard output of a successful blocked build of app named name.
std::string build_stdout(const std::string &name, const Bytes &app, const Bytes &out) {
    // Rounds the size up to whole 256-byte blocks: 300 becomes 512, 3000 becomes 3072, and 256
    // stays 256.
    const size_t a = (app.size() + 255) / 256 * 256;
    // The printed CRC length stops at 32768. An app of 40000 bytes rounds up to 40192 and is
    // reported as 0x8000, while one of 3000 bytes is reported as 0xc00.
    const uint32_t crcLen = a > 32768 ? 32768 : static_cast<uint32_t>(a);
    char buf[512];
    // The three version numbers are the high and low halves of the word at byte 208 and the low
    // half of the word at byte 212, so app must hold at least 216 bytes.
    std::snprintf(buf, sizeof buf,
                  "File size = %zu\nImage header offset = 0xc0\nCRC length (bytes) = 0x%x\n"
                  "offsetCrc = 204\nversion    = %u.%u.%u\n"
                  "Generating CRC on bytes 0 - 0xcc\nSkipping CRC at bytes 0xcc - 0xcf\n"
                  "Generating CRC on bytes 0xd0 - 0x%x\nCRC length:\t0x%08x\nCRC value :\t0x",
                  app.size(), crcLen, testutil::le32(app, 208) >> 16,
                  testutil::le32(app, 208) & 0xFFFF, testutil::le32(app, 212) & 0xFFFF, crcLen,
                  crcLen);
    // The CRC is taken from byte 204 of the built image, not computed here. This text therefore
    // only proves that the tool printed what it stored; the caller must compare the image itself
    // with the reference.
    return kBanner + "\nOpening " + name + "\nGenerating CRC32 for the entire file!\n" + buf +
           hex8(testutil::le32(out, 204)) + "\n";
}

// One command line and the exact standard error it must give; name only labels a failed check.
struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    std::string err;
};

// Help, a wrong number of names and a bad option all end in status 255 with just the banner on
// standard output. Only standard error tells them apart: kNames comes first for a wrong count, a
// line about the option for a bad one, and help prints the usage alone.
TEST(Cli, UsageAndArgumentCountErrors) {
    const UsageCase cases[] = {
        {"no arguments", {}, kNames + kUsage},
        {"one name", {"a.bin"}, kNames + kUsage},
        {"three names", {"a.bin", "b.bin", "c.bin"}, kNames + kUsage},
        {"-h", {"-h"}, kUsage},
        {"--help", {"--help"}, kUsage},
        {"--he (unique prefix)", {"--he"}, kUsage},
        {"-h after names", {"a.bin", "b.bin", "-h"}, kUsage},
        {"unknown long option", {"--bogus", "a", "b"}, "sblimage: unrecognized option '--bogus'\n" + kUsage},
        {"unknown short option", {"-x", "a", "b"}, "sblimage: invalid option -- 'x'\n" + kUsage},
        {"missing argument", {"a", "b", "-e"}, "sblimage: option requires an argument -- 'e'\n" + kUsage},
    };
    for (const UsageCase &c : cases) {
        auto r = run_tool(c.args);
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.out, kBanner) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

// The same arguments as the "-h after names" case above, which print the usage alone. With
// POSIXLY_CORRECT set, option parsing ends at the first name, so the run fails on its count of
// names and kNames appears.
TEST(Cli, PosixlyCorrectStopsPermutation) {
    // Without permutation "-h" after the names is a third name.
    auto r = run_tool({"a.bin", "b.bin", "-h"}, testutil::RunOptions().setenv("POSIXLY_CORRECT=1"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, kNames + kUsage);
}

TEST(Cli, VersionStopsTheRunWhateverFollows) {
    // regex_match must cover the whole of standard error, so any complaint about the options after
    // -v would fail the test. The day may start with a space, and the line ends in \r\n.
    const std::regex line(
        "Version: 1\\.0 \\(built on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\)\r\n");
    const std::vector<std::vector<std::string>> cases = {
        {"-v"}, {"--version"}, {"--vers"}, {"-v", "--bogus", "-x", "a", "b", "c"}, {"a", "b", "-v"}};
    for (const auto &args : cases) {
        auto r = run_tool(args);
        EXPECT_EQ(r.status, 255) << args[0];
        EXPECT_EQ(r.out, kBanner);
        EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
    }
}

// Unlike a missing file, an empty name is turned down before the "Opening" line, so the banner is
// the whole output.
TEST(Cli, EmptyInputNameIsStatus22WithoutOutput) {
    testutil::TempDir dir;
    auto r = run_tool({"", dir.file("out.bin")});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(testutil::exists(dir.file("out.bin")));
}

TEST(Cli, MissingInputIsStatus9WithoutOutput) {
    testutil::TempDir dir;
    auto r = run_tool({dir.file("nope.bin"), dir.file("out.bin")});
    EXPECT_EQ(r.status, 9);
    // The "Opening" line is printed before the open is tried, so it appears even though the open
    // fails.
    EXPECT_EQ(r.out, kBanner + "\nOpening " + dir.file("nope.bin") + "\n");
    EXPECT_EQ(r.err, "ERROR: Can't open plaintext file!\n");
    EXPECT_FALSE(testutil::exists(dir.file("out.bin")));
}

// The parent folders do not exist, so creating the file fails. The status is the same 9 as for an
// unreadable input; the message tells the two apart.
TEST(Cli, OutputThatCannotBeCreatedIsStatus9) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("app.bin"), testutil::make_app(1000));
    std::string out = dir.file("no/such/dir/out.bin");
    auto r = run_tool({dir.file("app.bin"), out});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "ERROR: Can't create output file: " + out + "!\n");
}

TEST(Cli, NormalBuildsByteForByte) {
    testutil::TempDir dir;
    // The sizes cover exactly one block, a partly filled second block, several blocks, and an app
    // beyond the 32768-byte cap on the CRC length. From the second round on, out.bin already
    // exists and has to be replaced.
    for (size_t size : {256u, 300u, 3000u, 40000u}) {
        Bytes app = testutil::make_app(size);
        testutil::write_file(dir.file("app.bin"), app);
        // Options and names in any order; the parser permutes them.
        auto r = run_tool({"app.bin", "out.bin"}, testutil::RunOptions().in(dir.path()));
        // Stops here on failure, since the lines below read out.bin and take words from it.
        ASSERT_EQ(r.status, 0) << r.err;
        Bytes out = testutil::read_file(dir.file("out.bin"));
        EXPECT_EQ(out, testutil::ref_blocked(app)) << size;
        EXPECT_EQ(r.out, build_stdout("app.bin", app, out)) << size;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(testutil::read_file(dir.file("app.bin")), app);
    }
}

TEST(Cli, SampleImageBuilds) {
    testutil::TempDir dir;
    // The sample is read in place from the source tree, while the output goes to the temporary
    // folder.
    const std::string sample = std::string(SBLIMAGE_SOURCE_DIR) + "/examples/app.bin";
    auto r = run_tool({sample, dir.file("out.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(dir.file("out.bin")),
              testutil::ref_blocked(testutil::read_file(sample)));
}

TEST(Cli, HeaderFailureLeavesNoOutputAndStatus1) {
    testutil::TempDir dir;
    // The last argument replaces the header word that the tool looks for; the error message must
    // give it back in hex.
    testutil::write_file(dir.file("app.bin"), testutil::make_app(1000, 1, 1, 0x12345678));
    auto r = run_tool({dir.file("app.bin"), dir.file("out.bin")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Image header missing in original file 12345678\r\n");
    EXPECT_FALSE(testutil::exists(dir.file("out.bin")));
    // An empty input is judged as all 0xFF.
    testutil::write_file(dir.file("empty.bin"), {});
    r = run_tool({dir.file("empty.bin"), dir.file("out.bin")});
    EXPECT_EQ(r.status, 1);
    // The output ends after the header offset: the header check fails before the CRC length and
    // the version are printed.
    EXPECT_EQ(r.out, kBanner + "\nOpening " + dir.file("empty.bin") +
                         "\nGenerating CRC32 for the entire file!\nFile size = 0\n"
                         "Image header offset = 0xc0\n");
    EXPECT_EQ(r.err, "ERROR: Image header missing in original file ffffffff\r\n");
}

// ---- Faults the tool guards against ----

TEST(CliGuards, WriteErrorsAreStatus1AndLeaveNoPartialImage) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: /dev/full and a file-size limit (RLIMIT_FSIZE) have no Windows counterpart";
#else
    testutil::TempDir dir;
    Bytes app = testutil::make_app(100000);
    testutil::write_file(dir.file("app.bin"), app);

    // Opening /dev/full succeeds but writes to it fail with "No space left on device", so this
    // reaches the write error and not the create error.
    auto r = run_tool({dir.file("app.bin"), "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Can't write output file /dev/full: No space left on device\n");

    // A file-size limit makes the write fail part-way.
    r = run_tool({dir.file("app.bin"), dir.file("out.bin")}, testutil::RunOptions().limit(4096));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Can't write output file " + dir.file("out.bin") + ": File too large\n");
    // Bytes below the limit may already have been written, so the tool has to remove the file it
    // began.
    EXPECT_FALSE(testutil::exists(dir.file("out.bin")));
    EXPECT_EQ(testutil::read_file(dir.file("app.bin")), app);
#endif
}

TEST(CliGuards, ReaderThatGoesAwayIsAWriteError) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the pipe is named as /dev/fd/N";
#else
    testutil::TempDir dir;
    testutil::write_file(dir.file("app.bin"), testutil::make_app(200000));
    int p[2];
    // Only the write end is inherited by the tool, as /dev/fd/N.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // Clears close-on-exec on the write end alone. If the tool also inherited the read end, the
    // pipe would still have a reader after the close below, and the write would block instead of
    // failing.
    ASSERT_EQ(fcntl(p[1], F_SETFD, 0), 0);
    // The image is larger than the pipe holds: the tool blocks in its write
    // until the reader closes, well after it opened the output.
    std::thread closer([&] {
        // The delay has to outlast the tool's start and its opening of the pipe, yet stay well
        // below the 20 seconds the run is given.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        close(p[0]);
    });
    const std::string out = "/dev/fd/" + std::to_string(p[1]);
    auto r = run_tool({dir.file("app.bin"), out}, testutil::RunOptions().within(20));
    // The thread must be joined before it goes out of scope, or its destructor would end the test
    // program.
    closer.join();
    close(p[1]);
    EXPECT_EQ(r.status, 1);
    // The message shows that the write returned an error to the tool; death by SIGPIPE would have
    // left no text and another status.
    EXPECT_EQ(r.err, "ERROR: Can't write output file " + out + ": Broken pipe\n");
#endif
}

TEST(CliGuards, StandardOutputThatCannotBeWrittenIsSaid) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: needs /bin/sh and /dev/full";
#else
    testutil::TempDir dir;
    Bytes app = testutil::make_app(3000);
    testutil::write_file(dir.file("app.bin"), app);
    // The shell starts the tool (through the emulator, if there is one).
    std::vector<std::string> args{"sh", "-c", "exec \"$@\" app.bin out.bin >/dev/full", "sh"};
    // The second "sh" in args becomes $0 of the script, so "$@" starts with the words added here.
    // The begin and end iterators come from two calls, so emulator() has to return a reference to
    // one lasting list.
    args.insert(args.end(), testutil::emulator().begin(), testutil::emulator().end());
    args.push_back(SBLIMAGE_EXE);
    // The script uses relative names, so it must run in the temporary folder. Because of exec the
    // tool replaces the shell, and the status is the tool's own.
    auto r = testutil::run("/bin/sh", args, testutil::RunOptions().in(dir.path()));
    EXPECT_EQ(r.status, 0);  // the image itself was written whole
    EXPECT_EQ(r.err, "ERROR: Can't write standard output: No space left on device\n");
    EXPECT_EQ(testutil::read_file(dir.file("out.bin")), testutil::ref_blocked(app));
#endif
}

TEST(CliGuards, OutputThatIsTheInputIsRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: POSIX hard and symbolic links; WindowsFiles.OutputThatIsAnInputIsRefused covers Windows";
#else
    testutil::TempDir dir;
    Bytes app = testutil::make_app(3000);
    testutil::write_file(dir.file("app.bin"), app);
    ASSERT_EQ(link(dir.file("app.bin").c_str(), dir.file("hard.bin").c_str()), 0);
    ASSERT_EQ(symlink("app.bin", dir.file("soft.bin").c_str()), 0);
    // Four ways to reach one file: its own name, another spelling, a hard link and a symbolic
    // link. Comparing names would catch only the first.
    for (const char *out : {"app.bin", "./app.bin", "hard.bin", "soft.bin"}) {
        auto r = run_tool({"app.bin", out}, testutil::RunOptions().in(dir.path()));
        EXPECT_EQ(r.status, 9) << out;
        EXPECT_EQ(r.err, std::string("ERROR: Refusing output file ") + out +
                             ": it is also an input of this run\n");
        // The refusal must come before the output is opened for writing, as truncating it would
        // destroy the input.
        EXPECT_EQ(testutil::read_file(dir.file("app.bin")), app) << out;
    }
#endif
}

TEST(CliGuards, OnlyRegularFilesAreRead) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: a FIFO and /dev/zero; WindowsFiles.OnlyRegularFilesAreRead covers Windows";
#else
    testutil::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
    // Opening a FIFO without a writer can block for good, and /dev/zero never ends, so each run
    // has a time limit and timedOut is checked first.
    struct {
        std::string in, reason;
    } cases[] = {{dir.file("fifo"), "not a regular file"},
                 {dir.file("dir"), "Is a directory"},
                 {"/dev/zero", "not a regular file"}};
    for (const auto &c : cases) {
        auto r = run_tool({c.in, dir.file("out.bin")}, testutil::RunOptions().within(10));
        EXPECT_FALSE(r.timedOut) << c.in;
        EXPECT_EQ(r.status, 9) << c.in;
        EXPECT_EQ(r.err, "ERROR: Can't open plaintext file " + c.in + ": " + c.reason + "\n");
        EXPECT_FALSE(testutil::exists(dir.file("out.bin")));
    }
#endif
}

TEST(CliGuards, InputTooLargeForTheImageIsRefusedBeforeAllocation) {
    testutil::TempDir dir;
    const std::string big = dir.file("big.bin");
    testutil::write_file(big, testutil::make_app(4096));
    // Grows the file to one byte over the limit without filling the disk. The limit, 2114445312,
    // is 8259552 whole blocks of 256 bytes, so the extra byte would start another block. The
    // header made above stays in place.
    ASSERT_EQ(truncate(big.c_str(), 2114445313LL), 0);  // sparse
    auto r = run_tool({big, dir.file("out.bin")}, testutil::RunOptions().within(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Application file " + big +
                         " is too large: 2114445313 bytes, the limit is 2114445312\n");
    // A quick end is the sign that the size alone was judged, without reading two gigabytes.
    EXPECT_LT(r.seconds, 5);
    EXPECT_FALSE(testutil::exists(dir.file("out.bin")));
}

// A build large enough for huge pages, many preadv calls and the one-pass
// trailers, through the tool, against the independent reference.
TEST(CrcBlockedBuild, SeveralMiBByteForByte) {
    testutil::TempDir dir;
    // Gives 5242957 bytes: 20480 full blocks of 256 and a last one holding only 77, so the padding
    // of the tail is tested at this size too.
    const size_t size = (size_t{5} << 20) + 77;
    const testutil::Bytes app = testutil::make_app(size);
    testutil::write_file(dir.file("app.bin"), app);
    auto r = testutil::run_tool({"app.bin", "out.bin"}, testutil::RunOptions().in(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(dir.file("out.bin")), testutil::ref_blocked(app));
}

}  // namespace
