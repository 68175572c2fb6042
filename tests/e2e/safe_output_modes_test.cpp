// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The modes and groups of both programs' outputs: new and replaced outputs,
// nothing borrowed from a file that is not trusted, an image never readable by
// more users than its SBL, and key material kept out of core dumps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/process.h"
#include "support/output_workspace.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::pattern;
using testutil::RunOptions;
using testutil::RunResult;

using testutil::as_other_user;
using testutil::attacker;
using testutil::mode_of;
using testutil::Workspace;

// Each row gets its own Workspace, so the mode found comes from that row's umask and planted file
// alone. A new blocked image takes 0666 less the umask: under 022 that is 0644. Rows that pass
// key.bin or make a key expect 0600, however open the umask or the replaced file is.
TEST(SafeOutput, ModesOfNewAndReplacedOutputs) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        unsigned umask;
        int existing;  // mode of a file already there, or -1
        unsigned want;
    };
    const Case cases[] = {
        {"blocked, umask 022", {"app.bin", "out.bin"}, 022, -1, 0644},
        {"blocked, umask 000", {"app.bin", "out.bin"}, 0, -1, 0666},
        {"blocked over a 0640 file", {"app.bin", "out.bin"}, 022, 0640, 0640},
        // No wider than the 0644 SBL it embeds.
        {"no key material, umask 000", {"-f", "app.bin", "out.bin"}, 0, -1, 0644},
        {"factory, umask 022", {"-f", "key.bin", "app.bin", "out.bin"}, 022, -1, 0600},
        {"factory, umask 000", {"-f", "key.bin", "app.bin", "out.bin"}, 0, -1, 0600},
        {"factory over a 0644 file", {"-f", "key.bin", "app.bin", "out.bin"}, 022, 0644, 0600},
        {"development, umask 000", {"-d", "key.bin", "app.bin", "out.bin"}, 0, -1, 0600},
        {"development over a 0666 file", {"-d", "key.bin", "app.bin", "out.bin"}, 0, 0666, 0600},
        {"key pair, umask 000", {"-g", "out.bin"}, 0, -1, 0600},
        {"key pair over a 0644 file", {"-g", "out.bin"}, 022, 0644, 0600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        if (c.existing >= 0) {
            testutil::write_file(w.file("out.bin"), Bytes(10, 1));
            // chmod sets the exact mode, which creating the file could not, since the test
            // process's own umask would cut it.
            ASSERT_EQ(chmod(w.file("out.bin").c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        RunResult r = w.tool(c.args, RunOptions().with_umask(c.umask));
        // -g ends with 255 even when it has made the pair, so the status cannot tell success from
        // failure there.
        EXPECT_EQ(r.status, c.args[0] == "-g" ? 255 : 0) << r.err;
        EXPECT_EQ(mode_of(w.file("out.bin")), c.want);
    }
    Workspace w;
    // The decoded image holds no key, so it follows the umask like a blocked one, although -k
    // names a key file.
    RunResult r = w.inspect({"-q", "-k", "key.bin", "-o", "dec.bin", "enc.bin"},
                            RunOptions().with_umask(0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mode_of(w.file("dec.bin")), 0666u);
}

// The call changes the whole process, and an unprivileged process cannot raise a lowered hard
// limit again, so a forked child takes the change and the test runner keeps its own limits.
TEST(SafeOutput, KeyMaterialKeepsTheProcessOutOfCoreDumps) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        process_protect_secrets();
        struct rlimit rl {};
        // Both limits must be 0: with only the soft one at 0, the process could raise it again up
        // to the hard one.
        const bool ok = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 &&
                        getrlimit(RLIMIT_CORE, &rl) == 0 && rl.rlim_cur == 0 && rl.rlim_max == 0;
        // _exit skips the exit handlers and stdio buffers copied from the parent; the exit status
        // carries the verdict, as a gtest failure recorded in the child would not reach the
        // parent.
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Each row plants something under the output's name, and the run as root must leave a regular file
// of root there. Mode and group carry over only from a file that is root's own and reached without
// a link.
TEST(SafeOutput, ModesAndGroupsAreNeverBorrowed) {
    SKIP_UNLESS_ROOT();
    // chown takes the bare number, so the system needs no group entry for it.
    const gid_t proj = 4321;
    struct Case {
        const char *name;
        // Takes the workspace as an argument because the table is built before any row's workspace
        // exists.
        std::function<void(const Workspace &)> plant;
        std::string out;
        unsigned want;
        gid_t group;  // of the new file
    };
    const Case cases[] = {
        {"another user's 0666 file", [](const Workspace &w) {
             as_other_user([&] {
                 // With a umask of 022 the planted file would be 0644, the very mode expected of
                 // the output, and the row would prove nothing.
                 umask(0);
                 int fd = open(w.file("pub/out.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                 if (fd < 0) throw std::runtime_error("plant");
                 close(fd);
             });
         }, "pub/out.bin", 0644, 0},
        {"our link to another user's 0666 file", [](const Workspace &w) {
             as_other_user([&] {
                 umask(0);
                 int fd = open(w.file("pub/theirs").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                 if (fd < 0) throw std::runtime_error("plant");
                 close(fd);
             });
             // The link is root's but its target is not, so owning the link must not be enough to
             // take over the target's 0666.
             ASSERT_EQ(symlink(w.file("pub/theirs").c_str(), w.file("pub/out.bin").c_str()), 0);
         }, "pub/out.bin", 0644, 0},
        {"another user's link to our 0666 file", [](const Workspace &w) {
             // The reverse case: the 0666 file is root's, but another user chose it by placing the
             // link.
             testutil::write_file(w.file("ours"), Bytes(10, 1));
             ASSERT_EQ(chmod(w.file("ours").c_str(), 0666), 0);
             as_other_user([&] {
                 if (symlink(w.file("ours").c_str(), w.file("pub/out.bin").c_str()) != 0)
                     throw std::runtime_error("link");
             });
         }, "pub/out.bin", 0644, 0},
        {"our 0660 file of another group", [&](const Workspace &w) {
             // The one row where both are kept: 0660 and the group proj pass to the new file.
             testutil::write_file(w.file("out.bin"), Bytes(10, 1));
             ASSERT_EQ(chown(w.file("out.bin").c_str(), 0, proj), 0);
             ASSERT_EQ(chmod(w.file("out.bin").c_str(), 0660), 0);
         }, "out.bin", 0660, proj},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        c.plant(w);
        RunResult r = w.tool({"app.bin", c.out});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        // lstat, because stat would follow a link left in place and report its target as a regular
        // file.
        ASSERT_EQ(lstat(w.file(c.out).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, c.want);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(w.bytes(c.out), w.bytes("blk.bin"));
    }

    // A user who is not in the file's group cannot give the new file that
    // group: the group's permissions go with it.
    Workspace w;
    const uid_t user = attacker();
    testutil::write_file(w.file("out.bin"), Bytes(10, 1));
    testutil::give_to(w.dir.path().string(), static_cast<int>(user));
    // Comes after give_to, so that out.bin ends up with the group proj whatever ownership the
    // folder's handover gave it.
    ASSERT_EQ(chown(w.file("out.bin").c_str(), user, proj), 0);
    ASSERT_EQ(chmod(w.file("out.bin").c_str(), 0664), 0);
    RunResult r = testutil::run(testutil::public_tool(), {"sblimage", "app.bin", "out.bin"},
                                RunOptions().in(w.dir.path()).as(static_cast<int>(user)));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(w.file("out.bin").c_str(), &st), 0);
    // Compares a group with a user number: the run's group is expected to have the same number as
    // its user.
    EXPECT_EQ(st.st_gid, user);
    // 0664 without its group digit is 0604: the 6 was meant for proj, and the user's own group
    // must not inherit it.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(SafeOutput, AnImageIsNeverReadableByMoreUsersThanItsSbl) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        unsigned sblMode;
        gid_t sblGroup;
        unsigned want;
    };
    // -f without a key embeds the SBL but no key material, so the SBL's mode is the ceiling. In
    // the last row the group's read bit was granted to 4321, so 0644 becomes 0604.
    const Case cases[] = {
        {"0644 SBL", 0644, 0, 0644},
        {"0600 SBL", 0600, 0, 0600},
        {"0640 SBL", 0640, 0, 0640},
        {"0644 SBL of another group", 0644, 4321, 0604},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        ASSERT_EQ(chmod(w.file("sbl_nfc.bin").c_str(), c.sblMode), 0);
        ASSERT_EQ(chown(w.file("sbl_nfc.bin").c_str(), 0, c.sblGroup), 0);
        // A borrowed 0666 mode does not widen it either.
        testutil::write_file(w.file("out.bin"), Bytes(10, 1));
        ASSERT_EQ(chmod(w.file("out.bin").c_str(), 0666), 0);
        // A umask of 0 removes nothing, so any narrowing seen comes from the SBL.
        RunResult r = w.tool({"-f", "app.bin", "out.bin"}, RunOptions().with_umask(0));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(w.file("out.bin")), c.want);
    }

    // In a shared build folder, another user's link under the SBL's name.
    Workspace w;
    const std::string shared = w.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask; without this the other user might be unable to place the
    // link.
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    // Root can read this 0600 file, so following the planted link would copy its bytes into an
    // image.
    testutil::write_file(w.file("secret"), pattern(500, 8));
    ASSERT_EQ(chmod(w.file("secret").c_str(), 0600), 0);
    // The run starts inside the shared folder, where both app.bin and the SBL's fixed name are
    // looked up.
    testutil::write_file(shared + "/app.bin", w.app);
    as_other_user([&] {
        if (symlink(w.file("secret").c_str(), (shared + "/sbl_nfc.bin").c_str()) != 0)
            throw std::runtime_error("link");
    });
    RunResult r = w.tool({"-f", "app.bin", "nokey.bin"}, RunOptions().in(shared));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: Can't open SBL file sbl_nfc.bin: a link of another user\n");
    EXPECT_FALSE(testutil::exists(shared + "/nokey.bin"));
    // Our own link is followed.
    ASSERT_EQ(unlink((shared + "/sbl_nfc.bin").c_str()), 0);
    ASSERT_EQ(symlink(w.file("secret").c_str(), (shared + "/sbl_nfc.bin").c_str()), 0);
    r = w.tool({"-f", "app.bin", "nokey.bin"}, RunOptions().in(shared));
    EXPECT_EQ(r.status, 0) << r.err;
    // The mode comes from the link's target, secret, and not from the link itself.
    EXPECT_EQ(mode_of(shared + "/nokey.bin"), 0600u);
}

}  // namespace
