// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Factory, development and no-key images, end to end in a folder holding its
// own sbl_nfc.bin.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/expected_text.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::run_tool;
using testutil::pattern;

using expected::kBanner;

using testutil::ref_factory;

// Holds the input files of one build in a temporary directory, with the same bytes kept in memory,
// so a test can work out the expected image and later prove that the inputs on disk were left
// alone. The tests build one for each case, so an out.bin from an earlier case can't pass for the
// output of the next.
struct Folder {
    testutil::TempDir dir;
    Bytes sbl, key, app;
    // The default sizes fix numbers that StandardOutputByteForByte spells out: 3000 application
    // bytes need 72 more to reach 3072, which is 12 blocks of 256.
    explicit Folder(size_t sblSize = 5000, size_t appSize = 3000)
        : sbl(pattern(sblSize, 1)), key(pattern(256, 9)), app(testutil::make_app(appSize)) {
        testutil::write_file(dir.file("sbl_nfc.bin"), sbl);
        testutil::write_file(dir.file("key.bin"), key);
        testutil::write_file(dir.file("app.bin"), app);
        // At 100 bytes, against the 256 of key.bin, this file given to -f ahead of app.bin and
        // out.bin is expected to yield a mode 2 image, not a keyed one.
        testutil::write_file(dir.file("other.bin"), pattern(100, 3));
    }
    // Runs the tool inside the folder, so it finds sbl_nfc.bin there and the tests can pass bare
    // names. Error texts then quote those bare names and don't depend on the temporary path.
    testutil::RunResult run(const std::vector<std::string> &args, testutil::RunOptions opt = {}) {
        return run_tool(args, opt.in(dir.path()));
    }
    Bytes out() { return testutil::read_file(dir.file("out.bin")); }
    // Covers only the three files that have a copy in memory; a test that puts other files at risk
    // must compare those itself.
    void expect_inputs_unchanged() {
        EXPECT_EQ(testutil::read_file(dir.file("sbl_nfc.bin")), sbl);
        EXPECT_EQ(testutil::read_file(dir.file("key.bin")), key);
        EXPECT_EQ(testutil::read_file(dir.file("app.bin")), app);
    }
};

struct BuildCase {
    const char *name;
    size_t sblSize, appSize;
    std::vector<std::string> args;
    // Passed to ref_factory: 1 is expected for -f with a key file, 3 for -d with a key file, and 2
    // when no key is used, whichever of the two options was given.
    int mode;
};

