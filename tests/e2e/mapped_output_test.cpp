// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Small images are built in the output's own file where it is a regular
// file, larger ones and those for a device or a FIFO in memory and written:
// the same bytes, progress and statuses either way, and a full disk is an
// error before anything is under the destination's name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_buffer.h"
#include "format/image_layout.h"
#include "support/testutil.h"
#include "crypto/xxtea.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::RunOptions;
using testutil::RunResult;

// A folder with an application, a key pair and sbl_nfc.bin, where the tool
// runs.
struct Workspace {
    testutil::TempDir dir;
    Bytes app = testutil::make_app(100000 + 37);  // every image of it built in the mapped file
    Workspace() {
        testutil::write_file(dir.file("app.bin"), app);
        testutil::write_file(dir.file("sbl_nfc.bin"), testutil::pattern(5000, 9));
        RunResult r = tool({"-g", "key.bin"});
        EXPECT_TRUE(testutil::exists(dir.file("key.bin"))) << r.err;
    }
    RunResult tool(std::vector<std::string> args, RunOptions opt = {}) const {
        return testutil::run_tool(args, opt.in(dir.path()));
    }
};

// Every kind of build, with the output as the last argument.
const std::vector<std::vector<std::string>> builds = {
    {"app.bin"},
    {"-e", "key.bin", "app.bin"},
    {"-f", "key.bin", "app.bin"},
    {"-d", "key.bin", "app.bin"},
};

std::vector<std::string> with_output(std::vector<std::string> args, const std::string &out) {
    args.push_back(out);
    return args;
}

