// How both programs write their outputs: complete or not at all, never
// through a link someone else planted, owner-only when they hold key
// material, never onto the run's own messages, and with the messages in
// the order they were written.
#include <gtest/gtest.h>

#ifdef _WIN32
// Leaves one skipped test in the Windows report, since everything in the #else branch below is
// compiled out there and would otherwise vanish without a trace.
TEST(SafeOutputPosix, SkippedOnWindows) { GTEST_SKIP() << "POSIX only: these cases need symbolic links planted by another user, uid switching, file modes and the umask, signals, FIFOs, /dev/full and RLIMIT_FSIZE; WindowsFiles covers the Windows counterparts"; }
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "process.h"
#include "expected_text.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::pattern;
using testutil::RunOptions;
using testutil::RunResult;

using expected::kBanner;

// Uses lstat, so a symbolic link reports its own mode and not its target's. A name that can't be
// examined gives 0xFFFFFFFF, which no value masked with 07777 can equal, so a missing file fails
// every mode comparison.
unsigned mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

// False for a symbolic link even when its target is a regular file. The link tests rely on this to
// tell a replaced link from one that was written through.
bool is_regular(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names in dir that are temporary files of the programs.
std::vector<std::string> temporaries(const fs::path &dir) {
    // The marker is looked for anywhere in the name, so text in front of it doesn't matter.
    // Subfolders are not searched.
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".sblimage-tmp-") != std::string::npos)
            found.push_back(e.path().filename().string());
    return found;
}

// Runs fn in a child process as another, unprivileged user (when the tests
// run as root; otherwise as the same user) and waits for it.
void as_other_user(const std::function<void()> &fn) {
    // The child works on a copy of the test's memory: fn can read what it captured by reference,
    // but its changes never reach the parent. A failed ASSERT here returns from this helper alone,
    // and the calling test goes on.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The groups go first and the user last: after setuid the process no longer has the right
        // to change its groups.
        if (testutil::is_root() &&
            (setgroups(0, nullptr) != 0 || setgid(testutil::kNobody) != 0 ||
             setuid(testutil::kNobody) != 0))
            _exit(2);
        // An exception must not leave the child, or a second copy of the test program would carry
        // on with the remaining tests. _exit also skips flushing stdio buffers inherited from the
        // parent, whose text would otherwise appear twice.
        try {
            fn();
        } catch (...) {
            _exit(3);
        }
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the other user's part failed";
}

// A folder with an application, a key pair, an SBL, a blocked and an
// encrypted image of the application, and a world-writable sticky folder
// "pub" like /tmp.
struct Workspace {
    testutil::TempDir dir;
    Bytes app = testutil::make_app(3000);
    // Checks with EXPECT because GoogleTest's ASSERT macros return from the function and can't be
    // used in a constructor. A failed step is therefore reported while the test still runs on an
    // incomplete workspace.
    Workspace() {
        // The other user has to pass through this folder to reach "pub".
        EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
        testutil::write_file(file("app.bin"), app);
        testutil::write_file(file("sbl_nfc.bin"), pattern(900, 3));
        // -g ends with 255 even when it succeeds, so tests of key generation can't tell success
        // from failure by the status. This run also creates key.bin_dis_sec.
        EXPECT_EQ(tool({"-g", "key.bin"}).status, 255);
        EXPECT_EQ(tool({"app.bin", "blk.bin"}).status, 0);
        EXPECT_EQ(tool({"-e", "key.bin", "app.bin", "enc.bin"}).status, 0);
        EXPECT_EQ(mkdir(file("pub").c_str(), 0777), 0);
        // mkdir's mode is narrowed by the umask, so the exact bits, sticky bit included, are set
        // in a second step.
        EXPECT_EQ(chmod(file("pub").c_str(), 01777), 0);
    }
    std::string file(const std::string &name) const { return dir.file(name); }
    Bytes bytes(const std::string &name) const { return testutil::read_file(file(name)); }
    RunResult tool(std::vector<std::string> args, RunOptions opt = {}) const {
        // Relative names resolve inside the workspace unless the caller has chosen another folder.
        // opt is a copy, so the caller's options stay as they were.
        if (opt.cwd.empty()) opt.in(dir.path());
        return testutil::run_tool(args, opt);
    }
    RunResult inspect(std::vector<std::string> args, RunOptions opt = {}) const {
        if (opt.cwd.empty()) opt.in(dir.path());
        // run takes the complete argument vector, so the program name has to be put in front as
        // argv[0].
        args.insert(args.begin(), "sblimage-inspect");
        return testutil::run(SBLIMAGE_INSPECT_EXE, args, opt);
    }
};

