// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The platform layer on the error paths that a real system rarely takes:
// interrupted calls, short reads and writes, and calls that fail, injected
// through the system-call seam.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/fileio.h"
#include "platform/fileio_common.h"
#include "platform/image_buffer.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/signals.h"
#include "support/sys_mock.h"
#include "platform/text_escape.h"
#include "support/folder_test.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using sysmock::call;
using testutil::Bytes;
using testutil::pattern;

class Platform : public testutil::FolderTest {
protected:
    void SetUp() override { sysmock::reset(); }
    void TearDown() override { sysmock::reset(); }
};

// A fault to inject, and what the operation must then report.
struct Fault {
    const char *name;
    call which;
    int err;         // 0: no failure, only the limit
    size_t limit;    // bytes per call, 0: none
    bool ok;         // whether the operation still succeeds (retried or resumed)
    const char *reason;
    int skip = 0;    // calls of which to let through first
};

TEST_F(Platform, ReadsResumeAfterInterruptionsAndShortReads) {
    const Bytes data = pattern(10000, 3);
    testutil::write_file(file("in.bin"), data);
    const Fault faults[] = {
        {"interrupted pread", call::pread, EINTR, 0, true, ""},
        {"short preads", call::pread, 0, 7, true, ""},
        {"failing pread", call::pread, EIO, 0, false, "Input/output error"},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        input_file in;
        ASSERT_TRUE(open_input(&in, file("in.bin").c_str()));
        sysmock::reset();
        if (f.err != 0) sysmock::fail(f.which, f.err);
        sysmock::limit(f.which, f.limit);
        Bytes got(data.size() - 100);
        status s = read_exact(in, 100, got);
        EXPECT_EQ(static_cast<bool>(s), f.ok);
        EXPECT_EQ(s.reason, f.reason);
        if (f.ok) {
            EXPECT_EQ(got, Bytes(data.begin() + 100, data.end()));
        }
    }
    input_file in;
    ASSERT_TRUE(open_input(&in, file("in.bin").c_str()));
    Bytes more(data.size() + 1);
    status s = read_exact(in, 0, more);
    EXPECT_EQ(s.kind, fault::io);
    EXPECT_EQ(s.reason, "file ended after 10000 of 10001 bytes");
    size_t got = 0;
    ASSERT_TRUE(read_upto(in, 9990, more, &got));
    EXPECT_EQ(got, 10u);
}

