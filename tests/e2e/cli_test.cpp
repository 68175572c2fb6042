// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// End-to-end runs of the built tool: the images it writes, against an
// independent reference, and the faults that need a system object to
// provoke. What it prints for a given command line is kept as transcripts
// in cli/ (the usage, -v, the progress text and the input errors).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <thread>

#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::run_tool;

TEST(Cli, NormalBuildsByteForByte) {
    testutil::TempDir dir;
    for (size_t size : {256u, 300u, 3000u, 40000u}) {
        Bytes app = testutil::make_app(size);
        testutil::write_file(dir.file("app.bin"), app);
        auto r = run_tool({"app.bin", "out.bin"}, testutil::RunOptions().in(dir.path()));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::read_file(dir.file("out.bin")), testutil::ref_blocked(app)) << size;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(testutil::read_file(dir.file("app.bin")), app);
    }
}

TEST(Cli, SampleImageBuilds) {
    testutil::TempDir dir;
    const std::string sample = std::string(SBLIMAGE_SOURCE_DIR) + "/examples/app.bin";
    auto r = run_tool({sample, dir.file("out.bin")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(dir.file("out.bin")),
              testutil::ref_blocked(testutil::read_file(sample)));
}

// ---- Faults the tool guards against ----

TEST(CliGuards, WriteErrorsAreStatus1AndLeaveNoPartialImage) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: /dev/full and a file-size limit (RLIMIT_FSIZE) have no Windows counterpart";
#else
    testutil::TempDir dir;
    Bytes app = testutil::make_app(100000);
    testutil::write_file(dir.file("app.bin"), app);

    auto r = run_tool({dir.file("app.bin"), "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Can't write output file /dev/full: No space left on device\n");

    // A file-size limit makes the write fail part-way.
    r = run_tool({dir.file("app.bin"), dir.file("out.bin")}, testutil::RunOptions().limit(4096));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Can't write output file " + dir.file("out.bin") + ": File too large\n");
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
    ASSERT_EQ(fcntl(p[1], F_SETFD, 0), 0);
    // The image is larger than the pipe holds: the tool blocks in its write
    // until the reader closes, well after it opened the output.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        close(p[0]);
    });
    const std::string out = "/dev/fd/" + std::to_string(p[1]);
    auto r = run_tool({dir.file("app.bin"), out}, testutil::RunOptions().within(20));
    closer.join();
    close(p[1]);
    EXPECT_EQ(r.status, 1);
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
    args.insert(args.end(), testutil::emulator().begin(), testutil::emulator().end());
    args.push_back(SBLIMAGE_EXE);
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
    for (const char *out : {"app.bin", "./app.bin", "hard.bin", "soft.bin"}) {
        auto r = run_tool({"app.bin", out}, testutil::RunOptions().in(dir.path()));
        EXPECT_EQ(r.status, 9) << out;
        EXPECT_EQ(r.err, std::string("ERROR: Refusing output file ") + out +
                             ": it is also an input of this run\n");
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
    ASSERT_EQ(truncate(big.c_str(), 2114445313LL), 0);  // sparse
    auto r = run_tool({big, dir.file("out.bin")}, testutil::RunOptions().within(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Application file " + big +
                         " is too large: 2114445313 bytes, the limit is 2114445312\n");
    EXPECT_LT(r.seconds, 5);
    EXPECT_FALSE(testutil::exists(dir.file("out.bin")));
}

// A build large enough for huge pages, many preadv calls and the one-pass
// trailers, through the tool, against the independent reference.
TEST(CrcBlockedBuild, SeveralMiBByteForByte) {
    testutil::TempDir dir;
    const size_t size = (size_t{5} << 20) + 77;
    const testutil::Bytes app = testutil::make_app(size);
    testutil::write_file(dir.file("app.bin"), app);
    auto r = testutil::run_tool({"app.bin", "out.bin"}, testutil::RunOptions().in(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::read_file(dir.file("out.bin")), testutil::ref_blocked(app));
}

}  // namespace
