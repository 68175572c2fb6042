// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Key generations side by side: -g --no-replace makes a pair only where
// neither name is taken, of two racing runs exactly one makes it, and runs
// writing one key take turns through a lock file that is the user's alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "support/expected_text.h"
#include "support/output_workspace.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::pattern;
using testutil::RunOptions;
using testutil::RunResult;
using expected::kBanner;

using testutil::as_other_user;
using testutil::attacker;
using testutil::become;
using testutil::hold_at;
using testutil::is_pair;
using testutil::lock_files;
using testutil::mode_of;
using testutil::temporaries;
using testutil::Workspace;

// -g --no-replace: the pair is made only where neither name is taken, in
// any order of the words; without -g, or not as the whole word, it is an
// unknown option as before.
TEST(SafeOutput, NoReplaceMakesAPairOnlyWhereNeitherNameIsTaken) {
    const std::string usage = "sblimage: unrecognized option '--no-replace'\n" + expected::kUsage;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool keyThere, disThere;
        int status;
        std::string err;
        bool pairMade;  // a new pair where there was none, or the old files kept
    };
    const Case cases[] = {
        {"neither, after -g", {"-g", "n.bin", "--no-replace"}, false, false, 0, "", true},
        {"neither, before -g", {"--no-replace", "-g", "n.bin"}, false, false, 0, "", true},
        {"neither, as the long option", {"--generate-key=n.bin", "--no-replace"}, false, false, 0, "", true},
        {"the key there", {"-g", "n.bin", "--no-replace"}, true, false, 1,
         "ERROR OPEN [n.bin]: exists, not replaced\r\n", false},
        {"the disable-secure file there", {"--no-replace", "-g", "n.bin"}, false, true, 1,
         "ERROR OPEN [n.bin_dis_sec]: exists, not replaced\r\n", false},
        {"both there", {"-g", "n.bin", "--no-replace"}, true, true, 1,
         "ERROR OPEN [n.bin_dis_sec]: exists, not replaced\r\n", false},
        // Not the option: -g replaces as always, or the line is refused.
        {"-g's file name", {"-g", "--no-replace"}, false, false, 255, "", false},
        {"without -g", {"--no-replace", "app.bin", "out.bin"}, false, false, 255, usage, false},
        {"with an argument", {"-g", "n.bin", "--no-replace=yes"}, true, true, 255,
         "sblimage: option '--no-replace' doesn't allow an argument\n" + expected::kUsage, false},
        {"an abbreviation", {"--no-rep", "-g", "n.bin"}, true, true, 255,
         "sblimage: unrecognized option '--no-rep'\n" + expected::kUsage, false},
        {"an abbreviation after -g", {"-g", "n.bin", "--no"}, true, true, 255, "", true},
        {"after the first non-option, POSIXLY_CORRECT", {"-g", "n.bin", "x", "--no-replace"}, true,
         true, 255, "", true},
    };
    Workspace w;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *n : {"n.bin", "n.bin_dis_sec", "--no-replace", "--no-replace_dis_sec"})
            unlink(w.file(n).c_str());
        const Bytes old = pattern(256, 5);
        if (c.keyThere) testutil::write_file(w.file("n.bin"), old);
        if (c.disThere) testutil::write_file(w.file("n.bin_dis_sec"), old);
        RunOptions opt;
        if (std::string(c.name).find("POSIXLY") != std::string::npos) opt.env.push_back("POSIXLY_CORRECT=1");
        const RunResult r = w.tool(c.args, opt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, kBanner);
        const bool replaced = c.status == 255 && c.pairMade;  // -g as it always was
        if ((c.pairMade && c.status == 0) || replaced) {
            EXPECT_TRUE(is_pair(w, "n.bin"));
            EXPECT_EQ(mode_of(w.file("n.bin")), 0600u);
        } else {
            EXPECT_EQ(testutil::exists(w.file("n.bin")), c.keyThere);
            EXPECT_EQ(testutil::exists(w.file("n.bin_dis_sec")), c.disThere);
            if (c.keyThere) {
                EXPECT_EQ(w.bytes("n.bin"), old);
            }
            if (c.disThere) {
                EXPECT_EQ(w.bytes("n.bin_dis_sec"), old);
            }
        }
        if (std::string(c.name) == "-g's file name") {
            EXPECT_TRUE(is_pair(w, "./--no-replace"));
        }
        EXPECT_TRUE(temporaries(w.dir.path()).empty());
    }
}