// One output-writing command line; {out} stands for the output name.
struct Writer {
    const char *name;
    bool inspect;
    std::vector<std::string> args;
    // Exit status of a successful run, which is 255 for the key pair.
    int status;
    const char *suffix;  // a second output named after the first, or ""
};

// Tests that loop over this table cover both programs. An entry with a suffix gets extra checks on
// its second output, so a new writer with two outputs must set it.
const Writer kWriters[] = {
    {"key pair", false, {"-g", "{out}"}, 255, "_dis_sec"},
    {"blocked image", false, {"app.bin", "{out}"}, 0, ""},
    {"encrypted image", false, {"-e", "key.bin", "app.bin", "{out}"}, 0, ""},
    {"factory image", false, {"-f", "key.bin", "app.bin", "{out}"}, 0, ""},
    {"decrypted image", true, {"-q", "-k", "key.bin", "-o", "{out}", "enc.bin"}, 0, ""},
};

// Runs script with /bin/sh in dir; "$@" in it is the tool's command (through
// the emulator, if there is one).
RunResult shell(const std::string &script, const fs::path &dir) {
    // sh takes the first word after the script as $0, which is the second "sh" here. What is
    // appended after it becomes "$@"; without that placeholder the first word of the command would
    // be lost.
    std::vector<std::string> args{"sh", "-c", script, "sh"};
    args.insert(args.end(), testutil::emulator().begin(), testutil::emulator().end());
    args.push_back(SBLIMAGE_EXE);
    return testutil::run("/bin/sh", args, RunOptions().in(dir));
}

RunResult run_writer(const Workspace &w, const Writer &c, const std::string &out) {
    std::vector<std::string> args;
    // Only an argument that is exactly {out} is replaced; one that merely contains it is passed on
    // unchanged.
    for (const std::string &a : c.args) args.push_back(a == "{out}" ? out : a);
    return c.inspect ? w.inspect(args) : w.tool(args);
}