TEST(MappedOutput, DevicesAndFifosGetTheBytesOfTheMappedFile) {
    Workspace w;
    ASSERT_EQ(mkfifo(w.dir.file("fifo").c_str(), 0600), 0);
    for (const auto &args : builds) {
        SCOPED_TRACE(args[0]);
        RunResult file = w.tool(with_output(args, "out.bin"));
        ASSERT_EQ(file.status, 0) << file.err;
        const Bytes image = testutil::read_file(w.dir.file("out.bin"));
        ASSERT_LT(image.size(), imageWriteFrom);
        if (args.size() == 1) {
            EXPECT_EQ(image, testutil::ref_blocked(w.app));
        }

        RunResult null = w.tool(with_output(args, "/dev/null"));
        EXPECT_EQ(null.status, 0) << null.err;
        EXPECT_EQ(null.out, file.out);

        // A reader is there before the tool opens the FIFO.
        const int rd = open(w.dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(rd, -1) << std::strerror(errno);
        ASSERT_EQ(fcntl(rd, F_SETFL, 0), 0);
        Bytes got;
        std::atomic<bool> done{false};
        // Reads until the tool has exited and its end is drained: a read of
        // nothing before then means no writer yet, or none for a moment.
        std::thread reader([rd, &got, &done] {
            uint8_t buf[65536];
            for (;;) {
                const bool last = done.load();
                ssize_t n = read(rd, buf, sizeof buf);
                if (n > 0) {
                    got.insert(got.end(), buf, buf + n);
                } else if (n == 0 || errno != EINTR) {
                    if (last) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
        RunResult fifo = w.tool(with_output(args, "fifo"), RunOptions().within(20));
        done = true;
        reader.join();
        close(rd);
        EXPECT_EQ(fifo.status, 0) << fifo.err;
        EXPECT_EQ(fifo.out, file.out);
        EXPECT_EQ(got, image);
    }
}

// The tool's key from a key file: words 0..3 xor 4..7 xor 8..11 of each
// 16-byte group.
std::array<uint32_t, 4> derive(const Bytes &keyFile) {
    std::array<uint32_t, 4> k{};
    for (size_t i = 0; i < 4; ++i)
        k[i] = testutil::le32(keyFile, 16 * i) ^ testutil::le32(keyFile, 16 * i + 4) ^
               testutil::le32(keyFile, 16 * i + 8);
    return k;
}

// The encrypted image of plain: every 260-byte block encrypted on its own.
Bytes ref_encrypted(Bytes plain, const std::array<uint32_t, 4> &key) {
    for (size_t off = 0; off + blockBytes <= plain.size(); off += blockBytes) {
        uint32_t w[65];
        for (size_t i = 0; i < 65; ++i) w[i] = testutil::le32(plain, off + 4 * i);
        encode_data(w, 65, key.data());
        for (size_t i = 0; i < 65; ++i) testutil::put_le32(plain, off + 4 * i, w[i]);
    }
    return plain;
}

// Images just below imageWriteFrom are built in the mapped output, those
// from it on in memory and written: every kind of build gives the same
// bytes on both sides.
TEST(MappedOutput, EveryKindIsByteForByteOnBothSidesOfTheWriteThreshold) {
    Workspace w;
    const Bytes sbl = testutil::read_file(w.dir.file("sbl_nfc.bin"));
    const Bytes key = testutil::read_file(w.dir.file("key.bin"));
    const Bytes other = testutil::pattern(100, 3);  // not a key file: the no-key image
    testutil::write_file(w.dir.file("other.bin"), other);

    // Blocked images are 260 bytes a started 256-byte block.
    const size_t blocks = imageWriteFrom / blockBytes;
    ASSERT_LT(blocks * blockBytes, imageWriteFrom);
    ASSERT_GE((blocks + 1) * blockBytes, imageWriteFrom);
    for (size_t size : {blocks * blockDataBytes, blocks * blockDataBytes + 1}) {
        SCOPED_TRACE(size);
        const Bytes app = testutil::make_app(size);
        testutil::write_file(w.dir.file("app.bin"), app);
        const Bytes plain = testutil::ref_blocked(app);
        EXPECT_EQ(plain.size() >= imageWriteFrom, size > blocks * blockDataBytes);
        RunResult r = w.tool({"app.bin", "out.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::read_file(w.dir.file("out.bin")), plain);
        r = w.tool({"-e", "key.bin", "app.bin", "out.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testutil::read_file(w.dir.file("out.bin")), ref_encrypted(plain, derive(key)));
    }

    // Factory-style images are the SBL region and the application in whole
    // 256-byte blocks; the threshold is itself a whole number of them.
    const size_t atThreshold = imageWriteFrom - sblRegionSize;
    ASSERT_EQ(atThreshold % blockDataBytes, 0u);
    for (size_t size : {atThreshold - blockDataBytes, atThreshold - blockDataBytes + 1, atThreshold}) {
        SCOPED_TRACE(size);
        const Bytes app = testutil::make_app(size);
        testutil::write_file(w.dir.file("app.bin"), app);
        const struct {
            std::vector<std::string> args;
            int mode;
        } kinds[] = {
            {{"-f", "key.bin", "app.bin", "out.bin"}, 1},
            {{"-d", "key.bin", "app.bin", "out.bin"}, 3},
            {{"-f", "other.bin", "app.bin", "out.bin"}, 2},
        };
        for (const auto &k : kinds) {
            SCOPED_TRACE(k.mode);
            RunResult r = w.tool(k.args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(testutil::read_file(w.dir.file("out.bin")),
                      testutil::ref_factory(sbl, k.mode == 2 ? other : key, k.mode, app));
        }
    }
}

// A small file system of its own, mounted for the test when it may be.
class SmallDisk {
public:
    explicit SmallDisk(const std::string &where) : path_(where) {
        fs::create_directory(path_);
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

TEST(MappedOutput, AFullDiskIsAWriteErrorWithNothingUnderTheName) {
    Workspace w;
    SmallDisk disk(w.dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of 1 MiB can be mounted here: " << disk.why();
    const Bytes old = testutil::pattern(10, 4);
    testutil::write_file(w.dir.file("disk/old.bin"), old);
    // An image written from memory, larger than the disk; and one built in
    // its mapped file, on a disk that a filler has left too little room.
    const struct {
        size_t app, filler;
    } cases[] = {{3 << 20, 0}, {60000, (1 << 20) - (32 << 10)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.app);
        testutil::write_file(w.dir.file("app.bin"), testutil::make_app(c.app));
        if (c.filler != 0) testutil::write_file(w.dir.file("disk/filler"), Bytes(c.filler, 0x5A));
        for (const auto &args : builds) {
            SCOPED_TRACE(args[0]);
            RunResult ref = w.tool(with_output(args, "ref.bin"));
            ASSERT_EQ(ref.status, 0) << ref.err;
            ASSERT_EQ(testutil::read_file(w.dir.file("ref.bin")).size() < imageWriteFrom,
                      c.filler != 0);
            for (const std::string name : {"disk/out.bin", "disk/old.bin"}) {
                RunResult r = w.tool(with_output(args, name));
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "ERROR: Can't write output file " + name +
                                     ": No space left on device\n");
                // The build went as far as it would have with a write.
                EXPECT_EQ(r.out, ref.out);
                EXPECT_FALSE(testutil::exists(w.dir.file("disk/out.bin")));
                EXPECT_EQ(testutil::read_file(w.dir.file("disk/old.bin")), old);
                size_t entries = 0;
                for (const auto &e : fs::directory_iterator(w.dir.file("disk"))) {
                    (void)e;
                    ++entries;
                }
                EXPECT_EQ(entries, c.filler != 0 ? 2u : 1u) << "a temporary file was left behind";
            }
        }
    }
}

}  // namespace
