// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The buffer an image is built in, with the system calls of the seam
// replaced by the test's own: a small image in its output's mapped file, a
// larger one in memory written with large writes, and every fault of either
// road reported as a failed write with the old file left as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/fileio.h"
#include "platform/image_buffer.h"
#include "builders/image_output.h"
#include "support/sys_mock.h"
#include "support/folder_test.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using sysmock::call;
using testutil::Bytes;

class ImageTarget : public testutil::FolderTest {
protected:
    void SetUp() override { sysmock::reset(); }
    void TearDown() override { sysmock::reset(); }
    // Builds an image of size bytes (a pattern) for name and writes it.
    build_status build(const std::string &name, size_t size, bool *mapped) {
        output_file out;
        const status o = output_open(&out, name.c_str(), output_kind::image, {});
        EXPECT_TRUE(o) << o.reason;
        image_target target;
        EXPECT_TRUE(image_target_make(&target, &out, size));
        *mapped = target.buf.maps_output();
        const Bytes data = testutil::pattern(size, 7);
        std::copy(data.begin(), data.end(), target.buf.bytes().begin());
        return write_image(&out, &target);
    }
};

TEST_F(ImageTarget, SmallImagesAreMappedLargerOnesWrittenFromMemory) {
    for (size_t size : {size_t{4096}, imageWriteFrom - 1, imageWriteFrom, imageWriteFrom + 4097}) {
        SCOPED_TRACE(size);
        sysmock::reset();
        bool mapped = false;
        const build_status s = build(dir.file("out.bin"), size, &mapped);
        ASSERT_TRUE(s) << s.reason;
        EXPECT_EQ(mapped, size < imageWriteFrom);
        EXPECT_EQ(sysmock::calls(call::mmap_shared), mapped ? 1 : 0);
        // The image in memory goes out in one write.
        EXPECT_EQ(sysmock::calls(call::write), mapped ? 0 : 1);
        EXPECT_EQ(testutil::read_file(dir.file("out.bin")), testutil::pattern(size, 7));
        EXPECT_EQ(entries(), 1u);
    }
    // A device is written from memory whatever the size.
    bool mapped = true;
    const build_status s = build("/dev/null", 4096, &mapped);
    EXPECT_TRUE(s) << s.reason;
    EXPECT_FALSE(mapped);
}

TEST_F(ImageTarget, EveryFaultOfEitherRoadIsAFailedWriteThatLeavesTheOldFile) {
    const struct {
        const char *name;
        size_t size;
        call which;
        int err;       // 0: only the limit
        size_t limit;  // bytes per call, 0: none
        const char *reason;  // "" when the build still succeeds
    } faults[] = {
        {"short writes", imageWriteFrom + 999, call::write, 0, 4096, ""},
        {"interrupted write", imageWriteFrom + 999, call::write, EINTR, 0, ""},
        {"full disk on the write", imageWriteFrom + 999, call::write, ENOSPC, 0,
         "No space left on device"},
        {"file too large", imageWriteFrom + 999, call::write, EFBIG, 0, "File too large"},
        {"full disk on the reservation", imageWriteFrom - 1, call::posix_fallocate, ENOSPC, 0,
         "No space left on device"},
        {"failing sync", imageWriteFrom - 1, call::fsync, EIO, 0, "Input/output error"},
        {"failing sync", imageWriteFrom + 999, call::fsync, EIO, 0, "Input/output error"},
    };
    const Bytes old = testutil::pattern(10, 1);
    for (const auto &f : faults) {
        SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(f.size));
        testutil::write_file(dir.file("out.bin"), old);
        sysmock::reset();
        if (f.err != 0) sysmock::fail(f.which, f.err);
        sysmock::limit(f.which, f.limit);
        bool mapped = false;
        const build_status s = build(dir.file("out.bin"), f.size, &mapped);
        const bool ok = f.reason[0] == '\0';
        if (f.limit != 0) {
            EXPECT_GT(sysmock::calls(call::write), 1);
        }
        sysmock::reset();
        EXPECT_EQ(static_cast<bool>(s), ok);
        EXPECT_EQ(s.fault, ok ? build_fault::none : build_fault::write_output);
        EXPECT_EQ(s.reason, f.reason);
        EXPECT_EQ(s.name, ok ? "" : dir.file("out.bin"));
        EXPECT_EQ(testutil::read_file(dir.file("out.bin")),
                  ok ? testutil::pattern(f.size, 7) : old);
        EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";
    }
}

}  // namespace