// Each writer runs twice in a fresh workspace: first over a link to an existing file, then over a
// dangling link. An unchanged victim together with a regular file under the output name shows that
// the link itself was replaced.
TEST(SafeOutput, PlantedLinksAreReplacedNotWrittenThrough) {
    for (const Writer &c : kWriters) {
        SCOPED_TRACE(c.name);
        Workspace w;
        const Bytes victim = pattern(300, 9);
        testutil::write_file(w.file("victim.conf"), victim);
        // Another user plants a link to a file of ours under the output
        // name, and a dangling one under its second name (or beside it).
        const std::string out = w.file("pub/out.bin");
        // For the key pair this is out.bin_dis_sec, a name the tool really writes. The other
        // writers get out.bin.second, which they have no reason to touch.
        const std::string second = out + (*c.suffix != '\0' ? c.suffix : ".second");
        as_other_user([&] {
            if (symlink(w.file("victim.conf").c_str(), out.c_str()) != 0 ||
                symlink(w.file("pub/else").c_str(), second.c_str()) != 0)
                throw std::runtime_error("symlink");
        });
        RunResult r = run_writer(w, c, out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(w.bytes("victim.conf"), victim);
        EXPECT_TRUE(is_regular(out));
        if (*c.suffix != '\0') {
            EXPECT_TRUE(is_regular(second));
            EXPECT_EQ(testutil::read_file(second).size(), 256u);
        }
        // This name can come into being only if something opened the dangling link and created its
        // target.
        EXPECT_FALSE(testutil::exists(w.file("pub/else")));
        EXPECT_TRUE(temporaries(w.file("pub")).empty());

        // A dangling link as the output itself.
        ASSERT_EQ(unlink(out.c_str()), 0);
        // The key pair's second file is removed too, so that the next run creates both halves
        // again.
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

TEST(SafeOutput, AnotherUsersOpenFileNeverSeesTheNewBytes) {
    for (const Writer &c : kWriters) {
        SCOPED_TRACE(c.name);
        Workspace w;
        const std::string out = w.file("pub/out.bin");
        const Bytes old = pattern(100, 4);
        // ready tells the parent that the old file is in place, go tells the child that the run is
        // over, and back carries what the child then read. They are made before the fork so that
        // both sides share them.
        int ready[2], go[2], back[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(back), 0);
        // The other user makes the file 0666, keeps it open, and reads
        // through that descriptor once the run is over.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (testutil::is_root() &&
                (setgroups(0, nullptr) != 0 || setgid(testutil::kNobody) != 0 ||
                 setuid(testutil::kNobody) != 0))
                _exit(2);
            // Without this the umask would narrow 0666 and the file might not be writable by
            // everyone. O_EXCL makes sure that the child itself created the file it holds open.
            umask(0);
            int fd = open(out.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size()))
                _exit(3);
            char b = 0;
            if (write(ready[1], "r", 1) != 1 || read(go[0], &b, 1) != 1) _exit(4);
            // The buffer is larger than the 100 old bytes, so a longer image written in place
            // would show up as extra data. pread starts at offset 0 because the child's own write
            // left the file position at 100.
            Bytes seen(1000);
            ssize_t n = pread(fd, seen.data(), seen.size(), 0);
            if (n < 0 || write(back[1], seen.data(), static_cast<size_t>(n)) != n) _exit(5);
            _exit(0);
        }
        char b = 0;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        RunResult r = run_writer(w, c, out);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        // With the parent's write end closed, the read below gets end of file if the child dies
        // without answering, instead of waiting forever.
        close(back[1]);
        Bytes seen(1000);
        // One read is enough: the child sends at most 1000 bytes in one write, which is below the
        // size Linux keeps whole in a pipe.
        ssize_t n = read(back[0], seen.data(), seen.size());
        int st = 0;
        waitpid(pid, &st, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1], back[0]}) close(fd);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        // A failed read returns -1, which would turn into an enormous size in the cast; it counts
        // as no bytes instead and fails the comparison with old.
        seen.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(seen, old) << "the other user's descriptor saw the new bytes";
        struct stat st2 {};
        ASSERT_EQ(lstat(out.c_str(), &st2), 0);
        // Tells a new file from a reused one only when the tests run as root; otherwise both users
        // are the same.
        EXPECT_EQ(st2.st_uid, geteuid()) << "the new file belongs to whoever ran the tool";
        // Shows that the run did put new content under the name; without that, the unchanged view
        // through the old descriptor would prove nothing.
        EXPECT_NE(testutil::read_file(out), old);
    }
}

TEST(SafeOutput, KeyFilesAreOnlyEverRegularFiles) {
    Workspace w;
    ASSERT_EQ(mkfifo(w.file("fifo.key").c_str(), 0600), 0);
    // A reader waits on the FIFO: not one byte of a key may reach it.
    int reader = open(w.file("fifo.key").c_str(), O_RDONLY | O_NONBLOCK);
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
        RunResult r = w.tool({"-g", c.name}, RunOptions().within(10));
        // A successful -g returns 255 as well, so the error text and the bare banner are what
        // prove the refusal.
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, kBanner) << c.name;
    }
    char b[512];
    // Both 0, for no writer, and -1, for a writer that sent nothing, are fine; a single byte fails
    // the test.
    EXPECT_LE(read(reader, b, sizeof b), 0);
    close(reader);
    // Refusing the first name must also keep the second file of the pair from being made.
    EXPECT_FALSE(testutil::exists(w.file("fifo.key_dis_sec")));
}

