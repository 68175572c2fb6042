// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// An output complete or not at all: a killed or failed build leaves the old
// file, the application is never touched, a key pair is replaced together or
// not at all, a folder moved during the run strands nothing, and names just
// shorter than PATH_MAX are written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <future>

#include "support/output_workspace.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::pattern;
using testutil::RunOptions;
using testutil::RunResult;

using testutil::hold_at;
using testutil::is_pair;
using testutil::is_regular;
using testutil::mode_of;
using testutil::slow_build_over_old;
using testutil::temporaries;
using testutil::with_hook;
using testutil::Workspace;
using testutil::writing_in;

// A signal that can be caught must leave no temporary behind. SIGKILL cannot be caught, so one may
// remain, but the old output must be whole in either case.
TEST(SafeOutput, AKilledBuildLeavesTheOldFile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        for (bool factory : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (factory ? ", factory" : ", blocked"));
            Workspace w;
            Bytes old;
            // An ASSERT inside a helper returns only from the helper; this wrapper stops the test
            // as well when the setup fails.
            ASSERT_NO_FATAL_FAILURE(slow_build_over_old(w, &old));
            const fs::path dir = w.dir.path();
            // The signal is sent once this condition holds, so it lands in the middle of the write
            // and not before or after it.
            auto writing = writing_in(dir);
            std::vector<std::string> args = {"big.bin", "out.bin"};
            if (factory) args.insert(args.begin(), {"-f", "key.bin"});
            RunResult r = w.tool(args, RunOptions().kill_when(writing, sig).within(60));
            // Death by a signal is reported as 1000 plus its number, 1015 for SIGTERM. A run that
            // finished before the signal would show an ordinary status and fail here.
            EXPECT_EQ(r.status, 1000 + sig) << "the run was not killed while writing";
            EXPECT_EQ(w.bytes("out.bin"), old);
            const auto left = temporaries(dir);
            EXPECT_LE(left.size(), sig == SIGKILL ? 1u : 0u);
        }
    }
}

TEST(SafeOutput, AFailedBuildLeavesTheOldFileAsItWas) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        // Largest size in bytes a file may reach during the run. -1 sets no limit, while 0 is a
        // real limit under which nothing can be written.
        long long fileLimit;
    };
    const Case cases[] = {
        {"bad header", {"nohdr.bin", "out.bin"}, 1, -1},
        {"input too large", {"huge.bin", "out.bin"}, 1, -1},
        {"-e over a non-image", {"-e", "key.bin", "nohdr.bin", "out.bin"}, 1, -1},
        {"write error", {"app.bin", "out.bin"}, 1, 2000},
        {"encrypted write error", {"-e", "key.bin", "app.bin", "out.bin"}, 1, 2000},
        {"factory, bad header", {"-f", "key.bin", "nohdr.bin", "out.bin"}, 1, -1},
        {"factory, write error", {"-d", "key.bin", "app.bin", "out.bin"}, 1, 2000},
        {"factory, missing SBL", {"-f", "key.bin", "app.bin", "out.bin"}, 255, -1},
        {"key pair, write error", {"-g", "out.bin"}, 255, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        testutil::write_file(w.file("nohdr.bin"), pattern(3000, 1));
        testutil::write_file(w.file("huge.bin"), {});
        // Extending an empty file leaves a hole, so an input of about 2 GB takes up almost no disk
        // space.
        ASSERT_EQ(truncate(w.file("huge.bin").c_str(), 2114445313LL), 0);
        if (std::string(c.name) == "factory, missing SBL") {
            ASSERT_EQ(unlink(w.file("sbl_nfc.bin").c_str()), 0);
        }
        // Read before the rename, after which blk.bin is gone. The old output is thus a complete
        // image, and a partial overwrite would show.
        const Bytes old = w.bytes("blk.bin");
        ASSERT_EQ(rename(w.file("blk.bin").c_str(), w.file("out.bin").c_str()), 0);
        // 0640 differs from the usual mode of a new file, so an output removed and made again
        // would be noticed even with equal bytes.
        ASSERT_EQ(chmod(w.file("out.bin").c_str(), 0640), 0);
        RunOptions opt;
        if (c.fileLimit >= 0) opt.limit(c.fileLimit);
        RunResult r = w.tool(c.args, opt);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err, "");
        EXPECT_EQ(w.bytes("out.bin"), old);
        EXPECT_EQ(mode_of(w.file("out.bin")), 0640u);
        // Matters for the -g row: a failed pair must not leave its second file where there was
        // none.
        EXPECT_FALSE(testutil::exists(w.file("out.bin_dis_sec")));
        EXPECT_TRUE(temporaries(w.dir.path()).empty());
    }
}

