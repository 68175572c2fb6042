// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The Windows platform layer on the error paths that a real system rarely
// takes: short reads and writes, and calls that fail, injected through the
// Windows system-call seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fileio.h"
#include "platform/image_buffer.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "platform/random.h"
#include "support/sys_mock_win.h"
#include "platform/windows/sys_win.h"
#include "support/folder_test.h"
#include "support/testutil.h"
#include "platform/windows/win_common.h"

namespace {

namespace fs = std::filesystem;
using sysmock_win::call;
using testutil::Bytes;
using testutil::pattern;

// Runs the Windows file, random-number, start-up and private-folder functions with chosen system
// calls made to fail or to move fewer bytes, and checks the status, the files left and the calls
// counted. A typical test prepares its files, arms the seam, runs one operation and compares kind
// and reason. The seam's state is shared between tests, so it is reset before and after each one,
// and table loops reset it between rows. Arming comes after the preparation, since a fault is used
// up by the first call that meets it.
class PlatformWin : public testutil::FolderTest {
protected:
    void SetUp() override { sysmock_win::reset(); }
    void TearDown() override { sysmock_win::reset(); }
};

// The two kinds of fault are independent: a row with only a limit fails no call, and a row with
// both is slowed down first and then fails.
struct Fault {
    const char *name;
    call which;
    uint32_t err;    // 0: no failure, only the limit
    size_t limit;    // bytes per call, 0: none
    // With limit 1000 and skip 1, the first read brings 1000 bytes and the second one fails.
    int skip;        // calls to let through first
    // Also true for a fault that is recovered from, such as a temporary name that is already
    // taken.
    bool ok;         // whether the operation still succeeds
    const char *reason;
};

TEST_F(PlatformWin, ReadsResumeAfterShortReadsAndReportFailures) {
    const Bytes data = pattern(10000, 3);
    testutil::write_file(file("in.bin"), data);
    const Fault faults[] = {
        {"short reads", call::read_at, 0, 7, 0, true, ""},
        {"failing read", call::read_at, ERROR_READ_FAULT, 0, 0, false, "Input/output error"},
        {"later read of a vanished network file", call::read_at, ERROR_BAD_NETPATH, 1000, 1, false,
         "No such file or directory"},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        input_file in;
        ASSERT_TRUE(open_input(&in, file("in.bin").c_str()));
        // The file is open by now, so the calls that skip lets through are those of read_exact
        // alone.
        sysmock_win::reset();
        if (f.err != 0) sysmock_win::fail(f.which, f.err, f.skip);
        sysmock_win::limit(f.which, f.limit);
        // Starting at 100 leaves 9900 bytes. At 7 bytes per call that takes 1415 reads, the last
        // one bringing 2, and the bytes match only if file offset and buffer position advance
        // together.
        Bytes got(data.size() - 100);
        status s = read_exact(in, 100, got);
        EXPECT_EQ(static_cast<bool>(s), f.ok);
        EXPECT_EQ(s.reason, f.reason);
        if (f.ok) {
            EXPECT_EQ(got, Bytes(data.begin() + 100, data.end()));
        }
    }
    sysmock_win::reset();
    input_file in;
    ASSERT_TRUE(open_input(&in, file("in.bin").c_str()));
    EXPECT_EQ(in.size, 10000);
    // One byte more than the file holds. read_exact treats the early end as an error, while
    // read_upto succeeds and reports the 10 bytes between 9990 and the end.
    Bytes more(data.size() + 1);
    EXPECT_EQ(read_exact(in, 0, more).reason, "file ended after 10000 of 10001 bytes");
    size_t got = 0;
    ASSERT_TRUE(read_upto(in, 9990, more, &got));
    EXPECT_EQ(got, 10u);
}

TEST_F(PlatformWin, OpeningAnInputReportsEveryFailure) {
    testutil::write_file(file("in.bin"), pattern(10, 1));
    ASSERT_TRUE(testutil::make_dir(file("dir")));
    struct Case {
        const char *name;
        std::string path;
        // call::count stands for no injected fault; such a row fails because of its path alone.
        call which;
        uint32_t err;
        fault kind;
        const char *reason;
    } cases[] = {
        {"missing", file("none"), call::count, 0, fault::io, "No such file or directory"},
        {"directory", file("dir"), call::count, 0, fault::not_regular, "Is a directory"},
        {"device", "NUL", call::count, 0, fault::not_regular, "not a regular file"},
        {"not UTF-8", "\xff.bin", call::count, 0, fault::io,
         "Invalid or incomplete multibyte or wide character"},
        {"held open", file("in.bin"), call::create_file, ERROR_SHARING_VIOLATION, fault::io,
         "the file is in use by another process"},
        {"type unknown", file("in.bin"), call::file_type, ERROR_INVALID_HANDLE, fault::io,
         "Bad file descriptor"},
        {"no information", file("in.bin"), call::file_info, ERROR_ACCESS_DENIED, fault::io,
         "Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sysmock_win::reset();
        if (c.which != call::count) sysmock_win::fail(c.which, c.err);
        input_file in;
        status s = open_input(&in, c.path.c_str());
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_FALSE(in.is_open());
        // A handle that was opened was closed again.
        const bool opened = c.which == call::file_type || c.which == call::file_info ||
                            std::string(c.name) == "directory" || std::string(c.name) == "device";
        // The input is still in scope here, so the count shows that open_input itself closed the
        // handle and did not leave it to a destructor. Rows that fail before a handle exists must
        // count no close at all.
        EXPECT_EQ(sysmock_win::calls(call::close_handle), opened ? 1 : 0);
    }
}

// Takes one output through open, write, finish and publish, and stops at the first step that
// fails, whose status it returns. The output is destroyed on return, so callers look at the folder
// only after an abandoned one is gone.
status write_output(const std::string &name, output_kind kind, const Bytes &data) {
    output_file out;
    status s = output_open(&out, name.c_str(), kind, {});
    if (s) s = output_write(&out, data);
    if (s) s = output_finish(&out);
    if (s) s = output_publish(&out);
    return s;
}

// Each row breaks one step of the replacement, and the destination must hold either all of the new
// bytes or all of the old ones. The limit of 333 splits the 5000 bytes into 16 writes, the last of
// 5 bytes. The failing close also has a skip of 2, so two closes pass and the third reports the
// error.
TEST_F(PlatformWin, WriteFailuresLeaveTheOldFileAndNoTemporary) {
    const Bytes old = pattern(50, 1), data = pattern(5000, 2);
    // create_file is called for the look-up, the write probe, then the
    // temporary: skip 2 reaches the temporary.
    const Fault faults[] = {
        {"short writes", call::write_file, 0, 333, 0, true, ""},
        {"failing write", call::write_file, ERROR_DISK_FULL, 0, 0, false, "No space left on device"},
        {"failing flush", call::flush_file, ERROR_WRITE_FAULT, 0, 0, false, "Input/output error"},
        {"failing close", call::close_handle, ERROR_INVALID_HANDLE, 0, 2, false, "Bad file descriptor"},
        {"failing rename", call::move_replace, ERROR_ACCESS_DENIED, 0, 0, false, "Permission denied"},
        {"temporary name taken", call::create_file, ERROR_FILE_EXISTS, 0, 2, true, ""},
        {"temporary cannot be made", call::create_file, ERROR_ACCESS_DENIED, 0, 2, false,
         "Permission denied"},
        {"no random name", call::gen_random, 0xC0000001u, 0, 0, false, "Input/output error"},
        {"destination held open", call::create_file, ERROR_SHARING_VIOLATION, 0, 1, false,
         "the file is in use by another process"},
        {"destination cannot be looked at", call::create_file, ERROR_ACCESS_DENIED, 0, 0, false,
         "Permission denied"},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        // Written anew for each row, because a row that succeeds replaces it.
        testutil::write_file(file("out.bin"), old);
        sysmock_win::reset();
        if (f.err != 0) sysmock_win::fail(f.which, f.err, f.skip);
        sysmock_win::limit(f.which, f.limit);
        status s = write_output(file("out.bin"), output_kind::image, data);
        // Disarmed before the results are checked, so a leftover limit or fault does not reach
        // into the checks or the next row's set-up.
        sysmock_win::reset();
        EXPECT_EQ(static_cast<bool>(s), f.ok);
        EXPECT_EQ(s.reason, f.reason);
        EXPECT_EQ(testutil::read_file(file("out.bin")), f.ok ? data : old);
        // The one entry is out.bin itself.
        EXPECT_EQ(entries(), 1u) << "a temporary file was left behind";
    }
}

TEST_F(PlatformWin, KeyMaterialIsNotWrittenWithoutItsAccessList) {
    const Fault faults[] = {
        {"no user to grant", call::token_user, ERROR_NO_TOKEN, 0, 0, false,
         "cannot limit access to the current user: Windows error 1008"},
        {"access list not kept", call::set_protected_dacl, ERROR_NOT_SUPPORTED, 0, 0, false,
         "cannot limit access to the current user: Operation not supported"},
    };
    // Both kinds that carry a key must fail in the same way; neither may go on with a file open to
    // others.
    for (output_kind kind : {output_kind::key, output_kind::image_with_key}) {
        for (const Fault &f : faults) {
            SCOPED_TRACE(f.name);
            sysmock_win::reset();
            sysmock_win::fail(f.which, f.err);
            status s = write_output(file("k.bin"), kind, pattern(256, 3));
            EXPECT_EQ(s.kind, fault::io);
            EXPECT_EQ(s.reason, f.reason);
            // k.bin did not exist before, so even an empty destination would be counted here, as
            // would a temporary.
            EXPECT_EQ(entries(), 0u) << "nothing may be left";
        }
    }
    sysmock_win::reset();
    // The same write succeeds once the fault is gone, which ties the failures above to the access
    // list.
    EXPECT_TRUE(write_output(file("k.bin"), output_kind::key, pattern(256, 3)));
    EXPECT_EQ(sysmock_win::calls(call::set_protected_dacl), 1);
    // An image without key material asks for no access list.
    sysmock_win::reset();
    EXPECT_TRUE(write_output(file("i.bin"), output_kind::image, pattern(256, 3)));
    EXPECT_EQ(sysmock_win::calls(call::token_user), 0);
    EXPECT_EQ(sysmock_win::calls(call::set_protected_dacl), 0);
}

// There is no publish step here: the bytes go straight to the device, so no temporary waits to be
// renamed.
TEST_F(PlatformWin, DevicesAreWrittenDirectly) {
    output_file out;
    ASSERT_TRUE(output_open(&out, "NUL", output_kind::image, {}));
    EXPECT_TRUE(out.writes_directly());
    ASSERT_TRUE(output_write(&out, pattern(100, 1)));
    // Armed after the open, so that a close made while opening cannot use up the fault meant for
    // output_finish.
    sysmock_win::fail(call::close_handle, ERROR_INVALID_HANDLE);
    EXPECT_EQ(output_finish(&out).reason, "Bad file descriptor");
    EXPECT_EQ(sysmock_win::calls(call::flush_file), 0);  // a device is not flushed
    // The device that an image may be written to is refused for a key.
    output_file key;
    status s = output_open(&key, "NUL", output_kind::key, {});
    EXPECT_EQ(s.kind, fault::not_regular);
    EXPECT_EQ(s.reason, "not a regular file");
}

TEST_F(PlatformWin, RandomBytesNeverFallBack) {
    std::array<uint8_t, 64> buf{};
    ASSERT_TRUE(random_bytes(buf));
    // 64 random bytes are all zero with a chance of 1 in 2 to the power 512, so equality would
    // mean that the buffer was never filled.
    EXPECT_NE(buf, (std::array<uint8_t, 64>{}));
    // Asked for directly, the failure has its own kind and shows the raw status. When an output
    // needs a random name, the same failure is reported as an input/output error.
    sysmock_win::fail(call::gen_random, 0xC0000001u);
    status s = random_bytes(buf);
    EXPECT_EQ(s.kind, fault::no_random);
    EXPECT_EQ(s.reason, "BCryptGenRandom failed with status 0xc0000001");
}

TEST_F(PlatformWin, AMappedOutputReportsItsFaults) {
    const Bytes data = pattern(70000, 4);
    {
        output_file out;
        ASSERT_TRUE(output_open(&out, file("m.bin").c_str(), output_kind::image, {}));
        image_buffer buf;
        // The mapping takes the place of output_write: the file gets its full size, and the data
        // is then copied into memory.
        ASSERT_TRUE(buf.map_output(out, data.size()));
        EXPECT_TRUE(buf.maps_output());
        std::copy(data.begin(), data.end(), buf.bytes().begin());
        // Release comes before finish because flushing and unmapping happen here, and their errors
        // are reported nowhere else in this sequence.
        ASSERT_TRUE(buf.release());
        ASSERT_TRUE(output_finish(&out));
        ASSERT_TRUE(output_publish(&out));
    }
    EXPECT_EQ(testutil::read_file(file("m.bin")), data);
    struct Case {
        const char *name;
        call which;
        uint32_t err;
        bool atMap;  // the fault shows in map_output, else in release
        fault kind;
        const char *reason;
    } cases[] = {
        {"disk full", call::set_file_size, ERROR_DISK_FULL, true, fault::io, "No space left on device"},
        {"no view", call::map_file, ERROR_NOT_ENOUGH_MEMORY, true, fault::no_memory,
         "Cannot allocate memory"},
        {"flush fails", call::flush_view, ERROR_WRITE_FAULT, false, fault::io, "Input/output error"},
        {"unmap fails", call::unmap_view, ERROR_INVALID_ADDRESS, false, fault::io, "Windows error 487"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sysmock_win::reset();
        output_file out;
        ASSERT_TRUE(output_open(&out, file("f.bin").c_str(), output_kind::image, {}));
        // Armed once the output is open, so the fault meets the mapping or its release.
        sysmock_win::fail(c.which, c.err);
        image_buffer buf;
        status s = buf.map_output(out, data.size());
        // For the flush and unmap rows the mapping itself has to succeed first, and the error
        // appears only when the view is given back.
        if (!c.atMap) {
            ASSERT_TRUE(s);
            s = buf.release();
        }
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.reason, c.reason);
        // Holds after a failed release too: the buffer no longer offers bytes of a view that it
        // has given up.
        EXPECT_TRUE(buf.bytes().empty());
        // After a failed reservation the file is written from its start.
        if (c.atMap) {
            // The fault is already spent, so the same output can take the ordinary path with all
            // 70000 bytes.
            ASSERT_TRUE(output_write(&out, data));
            ASSERT_TRUE(output_finish(&out));
            ASSERT_TRUE(output_publish(&out));
            EXPECT_EQ(testutil::read_file(file("f.bin")), data);
        }
    }
    sysmock_win::reset();
    // A device has no size to reserve, so mapping is refused by kind with no fault injected.
    output_file direct;
    ASSERT_TRUE(output_open(&direct, "NUL", output_kind::image, {}));
    image_buffer buf;
    EXPECT_EQ(buf.map_output(direct, 100).kind, fault::not_regular);
}

TEST_F(PlatformWin, AnImageBufferThatCannotBeHadIsSaid) {
    image_buffer buf;
    sysmock_win::fail(call::virtual_alloc, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(buf.allocate(1 << 20));
    EXPECT_TRUE(buf.bytes().empty());
    // The fault hit one call only. The same buffer can be used again after a failed allocation,
    // with no reset in between.
    EXPECT_TRUE(buf.allocate(1 << 20));
    EXPECT_EQ(buf.bytes().size(), size_t{1} << 20);
    // Zero bytes count as success, so an empty image is not mistaken for a lack of memory.
    EXPECT_TRUE(buf.allocate(0));
}

// Neither fault may stop the program: without the system's words the caller's argc and argv come
// back unchanged, and a console handler that cannot be added is tried once and then done without.
TEST_F(PlatformWin, StartGoesOnWithTheGivenArgumentsWhenTheSystemsCannotBeHad) {
    char name[] = "sblimage";
    char *argv[] = {name, nullptr};
    sysmock_win::fail(call::command_line_args, ERROR_NOT_ENOUGH_MEMORY);
    sysmock_win::fail(call::add_ctrl_handler, ERROR_INVALID_PARAMETER);
    const program_args given = process_start(1, argv);
    EXPECT_EQ(given.argc, 1);
    EXPECT_EQ(given.argv, argv);
    EXPECT_EQ(sysmock_win::calls(call::add_ctrl_handler), 1);
    // With the system's command line: its words, in storage of their own.
    const program_args own = process_start(1, argv);
    ASSERT_GE(own.argc, 1);
    EXPECT_NE(own.argv, argv);
    // The list ends with a null pointer, as the argv of main does.
    EXPECT_EQ(own.argv[own.argc], nullptr);
    // The caller's first word is "sblimage", so finding the test program's name shows that the
    // words came from the system.
    EXPECT_NE(std::string(own.argv[0]).find("platform_win_test"), std::string::npos);
}

// The file name alone has 224 characters, and with its folder the path is long enough for
// system_path to want the extended form. That form needs a full path, so when none can be had the
// plain conversion is returned as a success.
TEST_F(PlatformWin, ALongNameWhoseFullPathCannotBeHadStaysAsGiven) {
    const std::string name = file(std::string(220, 'n') + ".bin");
    std::wstring plain;
    ASSERT_TRUE(utf8_to_wide(name, &plain));
    std::wstring path;
    sysmock_win::fail(call::full_path_name, ERROR_FILENAME_EXCED_RANGE);
    ASSERT_TRUE(system_path(name, &path));
    EXPECT_TRUE(path == plain);
    ASSERT_TRUE(system_path(name, &path));
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix that lifts the usual path length limit.
    EXPECT_EQ(path.rfind(L"\\\\?\\", 0), 0u);
}

// A private folder on a network drive is refused before anything is made
// there (Wine has no network drive: the drive's type comes from the seam).
TEST_F(PlatformWin, APrivateFolderOnANetworkDriveIsRefusedUnmade) {
    // The value is not an error code here but the drive type that the call is to answer.
    sysmock_win::fail(call::drive_type, DRIVE_REMOTE);
    private_folder f;
    const status s = private_folder_open(&f, file("out").c_str());
    EXPECT_EQ(s.kind, fault::refused);
    EXPECT_EQ(s.reason, "it is on a network drive, where appends to the manifest are not atomic");
    EXPECT_FALSE(fs::exists(file("out")));
    // The same path and object work once the drive is local, and opening creates the folder.
    sysmock_win::reset();
    ASSERT_TRUE(private_folder_open(&f, file("out").c_str()));
    EXPECT_TRUE(fs::is_directory(file("out")));
}

// One holder of a folder's lock at a time, in one process as between two;
// the lock file goes with its holder.
TEST_F(PlatformWin, AFoldersLockWaitsForItsHolderAndLeavesNothing) {
    // first and second are separate openings of the same folder, so the lock has to hold between
    // objects and not only between processes.
    private_folder out, first, second;
    ASSERT_TRUE(private_folder_open(&out, file("out").c_str()));
    ASSERT_TRUE(private_folder_open_in(out, "dev", &first));
    ASSERT_TRUE(private_folder_open_in(out, "dev", &second));
    ASSERT_TRUE(private_folder_lock(first));
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        EXPECT_TRUE(private_folder_lock(second));
        taken = true;
    });
    // Gives the waiter time to arrive at the lock, which first still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(taken);
    // This must come before the join, or the waiter would never get the lock and the join would
    // never return.
    first = private_folder{};  // lets the lock go
    waiter.join();
    EXPECT_TRUE(taken);
    // The second holder has to go as well before the folder can be empty.
    second = private_folder{};
    EXPECT_TRUE(fs::is_empty(file("out/dev")));
}

// A log's append that the disk cuts short is undone; its lock is one byte
// past its end, so a reader of its bytes is never held up by it.
TEST_F(PlatformWin, AShortAppendIsCutBackAndTheLockKeepsNoReaderOut) {
    private_folder out;
    ASSERT_TRUE(private_folder_open(&out, file("out").c_str()));
    append_log log;
    ASSERT_TRUE(append_log_open(&log, out, "log"));
    ASSERT_TRUE(append_log_lock(log));
    // The number is the offset to write at: 0 for the empty log, then 4 after the four bytes of
    // the first line.
    ASSERT_TRUE(append_log_append(log, 0, "one\n"));
    // Read while the lock is held. Windows enforces byte-range locks on other handles, so a lock
    // over these bytes would make the read fail.
    EXPECT_EQ(testutil::read_file(file("out/log")), (Bytes{'o', 'n', 'e', '\n'}));
    // Unlike output_write, an append is not resumed after a short write: 2 of the 4 bytes go out
    // and the call fails.
    sysmock_win::limit(call::write_at, 2);
    const status s = append_log_append(log, 4, "two\n");
    EXPECT_FALSE(s);
    EXPECT_EQ(s.reason, "wrote only 2 of 4 bytes");
    sysmock_win::limit(call::write_at, 0);
    sysmock_win::fail(call::write_at, ERROR_DISK_FULL);
    // Offset 4 is right again because the two bytes of the failed append were cut off.
    EXPECT_FALSE(append_log_append(log, 4, "two\n"));
    append_log_unlock(log);
    std::string text;
    ASSERT_TRUE(append_log_read(log, 0, &text));
    EXPECT_EQ(text, "one\n");
}

// Folders that are not the user's alone, and a log that is a folder.
TEST_F(PlatformWin, APrivateFolderIsRefusedWithItsReason) {
    testutil::write_file(file("plain"), Bytes{1});
    private_folder f;
    status s = private_folder_open(&f, file("plain").c_str());
    EXPECT_EQ(s.kind, fault::refused);
    EXPECT_EQ(s.reason, "it is not a folder");
    // Refused for the form of its name; no such server has to answer.
    s = private_folder_open(&f, "\\\\no-such-server.invalid\\share\\out");
    EXPECT_EQ(s.reason, "it is on a network share, where appends to the manifest are not atomic");
    ASSERT_TRUE(private_folder_open(&f, file("out").c_str()));
    ASSERT_TRUE(fs::create_directory(file("out/log")));
    append_log log;
    s = append_log_open(&log, f, "log");
    EXPECT_EQ(s.kind, fault::refused);
    EXPECT_EQ(s.reason, "it is not a regular file");
    // The folder exists and opened without trouble above, so this shows that an owner and access
    // list that cannot be read are an error and are not passed over.
    sysmock_win::fail(call::owner_and_dacl, ERROR_ACCESS_DENIED);
    private_folder g;
    EXPECT_EQ(private_folder_open(&g, file("out").c_str()).reason, "Permission denied");
}

// The names of temporaries for the console handler: room for as many as
// are reserved, each slot had by one thread alone, however many fill them
// at once. (The handler itself is not run: Wine delivers no console event
// to a process without a console.)
TEST_F(PlatformWin, TheCleanUpSlotsAreReservedAndFilledFromManyThreads) {
    // Each of the 8 threads keeps a slot in every 25th of its 200 rounds, which makes 8 each and
    // 64 in all. A thread holds at most 7 kept slots and one in use until its last round, so 64
    // are enough at every moment.
    process_reserve_cleanup(64);
    // Each thread appends to its own inner list, so the lists need no lock; they are read only
    // after the joins.
    std::vector<std::vector<int>> slots(8);
    {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < slots.size(); ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 200; ++round) {
                    const int slot = cleanup_register(L"C:\\x\\" + std::to_wstring(t) + L"-" +
                                                      std::to_wstring(round));
                    if (round % 25 == 24) slots[t].push_back(slot);  // kept
                    else cleanup_release(slot);
                }
            });
        for (std::thread &th : threads) th.join();
    }
    std::vector<int> all;
    for (const auto &v : slots) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 64u);
    // A failed registration is stored as -1 and would sort to the front, so this shows that every
    // kept slot is real.
    EXPECT_GE(all.front(), 0);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // no slot twice
    // With all 64 taken the table does not grow, and the caller gets -1.
    EXPECT_EQ(cleanup_register(L"C:\\x\\one-too-many"), -1);
    for (int slot : all) cleanup_release(slot);
    // A released slot can be had again.
    EXPECT_GE(cleanup_register(L"C:\\x\\again"), 0);
}

}  // namespace
