// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The output lifecycle against the real primitives of the system it runs
// on (natively, under qemu-user and under Wine): what every system's
// primitives must do for the shared lifecycle to hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fileio.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::pattern;

#ifdef _WIN32
// Takes outputs through open, write and finish, then publishes, discards or simply drops them, and
// compares the names and bytes on disk at each stage. The shared helper stops before publishing,
// so a test can look at the state in between. Counting folder entries exposes leftover temporaries
// and lock files that reading the named file alone would miss. The key lock is tested apart from
// the outputs, by holding it twice and then taking it again.
constexpr const char nullDevice[] = "NUL";
#else
constexpr const char nullDevice[] = "/dev/null";
#endif

size_t entries(const testutil::TempDir &dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), {}));
}

// Each step runs only if the one before succeeded, and the first failing status is returned. On
// success the output is still unpublished, so the caller decides what becomes of it.
status write_and_finish(output_file *out, const char *name, output_kind kind, const Bytes &data) {
    status s = output_open(out, name, kind, {});
    if (s) s = output_write(out, data);
    if (s) s = output_finish(out);
    return s;
}

TEST(OutputContract, AnOutputIsWholeUnderItsNameOrNotThere) {
    testutil::TempDir dir;
    const std::string name = dir.file("out.bin");
    // The two contents differ in length and seed, so old bytes can't pass for new ones.
    const Bytes old = pattern(100, 1), data = pattern(5000, 2);
    testutil::write_file(name, old);
    {
        output_file out;
        ASSERT_TRUE(write_and_finish(&out, name.c_str(), output_kind::image, data));
        EXPECT_TRUE(out.writes_temporary());
        EXPECT_EQ(testutil::read_file(name), old) << "published before output_publish";
        output_discard(&out);
    }
    EXPECT_EQ(testutil::read_file(name), old);
    EXPECT_EQ(entries(dir), 1u) << "a discarded temporary was left";
    {
        output_file out;
        ASSERT_TRUE(write_and_finish(&out, name.c_str(), output_kind::image, data));
        ASSERT_TRUE(output_publish(&out));
        EXPECT_FALSE(out.writes_temporary());
    }
    EXPECT_EQ(testutil::read_file(name), data);
    EXPECT_EQ(entries(dir), 1u);
    // An output that goes without being published takes its temporary along.
    {
        output_file out;
        ASSERT_TRUE(output_open(&out, dir.file("other.bin").c_str(), output_kind::key, {}));
        // The published out.bin and the temporary of other.bin; the count falls back to one when
        // the scope ends.
        EXPECT_EQ(entries(dir), 2u);
    }
    EXPECT_EQ(entries(dir), 1u);
}

TEST(OutputContract, APairIsPublishedTogether) {
    testutil::TempDir dir;
    const std::string key = dir.file("k.bin"), dis = dir.file("k.bin_dis_sec");
    output_file a, b;
    ASSERT_TRUE(write_and_finish(&a, dis.c_str(), output_kind::key, pattern(256, 3)));
    ASSERT_TRUE(write_and_finish(&b, key.c_str(), output_kind::key, pattern(256, 4)));
    // Starts out non-null, so the null check below proves that a successful publish cleared it.
    const output_file *failed = &a;
    ASSERT_TRUE(output_publish_pair(&a, &b, &failed));
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(testutil::read_file(dis), pattern(256, 3));
    EXPECT_EQ(testutil::read_file(key), pattern(256, 4));
    EXPECT_EQ(entries(dir), 2u);
}

TEST(OutputContract, TheNullDeviceIsWrittenDirectlyButNeverAsAKey) {
    output_file out;
    ASSERT_TRUE(write_and_finish(&out, nullDevice, output_kind::image, pattern(1000, 5)));
    EXPECT_FALSE(out.writes_temporary());
    // Nothing waits to be renamed here, yet publishing must still succeed so callers need no
    // special case.
    EXPECT_TRUE(output_publish(&out));
    output_file key;
    status s = output_open(&key, nullDevice, output_kind::key, {});
    EXPECT_EQ(s.kind, fault::not_regular);
    EXPECT_EQ(s.reason, "not a regular file");
}

TEST(OutputContract, TheLongestNameTakesATemporaryBesideIt) {
    testutil::TempDir dir;
    // With the 26-character temporary suffix, 250 characters would come to 276, over the usual
    // limit of 255, so the temporary's name has to be cut while the final name stays whole.
    const std::string name = dir.file(std::string(250, 'n'));
    output_file out;
    ASSERT_TRUE(write_and_finish(&out, name.c_str(), output_kind::image, pattern(300, 6)));
    ASSERT_TRUE(output_publish(&out));
    EXPECT_EQ(testutil::read_file(name), pattern(300, 6));
}

TEST(OutputContract, OneKeyGenerationLockPerKey) {
    testutil::TempDir dir;
    const std::string key = dir.file("key.bin");
    {
        output_lock first;
        ASSERT_TRUE(output_lock_key(&first, key.c_str(), 0));
        output_lock second;
        // A wait of 0 means the refusal comes at once, and it holds even between two locks of one
        // process.
        status s = output_lock_key(&second, key.c_str(), 0);
        EXPECT_EQ(s.kind, fault::io);
        EXPECT_EQ(s.reason, "another key generation is writing this key");
    }
    // Nothing is left beside the key, and the next run takes it at once.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 0);
    // Declared outside a block so that the lock is still held when its file is looked for below.
    output_lock again;
    EXPECT_TRUE(output_lock_key(&again, key.c_str(), 0)) << "a lock outlived its holder";
    EXPECT_TRUE(testutil::exists(key + ".sblimage-lock"));
}

}  // namespace