TEST(FactoryImage, LayoutTable) {
    // The SBL sizes sit on both sides of the key bytes at 512 to 575 and reach up to the limit of
    // 8192. Where -d and -f both appear, the expected mode is that of the last one.
    const BuildCase cases[] = {
        {"factory", 5000, 3000, {"-f", "key.bin", "app.bin", "out.bin"}, 1},
        {"development", 5000, 3000, {"-d", "key.bin", "app.bin", "out.bin"}, 3},
        {"long options", 5000, 3000, {"--dev-image-create=key.bin", "app.bin", "out.bin"}, 3},
        {"later option overrides", 5000, 3000, {"-d", "key.bin", "-f", "key.bin", "app.bin", "out.bin"}, 1},
        {"-e is ignored", 5000, 3000, {"-e", "key.bin", "-f", "key.bin", "app.bin", "out.bin"}, 1},
        {"SBL of 600 bytes", 600, 3000, {"-f", "key.bin", "app.bin", "out.bin"}, 1},
        {"SBL of 500 bytes", 500, 3000, {"-d", "key.bin", "app.bin", "out.bin"}, 3},
        {"SBL of 800 bytes", 800, 3000, {"-f", "key.bin", "app.bin", "out.bin"}, 1},
        {"SBL of 8191 bytes", 8191, 3000, {"-f", "key.bin", "app.bin", "out.bin"}, 1},
        {"SBL of 8192 bytes", 8192, 3000, {"-d", "key.bin", "app.bin", "out.bin"}, 3},
        {"empty SBL", 0, 3000, {"-f", "key.bin", "app.bin", "out.bin"}, 1},
        {"application over 32 KiB", 5000, 40000, {"-f", "key.bin", "app.bin", "out.bin"}, 1},
        {"application of 256 bytes", 5000, 256, {"-f", "key.bin", "app.bin", "out.bin"}, 1},
        {"mode 2: -f app.bin out.bin", 5000, 3000, {"-f", "app.bin", "out.bin"}, 2},
        {"mode 2: -fapp.bin out.bin", 5000, 3000, {"-fapp.bin", "out.bin"}, 2},
        {"mode 2: --factory-image-create=app.bin", 5000, 3000, {"--factory-image-create=app.bin", "out.bin"}, 2},
        {"mode 2: -d app.bin out.bin", 5000, 3000, {"-d", "app.bin", "out.bin"}, 2},
        {"mode 2: two names", 5000, 3000, {"-f", "other.bin", "app.bin", "out.bin"}, 2},
        {"mode 2: names first", 5000, 3000, {"app.bin", "out.bin", "-f", "other.bin"}, 2},
    };
    for (const BuildCase &c : cases) {
        Folder f(c.sblSize, c.appSize);
        auto r = f.run(c.args);
        // An ASSERT leaves the whole test, so the rows after a failing one are not run; the EXPECT
        // checks below let the loop go on.
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        Bytes out = f.out();
        // The SBL takes 8192 bytes whatever its own size, and the application is rounded up to
        // whole 256-byte blocks: 3000 gives 8192 + 3072 = 11264, while 256 is already whole and
        // gives 8448. It must be an ASSERT, because the slice up to byte 576 below relies on the
        // length.
        ASSERT_EQ(out.size(), 8192 + (c.appSize + 255) / 256 * 256) << c.name;
        EXPECT_EQ(out, ref_factory(f.sbl, f.key, c.mode, f.app)) << c.name;
        // Checks the key's place without relying on ref_factory: its first 64 bytes stand at 512,
        // even over the content of a longer SBL. Mode 2 has no key to look for.
        if (c.mode != 2) {
            EXPECT_EQ(Bytes(out.begin() + 512, out.begin() + 576), Bytes(f.key.begin(), f.key.begin() + 64))
                << c.name;
        }
        f.expect_inputs_unchanged();
    }
}

TEST(FactoryImage, StandardOutputByteForByte) {
    Folder f;
    auto r = f.run({"-f", "key.bin", "app.bin", "out.bin"});
    ASSERT_EQ(r.status, 0);
    char crc[16];
    // The CRC is read back from the image, at offset 204 (0xcc) of the application behind the
    // 8192-byte SBL area. This test therefore proves that the printed value is the stored one;
    // LayoutTable compares the stored value with the reference.
    std::snprintf(crc, sizeof crc, "%08x", testutil::le32(f.out(), 8192 + 204));
    // The whole text is compared, including the \n\r endings of the two SBL lines and the plain \n
    // of the others. The length 0xc00 is 3000 + 72 = 3072.
    EXPECT_EQ(r.out, kBanner +
                         "SBL binary size: 5000, application binary size: 3000\n\r"
                         "SBL Version: v1.0\n\r"
                         "Generating CRC32 for the entire file!\n"
                         "Image header offset = 0xc0\n"
                         "Aligning image to a 32-bit alignment, adding 72 bytes\n"
                         "CRC length (bytes) = 0xc00\n"
                         "offsetCrc = 204\n"
                         "version    = 1.2.3\n"
                         "Generating CRC on bytes 0 - 0xcc\n"
                         "Skipping CRC at bytes 0xcc - 0xcf\n"
                         "Generating CRC on bytes 0xd0 - 0xc00\n"
                         "CRC length:\t0x00000c00\n"
                         "CRC value :\t0x" + crc + "\n");
}

struct FailCase {
    const char *name;
    std::vector<std::string> args;
    // In this table 255 goes with files that can't be opened or created and with refused outputs,
    // and 1 with a rejected header or version and a failed write.
    int status;
    std::string err;
};

