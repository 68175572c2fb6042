// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Outputs and the run's own streams: an output onto standard output or
// error refused, closed standard descriptors never given an output, the
// messages in the order they were written in a shared pipe, and control
// characters in names escaped in the tool's lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/expected_text.h"
#include "support/output_workspace.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::pattern;
using testutil::RunOptions;
using testutil::RunResult;
using expected::kBanner;

using testutil::become;
using testutil::shell;
using testutil::Workspace;

TEST(SafeOutput, OutputsOntoTheRunsOwnStreamsAreRefused) {
    Workspace w;
    struct Case {
        const char *name;
        std::string shell;  // run through sh; "$@" is the tool
        int status;
        std::string err;
    };
    // A plain build refuses with status 9, a -f build with 255. In the stderr case the shell saves
    // the tool's status, copies o.txt to its own standard error and exits with the saved status,
    // so that r.err can be checked as in the other cases.
    const Case cases[] = {
        {"stdout is a file", "exec \"$@\" app.bin /dev/stdout > o.txt", 9,
         "ERROR: Refusing output file /dev/stdout: it is also the standard output of this run\n"},
        {"stderr is a file", "\"$@\" app.bin /proc/self/fd/2 2> o.txt; s=$?; cat o.txt >&2; exit $s", 9,
         "ERROR: Refusing output file /proc/self/fd/2: it is also the standard error of this run\n"},
        {"factory onto stdout", "exec \"$@\" -f key.bin app.bin /dev/stdout > o.txt", 255,
         "ERROR: Refusing output file /dev/stdout: it is also the standard output of this run\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = shell(c.shell, w.dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // What went to the file is the progress text alone, not an image.
        const Bytes o = w.bytes("o.txt");
        EXPECT_LT(o.size(), 200u);
    }
    // Standard output is a pipe here.
    RunResult r = w.tool({"app.bin", "/dev/fd/1"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "ERROR: Refusing output file /dev/fd/1: it is also the standard output of this run\n");
    // The refusal comes after the input is announced, so the Opening line is already out.
    EXPECT_EQ(r.out, kBanner + "\nOpening app.bin\n");
    r = w.inspect({"-q", "-k", "key.bin", "-o", "/dev/stdout", "enc.bin"});
    // The checker reports the same refusal with its own status, 2, and its own wording.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: /dev/stdout: refused as output: it is also the standard output of this run\n");
    // A device that is standard output too is written as before.
    r = shell("exec \"$@\" app.bin /dev/null > /dev/null", w.dir.path());
    // /dev/null is the output and standard output at once, yet status 0 is expected: being the
    // same device is not by itself a ground for refusal.
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SafeOutput, ClosedStandardDescriptorsNeverReceiveAnOutput) {
    Workspace w;
    testutil::write_file(w.file("nohdr.bin"), pattern(3000, 1));
    // The error line has nowhere to go, and o.bin must not become its home.
    RunResult r = w.tool({"nohdr.bin", "o.bin"}, RunOptions().without_std(true, true));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(testutil::exists(w.file("o.bin")));
    // The same with a build that succeeds. A file opened while 1 and 2 are closed could get one of
    // those numbers, and progress text written there would make o.bin differ from blk.bin.
    r = w.tool({"app.bin", "o.bin"}, RunOptions().without_std(true, true));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(w.bytes("o.bin"), w.bytes("blk.bin"));
    // Standard error stays open this time, so r.err can still explain a failure.
    r = w.inspect({"-k", "key.bin", "-o", "d.bin", "enc.bin"}, RunOptions().without_std(true, false));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(w.bytes("d.bin"), w.bytes("blk.bin"));
}

TEST(SafeOutput, MessagesKeepTheirOrderInASharedPipe) {
    Workspace w;
    testutil::write_file(w.file("nohdr.bin"), pattern(3000, 1));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // The expected start of the combined output, not the whole of it.
        std::string merged;
    };
    const Case cases[] = {
        {"missing input", {"missing.bin", "out.bin"},
         kBanner + "\nOpening missing.bin\nERROR: Can't open plaintext file!\n"},
        {"bad header", {"nohdr.bin", "out.bin"},
         kBanner + "\nOpening nohdr.bin\nGenerating CRC32 for the entire file!\nFile size = 3000\n"
                   "Image header offset = 0xc0\nERROR: Image header missing in original file " +
             [&] {
                 // The message ends with the four bytes found at the header offset, 0xc0 or 192,
                 // as one little-endian number in hex, so the expected text is computed from the
                 // same pattern as the input file.
                 char b[16];
                 std::snprintf(b, sizeof b, "%x", testutil::le32(pattern(3000, 1), 192));
                 return std::string(b);
             }() + "\r\n"},
        {"unknown option", {"--bogus"},
         kBanner + "sblimage: unrecognized option '--bogus'\nUsage: sblimage [options]"},
        {"factory, missing SBL", {"-f", "key.bin", "app.bin", "out.bin"},
         kBanner + "ERROR: Can't read SBL file sbl_nfc.bin: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case is picked by its name; if the name changed here or in the table alone, the SBL
        // would stay and the expected error would not come.
        if (std::string(c.name) == "factory, missing SBL") unlink(w.file("sbl_nfc.bin").c_str());
        // Both streams go into one pipe, since two separate captures could not show which line
        // came first.
        RunResult r = w.tool(c.args, RunOptions().merge());
        EXPECT_TRUE(r.out.starts_with(c.merged)) << r.out;
    }
}

TEST(SafeOutput, ControlCharactersInNamesAreEscapedInTheToolsLines) {
    Workspace w;
    // The folder has to exist, because the case that names it expects "Is a directory" and not a
    // missing file.
    ASSERT_EQ(mkdir(w.file("dir\x1b[2J").c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out, err;
    };
    // A control byte with a letter escape in C gets that letter, as \n, \t, \a and \r do here. The
    // others become three octal digits: 0x1b gives \033 and 0x7f gives \177.
    const Case cases[] = {
        {"a forged CRC line and a title", {"x\nCRC value :\t0xdeadbeef\x1b]0;t\x07", "o.bin"},
         kBanner + "\nOpening x\\nCRC value :\\t0xdeadbeef\\033]0;t\\a\n",
         "ERROR: Can't open plaintext file!\n"},
        {"a screen clear in a key name", {"-g", "dir\x1b[2J"}, kBanner,
         "ERROR OPEN [dir\\033[2J]: Is a directory\r\n"},
        {"DEL and CR in an output name", {"app.bin", "no/such\x7f\r"},
         kBanner + "\nOpening app.bin\n", "ERROR: Can't create output file: no/such\\177\\r!\n"},
        {"backslashes and UTF-8 as they are", {"-e", "ke\\y-\xc3\xa9.bin", "app.bin", "o.bin"},
         kBanner, "ERROR OPEN [ke\\y-\xc3\xa9.bin]: No such file or directory\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = w.tool(c.args);
        // Both streams are compared in full, so a raw control byte left anywhere in them fails the
        // case.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
