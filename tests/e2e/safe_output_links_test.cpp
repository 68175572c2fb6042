// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Where both programs write an output: never through a link someone else
// planted, never into another user's open file, keys only ever into regular
// files, devices, FIFOs and links only when trusted (and no owner trusted in
// an unmapped user namespace), the user's own FIFOs and process substitution
// written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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
using testutil::is_regular;
using testutil::mode_of;
using testutil::run_writer;
using testutil::shell;
using testutil::temporaries;
using testutil::Workspace;
using testutil::Writer;
using testutil::writers;

// Runs every writer twice in a fresh workspace: first with a planted link to an existing file
// under the output name, then with a link to nothing. The two fail differently if followed: the
// first would overwrite victim.conf, the second would create pub/else. So both the old bytes and
// the absence of pub/else are checked.
TEST(SafeOutput, PlantedLinksAreReplacedNotWrittenThrough) {
    for (const Writer &c : writers()) {
        SCOPED_TRACE(c.name);
        Workspace w;
        const Bytes victim = pattern(300, 9);
        testutil::write_file(w.file("victim.conf"), victim);
        // Another user plants a link to a file of ours under the output
        // name, and a dangling one under its second name (or beside it).
        const std::string out = w.file("pub/out.bin");
        // An empty suffix marks a writer with one output; its decoy then sits beside it as
        // pub/out.bin.second. For the others the decoy takes the very name of the second output.
        const std::string second = out + (*c.suffix != '\0' ? c.suffix : ".second");
        as_other_user([&] {
            // The second link's target does not exist, so an open with O_CREAT that followed it
            // would make pub/else, which the check after the run would find.
            if (symlink(w.file("victim.conf").c_str(), out.c_str()) != 0 ||
                symlink(w.file("pub/else").c_str(), second.c_str()) != 0)
                throw std::runtime_error("symlink");
        });
        RunResult r = run_writer(w, c, out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(w.bytes("victim.conf"), victim);
        EXPECT_TRUE(is_regular(out));
        // Writers with a second output must have replaced that link too; the size shows the file
        // was really written, not just that the link is gone.
        if (*c.suffix != '\0') {
            EXPECT_TRUE(is_regular(second));
            EXPECT_EQ(testutil::read_file(second).size(), 256u);
        }
        EXPECT_FALSE(testutil::exists(w.file("pub/else")));
        EXPECT_TRUE(temporaries(w.file("pub")).empty());

        // A dangling link as the output itself.
        ASSERT_EQ(unlink(out.c_str()), 0);
        // The first run left a regular file under each output name, and symlink fails with EEXIST
        // on a taken name, so the names are cleared before the second round.
        if (*c.suffix != '\0') {
            ASSERT_EQ(unlink(second.c_str()), 0);
        }
        as_other_user([&] {
            if (symlink(w.file("pub/else").c_str(), out.c_str()) != 0)
                throw std::runtime_error("symlink");
        });
        r = run_writer(w, c, out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(is_regular(out));
        EXPECT_FALSE(testutil::exists(w.file("pub/else")));
    }
}

// A descriptor outlives a change of the name it was opened by, so the output must be a new file
// put under the name and not the old one truncated and refilled. The child holds the old file open
// over the run and sends back what it then reads.
TEST(SafeOutput, AnotherUsersOpenFileNeverSeesTheNewBytes) {
    for (const Writer &c : writers()) {
        SCOPED_TRACE(c.name);
        Workspace w;
        const std::string out = w.file("pub/out.bin");
        const Bytes old = pattern(100, 4);
        // Three pipes fix the order: ready says the child's file exists, go says the run is over,
        // and back carries what the child read.
        int ready[2], go[2], back[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(back), 0);
        // The other user makes the file 0666, keeps it open, and reads
        // through that descriptor once the run is over.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Without root no switch is possible and the child stays the same user. Its exit codes
            // 2 to 5 tell which step failed.
            if (testutil::is_root() && !become(attacker())) _exit(2);
            // The umask would otherwise cut the mode, as 022 turns 0666 into 0644.
            umask(0);
            // O_EXCL makes sure the child itself creates the file and so owns it.
            int fd = open(out.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size()))
                _exit(3);
            char b = 0;
            if (write(ready[1], "r", 1) != 1 || read(go[0], &b, 1) != 1) _exit(4);
            // Larger than the 100 old bytes, so that longer new content would show as well. The
            // read is at offset 0 because the write left the descriptor's own position at 100.
            Bytes seen(1000);
            ssize_t n = pread(fd, seen.data(), seen.size(), 0);
            if (n < 0 || write(back[1], seen.data(), static_cast<size_t>(n)) != n) _exit(5);
            _exit(0);
        }
        char b = 0;
        // Blocks until the child's file is in place; starting the writer earlier would test an
        // output name that is still free.
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        RunResult r = run_writer(w, c, out);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        // The parent's copy of the write end has to go first, or the read below could never see
        // end of file when the child exits without sending.
        close(back[1]);
        Bytes seen(1000);
        // The child sends at most 1000 bytes in one write, less than PIPE_BUF, so a single read
        // gets them whole.
        ssize_t n = read(back[0], seen.data(), seen.size());
        int st = 0;
        waitpid(pid, &st, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1], back[0]}) close(fd);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        // A failed read gives -1, which as a size_t would be huge; as 0 it leaves an empty buffer
        // that cannot equal the 100 old bytes.
        seen.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(seen, old) << "the other user's descriptor saw the new bytes";
        struct stat st2 {};
        ASSERT_EQ(lstat(out.c_str(), &st2), 0);
        // A file rewritten in place would keep its creator's uid, so the owner tells replacement
        // from reuse.
        EXPECT_EQ(st2.st_uid, geteuid()) << "the new file belongs to whoever ran the tool";
        EXPECT_NE(testutil::read_file(out), old);
    }
}