TEST(FactoryImage, FailuresTable) {
    const FailCase cases[] = {
        {"missing key file", {"-f", "none.bin", "app.bin", "out.bin"}, 255,
         "ERROR OPEN [none.bin]: No such file or directory\r\n"},
        {"missing application", {"-f", "key.bin", "none.bin", "out.bin"}, 255,
         "ERROR: Can't open application file!\n"},
        {"application is a directory", {"-f", "key.bin", "dir", "out.bin"}, 255,
         "ERROR: Can't open application file dir: Is a directory\n"},
        {"application is a FIFO", {"-f", "key.bin", "fifo", "out.bin"}, 255,
         "ERROR: Can't open application file fifo: not a regular file\n"},
        {"output cannot be created", {"-f", "key.bin", "app.bin", "dir/none/out.bin"}, 255,
         "ERROR: Can't create output file: dir/none/out.bin!\n"},
        {"output is the application", {"-f", "key.bin", "app.bin", "./app.bin"}, 255,
         "ERROR: Refusing output file ./app.bin: it is also an input of this run\n"},
        {"output is the key file", {"-d", "key.bin", "app.bin", "key.bin"}, 255,
         "ERROR: Refusing output file key.bin: it is also an input of this run\n"},
        {"output is the SBL", {"-f", "key.bin", "app.bin", "sbl_nfc.bin"}, 255,
         "ERROR: Refusing output file sbl_nfc.bin: it is also an input of this run\n"},
        {"output is the -e key file", {"-e", "other256.bin", "-f", "key.bin", "app.bin", "other256.bin"}, 255,
         "ERROR: Refusing output file other256.bin: it is also an input of this run\n"},
        {"output is the mode-2 application", {"-f", "app.bin", "app.bin"}, 255,
         "ERROR: Refusing output file app.bin: it is also an input of this run\n"},
        {"bad header", {"-f", "key.bin", "badhdr.bin", "out.bin"}, 1,
         "ERROR: Image header missing in original file 0\r\n"},
        {"version not set", {"-f", "key.bin", "nover.bin", "out.bin"}, 1,
         "ERROR: Firmware Version number is not updated \r\n"},
        {"application of 200 bytes", {"-f", "key.bin", "short.bin", "out.bin"}, 1,
         "ERROR: Firmware Version number is not updated \r\n"},
        {"output is /dev/full", {"-f", "key.bin", "app.bin", "/dev/full"}, 1,
         "ERROR: Can't write output file /dev/full: No space left on device\n"},
    };
    for (const FailCase &c : cases) {
        Folder f;
        // Serves two rows: as an application that is a directory, and as the existing parent of
        // dir/none/out.bin, whose own folder none does not exist.
        ASSERT_TRUE(testutil::make_dir(f.dir.file("dir").c_str()));
#ifdef _WIN32
        // Windows has no FIFO to make, nor a /dev/full.
        if (std::string(c.name).find("FIFO") != std::string::npos ||
            std::string(c.name).find("/dev/full") != std::string::npos)
            continue;
#else
        // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang; the
        // 10-second limit on the run turns that into a failure.
        ASSERT_EQ(mkfifo(f.dir.file("fifo").c_str(), 0600), 0);
#endif
        testutil::write_file(f.dir.file("badhdr.bin"), testutil::make_app(3000, 1, 1, 0));
        testutil::write_file(f.dir.file("nover.bin"), testutil::make_app(3000, 0, 0));
        // Ends before the CRC field at offset 204, and is expected to be reported as a version
        // that is not set.
        testutil::write_file(f.dir.file("short.bin"), testutil::make_app(200));
        // Has the size of key.bin but other content, for the row that names the -e key file as the
        // output.
        testutil::write_file(f.dir.file("other256.bin"), pattern(256, 5));
        auto r = f.run(c.args, testutil::RunOptions().within(10));
        EXPECT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // A failed build creates no output.
        EXPECT_FALSE(testutil::exists(f.dir.file("out.bin"))) << c.name;
        // Matters most for the refused outputs: opening app.bin, key.bin or sbl_nfc.bin for
        // writing before the refusal would already have emptied it.
        f.expect_inputs_unchanged();
        EXPECT_EQ(testutil::read_file(f.dir.file("other256.bin")), pattern(256, 5)) << c.name;
    }
}

