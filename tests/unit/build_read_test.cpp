// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Every kind of build run in the process with the system calls of the seam
// replaced by the test's own: each reads its application in one piece, a
// read that comes short or is interrupted is taken up where it stopped, and
// a failed read or a file that ends early is said with the file's name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "builders/img_creator.h"
#include "builders/img_encrypt.h"
#include "platform/image_buffer.h"
#include "format/image_layout.h"
#include "builders/insert_crclen.h"
#include "support/key_derive_ref.h"
#include "support/sys_mock.h"
#include "support/testutil.h"
#include "crypto/xxtea.h"

namespace {

namespace fs = std::filesystem;
using sysmock::call;
using testutil::Bytes;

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

// How the reads of a build are disturbed.
struct Disturbance {
    const char *name;
    int err;       // the first pread fails with it; 0: none
    size_t limit;  // bytes a pread may move; 0: no limit
};
const Disturbance disturbances[] = {
    {"undisturbed", 0, 0},
    {"short reads", 0, 1000},
    {"interrupted read", EINTR, 0},
};

class BuildRead : public ::testing::Test {
protected:
    testutil::TempDir dir;
    fs::path cwd = fs::current_path();
    FILE *progress = std::tmpfile();
    Bytes sbl = testutil::pattern(5000, 9);
    Bytes key = testutil::pattern(keyFileSize, 4);

    void SetUp() override {
        sysmock::reset();
        ASSERT_NE(progress, nullptr);
        fs::current_path(dir.path());  // the factory builds take "sbl_nfc.bin" from here
        testutil::write_file(dir.file("sbl_nfc.bin"), sbl);
        testutil::write_file(dir.file("key.bin"), key);
    }
    void TearDown() override {
        sysmock::reset();
        fs::current_path(cwd);
        if (progress != nullptr) std::fclose(progress);
    }

    // Runs the blocked build of app.bin into out.bin as the program does,
    // with d applied to the reads of the application alone; *preads is how
    // many reads that took.
    build_status blocked(bool encrypt, const Disturbance &d, int *preads) {
        TOV_IMG_CREATROR_T ctrl{};
        ctrl.progress = progress;
        ctrl.plainFileName = "app.bin";
        ctrl.outFileName = "out.bin";
        if (encrypt && handle_encrypt("key.bin", &ctrl) != 0) return ctrl.error;
        if (validateParams(&ctrl) != 0) return ctrl.error;
        sysmock::reset();
        if (d.err != 0) sysmock::fail(call::pread, d.err);
        sysmock::limit(call::pread, d.limit);
        GenAndInsertCrcImage(&ctrl);
        *preads = sysmock::calls(call::pread);
        sysmock::reset();
        build_status s = ctrl.error;
        cleanup(&ctrl);
        return s;
    }