TEST_F(Platform, OpeningAnInputReportsEveryFailure) {
    testutil::write_file(file("in.bin"), pattern(10, 1));
    ASSERT_EQ(mkdir(file("dir").c_str(), 0700), 0);
    struct Case {
        const char *name;
        std::string path;
        call which;
        int err;
        fault kind;
        const char *reason;
    } cases[] = {
        {"missing", file("none"), call::count, 0, fault::io, "No such file or directory"},
        {"directory", file("dir"), call::count, 0, fault::not_regular, "Is a directory"},
        {"device", "/dev/null", call::count, 0, fault::not_regular, "not a regular file"},
        {"open fails", file("in.bin"), call::open, EMFILE, fault::io, "Too many open files"},
        {"fstat fails", file("in.bin"), call::fstat, EIO, fault::io, "Input/output error"},
        {"fcntl fails", file("in.bin"), call::fcntl_getfl, EBADF, fault::io, "Bad file descriptor"},
        {"fcntl set fails", file("in.bin"), call::fcntl_setfl, EINVAL, fault::io, "Invalid argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sysmock::reset();
        if (c.which != call::count) sysmock::fail(c.which, c.err);
        input_file in;
        status s = open_input(&in, c.path.c_str());
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_FALSE(in.is_open());
        // No descriptor is left behind: a file that opened was closed.
        const bool opened = c.which != call::open && std::string(c.name) != "missing";
        EXPECT_EQ(sysmock::calls(call::close), opened ? 1 : 0);
    }
}

// Writes data to name as an image through the whole output path.
status write_image(const std::string &name, const Bytes &data) {
    output_file out;
    status s = output_open(&out, name.c_str(), output_kind::image, {});
    if (s) s = output_write(&out, data);
    if (s) s = output_finish(&out);
    if (s) s = output_publish(&out);
    return s;
}

TEST_F(Platform, WritesResumeAndFailuresLeaveTheOldFile) {
    const Bytes old = pattern(50, 1), data = pattern(5000, 2);
    const Fault faults[] = {
        {"interrupted write", call::write, EINTR, 0, true, ""},
        {"short writes", call::write, 0, 333, true, ""},
        {"failing write", call::write, ENOSPC, 0, false, "No space left on device"},
        {"failing fchmod", call::fchmod, EPERM, 0, false, "Operation not permitted"},
        {"failing fsync", call::fsync, EIO, 0, false, "Input/output error"},
        {"failing close", call::close, EIO, 0, false, "Input/output error"},
        {"interrupted close", call::close, EINTR, 0, true, ""},
        {"failing rename", call::renameat, EXDEV, 0, false, "Invalid cross-device link"},
        // The first openat is the folder's.
        {"folder cannot be opened", call::openat, EMFILE, 0, false, "Too many open files"},
        {"temporary name taken", call::openat, EEXIST, 0, true, "", 1},
        {"temporary cannot be made", call::openat, EACCES, 0, false, "Permission denied", 1},
        {"group of the temporary unknown", call::fstat, EIO, 0, false, "Input/output error", 2},
        {"no random name", call::getrandom, ENOSYS, 0, false, "Function not implemented"},
        {"interrupted random name", call::getrandom, EINTR, 0, true, ""},
        {"unwritable destination", call::faccessat_w, EACCES, 0, false, "Permission denied"},
        {"destination cannot be looked at", call::fstatat, ELOOP, 0, false,
         "Too many levels of symbolic links"},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        testutil::write_file(file("out.bin"), old);
        sysmock::reset();
        if (f.err != 0) sysmock::fail(f.which, f.err, f.skip);
        sysmock::limit(f.which, f.limit);
        status s = write_image(file("out.bin"), data);
        sysmock::reset();
        EXPECT_EQ(static_cast<bool>(s), f.ok);
        EXPECT_EQ(s.reason, f.reason);
        EXPECT_EQ(testutil::read_file(file("out.bin")), f.ok ? data : old);
        EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";
    }
}

TEST_F(Platform, TheFolderSyncComesAfterTheRename) {
    testutil::write_file(file("out.bin"), pattern(50, 1));
    const Bytes data = pattern(500, 2);
    // The second fsync is the folder's: the file is in place, and said not
    // to be durable. A file system that cannot sync folders is no failure.
    sysmock::fail(call::fsync, EIO, 1);
    status s = write_image(file("out.bin"), data);
    EXPECT_EQ(s.reason, "Input/output error");
    EXPECT_EQ(testutil::read_file(file("out.bin")), data);
    sysmock::reset();
    sysmock::fail(call::fsync, EINVAL, 1);
    EXPECT_TRUE(write_image(file("out.bin"), data));
    sysmock::reset();
    sysmock::fail(call::openat, EMFILE, 2);  // the folder cannot be opened to be synced
    EXPECT_EQ(write_image(file("out.bin"), data).reason, "Too many open files");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(Platform, DirectOutputsReportTheirFaults) {
    struct Case {
        const char *name;
        call which;
        int err;
        const char *reason;
    } cases[] = {
        {"open fails", call::openat, EACCES, "Permission denied"},
        {"fstat fails", call::fstat, EIO, "Input/output error"},
        {"fcntl fails", call::fcntl_getfl, EBADF, "Bad file descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sysmock::reset();
        // fstat is also asked about standard output and error first, and
        // the first openat is the folder's.
        sysmock::fail(c.which, c.err, c.which == call::fstat ? 2 : c.which == call::openat ? 1 : 0);
        output_file out;
        status s = output_open(&out, "/dev/null", output_kind::image, {});
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_FALSE(out.is_open());
    }
    sysmock::reset();
    output_file out;
    ASSERT_TRUE(output_open(&out, "/dev/null", output_kind::image, {}));
    EXPECT_TRUE(out.writes_directly());
    ASSERT_TRUE(output_write(&out, pattern(100, 1)));
    sysmock::fail(call::close, EIO);
    EXPECT_EQ(output_finish(&out).reason, "Input/output error");
}

TEST_F(Platform, RandomBytesResumeAndNeverFallBack) {
    std::array<uint8_t, 64> buf{};
    sysmock::fail(call::getrandom, EINTR);
    sysmock::limit(call::getrandom, 5);
    ASSERT_TRUE(random_bytes(buf));
    EXPECT_GE(sysmock::calls(call::getrandom), 14);  // one interrupted, 13 of 5 bytes
    EXPECT_NE(buf, (std::array<uint8_t, 64>{}));
    sysmock::reset();
    sysmock::fail(call::getrandom, ENOSYS);
    status s = random_bytes(buf);
    EXPECT_EQ(s.kind, fault::no_random);
    EXPECT_EQ(s.reason, "Function not implemented");
}

TEST_F(Platform, AnImageBufferThatCannotBeHadIsSaid) {
    image_buffer buf;
    sysmock::fail(call::mmap, ENOMEM);
    EXPECT_FALSE(buf.allocate(1 << 20));
    EXPECT_TRUE(buf.bytes().empty());
    EXPECT_TRUE(buf.allocate(1 << 20));
    EXPECT_EQ(buf.bytes().size(), size_t{1} << 20);
    EXPECT_TRUE(buf.allocate(0));
    // Advice the system refuses costs only speed: the buffer is had all the same.
    sysmock::reset();
    sysmock::fail(call::madvise, EINVAL, 0, 2);
    ASSERT_TRUE(buf.allocate(size_t{4} << 20));
    EXPECT_EQ(sysmock::calls(call::madvise), 1);
    buf.bytes().back() = 0x5A;
    EXPECT_EQ(buf.bytes().back(), 0x5A);
}

TEST_F(Platform, AMappedOutputReservesItsBlocksFirstAndSaysEveryFault) {
    const Bytes old = pattern(50, 1), data = pattern(70000, 2);
    struct Case {
        const char *name;
        call which;
        int err;
        fault kind;  // of map_output, or of release for munmap
        const char *reason;
    } cases[] = {
        {"mapped", call::count, 0, fault::none, ""},
        {"full disk", call::posix_fallocate, ENOSPC, fault::io, "No space left on device"},
        {"file-size limit", call::posix_fallocate, EFBIG, fault::io, "File too large"},
        {"no address space", call::mmap_shared, ENOMEM, fault::no_memory,
         "Cannot allocate memory"},
        {"unmap refused", call::munmap, EINVAL, fault::io, "Invalid argument"},
        {"advice refused", call::madvise, EINVAL, fault::none, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::write_file(file("out.bin"), old);
        sysmock::reset();
        output_file out;
        ASSERT_TRUE(output_open(&out, file("out.bin").c_str(), output_kind::image, {}));
        if (c.which != call::count) sysmock::fail(c.which, c.err);
        image_buffer buf;
        status s = buf.map_output(out, data.size());
        if (c.which != call::munmap) {
            EXPECT_EQ(s.kind, c.kind);
            EXPECT_EQ(s.reason, c.reason);
        }
        if (!s) {
            EXPECT_FALSE(buf.maps_output());
            EXPECT_TRUE(buf.bytes().empty());
            output_discard(&out);
            EXPECT_EQ(testutil::read_file(file("out.bin")), old);
            EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";
            continue;
        }
        ASSERT_TRUE(buf.maps_output());
        ASSERT_EQ(buf.bytes().size(), data.size());
        // Reserved blocks read as zeros, and the bytes written are the file's.
        EXPECT_EQ(Bytes(buf.bytes().begin(), buf.bytes().end()), Bytes(data.size(), 0));
        std::copy(data.begin(), data.end(), buf.bytes().begin());
        s = buf.release();
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_TRUE(buf.bytes().empty());
        ASSERT_TRUE(output_finish(&out));
        ASSERT_TRUE(output_publish(&out));
        EXPECT_EQ(testutil::read_file(file("out.bin")), data);
        EXPECT_EQ(sysmock::calls(call::write), 0) << "a mapped output is not written";
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(Platform, OnlyATemporaryFileIsMapped) {
    output_file out;
    ASSERT_TRUE(output_open(&out, "/dev/null", output_kind::image, {}));
    image_buffer buf;
    status s = buf.map_output(out, 4096);
    EXPECT_EQ(s.kind, fault::not_regular);
    EXPECT_EQ(sysmock::calls(call::posix_fallocate), 0);
    EXPECT_EQ(sysmock::calls(call::mmap_shared), 0);
    // A buffer that once mapped an output becomes plain memory again.
    output_file file_out;
    ASSERT_TRUE(output_open(&file_out, file("out.bin").c_str(), output_kind::image, {}));
    ASSERT_TRUE(buf.map_output(file_out, 4096));
    ASSERT_TRUE(buf.allocate(8192));
    EXPECT_FALSE(buf.maps_output());
    EXPECT_EQ(sysmock::calls(call::munmap), 1);
}

// The shared policy of outputs, the same on every system.
TEST(OutputPolicy, TemporaryNamesFitANameAndNeverCutACharacter) {
    const std::array<uint8_t, 12> rnd{0, 1, 2, 3, 35, 36, 37, 70, 71, 72, 200, 255};
    EXPECT_EQ(temporary_leaf("out.bin", rnd), "out.bin.sblimage-tmp-0123z01yz0k3");
    // 199 bytes and then a two-byte character: the character goes whole.
    const std::string utf8 = std::string(199, 'a') + "\xc3\xa9" + std::string(60, 'b');
    EXPECT_EQ(temporary_leaf(utf8, rnd), std::string(199, 'a') + ".sblimage-tmp-0123z01yz0k3");
    const std::string longest(255, 'x');
    const std::string t = temporary_leaf(longest, rnd);
    EXPECT_LE(t.size(), 255u);
    EXPECT_EQ(t.substr(0, 200), longest.substr(0, 200));
}

TEST(OutputPolicy, ModesComeFromTrustedRegularFilesOnly) {
    struct Case {
        const char *name;
        output_kind kind;
        replaced_file old;
        uint32_t umask, perms;
        int64_t group;
    };
    const replaced_file ours{true, true, true, false, 0640, 77};
    replaced_file theirs = ours, linked = ours, device = ours;
    theirs.trusted = false;
    linked.foreignLink = true;
    device.regular = false;
    const Case cases[] = {
        {"new image", output_kind::image, {}, 022, 0644, -1},
        {"new image, umask 000", output_kind::image, {}, 0, 0666, -1},
        {"our regular file", output_kind::image, ours, 022, 0640, 77},
        {"another user's file", output_kind::image, theirs, 022, 0644, -1},
        {"our file behind another user's link", output_kind::image, linked, 002, 0664, -1},
        {"not a regular file", output_kind::image, device, 022, 0644, -1},
        {"key material over our file", output_kind::image_with_key, ours, 0, 0600, -1},
        {"key", output_kind::key, {}, 0, 0600, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const output_mode m = choose_output_mode(c.kind, c.old, c.umask);
        EXPECT_EQ(m.perms, c.perms);
        EXPECT_EQ(m.group, c.group);
    }
}

// The trust rule, and the namespace it is judged in: an owner equal to the
// overflow user proves nothing where the run's own ids are not mapped.
TEST(OutputPolicy, TheOverflowUserOfAnUnmappedNamespaceIsNobodysOwn) {
    const std::string all = "         0          0 4294967295\n";
    struct Case {
        const char *name;
        unsigned euid, egid;
        std::optional<std::string> uidMap, gidMap, overflow;
        bool unmapped;
        uint64_t overflowUid;
    };
    const Case cases[] = {
        {"the host, as nobody", 65534, 65534, all, all, "65534\n", false, 65534},
        {"no namespaces on this system", 65534, 65534, std::nullopt, std::nullopt, std::nullopt, false, 65534},
        {"unshare -U, nothing mapped", 65534, 65534, "", "", "65534\n", true, 65534},
        {"the uid mapped, the gid not", 1000, 65534, "1000 1000 1\n", "", "65534\n", true, 65534},
        {"mapped as a range", 1500, 1500, "0 100000 1000\n1000 1000 1000\n", "1000 1000 1000", "65534", false, 65534},
        {"just past the range", 2000, 1500, "1000 1000 1000\n", "1000 1000 1000", "70000\n", true, 70000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const owner_rule r = make_owner_rule(c.euid, c.egid, c.uidMap, c.gidMap, c.overflow);
        EXPECT_EQ(r.unmapped, c.unmapped);
        EXPECT_EQ(r.overflowUid, c.overflowUid);
        EXPECT_EQ(trusted_owner(c.euid, r), !(c.unmapped && c.euid == c.overflowUid));
        EXPECT_EQ(trusted_owner(c.overflowUid, r), !c.unmapped && c.overflowUid == c.euid);
        EXPECT_TRUE(trusted_owner(0, r));
        EXPECT_FALSE(trusted_owner(c.euid + 1, r));
    }
}

TEST(OutputPolicy, AnImageGetsNoReaderTheFileItEmbedsLacks) {
    struct Case {
        uint32_t perms;
        int64_t group;
        int limit;
        int64_t limitGroup;
        uint32_t want;
    } cases[] = {
        {0666, 5, -1, -1, 0666},  // no limit
        {0666, 5, 0644, 5, 0644},
        {0666, 5, 0600, 5, 0600},
        {0664, 5, 0664, 6, 0604},  // another group: no group bits at all
        {0640, 5, 0604, 5, 0600},
        {0755, 5, 0644, 5, 0744},  // the owner's bits are the owner's
    };
    for (const Case &c : cases)
        EXPECT_EQ(limit_readers(c.perms, c.group, c.limit, c.limitGroup), c.want)
            << std::oct << c.perms << " limited by " << c.limit;
}

TEST(TextEscape, TheToolEscapesControlCharactersOnlyAndTheReportEverythingUnprintable) {
    struct Case {
        std::string in, tool, report;
    } cases[] = {
        {"plain name.bin", "plain name.bin", "plain name.bin"},
        {"a\\b", "a\\b", "a\\\\b"},
        {"d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0", "d\\303\\251j\\303\\240"},
        {"x\ny\t\r\a\b\v\f", "x\\ny\\t\\r\\a\\b\\v\\f", "x\\ny\\t\\r\\a\\b\\v\\f"},
        {"\x1b]0;t\x07\x1b[2J\x7f\x01", "\\033]0;t\\a\\033[2J\\177\\001",
         "\\033]0;t\\a\\033[2J\\177\\001"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(escaped_text(c.in, escape_mode::tool), c.tool);
        EXPECT_EQ(escaped_text(c.in, escape_mode::report), c.report);
    }
}

TEST_F(Platform, AGroupThatCannotBeKeptTakesItsPermissionsWithIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a file of a group the user is not in";
    for (bool chownFails : {false, true}) {
        SCOPED_TRACE(chownFails ? "fchown fails" : "fchown works");
        testutil::write_file(file("out.bin"), pattern(50, 1));
        ASSERT_EQ(chown(file("out.bin").c_str(), 0, 4321), 0);
        ASSERT_EQ(chmod(file("out.bin").c_str(), 0664), 0);
        sysmock::reset();
        if (chownFails) sysmock::fail(call::fchown_group, EPERM);
        ASSERT_TRUE(write_image(file("out.bin"), pattern(500, 2)));
        struct stat st {};
        ASSERT_EQ(stat(file("out.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, chownFails ? 0604u : 0664u);
        EXPECT_EQ(st.st_gid, chownFails ? 0u : 4321u);
    }
}

TEST_F(Platform, TheKeyLockWaitsThenSaysWhoHoldsIt) {
    const std::string lockName = file("key.bin.sblimage-lock");
    // A file system that cannot lock: the run goes on without, and the
    // file still goes.
    sysmock::fail(call::flock_try, EOPNOTSUPP);
    {
        output_lock lock;
        EXPECT_TRUE(output_lock_key(&lock, file("key.bin").c_str(), 0));
        EXPECT_TRUE(testutil::exists(lockName));
    }
    EXPECT_FALSE(testutil::exists(lockName));
    // Held by another: tried until the wait is over, then refused.
    sysmock::reset();
    output_lock first;
    ASSERT_TRUE(output_lock_key(&first, file("key.bin").c_str(), 0));
    output_lock second;
    status s = output_lock_key(&second, file("key.bin").c_str(), 1);
    EXPECT_EQ(s.kind, fault::io);
    EXPECT_EQ(s.reason, "another key generation is writing this key");
    EXPECT_GE(sysmock::calls(call::flock_try), 20);
    EXPECT_EQ(second.fd, -1);
    EXPECT_TRUE(testutil::exists(lockName)) << "the waiter removed the holder's file";
}

// What may stand under the lock file's name: the user's own regular file
// (left by a killed run) is taken at once and removed; anything else is
// refused without a wait, and left alone.
TEST_F(Platform, TheKeyLockIsARegularFileOfTheUsersOwn) {
    const std::string key = file("key.bin"), lockName = key + ".sblimage-lock";
    testutil::write_file(lockName, {});
    {
        output_lock lock;
        ASSERT_TRUE(output_lock_key(&lock, key.c_str(), 5));
        EXPECT_EQ(sysmock::calls(call::flock_try), 1);
    }
    EXPECT_FALSE(testutil::exists(lockName));

    // One of the user's own that cannot be opened: no going on without.
    testutil::write_file(lockName, {});
    sysmock::fail(call::openat, EACCES, 1);  // the first openat is the folder's
    {
        output_lock lock;
        const status s = output_lock_key(&lock, key.c_str(), 5);
        EXPECT_EQ(s.reason, "the lock file " + lockName + ": Permission denied");
    }
    ASSERT_EQ(unlink(lockName.c_str()), 0);

    ASSERT_EQ(mkfifo(lockName.c_str(), 0600), 0);
    output_lock fifo;
    status s = output_lock_key(&fifo, key.c_str(), 5);
    EXPECT_EQ(s.reason, "the lock file " + lockName + " is not a regular file");
    ASSERT_EQ(unlink(lockName.c_str()), 0);
    ASSERT_EQ(symlink("elsewhere", lockName.c_str()), 0);
    output_lock link;
    s = output_lock_key(&link, key.c_str(), 5);
    EXPECT_EQ(s.reason, "the lock file " + lockName + " is not a regular file");
    EXPECT_FALSE(testutil::exists(file("elsewhere")));
    ASSERT_EQ(unlink(lockName.c_str()), 0);

    if (geteuid() == 0) {
        // Another user's file and FIFO (as root: chowned to another user).
        for (bool asFifo : {false, true}) {
            if (asFifo) {
                ASSERT_EQ(mkfifo(lockName.c_str(), 0666), 0);
            } else {
                testutil::write_file(lockName, {});
            }
            ASSERT_EQ(chown(lockName.c_str(), 4242, 4242), 0);
            output_lock foreign;
            s = output_lock_key(&foreign, key.c_str(), 5);
            EXPECT_EQ(s.kind, fault::refused);
            EXPECT_EQ(s.reason, "the lock file " + lockName + " belongs to another user");
            EXPECT_TRUE(testutil::exists(lockName));
            ASSERT_EQ(unlink(lockName.c_str()), 0);
        }
    }
    // A name near the limit: the lock file's name is cut as a temporary's.
    const std::string longKey = file(std::string(250, 'k'));
    output_lock cut;
    ASSERT_TRUE(output_lock_key(&cut, longKey.c_str(), 0));
    EXPECT_TRUE(testutil::exists(file(std::string(200, 'k') + ".sblimage-lock")));
}

// A waiter that opened the lock file just before its holder removed it (and
// a third run made a new one) locks a file that is no longer the lock: it
// must start again on the file that is.
TEST_F(Platform, ALockOnARemovedLockFileIsNoLock) {
    const std::string lockName = file("key.bin.sblimage-lock");
    testutil::write_file(lockName, {});
    sysmock::before_next(call::flock_try, [&] {
        ASSERT_EQ(unlink(lockName.c_str()), 0);
        testutil::write_file(lockName, {});
    });
    output_lock lock;
    ASSERT_TRUE(output_lock_key(&lock, file("key.bin").c_str(), 1));
    EXPECT_EQ(sysmock::calls(call::flock_try), 2);
    struct stat held {}, named {};
    ASSERT_EQ(fstat(lock.fd, &held), 0);
    ASSERT_EQ(stat(lockName.c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
}

// Holders that come and go as fast as they can are never both inside.
TEST_F(Platform, TwoRunsRacingTheLockFilesRemovalAreNeverBothInside) {
    std::atomic<int> inside{0}, overlaps{0}, rounds{0};
    auto run = [&] {
        for (int i = 0; i < 300; ++i) {
            output_lock lock;
            if (!output_lock_key(&lock, file("key.bin").c_str(), 10)) continue;
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            std::this_thread::yield();
            inside.fetch_sub(1);
            rounds.fetch_add(1);
        }
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(rounds.load(), 600);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(Platform, ACreateOnlyPairNeverReplacesAndNeverStaysHalfPublished) {
    struct Case {
        const char *name;
        std::vector<std::pair<call, int>> faults;  // each fails once, in order of calls
        bool disTaken, keyTaken;
        bool ok;
        const char *reason;
        int failedIndex;  // 0: the disable-secure file, 1: the key
        bool nfs = false;
    };
    const Case cases[] = {
        {"both names free", {}, false, false, true, "", -1},
        {"no create-only rename in the kernel", {{call::renameat_noreplace, ENOSYS}}, false, false, true, "", -1},
        {"none in the file system", {{call::renameat_noreplace, EINVAL}}, false, false, true, "", -1},
        {"the key's name taken", {}, false, true, false, "File exists", 1},
        {"the disable-secure name taken", {}, true, false, false, "File exists", 0},
        {"taken, seen by the link", {{call::renameat_noreplace, EINVAL}}, false, true, false, "File exists", 1},
        {"no link either", {{call::renameat_noreplace, EINVAL}, {call::linkat, EPERM}}, false, false, false,
         "Operation not permitted", 0},
        {"a link whose reply was lost, over NFS", {{call::renameat_noreplace, EINVAL}, {call::linkat, ETIMEDOUT}},
         false, false, true, "", -1, true},
        {"a link that failed, over NFS", {{call::renameat_noreplace, EINVAL}, {call::linkat, EIO}},
         false, false, false, "Input/output error", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        const Bytes old = pattern(256, 9), dis = pattern(256, 1), key = pattern(256, 2);
        if (c.disTaken) testutil::write_file(file("k_dis_sec"), old);
        if (c.keyTaken) testutil::write_file(file("k"), old);
        sysmock::reset();
        output_file outs[2];
        const char *names[2] = {"k_dis_sec", "k"};
        for (int i = 0; i < 2; ++i) {
            // Opened as a new file: what was there is the test's, not judged.
            ASSERT_TRUE(output_open(&outs[i], file(names[i]).c_str(), output_kind::key, {}));
            ASSERT_TRUE(output_write(&outs[i], i == 0 ? dis : key));
            ASSERT_TRUE(output_finish(&outs[i]));
        }
        for (const auto &[which, err] : c.faults) sysmock::fail(which, err);
        if (c.nfs) sysmock::fail(call::is_nfs, 0, 0, 100);
        const output_file *failed = nullptr;
        const status s = output_publish_pair_new(&outs[0], &outs[1], &failed);
        EXPECT_EQ(bool(s), c.ok);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_EQ(sysmock::calls(call::renameat), 0) << "a plain rename";
        if (!c.ok) {
            EXPECT_EQ(s.kind, std::string(c.reason) == "File exists" ? fault::exists : fault::io);
            EXPECT_EQ(failed, &outs[c.failedIndex]);
        }
        // What is there: the pair, or what was there before and nothing else.
        EXPECT_EQ(entries(), c.ok ? 2u : size_t{c.disTaken} + size_t{c.keyTaken});
        if (c.ok) {
            EXPECT_EQ(testutil::read_file(file("k_dis_sec")), dis);
            EXPECT_EQ(testutil::read_file(file("k")), key);
        }
        if (c.disTaken) {
            EXPECT_EQ(testutil::read_file(file("k_dis_sec")), old);
        }
        if (c.keyTaken) {
            EXPECT_EQ(testutil::read_file(file("k")), old);
        }
    }
}

// Inside an unmapped user namespace every file shows the overflow user,
// who is also the run's effective user: faked through the seam (the ids,
// the maps, every owner shown as 65534), a FIFO is not written, no mode is
// borrowed and a link is not trusted, while /dev/null still is. With the
// host's maps the same owner is a real nobody's, and today's rule holds.
TEST_F(Platform, AnUnmappedNamespaceProvesNoOwner) {
    for (bool unmapped : {true, false}) {
        SCOPED_TRACE(unmapped ? "unmapped" : "a real nobody on the host");
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        const std::string map = unmapped ? "" : "0 0 4294967295\n";
        auto fake = [&] {
            sysmock::reset();
            sysmock::fake_ids(65534, 65534);
            sysmock::fake_text("/proc/self/uid_map", map);
            sysmock::fake_text("/proc/self/gid_map", map);
            sysmock::fake_text("/proc/sys/kernel/overflowuid", "65534\n");
            sysmock::fake_owner(geteuid(), 65534);
        };
        fake();
        ASSERT_EQ(mkfifo(file("fifo").c_str(), 0666), 0);
        const int reader = open(file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        output_file out;
        status s = output_open(&out, file("fifo").c_str(), output_kind::image_with_key, {});
        EXPECT_EQ(bool(s), !unmapped);
        if (unmapped) {
            EXPECT_EQ(s.reason, "it belongs to another user");
        }
        output_discard(&out);
        close(reader);

        // A 0666 file to replace: its mode is borrowed only from an owner
        // that proves something.
        testutil::write_file(file("out.bin"), pattern(10, 1));
        ASSERT_EQ(chmod(file("out.bin").c_str(), 0666), 0);
        ASSERT_TRUE(write_image(file("out.bin"), pattern(100, 2)));
        struct stat st {};
        ASSERT_EQ(stat(file("out.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, unmapped ? (0666 & ~process_umask()) : 0666u);

        // A link to an input (the SBL behind a link) is refused as another
        // user's.
        testutil::write_file(file("sbl.bin"), pattern(10, 3));
        ASSERT_EQ(symlink(file("sbl.bin").c_str(), file("sbl_nfc.bin").c_str()), 0);
        input_file in;
        s = open_input(&in, file("sbl_nfc.bin").c_str(), true);
        EXPECT_EQ(bool(s), !unmapped);
        if (unmapped) {
            EXPECT_EQ(s.reason, "a link of another user");
        }

        // The null device is judged by its number, whoever it shows.
        output_file null;
        EXPECT_TRUE(output_open(&null, "/dev/null", output_kind::image, {}));
        output_discard(&null);
    }
}

// The read lease: a writer's opening breaks it, it is seen without a wait
// and released at once (the writer goes on), and what the system says when
// there is none to be had. The break's signal is the one the programs
// block in every thread from the start; here the test blocks it.
TEST_F(Platform, AReadLeaseSeesAWriterAndLetsItGo) {
#if !defined(__linux__)
    GTEST_SKIP() << "read leases are Linux's";
#else
#if defined(__s390x__)
    // Under qemu-s390x the lease-break signal never reaches the guest (the
    // writer is held off until the kernel's break time instead); arm64 and
    // i386 under qemu, and native runs, see it.
    if (!testutil::emulator().empty())
        GTEST_SKIP() << "the s390x emulator delivers no lease-break signal";
#endif
    sigset_t lease, old;
    sigemptyset(&lease);
    sigaddset(&lease, SIGRTMIN + 1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &lease, &old), 0);
    testutil::write_file(file("in.bin"), pattern(5000, 1));
    input_file in;
    ASSERT_TRUE(open_input(&in, file("in.bin").c_str()));
    {
        read_lease l;
        ASSERT_EQ(lease_take(in, &l), lease_result::held);
        EXPECT_FALSE(lease_broken(&l));
        const auto start = std::chrono::steady_clock::now();
        std::thread writer([&] {
            const int fd = open(file("in.bin").c_str(), O_WRONLY);  // waits for the lease
            EXPECT_GE(fd, 0);
            close(fd);
        });
        bool broken = false;
        for (int i = 0; i < 500 && !broken; ++i) {
            broken = lease_broken(&l);
            if (!broken) usleep(2000);
        }
        writer.join();
        EXPECT_TRUE(broken);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(l.fd, -1) << "released once broken";
        EXPECT_FALSE(lease_broken(&l));
    }
    // Open for writing here too: no lease. Refused by the system: none to
    // be had, the stamps alone tell.
    {
        const int w = open(file("in.bin").c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        read_lease l;
        EXPECT_EQ(lease_take(in, &l), lease_result::writers);
        close(w);
    }
    for (int err : {EACCES, EINVAL}) {
        sysmock::fail(call::fcntl_setlease, err);
        read_lease l;
        EXPECT_EQ(lease_take(in, &l), lease_result::unavailable);
        EXPECT_FALSE(lease_broken(&l));
    }
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
#endif
}

TEST_F(Platform, LinksOnTheWayReportTheirFaults) {
    ASSERT_EQ(symlink("target", file("out.bin").c_str()), 0);
    sysmock::fail(call::readlinkat, EIO);
    status s = write_image(file("out.bin"), pattern(100, 1));
    EXPECT_EQ(s.reason, "Input/output error");
    EXPECT_EQ(entries(), 1u);
    // A loop of links ends.
    sysmock::reset();
    ASSERT_EQ(symlink("out.bin", file("target").c_str()), 0);
    s = write_image(file("out.bin"), pattern(100, 1));
    EXPECT_EQ(s.reason, "Too many levels of symbolic links");
    EXPECT_EQ(entries(), 2u);
}

TEST_F(Platform, ForeignLinksToAnInputAreRefusedWhenAsked) {
    testutil::write_file(file("in.bin"), pattern(10, 1));
    ASSERT_EQ(symlink(file("in.bin").c_str(), file("link").c_str()), 0);
    input_file in;
    ASSERT_EQ(chmod(file("in.bin").c_str(), 0640), 0);
    EXPECT_TRUE(open_input(&in, file("link").c_str(), true));  // our own link
    EXPECT_EQ(in.perms, 0640u);  // the file's, not the link's
    if (geteuid() != 0) return;
    ASSERT_EQ(lchown(file("link").c_str(), 4242, 4242), 0);
    status s = open_input(&in, file("link").c_str(), true);
    EXPECT_EQ(s.kind, fault::refused);
    EXPECT_EQ(s.reason, "a link of another user");
    EXPECT_TRUE(open_input(&in, file("link").c_str()));  // not asked: followed
}

TEST(Signals, AThreadStartedWhileTheyAreHeldNeverTakesThem) {
    sigset_t before, inThread, after;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    ASSERT_EQ(sigismember(&before, SIGTERM), 0);
    {
        signals_held held;
        std::thread t([&] { pthread_sigmask(SIG_SETMASK, nullptr, &inThread); });
        t.join();
    }
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    const int lastRealTime = testutil::last_real_time_signal();
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                    SIGPROF, SIGXCPU, SIGIO, SIGRTMIN, lastRealTime}) {
        EXPECT_EQ(sigismember(&inThread, sig), 1) << sig;
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
    }
    // The synchronous ones are never held off.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS})
        EXPECT_EQ(sigismember(&inThread, sig), 0) << sig;
}

}  // namespace

namespace {

// The handler the process has for sig now.
void (*handler_of(int sig))(int) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

// What process_start leaves when some of its sigaction calls fail: 0 when
// HUP is left as it was (the default) if its call was refused and caught
// otherwise, INT is caught, a QUIT that was ignored stays ignored and PIPE
// is ignored; another number says which did not hold. Run in a child, since
// it changes the process's signals.
int start_with_failing_sigaction(int skip, int times, bool hupRefused) {
    ::signal(SIGQUIT, SIG_IGN);
    sysmock::fail(call::sigaction, EINVAL, skip, times);
    char name[] = "sblimage";
    char *argv[] = {name, nullptr};
    const program_args args = process_start(1, argv);
    if (args.argc != 1 || args.argv[0] != argv[0]) return 1;
    if (hupRefused != (handler_of(SIGHUP) == SIG_DFL)) return 2;
    const bool allFailed = times > 100;
    if (allFailed != (handler_of(SIGINT) == SIG_DFL)) return 3;
    if (handler_of(SIGQUIT) != SIG_IGN) return 4;
    if (!allFailed && handler_of(SIGPIPE) != SIG_IGN) return 5;
    return 0;
}

}  // namespace

TEST(Process, StartGoesOnWhenASignalCannotBeTaken) {
    // Two calls ignore PIPE and XFSZ; then one call sets each signal's
    // handler, HUP, INT, QUIT first, and one more puts QUIT's SIG_IGN back.
    const struct {
        const char *name;
        int skip, times;
        bool hupRefused;
    } cases[] = {{"HUP's handler refused", 2, 1, true},
                 {"QUIT's handler refused", 4, 1, false},
                 {"every call refused", 0, 1000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(std::_Exit(start_with_failing_sigaction(c.skip, c.times, c.hupRefused)),
                    ::testing::ExitedWithCode(0), "");
    }
}

namespace {

// The terminating signals process_start takes: the named ones and every
// real-time signal.
int terminating_signal_count() {
    const int named[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                         SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO};
    // Every real-time signal but SIGRTMIN+1, kept for the read leases.
    return static_cast<int>(std::size(named)) + SIGRTMAX - SIGRTMIN;
}

// 0 when process_start, with `ignored` ignored at start, made one sigaction
// call for each terminating signal (plus PIPE's and XFSZ's, plus one for
// each ignored signal to put SIG_IGN back), every handler set while the
// signals were held, the mask given back as it was, the ignored ones still
// ignored and the others caught; another number says what did not hold.
// Run in a child, since it changes the process's signals.
int start_counting_calls(const std::vector<int> &ignored) {
    for (int sig : ignored) ::signal(sig, SIG_IGN);
    sigset_t before, after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    sysmock::reset();
    char name[] = "sblimage";
    char *argv[] = {name, nullptr};
    (void)process_start(1, argv);
    const int expected = 2 + terminating_signal_count() + static_cast<int>(ignored.size());
    if (sysmock::calls(call::sigaction) != expected) return 1;
    // The hold and its end, and the read leases' signal blocked for good.
    if (sysmock::calls(call::pthread_sigmask) != 3) return 2;
    if (sysmock::handlers_set_unblocked() != 0) return 3;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGRTMIN + 1) {
            if (sigismember(&after, sig) != 1) return 4;
        } else if (sigismember(&before, sig) != sigismember(&after, sig)) {
            return 4;
        }
    }
    for (int sig : ignored)
        if (handler_of(sig) != SIG_IGN) return 5;
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGRTMIN})
        if (std::find(ignored.begin(), ignored.end(), sig) == ignored.end() &&
            (handler_of(sig) == SIG_DFL || handler_of(sig) == SIG_IGN))
            return 6;
    return 0;
}

}  // namespace

TEST(Process, StartTakesEachSignalWithOneCallWhileTheyAreHeld) {
    const struct {
        const char *name;
        std::vector<int> ignored;
    } cases[] = {{"none ignored at start", {}},
                 {"QUIT and a real-time signal ignored at start", {SIGQUIT, SIGRTMIN + 2}},
                 {"HUP, as under nohup", {SIGHUP}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(std::_Exit(start_counting_calls(c.ignored)), ::testing::ExitedWithCode(0), "");
    }
}

namespace {

// 0 when process_protect_secrets, with `refused` failing, tried both calls
// and the other one took effect; another number says what did not hold. Run
// in a child, since it changes the process for good.
int protect_with_refused(call refused) {
    sysmock::reset();
    if (refused != call::count) sysmock::fail(refused, EPERM);
    process_protect_secrets();
    if (sysmock::calls(call::set_not_dumpable) != 1 || sysmock::calls(call::setrlimit_core) != 1)
        return 1;
    struct rlimit core {};
    if (::getrlimit(RLIMIT_CORE, &core) != 0) return 2;
    if ((refused != call::setrlimit_core) != (core.rlim_cur == 0 && core.rlim_max == 0)) return 3;
#if defined(__linux__)
    if ((refused != call::set_not_dumpable) != (::prctl(PR_GET_DUMPABLE) == 0)) return 4;
#endif
    return 0;
}

}  // namespace

TEST(Process, SecretsAreKeptFromCoreDumpsByEitherCallAlone) {
    for (call refused : {call::count, call::set_not_dumpable, call::setrlimit_core}) {
        SCOPED_TRACE(static_cast<int>(refused));
        EXPECT_EXIT(std::_Exit(protect_with_refused(refused)), ::testing::ExitedWithCode(0), "");
    }
}

// The CPU limit of a cgroup's cpu.max: the quota over the period rounded
// up; none for "max", a malformed line or a zero.
TEST(Cpus, ACgroupLimitIsItsQuotaOverItsPeriodRoundedUp) {
    const std::pair<const char *, unsigned> cases[] = {
        {"max 100000\n", 0},      {"200000 100000\n", 2}, {"150000 100000\n", 2},
        {"50000 100000\n", 1},    {"1 100000", 1},         {"100000 100000\n", 1},
        {"", 0},                   {"abc", 0},             {"100000 0\n", 0},
        {"0 100000\n", 0},        {"100000\n", 0},       {"100000 100000 7\n", 0},
        {"99999999999999999999999 1\n", 0},
    };
    for (const auto &[line, want] : cases) EXPECT_EQ(cpu_limit_of_cgroup(line), want) << line;
}

// The CPUs of the affinity mask, at least one: a mask of one CPU (taskset
// -c 0) gives one, whatever the machine has.
TEST_F(Platform, TheCpusToUseAreThoseOfTheAffinityMask) {
    const unsigned all = cpu_usable_count();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
    sysmock::limit(sysmock::call::affinity_cpus, 1);
    EXPECT_EQ(cpu_usable_count(), 1u);
    sysmock::limit(sysmock::call::affinity_cpus, 0);
    sysmock::fail(sysmock::call::affinity_cpus, EINVAL);
    EXPECT_EQ(cpu_usable_count(), 1u);  // not known: in line
}