TEST(SafeOutput, KeyFilesAreOnlyEverRegularFiles) {
    Workspace w;
    ASSERT_EQ(mkfifo(w.file("fifo.key").c_str(), 0600), 0);
    // A reader waits on the FIFO: not one byte of a key may reach it.
    int reader = open(w.file("fifo.key").c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets a read-only open return with no writer there. With this reader open, a
    // writer's open would succeed too, so only a refusal by the tool keeps the key out.
    ASSERT_GE(reader, 0);
    struct {
        std::string name, err;
    } cases[] = {
        {"fifo.key", "ERROR OPEN [fifo.key]: not a regular file\r\n"},
        {"/dev/null", "ERROR OPEN [/dev/null]: not a regular file\r\n"},
        {"/dev/full", "ERROR OPEN [/dev/full]: not a regular file\r\n"},
        {"/dev/stdout", "ERROR OPEN [/dev/stdout]: it is also the standard output of this run\r\n"},
    };
    for (const auto &c : cases) {
        // The time limit turns a run stuck on a FIFO into a failure instead of a hang.
        RunResult r = w.tool({"-g", c.name}, RunOptions().within(10));
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, c.err);
        // For /dev/stdout this also shows that no key bytes followed the banner.
        EXPECT_EQ(r.out, kBanner) << c.name;
    }
    char b[512];
    // Either result means nothing arrived: 0 when no writer has the FIFO open, -1 (EAGAIN) when
    // one does but has sent nothing.
    EXPECT_LE(read(reader, b, sizeof b), 0);
    close(reader);
    // This name was free, yet the refusal of the first file must also keep the second from being
    // made.
    EXPECT_FALSE(testutil::exists(w.file("fifo.key_dis_sec")));
}

// Nothing written into another user's FIFO whose reader is open (-1: none
// planted); the reader is closed.
void expect_nothing_reached(int reader) {
    if (reader < 0) return;
    char b[1024];
    EXPECT_LE(read(reader, b, sizeof b), 0) << "bytes reached another user's FIFO";
    close(reader);
}