    // Runs the factory-style build of mode with d applied to every read.
    build_status factory(factory_mode mode, const char *keyName, const Disturbance &d) {
        TOV_IMG_CREATROR_T ctrl{};
        ctrl.progress = progress;
        ctrl.plainFileName = "app.bin";
        ctrl.outFileName = "out.bin";
        ctrl.encryptionKeyName = keyName;
        ctrl.factoryImageCreate = mode;
        if (d.err != 0) sysmock::fail(call::pread, d.err);
        sysmock::limit(call::pread, d.limit);
        createFactoryImage(&ctrl);
        sysmock::reset();
        build_status s = ctrl.error;
        cleanup(&ctrl);
        return s;
    }
};

TEST_F(BuildRead, BlockedBuildsReadTheInputInOnePieceAndTakeUpShortReads) {
    // Block counts on both sides of the size from which the image is built
    // in memory rather than in the output's mapped file, and one small
    // image whose last block is partial.
    const size_t blocks = imageWriteFrom / blockBytes;
    for (size_t size : {size_t{300}, blocks * blockDataBytes, blocks * blockDataBytes + 1}) {
        const Bytes app = testutil::make_app(size);
        testutil::write_file(dir.file("app.bin"), app);
        const Bytes plain = testutil::ref_blocked(app);
        for (bool encrypt : {false, true}) {
            for (const Disturbance &d : disturbances) {
                SCOPED_TRACE(std::to_string(size) + (encrypt ? " encrypted, " : " plain, ") +
                             d.name);
                int preads = 0;
                const build_status s = blocked(encrypt, d, &preads);
                ASSERT_TRUE(s) << s.reason;
                EXPECT_EQ(testutil::read_file(dir.file("out.bin")),
                          encrypt ? ref_encrypted(plain, testutil::derive(key)) : plain);
                const int wanted = d.limit != 0 ? static_cast<int>((size + d.limit - 1) / d.limit)
                                                : d.err != 0 ? 2 : 1;
                EXPECT_EQ(preads, wanted);
            }
        }
    }
}

TEST_F(BuildRead, FactoryStyleBuildsTakeUpShortReads) {
    const Bytes other = testutil::pattern(100, 3);  // not a key file: the image without key
    testutil::write_file(dir.file("other.bin"), other);
    const size_t atThreshold = imageWriteFrom - sblRegionSize;
    for (size_t size : {size_t{300}, atThreshold - blockDataBytes + 1, atThreshold}) {
        const Bytes app = testutil::make_app(size);
        testutil::write_file(dir.file("app.bin"), app);
        const struct {
            factory_mode mode;
            const char *keyName;
            const Bytes &keyBytes;
        } kinds[] = {
            {factory_mode::factory, "key.bin", key},
            {factory_mode::development, "key.bin", key},
            {factory_mode::no_key, "other.bin", other},
        };
        for (const auto &k : kinds) {
            for (const Disturbance &d : disturbances) {
                SCOPED_TRACE(std::to_string(size) + " mode " +
                             std::to_string(static_cast<int>(k.mode)) + ", " + d.name);
                const build_status s = factory(k.mode, k.keyName, d);
                ASSERT_TRUE(s) << s.reason;
                EXPECT_EQ(testutil::read_file(dir.file("out.bin")),
                          testutil::ref_factory(sbl, k.keyBytes, static_cast<int>(k.mode), app));
            }
        }
    }
}

TEST_F(BuildRead, AFailedOrShortInputIsSaidWithItsNameAndNothingIsWritten) {
    const size_t size = 3 * blockDataBytes + 17;
    testutil::write_file(dir.file("app.bin"), testutil::make_app(size));
    const Bytes old = testutil::pattern(10, 1);
    for (bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        testutil::write_file(dir.file("out.bin"), old);
        int preads = 0;
        build_status s = blocked(encrypt, {"failing read", EIO, 0}, &preads);
        EXPECT_EQ(s.fault, build_fault::read_input);
        EXPECT_EQ(s.name, "app.bin");
        EXPECT_EQ(s.reason, "Input/output error");
        EXPECT_EQ(testutil::read_file(dir.file("out.bin")), old);

        // The file is cut short once the build has taken its size: the
        // read ends early, and is not taken as the whole input.
        TOV_IMG_CREATROR_T ctrl{};
        ctrl.progress = progress;
        ctrl.plainFileName = "app.bin";
        ctrl.outFileName = "out.bin";
        if (encrypt) {
            ASSERT_EQ(handle_encrypt("key.bin", &ctrl), 0);
        }
        ASSERT_EQ(validateParams(&ctrl), 0) << ctrl.error.reason;
        ASSERT_EQ(truncate(dir.file("app.bin").c_str(), 600), 0);
        EXPECT_EQ(GenAndInsertCrcImage(&ctrl), 1);
        EXPECT_EQ(ctrl.error.fault, build_fault::read_input);
        EXPECT_EQ(ctrl.error.name, "app.bin");
        EXPECT_EQ(ctrl.error.reason, "file ended after 600 of " + std::to_string(size) + " bytes");
        cleanup(&ctrl);
        EXPECT_EQ(testutil::read_file(dir.file("out.bin")), old);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 4)
            << "a temporary file was left behind";
        testutil::write_file(dir.file("app.bin"), testutil::make_app(size));
    }
}

}  // namespace
