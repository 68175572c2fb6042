// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// How sblimage-inspect reads a file: images larger than its memory, a key
// needing no second copy of the image, a memory that does not grow with the
// file, and a file written while it is read or open for writing elsewhere.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include "support/inspect_outputs.h"
#include "support/memory_limits.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::RunOptions;
using testutil::RunResult;

class Inspect : public testutil::InspectOutputs {};

// An image far larger than the memory the checker may have is read in
// chunks: checked, with and without a key, and nothing written for it.
TEST_F(Inspect, ImagesLargerThanItsMemoryAreChecked) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: needs an address-space limit (RLIMIT_AS)";
#else
    if (const std::string why = testutil::address_limit_unheld(); !why.empty()) GTEST_SKIP() << why;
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
    if (const std::string why = testutil::address_limit_unheld(); !why.empty()) GTEST_SKIP() << why;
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

TEST(InspectStream, MemoryDoesNotGrowWithTheFile) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the peak resident set comes from wait4";
#else
    if (testutil::kSanitizer) GTEST_SKIP() << "the sanitizers' shadow memory grows with what is touched";
    if (!testutil::emulator().empty())
        GTEST_SKIP() << "the emulator's own memory is counted with the guest's";
    testutil::TempDir dir;
    testutil::write_file(dir.file("k.bin"), testutil::pattern(256, 9));
    for (const auto &[name, size] : {std::pair{"small.bin", 1L << 20}, std::pair{"huge.bin", 1L << 30}}) {
        testutil::write_file(dir.file(name), {});
        ASSERT_EQ(truncate(dir.file(name).c_str(), size), 0);  // sparse
    }
    // The peak of args on the 1 GiB file within 4 MiB of its peak on the
    // 1 MiB one, and at most 8 MiB.
    const auto expect_flat = [&dir](const std::vector<std::string> &args, const char *mib,
                                    const char *gib) {
        std::vector<std::string> small = args, huge = args;
        small.push_back(dir.file(mib));
        huge.push_back(dir.file(gib));
        const long base = testutil::inspect_peak_kib(small), big = testutil::inspect_peak_kib(huge);
        EXPECT_LE(big - base, 4 * 1024) << base << " KiB for 1 MiB, " << big << " KiB for 1 GiB";
        EXPECT_LE(big, 8 * 1024);
    };
    for (const bool key : {false, true}) {
        SCOPED_TRACE(key ? "with --key" : "without a key");
        std::vector<std::string> args = {"-q"};
        if (key) args.insert(args.end(), {"-k", dir.file("k.bin")});
        expect_flat(args, "small.bin", "huge.bin");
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
    expect_flat(against, "dump1m.bin", "dump1g.bin");
#endif
}

}  // namespace