TEST(FactoryImage, SblProblems) {
    struct {
        const char *name;
        int kind;  // 0 missing, 1 directory, 2 FIFO, 3 too large
        std::string err;
    } cases[] = {
        {"missing", 0, "ERROR: Can't read SBL file sbl_nfc.bin: No such file or directory\n"},
        {"directory", 1, "ERROR: Can't read SBL file sbl_nfc.bin: Is a directory\n"},
        {"FIFO", 2, "ERROR: Can't read SBL file sbl_nfc.bin: not a regular file\n"},
        {"8193 bytes", 3,
         "ERROR: SBL file sbl_nfc.bin is too large: 8193 bytes, the limit is 8192\n"},
    };
    for (const auto &c : cases) {
        Folder f;
        const std::string sbl = f.dir.file("sbl_nfc.bin");
        // Folder has written a valid SBL, which must go before a directory or FIFO can take its
        // name. For kind 0 this removal is the whole setup.
        ASSERT_EQ(unlink(sbl.c_str()), 0);
        if (c.kind == 1) {
            ASSERT_TRUE(testutil::make_dir(sbl.c_str()));
        } else if (c.kind == 2) {
#ifdef _WIN32
            continue;  // Windows has no FIFO to make
#else
            ASSERT_EQ(mkfifo(sbl.c_str(), 0600), 0);
#endif
        }
        // One byte over the limit; LayoutTable has the accepted neighbour of exactly 8192.
        if (c.kind == 3) testutil::write_file(sbl, pattern(8193, 2));
        auto r = f.run({"-f", "key.bin", "app.bin", "out.bin"}, testutil::RunOptions().within(10));
        EXPECT_EQ(r.status, 255) << c.name;
        // Nothing follows the banner, so the SBL must be rejected before the line with the binary
        // sizes is printed.
        EXPECT_EQ(r.out, kBanner) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_FALSE(testutil::exists(f.dir.file("out.bin"))) << c.name;
    }
}

TEST(FactoryImage, PartialWriteLeavesNoOutput) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: needs a file-size limit (RLIMIT_FSIZE)";
#else
    // The image would be 8192 + 40192 = 48384 bytes, so the 20000-byte limit stops the write
    // partway and the part already written has to be removed. Passing the limit also raises
    // SIGXFSZ, which ends a process by default, so getting status 1 and a message requires that
    // signal not to kill the tool.
    Folder f(5000, 40000);
    auto r = f.run({"-f", "key.bin", "app.bin", "out.bin"}, testutil::RunOptions().limit(20000));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Can't write output file out.bin: File too large\n");
    EXPECT_FALSE(testutil::exists(f.dir.file("out.bin")));
#endif
}

TEST(FactoryImage, ApplicationTooLargeIsRefusedBeforeAllocation) {
    Folder f;
    // Extends the file to one byte over the limit without writing any data; the limit itself is a
    // multiple of 256.
    ASSERT_EQ(truncate(f.dir.file("app.bin").c_str(), 2114445313LL), 0);
    auto r = f.run({"-f", "key.bin", "app.bin", "out.bin"}, testutil::RunOptions().within(10));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Application file app.bin is too large: 2114445313 bytes, the limit is 2114445312\n");
    // A refusal based on the file size alone is quick; reading about 2 GB first could take far
    // longer.
    EXPECT_LT(r.seconds, 5);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves a huge range of addresses for its shadow memory, so a program built
// with it could not start under the limit used below.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(AllocationFailure, BothBuildsReportIt) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: needs an address-space limit (RLIMIT_AS)";
#else
    if (kSanitized) GTEST_SKIP() << "an address-space limit cannot be combined with the sanitizers";
    if (!testutil::emulator().empty())
        GTEST_SKIP() << "the emulator ignores the address-space limit (RLIMIT_AS) of its guest";
    // The application starts empty and is then extended to 314572800 bytes. That is under the
    // tool's own size limit, so the run gets past that check and fails on the allocation.
    Folder f(5000, 0);
    // 300 MiB of application under a 200 MiB address-space limit.
    ASSERT_EQ(truncate(f.dir.file("app.bin").c_str(), 300LL << 20), 0);
    auto opt = testutil::RunOptions().memory(200LL << 20);
    // The two builds report the same failure differently: this one, without options, on standard
    // output, and the factory build below on standard error with the name of the output.
    auto r = f.run({"app.bin", "blocked.bin"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "\nOpening app.bin\nCouldn't allocate file buffer, exiting...\n");
    r = f.run({"-f", "key.bin", "app.bin", "out.bin"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Couldn't allocate image buffer for out.bin\n");
    EXPECT_FALSE(testutil::exists(f.dir.file("out.bin")));
#endif
}

}  // namespace