TEST(SafeOutput, ModesOfNewAndReplacedOutputs) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        unsigned umask;
        int existing;  // mode of a file already there, or -1
        unsigned want;
    };
    // Without key material a new file gets 0666 less the umask, so 022 gives 0644, and a replaced
    // file keeps its mode. With key material the result is 0600 whatever the umask or the earlier
    // mode.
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
            // Set separately because the mode given at creation depends on the test's own umask.
            ASSERT_EQ(chmod(w.file("out.bin").c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        RunResult r = w.tool(c.args, RunOptions().with_umask(c.umask));
        EXPECT_EQ(r.status, c.args[0] == "-g" ? 255 : 0) << r.err;
        EXPECT_EQ(mode_of(w.file("out.bin")), c.want);
    }
    Workspace w;
    RunResult r = w.inspect({"-q", "-k", "key.bin", "-o", "dec.bin", "enc.bin"},
                            RunOptions().with_umask(0));
    EXPECT_EQ(r.status, 0);
    // A decrypted image is treated as ordinary output: with umask 0 it gets the full 0666, unlike
    // the factory images above.
    EXPECT_EQ(mode_of(w.file("dec.bin")), 0666u);
}

TEST(SafeOutput, AKilledBuildLeavesTheOldFile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        for (bool factory : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (factory ? ", factory" : ", blocked"));
            Workspace w;
            // A large sparse application takes long enough to write.
            testutil::write_file(w.file("big.bin"), testutil::make_app(4096));
            // Grows the 4096 byte application to 134217728 bytes with a hole that reads as zeros
            // and takes hardly any disk space.
            ASSERT_EQ(truncate(w.file("big.bin").c_str(), 128LL << 20), 0);
            const Bytes old = pattern(5000, 7);
            testutil::write_file(w.file("out.bin"), old);
            const fs::path dir = w.dir.path();
            // Holds once a temporary file has bytes in it, so the signal arrives in the middle of
            // writing. A file may vanish between the listing and the size query; file_size then
            // sets ec and returns the largest value, which is why the size alone is not enough.
            auto writing = [dir] {
                for (const std::string &t : temporaries(dir)) {
                    std::error_code ec;
                    if (fs::file_size(dir / t, ec) > 0 && !ec) return true;
                }
                return false;
            };
            std::vector<std::string> args = {"big.bin", "out.bin"};
            if (factory) args.insert(args.begin(), {"-f", "key.bin"});
            RunResult r = w.tool(args, RunOptions().kill_when(writing, sig).within(60));
            // Death by a signal is reported as 1000 plus its number, so SIGTERM, 15, gives 1015. A
            // build that finished before the signal fails here instead of passing unnoticed.
            EXPECT_EQ(r.status, 1000 + sig) << "the run was not killed while writing";
            EXPECT_EQ(w.bytes("out.bin"), old);
            const auto left = temporaries(dir);
            // SIGKILL can't be caught, so the program has no chance to clean up and one temporary
            // file may stay. The other three signals must leave none.
            EXPECT_LE(left.size(), sig == SIGKILL ? 1u : 0u);
        }
    }
}

TEST(SafeOutput, AFailedBuildLeavesTheOldFileAsItWas) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        // Largest size in bytes a file may reach, or -1 for no limit. The 2000 used below is less
        // than the 3000 byte application, so the write fails partway; 0 stops the first byte.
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
        // Sparse, so the oversized input costs next to no disk space.
        ASSERT_EQ(truncate(w.file("huge.bin").c_str(), 2114445313LL), 0);
        // The case is picked by its name, so renaming it in the table means changing this line as
        // well.
        if (std::string(c.name) == "factory, missing SBL") {
            ASSERT_EQ(unlink(w.file("sbl_nfc.bin").c_str()), 0);
        }
        const Bytes old = w.bytes("blk.bin");
        // A real image serves as the old output. Its mode, 0640, differs from the 0644 and 0600
        // that new outputs usually get, so a recreated file can be noticed by its mode too.
        ASSERT_EQ(rename(w.file("blk.bin").c_str(), w.file("out.bin").c_str()), 0);
        ASSERT_EQ(chmod(w.file("out.bin").c_str(), 0640), 0);
        RunOptions opt;
        if (c.fileLimit >= 0) opt.limit(c.fileLimit);
        RunResult r = w.tool(c.args, opt);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Needed for the key pair, whose status of 255 is the same on success.
        EXPECT_NE(r.err, "");
        EXPECT_EQ(w.bytes("out.bin"), old);
        EXPECT_EQ(mode_of(w.file("out.bin")), 0640u);
        EXPECT_FALSE(testutil::exists(w.file("out.bin_dis_sec")));
        EXPECT_TRUE(temporaries(w.dir.path()).empty());
    }
}

