// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Key files, disable-secure files and encrypted images made by sblimage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "support/expected_text.h"
#include "builders/img_encrypt.h"
#include "support/key_derive_ref.h"
#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::derive;
using testutil::run_tool;

using expected::kBanner;

// off counts bytes but n counts 32-bit words, each read little-endian: words(e, 260, 65) covers
// bytes 260 to 519, the whole second block of an encrypted image.
std::vector<uint32_t> words(const Bytes &b, size_t off, size_t n) {
    std::vector<uint32_t> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = testutil::le32(b, off + 4 * i);
    return w;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void. If
// stat fails, the zeroed st yields mode 0, so the caller's comparison with 0600 fails as well. The
// mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
[[maybe_unused]] unsigned mode_of(const std::string &path) {  // unused on Windows
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(GenerateKey, KeyFileAndDisableSecureFile) {
    testutil::TempDir dir;
    auto r = run_tool({"-g", "k.bin"}, testutil::RunOptions().in(dir.path()));
    // -g ends with 255 when it succeeds and also in the failure tests below, so the status alone
    // proves nothing: the empty err and the two files show that this run worked.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "");
    Bytes key = testutil::read_file(dir.file("k.bin"));
    Bytes dis = testutil::read_file(dir.file("k.bin_dis_sec"));
    ASSERT_EQ(key.size(), 256u);
    ASSERT_EQ(dis.size(), 256u);
    // Bytes 192 to 215 are words 48 to 53, which the key file holds unencrypted. Read
    // little-endian, A5 A5 ED FE is 0xFEEDA5A5 and C0 is 192.
    const Bytes header(key.begin() + 192, key.begin() + 216);
    EXPECT_EQ(header, (Bytes{0xA5, 0xA5, 0xED, 0xFE, 0xC0, 0, 0, 0, 0, 0, 0, 0,
                             0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0}));

    // The disable-secure file is encrypted with the key derived from the key file beside it, all
    // 256 bytes as one block of 64 words. decode_data works in place, so w holds the decrypted
    // words from here on.
    auto k = derive(key);
    std::vector<uint32_t> w = words(dis, 0, 64);
    decode_data(w.data(), 64, k.data());
    // The same six words as the key file's header, except that the second is 193 instead of 192.
    EXPECT_EQ(std::vector<uint32_t>(w.begin() + 48, w.begin() + 54),
              (std::vector<uint32_t>{0xFEEDA5A5, 193, 0, 0, 0, 0}));
    // The disable-secure file has random words of its own.
    EXPECT_NE(std::vector<uint32_t>(w.begin(), w.begin() + 16), words(key, 0, 16));
}

TEST(GenerateKey, TwoRunsDiffer) {
    testutil::TempDir dir;
    // The two runs also cover both spellings of the option, short and long.
    run_tool({"-g", dir.file("a")});
    run_tool({"--generate-key=" + dir.file("b")});
    Bytes a = testutil::read_file(dir.file("a")), b = testutil::read_file(dir.file("b"));
    ASSERT_EQ(a.size(), 256u);
    ASSERT_EQ(b.size(), 256u);
    // Only the first 64 bytes are compared: the header at byte 192 is the same in every key file.
    // The size checks above must come first, or these ranges could run past the end.
    EXPECT_NE(Bytes(a.begin(), a.begin() + 64), Bytes(b.begin(), b.begin() + 64));
    EXPECT_NE(testutil::read_file(dir.file("a_dis_sec")), testutil::read_file(dir.file("b_dis_sec")));
}

TEST(GenerateKey, FilesAreOwnerOnlyWhateverTheUmask) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: file modes and the umask; WindowsFiles.KeyFilesHaveAnOwnerOnlyDacl covers Windows";
#else
    testutil::TempDir dir;
    // A umask of 0 takes no permission bits away, so 0600 can only come from the tool itself.
    run_tool({"-g", dir.file("new")}, testutil::RunOptions().with_umask(0));
    EXPECT_EQ(mode_of(dir.file("new")), 0600u);
    EXPECT_EQ(mode_of(dir.file("new_dis_sec")), 0600u);

    testutil::write_file(dir.file("old"), Bytes(10, 1));
    testutil::write_file(dir.file("old_dis_sec"), Bytes(10, 1));
    // chmod is not subject to the umask, so both old files surely start out readable by group and
    // others. The run must tighten them: a umask of 022 leaves 0644 as it is.
    ASSERT_EQ(chmod(dir.file("old").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.file("old_dis_sec").c_str(), 0644), 0);
    auto r = run_tool({"-g", dir.file("old")}, testutil::RunOptions().with_umask(022));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(mode_of(dir.file("old")), 0600u);
    EXPECT_EQ(mode_of(dir.file("old_dis_sec")), 0600u);
    EXPECT_EQ(testutil::read_file(dir.file("old")).size(), 256u);  // overwritten
#endif
}

TEST(GenerateKey, WriteAndCreateFailures) {
    testutil::RunResult r;
#ifndef _WIN32  // Windows: WindowsFiles.ReservedNamesAreTheDevices
    // A key file is only ever a regular file: a device is refused before a
    // byte of key is written to it.
    r = run_tool({"-g", "/dev/full"});
    EXPECT_EQ(r.status, 255);
    // The text is compared exactly, line ending included: ERROR OPEN messages end in \r\n, the
    // "Can't write output file" ones in \n alone.
    EXPECT_EQ(r.err, "ERROR OPEN [/dev/full]: not a regular file\r\n");
    EXPECT_FALSE(testutil::exists("/dev/full_dis_sec"));
#endif

    testutil::TempDir dir;
    r = run_tool({"-g", dir.file("none/k")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR OPEN [" + dir.file("none/k") + "]: No such file or directory\r\n");

    // The disable-secure file cannot be created: its own name in the message,
    // and no key file without its disable-secure file.
    ASSERT_TRUE(testutil::make_dir(dir.file("k_dis_sec").c_str()));
    r = run_tool({"-g", dir.file("k")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR OPEN [" + dir.file("k_dis_sec") + "]: Is a directory\r\n");
    EXPECT_FALSE(testutil::exists(dir.file("k")));

#ifdef _WIN32
    GTEST_SKIP() << "the rest needs a file-size limit (RLIMIT_FSIZE), which Windows lacks";
#endif
    // A write that fails part-way leaves nothing.
    r = run_tool({"-g", dir.file("small")}, testutil::RunOptions().limit(100));
    EXPECT_EQ(r.status, 255);
    // The limit of 100 bytes is below the 256 of a key file, and the message names the key file,
    // not its disable-secure file.
    EXPECT_EQ(r.err, "ERROR: Can't write output file " + dir.file("small") + ": File too large\n");
    EXPECT_FALSE(testutil::exists(dir.file("small")));
    EXPECT_FALSE(testutil::exists(dir.file("small_dis_sec")));
}

TEST(GenerateKey, FailingRandomSourceLeavesAnExistingKeyFileAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the failing random source is the POSIX stand-in's";
#else
    testutil::TempDir dir;
    const Bytes old(256, 0x5A);
    testutil::write_file(dir.file("k.bin"), old);
    auto r = run_tool({"-g", "k.bin"},
                      testutil::RunOptions()
                          .in(dir.path())
                          .fault_build()
                          .setenv("SBLTEST_NORAND=1"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: Can't generate key file k.bin: no random numbers: Function not implemented\n");
    // old has the full size of a key file, so the contents are compared, not just the length. They
    // survive only if the random numbers are obtained before the file is replaced.
    EXPECT_EQ(testutil::read_file(dir.file("k.bin")), old);
    EXPECT_FALSE(testutil::exists(dir.file("k.bin_dis_sec")));
#endif
}

TEST(EncryptOption, BadKeyFiles) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("app.bin"), testutil::make_app(1000));
    testutil::write_file(dir.file("empty"), {});
    testutil::write_file(dir.file("k63"), Bytes(63, 7));
    // The number that ends the message is the count of whole 32-bit words in the file: 63 bytes
    // give 63 / 4 = 15, and an empty file gives 0.
    struct {
        std::string key, err;
    } cases[] = {
        {dir.file("empty"), "ERROR: Invalid Key in file [" + dir.file("empty") + "]! 0\r\n"},
        {dir.file("k63"), "ERROR: Invalid Key in file [" + dir.file("k63") + "]! 15\r\n"},
        {dir.file("nokey"), "ERROR OPEN [" + dir.file("nokey") + "]: No such file or directory\r\n"},
    };
    for (const auto &c : cases) {
        auto r = run_tool({"-e", c.key, dir.file("app.bin"), dir.file("out.bin")});
        EXPECT_EQ(r.status, 255) << c.key;
        // Nothing follows the banner, so a bad key ends the run before any progress line.
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(testutil::exists(dir.file("out.bin")));
    }
}

TEST(EncryptOption, EveryBlockDecryptsToThePlainBuild) {
    testutil::TempDir dir;
    ASSERT_EQ(run_tool({"-g", dir.file("k.bin")}).status, 255);
    const auto k = derive(testutil::read_file(dir.file("k.bin")));
    // 256 bytes fill one block exactly. The others end part-way through a block: 3000 is 11 * 256
    // + 184, and 40000 is 156 * 256 + 64.
    for (size_t size : {256u, 3000u, 40000u}) {
        Bytes app = testutil::make_app(size);
        testutil::write_file(dir.file("app.bin"), app);
        auto plain = run_tool({dir.file("app.bin"), dir.file("plain.bin")});
        auto enc = run_tool({"--enc=" + dir.file("k.bin"), dir.file("app.bin"), dir.file("enc.bin")});
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_EQ(enc.out, plain.out);  // the same progress lines
        Bytes p = testutil::read_file(dir.file("plain.bin"));
        Bytes e = testutil::read_file(dir.file("enc.bin"));
        ASSERT_EQ(e.size(), p.size());
        EXPECT_NE(e, p);
        // Each block of 260 bytes is encrypted on its own: 64 words of data and one of CRC, so
        // decoding starts afresh at every offset.
        for (size_t off = 0; off < e.size(); off += 260) {
            std::vector<uint32_t> w = words(e, off, 65);
            decode_data(w.data(), 65, k.data());
            ASSERT_EQ(w, words(p, off, 65)) << "block at " << off;
            // The CRC covers the 256 plain bytes and is encrypted along with them, so it can be
            // checked only after decoding.
            ASSERT_EQ(w[64], testutil::ref_crc32(p.data() + off, 256));
        }
    }
}

TEST(EncryptOption, KeyFileIsNeverTheOutput) {
    testutil::TempDir dir;
    ASSERT_EQ(run_tool({"-g", dir.file("k.bin")}).status, 255);
    Bytes key = testutil::read_file(dir.file("k.bin"));
    testutil::write_file(dir.file("app.bin"), testutil::make_app(3000));
    // The key and the output are one file under two spellings, so comparing the names as text
    // would not catch it.
    auto r = run_tool({"-e", "k.bin", "app.bin", "./k.bin"}, testutil::RunOptions().in(dir.path()));
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "ERROR: Refusing output file ./k.bin: it is also an input of this run\n");
    EXPECT_EQ(testutil::read_file(dir.file("k.bin")), key);
}

TEST(EncryptOption, WriteErrorsAreStatus1) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: /dev/full and a file-size limit (RLIMIT_FSIZE)";
#else
    testutil::TempDir dir;
    ASSERT_EQ(run_tool({"-g", dir.file("k.bin")}).status, 255);
    testutil::write_file(dir.file("app.bin"), testutil::make_app(50000));
    // /dev/full opens normally and fails on writing. Unlike a key file, an image may go to a
    // device, so the error here is the write's.
    auto r = run_tool({"-e", dir.file("k.bin"), dir.file("app.bin"), "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Can't write output file /dev/full: No space left on device\n");
    // 50000 bytes make 196 blocks, an image of 50960 bytes, well over the limit of 10000.
    r = run_tool({"-e", dir.file("k.bin"), dir.file("app.bin"), dir.file("out.bin")},
                 testutil::RunOptions().limit(10000));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(testutil::exists(dir.file("out.bin")));
#endif
}

}  // namespace