// After -f the names are key, input and output. Swapping the last two makes the application the
// output, and only the refusal of the factory image as input keeps it from being replaced.
TEST(SafeOutput, ArgumentsInTheWrongOrderNeverTouchTheApplication) {
    Workspace w;
    ASSERT_EQ(w.tool({"-f", "key.bin", "app.bin", "factory.bin"}).status, 0);
    const Bytes factory = w.bytes("factory.bin");
    // The factory image as the input, the application as the output.
    RunResult r = w.tool({"-f", "key.bin", "factory.bin", "app.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(w.bytes("app.bin"), w.app);
    EXPECT_EQ(w.bytes("factory.bin"), factory);
}

TEST(SafeOutput, AFailedKeyGenerationKeepsTheOldPair) {
    Workspace w;
    const Bytes key = w.bytes("key.bin"), dis = w.bytes("key.bin_dis_sec");
    // No file can grow.
    RunResult r = w.tool({"-g", "key.bin"}, RunOptions().limit(0));
    EXPECT_EQ(r.status, 255);
    // This is the system's text for EFBIG: the run saw the failed write as an error and ended with
    // its own status.
    EXPECT_EQ(r.err, "ERROR: Can't write output file key.bin: File too large\n");
    EXPECT_EQ(w.bytes("key.bin"), key);
    EXPECT_EQ(w.bytes("key.bin_dis_sec"), dis);

    // The disable-secure file may not be written by the user who runs -g.
    ASSERT_EQ(chmod(w.file("key.bin_dis_sec").c_str(), 0444), 0);
    // In a folder the user owns, a rename over a read-only file is allowed by the system. The
    // refusal must therefore come from the program looking at the file's own permissions.
    testutil::give_to(w.dir.path().string(), testutil::kNobody);
    RunOptions opt = RunOptions().in(w.dir.path());
    // Root passes permission checks that 0444 would fail, so the run has to drop to an ordinary
    // user.
    if (testutil::is_root()) opt.as(testutil::kNobody);
    r = testutil::run(testutil::public_tool(), {"sblimage", "-g", "key.bin"}, opt);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR OPEN [key.bin_dis_sec]: Permission denied\r\n");
    // key.bin is kept although only its partner was refused, so that the two never come from
    // different runs.
    EXPECT_EQ(w.bytes("key.bin"), key);
    EXPECT_EQ(w.bytes("key.bin_dis_sec"), dis);
    EXPECT_TRUE(temporaries(w.dir.path()).empty());
}

TEST(SafeOutput, TheKeyPairIsReplacedTogether) {
    Workspace w;
    ASSERT_TRUE(is_pair(w, "key.bin"));
    const Bytes key = w.bytes("key.bin"), dis = w.bytes("key.bin_dis_sec");
    // A pair of two runs is not a pair: the check tells.
    ASSERT_EQ(w.tool({"-g", "other.bin"}).status, 255);
    // Puts the second run's key beside the first run's disable-secure file. This shows that
    // is_pair can fail, without which the check at the end would mean little.
    ASSERT_EQ(rename(w.file("other.bin").c_str(), w.file("key.bin").c_str()), 0);
    ASSERT_FALSE(is_pair(w, "key.bin"));
    // Restores the matching key, so the run below starts from a true pair.
    testutil::write_file(w.file("key.bin"), key);

    // SIGTERM right after the first rename lands after the second.
    RunResult r = w.tool({"-g", "key.bin"}, with_hook("SBLTEST_SIGNAL_BETWEEN_RENAMES=15"));
    EXPECT_EQ(r.status, 1000 + SIGTERM);
    EXPECT_NE(w.bytes("key.bin"), key);
    EXPECT_NE(w.bytes("key.bin_dis_sec"), dis);
    EXPECT_TRUE(is_pair(w, "key.bin"));
    EXPECT_TRUE(temporaries(w.dir.path()).empty());
}

// L points at D1 when the output's folder is opened and at D2 when the run goes on. The output and
// the removal of the temporary must both stay with D1, the folder first found.
TEST(SafeOutput, AFolderMovedDuringTheRunStrandsNothing) {
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed while held" : "finished");
        Workspace w;
        ASSERT_EQ(mkdir(w.file("D1").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(w.file("D2").c_str(), 0755), 0);
        ASSERT_EQ(symlink("D1", w.file("L").c_str()), 0);
        const std::string held = w.file("hold.held"), go = w.file("hold.go");
        // Once the temporary exists, L is pointed at D2.
        auto relink = [&] {
            if (!testutil::exists(held)) return false;
            unlink(w.file("L").c_str());
            if (symlink("D2", w.file("L").c_str()) != 0) return false;
            testutil::write_file(go, {});
            return true;
        };
        RunOptions opt = hold_at(w, "after-create");
        // relink serves as the condition itself, so the signal follows only after L has been
        // moved.
        if (killed) opt.kill_when(relink, SIGTERM);
        std::future<bool> mover;
        if (!killed)
            mover = std::async(std::launch::async, [&] {
                // 500 tries 10 ms apart give up after about 5 seconds, so a run that never reaches
                // the hold cannot keep this thread going.
                for (int i = 0; i < 500; ++i, usleep(10000))
                    if (relink()) return true;
                return false;
            });
        RunResult r = w.tool({"-f", "key.bin", "app.bin", "L/fac.bin"}, opt);
        if (!killed) {
            EXPECT_TRUE(mover.get());
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(is_regular(w.file("D1/fac.bin")));
        } else {
            EXPECT_EQ(r.status, 1000 + SIGTERM);
            EXPECT_FALSE(testutil::exists(w.file("D1/fac.bin")));
        }
        EXPECT_TRUE(temporaries(w.file("D1")).empty());
        EXPECT_TRUE(temporaries(w.file("D2")).empty());
        EXPECT_FALSE(testutil::exists(w.file("D2/fac.bin")));
    }
}

// The bytes of a file whose name is relative to dir and may be too long to
// be named from anywhere else.
Bytes read_within(const fs::path &dir, const std::string &name) {
    // The current folder belongs to the whole process, so it is put back before returning, also
    // when the read fails. A failed read gives empty bytes, which do not match the expected image.
    const fs::path back = fs::current_path();
    fs::current_path(dir);
    Bytes b;
    try {
        b = testutil::read_file(name);
    } catch (...) {
    }
    fs::current_path(back);
    return b;
}

TEST(SafeOutput, DestinationsJustShorterThanPathMaxAreWritten) {
    Workspace w;
    // A relative name of PATH_MAX - 1 bytes: folders of up to 200 bytes,
    // then a last name of at most 240 that makes up the rest.
    std::string name;
    // With a PATH_MAX of 4096, each pass adds 200 letters and a slash. Twenty passes make 4020
    // bytes, leaving 75 for the last name.
    for (size_t left = PATH_MAX - 1; left > 240; left = PATH_MAX - 1 - name.size()) {
        name += std::string(std::min<size_t>(200, left - 21), 'd') + "/";
        ASSERT_EQ(mkdir(w.file(name).c_str(), 0755), 0) << name.size();
    }
    name += std::string(PATH_MAX - 1 - name.size(), 'n');
    ASSERT_EQ(name.size(), static_cast<size_t>(PATH_MAX - 1));
    // PATH_MAX counts the closing null byte, so 4095 is the longest name a system call accepts. A
    // temporary with a longer name beside the output could not be opened by its full path.
    RunResult r = w.tool({"app.bin", name});
    // Cut to 60 characters because the message may repeat the 4 KB name.
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 60);
    EXPECT_EQ(read_within(w.dir.path(), name), w.bytes("blk.bin"));
    // The name is now taken, so the second program has to replace a file at this length, not just
    // create one.
    r = w.inspect({"-q", "-k", "key.bin", "-o", name, "enc.bin"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 60);
    EXPECT_EQ(read_within(w.dir.path(), name), w.bytes("blk.bin"));
}

}  // namespace