TEST(SafeOutput, ArgumentsInTheWrongOrderNeverTouchTheApplication) {
    Workspace w;
    ASSERT_EQ(w.tool({"-f", "key.bin", "app.bin", "factory.bin"}).status, 0);
    const Bytes factory = w.bytes("factory.bin");
    // The factory image as the input, the application as the output.
    RunResult r = w.tool({"-f", "key.bin", "factory.bin", "app.bin"});
    EXPECT_EQ(r.status, 1);
    // Compared with the copy in memory, which no run can have altered.
    EXPECT_EQ(w.bytes("app.bin"), w.app);
    EXPECT_EQ(w.bytes("factory.bin"), factory);
}

TEST(SafeOutput, AFailedKeyGenerationKeepsTheOldPair) {
    Workspace w;
    const Bytes key = w.bytes("key.bin"), dis = w.bytes("key.bin_dis_sec");
    // No file can grow.
    RunResult r = w.tool({"-g", "key.bin"}, RunOptions().limit(0));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: Can't write output file key.bin: File too large\n");
    EXPECT_EQ(w.bytes("key.bin"), key);
    EXPECT_EQ(w.bytes("key.bin_dis_sec"), dis);

    // The disable-secure file may not be written by the user who runs -g.
    ASSERT_EQ(chmod(w.file("key.bin_dis_sec").c_str(), 0444), 0);
    testutil::give_to(w.dir.path().string(), testutil::kNobody);
    RunOptions opt = RunOptions().in(w.dir.path());
    // Root isn't bound by permission bits, so the refusal can be seen only when the tool runs as
    // an ordinary user.
    if (testutil::is_root()) opt.as(testutil::kNobody);
    r = testutil::run(testutil::public_tool(), {"sblimage", "-g", "key.bin"}, opt);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR OPEN [key.bin_dis_sec]: Permission denied\r\n");
    // key.bin could have been written, so its old content shows that a problem with the second
    // file stops the replacement of the first.
    EXPECT_EQ(w.bytes("key.bin"), key);
    EXPECT_EQ(w.bytes("key.bin_dis_sec"), dis);
    EXPECT_TRUE(temporaries(w.dir.path()).empty());
}

