// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Signals and temporaries: every terminating signal, even one right after
// the creation, removes the temporary; the checker's lease signal ends no
// run; another user cannot touch a temporary being written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "support/output_workspace.h"
#include "support/signals.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::RunOptions;
using testutil::RunResult;

using testutil::attacker;
using testutil::become;
using testutil::hold_at;
using testutil::is_pair;
using testutil::mode_of;
using testutil::run_writer;
using testutil::slow_build_over_old;
using testutil::temporaries;
using testutil::with_hook;
using testutil::Workspace;
using testutil::Writer;
using testutil::writers;
using testutil::writing_in;

TEST(SafeOutput, EveryTerminatingSignalRemovesTheTemporary) {
    // No core files from QUIT and XCPU.
    struct rlimit none {0, 0}, old {};
    // The limit is set in the test process because the runs started below inherit it as its
    // children.
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &old), 0);
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
    const int lastRealTime = testutil::last_real_time_signal();
    const int signals[] = {SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,     SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGIO,    SIGRTMIN,    lastRealTime};
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        Workspace w;
        Bytes old;
        // A fatal failure inside the helper returns only from the helper, so without this wrapper
        // the loop would go on with no old bytes to compare.
        ASSERT_NO_FATAL_FAILURE(slow_build_over_old(w, &old));
        const fs::path dir = w.dir.path();
        auto writing = writing_in(dir);
        RunResult r = w.tool({"-f", "key.bin", "big.bin", "out.bin"},
                             RunOptions().kill_when(writing, sig).within(60));
        // A death by signal is reported as 1000 plus its number, so SIGQUIT, 3, gives 1003; a run
        // that had finished too early would show a plain exit status here.
        EXPECT_EQ(r.status, 1000 + sig) << "the run was not ended by the signal while writing";
        EXPECT_EQ(w.bytes("out.bin"), old);
        EXPECT_TRUE(temporaries(dir).empty());
    }
    setrlimit(RLIMIT_CORE, &old);
}

// The real-time signal kept for the checker's read leases ends no run: it
// stays blocked, and the run goes on to its end.
TEST(SafeOutput, TheLeaseSignalEndsNoRun) {
    Workspace w;
    const std::string held = w.file("hold.held"), go = w.file("hold.go");
    const Bytes key = w.bytes("key.bin");
    // The condition releases the held run itself before it returns true, so the run can still
    // reach its end although the signal is sent at that point.
    const RunResult r = w.tool({"-g", "key.bin"}, hold_at(w, "before-rename").kill_when([&] {
        if (!testutil::exists(held)) return false;
        testutil::write_file(go, {});
        return true;
    }, SIGRTMIN + 1));
    // 255 is what a successful -g returns, so the empty error text and the new pair below are what
    // tell success from failure.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(w.bytes("key.bin"), key);
    EXPECT_TRUE(is_pair(w, "key.bin"));
    EXPECT_TRUE(temporaries(w.dir.path()).empty());
}

TEST(SafeOutput, ASignalRightAfterTheCreationRemovesTheTemporary) {
    for (const Writer &c : writers()) {
        SCOPED_TRACE(c.name);
        Workspace w;
        // 15 is SIGTERM, hence the expected status 1015.
        RunOptions opt = with_hook("SBLTEST_SIGNAL_AFTER_CREATE=15");
        RunResult r = run_writer(w, c, "out.bin", opt);
        EXPECT_EQ(r.status, 1000 + SIGTERM);
        EXPECT_FALSE(testutil::exists(w.file("out.bin")));
        EXPECT_TRUE(temporaries(w.dir.path()).empty());
    }
}

TEST(SafeOutput, AnotherUserCannotTouchATemporaryBeingWritten) {
    SKIP_UNLESS_ROOT();
    Workspace w;
    ASSERT_EQ(chmod(w.file("pub").c_str(), 01777), 0);
    auto run = std::async(std::launch::async, [&] {
        return w.tool({"-e", "key.bin", "app.bin", "pub/out.bin"},
                      hold_at(w, "after-create").with_umask(0));
    });
    // At most 500 waits of 10 ms, about 5 seconds, for the run to reach its hold point.
    for (int i = 0; i < 500 && !testutil::exists(w.file("hold.held")); ++i) usleep(10000);
    const auto temps = temporaries(w.file("pub"));
    ASSERT_EQ(temps.size(), 1u);
    const std::string temp = w.file("pub/" + temps[0]);
    // The run has umask 0, so the umask cannot be what narrows the temporary to 0600.
    EXPECT_EQ(mode_of(temp), 0600u);
    int err = 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!become(attacker())) _exit(100);
        // The exit code carries errno to the parent, with 0 for a truncation that worked and 100
        // for a failed change of user.
        _exit(truncate(temp.c_str(), 0) == 0 ? 0 : errno);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    err = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // The run is released after the other user's attempt, so the attempt met a temporary still in
    // use.
    testutil::write_file(w.file("hold.go"), {});
    RunResult r = run.get();
    EXPECT_EQ(err, EACCES);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(w.bytes("pub/out.bin"), w.bytes("enc.bin"));
    // Under umask 0 the finished file gets 0666, although its temporary was 0600.
    EXPECT_EQ(mode_of(w.file("pub/out.bin")), 0666u);
}

}  // namespace