// A refusal is due when either the link or what it leads to belongs to another user. Our own link
// is followed to /dev/null but not to someone else's FIFO.
TEST(SafeOutput, OnlyTrustedDevicesFifosAndLinksAreWrittenDirectly) {
    // Two different owners are needed, and only root can switch to the second.
    SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        std::function<void(const Workspace &)> plant;  // before the run
        std::vector<std::string> args;
        bool inspect;
        int status;
        std::string err;
        bool reader;  // pub/fifo has a reader that must get nothing
    };
    auto fifo = [](const Workspace &w) {
        as_other_user([&] {
            if (mkfifo(w.file("pub/factory.bin").c_str(), 0666) != 0) throw std::runtime_error("fifo");
        });
    };
    auto link_to = [](const std::string &target, const std::string &at) {
        return [target, at](const Workspace &w) {
            // An absolute target such as /dev/full is used as it is; a relative one is placed
            // inside the workspace.
            const std::string to = target[0] == '/' ? target : w.file(target);
            as_other_user([&] {
                if (symlink(to.c_str(), w.file(at).c_str()) != 0) throw std::runtime_error("link");
            });
        };
    };
    const std::string refused = "ERROR: Refusing output file pub/factory.bin: it belongs to another user\n";
    // The same refusal ends with 255 under -f and -d, 9 in the plain mode and 2 from the checker.
    // Naming /dev/full directly gives the "No space left" error, so a refusal there proves the
    // device was not written.
    const Case cases[] = {
        {"another user's FIFO with a reader", fifo, {"-f", "key.bin", "app.bin", "pub/factory.bin"},
         false, 255, refused, true},
        {"another user's FIFO without one", fifo, {"-f", "key.bin", "app.bin", "pub/factory.bin"},
         false, 255, refused, false},
        {"our link to another user's FIFO",
         [&](const Workspace &w) {
             // The helper plants the FIFO under the output name, so it is moved to pub/fifo to
             // free that name for our own link.
             fifo(w);
             ASSERT_EQ(rename(w.file("pub/factory.bin").c_str(), w.file("pub/fifo").c_str()), 0);
             ASSERT_EQ(symlink(w.file("pub/fifo").c_str(), w.file("pub/factory.bin").c_str()), 0);
         },
         {"-d", "key.bin", "app.bin", "pub/factory.bin"}, false, 255, refused, true},
        {"another user's link to /dev/full", link_to("/dev/full", "pub/factory.bin"),
         {"app.bin", "pub/factory.bin"}, false, 9, refused, false},
        {"another user's link to /dev/null, to the checker", link_to("/dev/null", "pub/factory.bin"),
         {"-q", "-k", "key.bin", "-o", "pub/factory.bin", "enc.bin"}, true, 2,
         "error: pub/factory.bin: refused as output: it belongs to another user\n", false},
        {"/dev/full named directly", nullptr, {"app.bin", "/dev/full"}, false, 1,
         "ERROR: Can't write output file /dev/full: No space left on device\n", false},
        {"/dev/null named directly", nullptr, {"-f", "key.bin", "app.bin", "/dev/null"}, false, 0,
         "", false},
        {"our own link to /dev/null", [](const Workspace &w) {
             ASSERT_EQ(symlink("/dev/null", w.file("pub/factory.bin").c_str()), 0);
         }, {"app.bin", "pub/factory.bin"}, false, 0, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        // Rows with nullptr plant nothing, and calling an empty std::function would throw.
        if (c.plant) c.plant(w);
        int reader = -1;
        if (c.reader) {
            // Opened after planting and before the run; where the name is our link, the open
            // follows it to the FIFO behind.
            reader = open(w.file("pub/factory.bin").c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        RunResult r = c.inspect ? w.inspect(c.args, RunOptions().within(10))
                                : w.tool(c.args, RunOptions().within(10));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        expect_nothing_reached(reader);
        EXPECT_TRUE(temporaries(w.file("pub")).empty());
    }
}

// Inside `unshare -U` the run's effective user is the overflow user, whom
// every other user's file shows: another user's FIFO is not written (by
// either program), and no mode is borrowed from another user's file, while
// regular files (through a temporary) and /dev/null still work.
TEST(SafeOutput, InsideAnUnmappedUserNamespaceNoOwnerIsTrusted) {
    SKIP_UNLESS_ROOT();
    if (!testutil::emulator().empty()) GTEST_SKIP() << "the namespace is made natively";
    const std::string unshare = "/usr/bin/unshare";
    // A trial run of true finds out whether a namespace can be made here at all.
    if (testutil::run(unshare, {"unshare", "-U", "true"}).status != 0)
        GTEST_SKIP() << "this kernel makes no user namespace";
    auto inside = [&](const Workspace &w, bool inspect, std::vector<std::string> args,
                      RunOptions opt = {}) {
        // Each insert goes to the front, so the program is put in first and unshare before it:
        // app.bin pub/new.bin becomes unshare -U, the program, app.bin pub/new.bin. The arguments
        // are taken by value, which leaves the table row as it was.
        args.insert(args.begin(), inspect ? SBLIMAGE_INSPECT_EXE : SBLIMAGE_EXE);
        args.insert(args.begin(), {"unshare", "-U"});
        return testutil::run(unshare, args, opt.in(w.dir.path()).within(10));
    };
    auto fifo = [](const Workspace &w) {
        as_other_user([&] {
            if (mkfifo(w.file("pub/f.bin").c_str(), 0666) != 0) throw std::runtime_error("fifo");
        });
    };
    struct Case {
        const char *name;
        std::function<void(const Workspace &)> plant;
        bool inspect;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"another user's FIFO", fifo, false, {"-f", "key.bin", "app.bin", "pub/f.bin"}, 255,
         "ERROR: Refusing output file pub/f.bin: it belongs to another user\n"},
        {"the checker's -o to it", fifo, true, {"-q", "-k", "key.bin", "-o", "pub/f.bin", "enc.bin"}, 2,
         "error: pub/f.bin: refused as output: it belongs to another user\n"},
        {"a new regular file", nullptr, false, {"app.bin", "pub/new.bin"}, 0, ""},
        {"/dev/null", nullptr, false, {"-f", "key.bin", "app.bin", "/dev/null"}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Workspace w;
        if (c.plant) c.plant(w);
        // The test opens the reader itself, outside the namespace; in this table each row that
        // plants anything plants the FIFO.
        const int reader = c.plant ? open(w.file("pub/f.bin").c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const RunResult r = inside(w, c.inspect, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        expect_nothing_reached(reader);
        // Only this row leaves a file to compare; /dev/null keeps nothing.
        if (c.status == 0 && c.args.back() == "pub/new.bin") {
            EXPECT_EQ(w.bytes("pub/new.bin"), w.bytes("blk.bin"));
        }
        EXPECT_TRUE(temporaries(w.file("pub")).empty());
    }

    // Another user's 0666 file replaced under umask 077: the new file is 0600.
    Workspace w;
    as_other_user([&] {
        umask(0);
        const int fd = open(w.file("pub/out.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) throw std::runtime_error("plant");
        close(fd);
    });
    const RunResult r = inside(w, false, {"app.bin", "pub/out.bin"}, RunOptions().with_umask(077));
    EXPECT_EQ(r.status, 0) << r.err;
    // 0666 cut by umask 077 is 0600; a mode taken over from the replaced file would show as 0666.
    EXPECT_EQ(mode_of(w.file("pub/out.bin")), 0600u);
    EXPECT_EQ(w.bytes("pub/out.bin"), w.bytes("blk.bin"));
}

TEST(SafeOutput, OurOwnFifosAndProcessSubstitutionAreWritten) {
    Workspace w;
    // A pipe of the user's own shell, as >(...) gives it.
    std::vector<std::string> args{"bash", "-c", "\"$@\" app.bin >(cat > sub.bin); wait", "bash"};
    // What follows the script's closing "bash", which is its $0, becomes "$@": the emulator's
    // words, if there are any, then the program.
    args.insert(args.end(), testutil::emulator().begin(), testutil::emulator().end());
    args.push_back(SBLIMAGE_EXE);
    // The >(...) form is bash syntax that a plain sh need not know, so bash is named outright.
    RunResult r = testutil::run("/bin/bash", args, RunOptions().in(w.dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    // The cat runs on its own and may still be copying when the shell returns, so the result is
    // polled for up to 100 x 20 ms, about two seconds.
    for (int i = 0; i < 100 && w.bytes("sub.bin") != w.bytes("blk.bin"); ++i) usleep(20000);
    EXPECT_EQ(w.bytes("sub.bin"), w.bytes("blk.bin"));
}

}  // namespace