TEST(SafeOutput, OutputsOntoTheRunsOwnStreamsAreRefused) {
    Workspace w;
    struct Case {
        const char *name;
        std::string shell;  // run through sh; "$@" is the tool
        int status;
        std::string err;
    };
    // With exec the tool takes the shell's place and its status is the result. The stderr case
    // can't do that: the shell has to survive to copy o.txt to the real standard error and then
    // pass on the saved status.
    const Case cases[] = {
        {"stdout is a file", "exec \"$@\" app.bin /dev/stdout > o.txt", 9,
         "ERROR: Refusing output file /dev/stdout: it is also the standard output of this run\n"},
        {"stderr is a file", "\"$@\" app.bin /proc/self/fd/2 2> o.txt; s=$?; cat o.txt >&2; exit $s", 9,
         "ERROR: Refusing output file /proc/self/fd/2: it is also the standard error of this run\n"},
        {"factory onto stdout", "exec \"$@\" -f key.bin app.bin /dev/stdout > o.txt", 255,
         "ERROR: Refusing output file /dev/stdout: it is also the standard output of this run\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = shell(c.shell, w.dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // What went to the file is the progress text alone, not an image.
        const Bytes o = w.bytes("o.txt");
        // The application alone is 3000 bytes, so an image can't fit under this bound while the
        // few lines of progress text do.
        EXPECT_LT(o.size(), 200u);
    }
    // Standard output is a pipe here.
    RunResult r = w.tool({"app.bin", "/dev/fd/1"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "ERROR: Refusing output file /dev/fd/1: it is also the standard output of this run\n");
    // The refusal comes after the input is announced and before any further progress text.
    EXPECT_EQ(r.out, kBanner + "\nOpening app.bin\n");
    r = w.inspect({"-q", "-k", "key.bin", "-o", "/dev/stdout", "enc.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: /dev/stdout: refused as output: it is also the standard output of this run\n");
    // A device that is standard output too is written as before.
    r = shell("exec \"$@\" app.bin /dev/null > /dev/null", w.dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

// open hands out the lowest free descriptor. With 1 or 2 closed, an output file could receive that
// number, and messages meant for the standard streams would land inside it.
TEST(SafeOutput, ClosedStandardDescriptorsNeverReceiveAnOutput) {
    Workspace w;
    testutil::write_file(w.file("nohdr.bin"), pattern(3000, 1));
    // The error line has nowhere to go, and o.bin must not become its home.
    RunResult r = w.tool({"nohdr.bin", "o.bin"}, RunOptions().without_std(true, true));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(testutil::exists(w.file("o.bin")));
    r = w.tool({"app.bin", "o.bin"}, RunOptions().without_std(true, true));
    EXPECT_EQ(r.status, 0);
    // Equality with an image built under normal conditions shows that no progress text was mixed
    // in.
    EXPECT_EQ(w.bytes("o.bin"), w.bytes("blk.bin"));
    // Runs without -q, unlike the other inspect calls, so that the program isn't told to keep
    // quiet while standard output is closed.
    r = w.inspect({"-k", "key.bin", "-o", "d.bin", "enc.bin"}, RunOptions().without_std(true, false));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(w.bytes("d.bin"), w.bytes("blk.bin"));
}

// C streams buffer standard output fully when it goes to a pipe, while standard error is not.
// Without a flush in between, an error could overtake progress text printed before it.
TEST(SafeOutput, MessagesKeepTheirOrderInASharedPipe) {
    Workspace w;
    testutil::write_file(w.file("nohdr.bin"), pattern(3000, 1));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string merged;
    };
    const Case cases[] = {
        {"missing input", {"missing.bin", "out.bin"},
         kBanner + "\nOpening missing.bin\nERROR: Can't open plaintext file!\n"},
        {"bad header", {"nohdr.bin", "out.bin"},
         kBanner + "\nOpening nohdr.bin\nGenerating CRC32 for the entire file!\nFile size = 3000\n"
                   "Image header offset = 0xc0\nERROR: Image header missing in original file " +
             [&] {
                 // Builds the number the message ends with: the little-endian word at offset 192,
                 // which is 0xc0, of the same pattern that fills nohdr.bin, in hex without leading
                 // zeros.
                 char b[16];
                 std::snprintf(b, sizeof b, "%x", testutil::le32(pattern(3000, 1), 192));
                 return std::string(b);
             }() + "\r\n"},
        {"unknown option", {"--bogus"},
         kBanner + "sblimage: unrecognized option '--bogus'\nUsage: sblimage [options]"},
        {"factory, missing SBL", {"-f", "key.bin", "app.bin", "out.bin"},
         kBanner + "ERROR: Can't read SBL file sbl_nfc.bin: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The workspace is shared by all cases and the SBL isn't put back, so this case stays
        // last; one added after it would run without the file.
        if (std::string(c.name) == "factory, missing SBL") unlink(w.file("sbl_nfc.bin").c_str());
        RunResult r = w.tool(c.args, RunOptions().merge());
        // Only the beginning is compared, so the rest of the usage text can change without
        // breaking the test.
        EXPECT_TRUE(r.out.starts_with(c.merged)) << r.out;
    }
}

// Runs in a child because the change would stick to the test program: a hard limit lowered to 0
// can't be raised again without privilege.
TEST(SafeOutput, KeyMaterialKeepsTheProcessOutOfCoreDumps) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        process_protect_secrets();
        struct rlimit rl {};
        // Both limits must be 0, since a process may raise its soft limit up to the hard one.
        const bool ok = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 &&
                        getrlimit(RLIMIT_CORE, &rl) == 0 && rl.rlim_cur == 0 && rl.rlim_max == 0;
        // An EXPECT failing here would be recorded only in the child's memory, so the result
        // travels back as the exit status.
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
#endif  // _WIN32