// Two runs racing for one pair: exactly one makes it, the other is told.
TEST(SafeOutput, OfTwoNoReplaceRunsExactlyOneMakesThePair) {
    for (int round = 0; round < 5; ++round) {
        Workspace w;
        auto a = std::async(std::launch::async, [&] { return w.tool({"-g", "p.bin", "--no-replace"}); });
        auto b = std::async(std::launch::async, [&] { return w.tool({"--no-replace", "-g", "p.bin"}); });
        const RunResult ra = a.get(), rb = b.get();
        EXPECT_EQ(std::min(ra.status, rb.status), 0);
        EXPECT_EQ(std::max(ra.status, rb.status), 1);
        EXPECT_EQ((ra.status == 1 ? ra : rb).err, "ERROR OPEN [p.bin_dis_sec]: exists, not replaced\r\n");
        EXPECT_TRUE(is_pair(w, "p.bin"));
        EXPECT_TRUE(temporaries(w.dir.path()).empty());
    }
}

TEST(SafeOutput, KeyGenerationsOfOneKeyTakeTurns) {
    Workspace w;
    const std::string held = w.file("hold.held"), go = w.file("hold.go");
    // The first run stops before its renames, holding the key.s lock.
    auto first = std::async(std::launch::async,
                            [&] { return w.tool({"-g", "key.bin"}, hold_at(w, "before-rename")); });
    for (int i = 0; i < 500 && !testutil::exists(held); ++i) usleep(10000);
    ASSERT_TRUE(testutil::exists(held));
    // The second one waits 10 seconds for it, then gives up.
    RunResult second = w.tool({"-g", "key.bin"}, RunOptions().within(30));
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.err, "ERROR OPEN [key.bin]: another key generation is writing this key\r\n");
    EXPECT_GE(second.seconds, 9.5);
    // A third one, started while the first still holds it, waits its turn.
    auto third = std::async(std::launch::async, [&] { return w.tool({"-g", "key.bin"}); });
    usleep(300000);
    testutil::write_file(go, {});
    EXPECT_EQ(first.get().status, 255);
    RunResult last = third.get();
    EXPECT_EQ(last.status, 255);
    EXPECT_EQ(last.err, "");
    EXPECT_TRUE(is_pair(w, "key.bin"));
    EXPECT_TRUE(temporaries(w.dir.path()).empty());
}

// The key's lock is a file beside the key that only the user can hold:
// another user's flock on the folder does nothing, another user's file
// under the lock's name is refused at once, and a file left by a killed run
// is taken without a wait. No run that ends by itself leaves one behind.
TEST(SafeOutput, TheKeyLockIsTheUsersAlone) {
    SKIP_UNLESS_ROOT();
    Workspace w;
    EXPECT_TRUE(lock_files(w.dir.path()).empty());

    // Another user holds an flock on the key's folder (readable by all).
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (!become(attacker())) _exit(2);
        const int d = open(w.dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        if (d < 0 || flock(d, LOCK_EX) != 0) _exit(3);
        if (write(ready[1], "x", 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    RunResult r = w.tool({"-g", "key.bin"});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.seconds, 5);
    EXPECT_TRUE(is_pair(w, "key.bin"));

    // Another user's file and FIFO under the lock's name in a shared folder.
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a file");
        as_other_user([&] {
            const std::string name = w.file("pub/k.bin.sblimage-lock");
            if (fifo && mkfifo(name.c_str(), 0666) != 0) throw std::runtime_error("cannot plant");
            if (!fifo) testutil::write_file(name, {});
            chmod(name.c_str(), 0666);
        });
        r = w.tool({"-g", "pub/k.bin"}, RunOptions().within(30));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "ERROR OPEN [pub/k.bin]: the lock file pub/k.bin.sblimage-lock belongs to "
                         "another user\r\n");
        EXPECT_LT(r.seconds, 5);
        EXPECT_FALSE(testutil::exists(w.file("pub/k.bin")));
        EXPECT_TRUE(temporaries(w.file("pub")).empty());
        ASSERT_EQ(unlink(w.file("pub/k.bin.sblimage-lock").c_str()), 0);
    }

    // A run killed while it holds the lock leaves the file; the next run
    // takes it at once and removes it.
    const std::string held = w.file("hold.held");
    r = w.tool({"-g", "key.bin"}, hold_at(w, "before-rename").kill_when([&] {
        return testutil::exists(held);
    }, SIGKILL));
    EXPECT_EQ(r.status, 1000 + SIGKILL);
    EXPECT_EQ(lock_files(w.dir.path()), std::vector<std::string>{"key.bin.sblimage-lock"});
    r = w.tool({"-g", "key.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(r.seconds, 5);
    EXPECT_TRUE(is_pair(w, "key.bin"));
    EXPECT_TRUE(lock_files(w.dir.path()).empty());
}

}  // namespace
