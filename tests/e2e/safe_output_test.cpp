// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// How both programs write their outputs: complete or not at all, never
// through a link someone else planted, owner-only when they hold key
// material, never onto the run's own messages, and with the messages in
// the order they were written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>

#include "support/expected_text.h"
#include "platform/process.h"
#include "support/signals.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Bytes;
using testutil::pattern;
using testutil::RunOptions;
using testutil::RunResult;

using expected::kBanner;

// Uses lstat, so a link left under the name shows its own mode and not its target's. The mask
// 07777 keeps the setuid, setgid and sticky bits along with the permissions. The value for a
// failed lstat has bits outside that mask, so a missing file cannot match a wanted mode.
unsigned mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

// False for a symbolic link even when it leads to a regular file, because lstat looks at the link
// itself, and false for a missing name. The link tests need this to see that a planted link was
// replaced.
bool is_regular(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names in dir that are temporary files of the programs.
std::vector<std::string> temporaries(const fs::path &dir) {
    // Looks at the direct entries of dir and returns bare names, which callers join to the folder
    // again. A dir that cannot be opened makes the iterator throw, so a missing folder does not
    // pass for one without temporaries.
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".sblimage-tmp-") != std::string::npos)
            found.push_back(e.path().filename().string());
    return found;
}

// Whether a temporary file in dir has bytes in it: the run is writing.
std::function<bool()> writing_in(const fs::path &dir) {
    // The path is copied into the closure, so the condition stays usable after the caller's
    // argument is gone.
    return [dir] {
        for (const std::string &t : temporaries(dir)) {
            std::error_code ec;
            // A temporary can be renamed or removed between the listing and this query. file_size
            // then returns the largest unsigned value, which is above 0, so the test of ec is what
            // keeps a vanished file from counting as being written.
            if (fs::file_size(dir / t, ec) > 0 && !ec) return true;
        }
        return false;
    };
}

// The user who plants files in the attacks below: not the overflow user,
// whom files of other user namespaces show.
uid_t attacker() {
    // Worked out once per process, on the first call, so a later call in a forked child or after a
    // change of user gives the same number if the parent has asked before.
    static const uid_t uid = [] {
        unsigned overflow = 65534;
        if (FILE *f = std::fopen("/proc/sys/kernel/overflowuid", "r")) {
            // A failed conversion falls back to 65534, the same number that stands when the file
            // cannot be opened.
            if (std::fscanf(f, "%u", &overflow) != 1) overflow = 65534;
            std::fclose(f);
        }
        // 4242 in the usual case; when the overflow user happens to be 4242, the result is 4243,
        // so the two differ either way.
        return static_cast<uid_t>(overflow == 4242 ? 4243 : 4242);
    }();
    return uid;
}

// Becomes user (and the group of the same number) for good, with no other
// group; false when that fails.
bool become(uid_t user) {
    // The order matters: groups can be changed only while the process still has its privileges,
    // and setresuid gives those up. Setting the real, effective and saved ids together leaves no
    // earlier id to return to.
    return setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
           setresuid(user, user, user) == 0;
}

// Runs fn in a child process as another, unprivileged user (when the tests
// run as root; otherwise as the same user) and waits for it.
void as_other_user(const std::function<void()> &fn) {
    // fn has to report trouble by throwing. A failed gtest assertion in the child would be
    // recorded in the child's copy of the test state and lost, while the exit code reaches the
    // parent: 0 for done, 2 for a failed change of user, 3 for an exception.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (testutil::is_root() && !become(attacker())) _exit(2);
        try {
            fn();
        } catch (...) {
            // _exit and not exit or a rethrow: the child must not unwind into its copy of the
            // running test, nor flush output buffers that it inherited from the parent.
            _exit(3);
        }
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    // Being fatal, this returns from as_other_user but not from the test that called it, which
    // goes on and marks the failure.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the other user's part failed";
}

// A folder with an application, a key pair, an SBL, a blocked and an
// encrypted image of the application, and a world-writable sticky folder
// "pub" like /tmp.
struct Workspace {
    // Declared first, so the folder exists before the constructor fills it and is destroyed after
    // the other member.
    testutil::TempDir dir;
    Bytes app = testutil::make_app(3000);
    Workspace() {
        // Tests acting as another user have to pass through this folder to reach pub, so others
        // need the search permission. The checks here are EXPECT because gtest's ASSERT macros
        // cannot be used in a constructor.
        EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
        testutil::write_file(file("app.bin"), app);
        testutil::write_file(file("sbl_nfc.bin"), pattern(900, 3));
        // 255 is the success status of -g. The key has to be made before the encrypted image two
        // lines below, which uses it.
        EXPECT_EQ(tool({"-g", "key.bin"}).status, 255);
        EXPECT_EQ(tool({"app.bin", "blk.bin"}).status, 0);
        EXPECT_EQ(tool({"-e", "key.bin", "app.bin", "enc.bin"}).status, 0);
        EXPECT_EQ(mkdir(file("pub").c_str(), 0777), 0);
        // mkdir's mode is cut by the umask, so chmod sets the exact bits. With the sticky bit, an
        // entry can be renamed or removed by its own owner, the folder's owner or root, while
        // everybody may create new ones.
        EXPECT_EQ(chmod(file("pub").c_str(), 01777), 0);
    }
    std::string file(const std::string &name) const { return dir.file(name); }
    Bytes bytes(const std::string &name) const { return testutil::read_file(file(name)); }
    RunResult tool(std::vector<std::string> args, RunOptions opt = {}) const {
        // A caller's own working folder wins; without one, relative names in args refer to this
        // workspace.
        if (opt.cwd.empty()) opt.in(dir.path());
        return testutil::run_tool(args, opt);
    }
    RunResult inspect(std::vector<std::string> args, RunOptions opt = {}) const {
        if (opt.cwd.empty()) opt.in(dir.path());
        // The program's name has to be put in front as argv[0], since testutil::run takes the
        // whole argument vector.
        args.insert(args.begin(), "sblimage-inspect");
        return testutil::run(SBLIMAGE_INSPECT_EXE, args, opt);
    }
};

// One output-writing command line; {out} stands for the output name.
struct Writer {
    // The label shown by SCOPED_TRACE when a check fails for this writer.
    const char *name;
    bool inspect;
    std::vector<std::string> args;
    // The status of a successful run, which is 255 for the key pair and 0 for the others.
    int status;
    const char *suffix;  // a second output named after the first, or ""
};

// The inputs named here, app.bin, key.bin and enc.bin, are made by Workspace's constructor, and
// the factory image also depends on the sbl_nfc.bin found there, so these lines work from inside a
// Workspace.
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
    // With sh -c, the word after the script becomes $0. The second "sh" fills that place, so that
    // "$@" starts with the emulator or the tool and loses nothing.
    std::vector<std::string> args{"sh", "-c", script, "sh"};
    args.insert(args.end(), testutil::emulator().begin(), testutil::emulator().end());
    args.push_back(SBLIMAGE_EXE);
    return testutil::run("/bin/sh", args, RunOptions().in(dir));
}

// Replaces an argument only when the whole of it is {out}, then picks the program by c.inspect. It
// takes no RunOptions, so a test that needs some has to build the arguments itself.
RunResult run_writer(const Workspace &w, const Writer &c, const std::string &out) {
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(a == "{out}" ? out : a);
    return c.inspect ? w.inspect(args) : w.tool(args);
}

TEST(SafeOutput, PlantedLinksAreReplacedNotWrittenThrough) {
    for (const Writer &c : kWriters) {
        SCOPED_TRACE(c.name);
        Workspace w;
        const Bytes victim = pattern(300, 9);
        testutil::write_file(w.file("victim.conf"), victim);
        // Another user plants a link to a file of ours under the output
        // name, and a dangling one under its second name (or beside it).
        const std::string out = w.file("pub/out.bin");
        // A writer with a single output gets a bystander link, out.bin.second, in place of the
        // second name, so the planting is the same for each writer.
        const std::string second = out + (*c.suffix != '\0' ? c.suffix : ".second");
        as_other_user([&] {
            if (symlink(w.file("victim.conf").c_str(), out.c_str()) != 0 ||
                symlink(w.file("pub/else").c_str(), second.c_str()) != 0)
                throw std::runtime_error("symlink");
        });
        // The output is passed as an absolute path, and the run's user differs from the link's
        // owner when the tests run as root.
        RunResult r = run_writer(w, c, out);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        // Had the run opened the name in place, the new image would have gone through the link and
        // into victim.conf.
        EXPECT_EQ(w.bytes("victim.conf"), victim);
        EXPECT_TRUE(is_regular(out));
        if (*c.suffix != '\0') {
            EXPECT_TRUE(is_regular(second));
            // The disable-secure file is 256 bytes long, so a link replaced by an empty or partial
            // file is noticed too.
            EXPECT_EQ(testutil::read_file(second).size(), 256u);
        }
        // Writing through the dangling link would have created its target, pub/else.
        EXPECT_FALSE(testutil::exists(w.file("pub/else")));
        EXPECT_TRUE(temporaries(w.file("pub")).empty());

        // A dangling link as the output itself.
        ASSERT_EQ(unlink(out.c_str()), 0);
        if (*c.suffix != '\0') {
            ASSERT_EQ(unlink(second.c_str()), 0);
        }
        as_other_user([&] {
            if (symlink(w.file("pub/else").c_str(), out.c_str()) != 0)
                throw std::runtime_error("symlink");
        });
        // The second round aims the output name itself at a missing target, the case where a plain
        // open with O_CREAT would create the file at the far end of the link.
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
        // Three pipes order the two processes: ready says that the file exists and is open, go
        // says that the run is over, and back carries what the old descriptor shows by then.
        int ready[2], go[2], back[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(back), 0);
        // The other user makes the file 0666, keeps it open, and reads
        // through that descriptor once the run is over.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (testutil::is_root() && !become(attacker())) _exit(2);
            // Without this the inherited umask would cut the 0666 asked for in the open below.
            umask(0);
            int fd = open(out.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || write(fd, old.data(), old.size()) != static_cast<ssize_t>(old.size()))
                _exit(3);
            char b = 0;
            // The child blocks here until the parent has finished the run, so the read that
            // follows sees the final state of the file.
            if (write(ready[1], "r", 1) != 1 || read(go[0], &b, 1) != 1) _exit(4);
            Bytes seen(1000);
            // Reads from offset 0 without moving the file position, which stands at 100 after the
            // write. The buffer has room for 1000 bytes, so longer new contents would show up as
            // more than the old 100.
            ssize_t n = pread(fd, seen.data(), seen.size(), 0);
            if (n < 0 || write(back[1], seen.data(), static_cast<size_t>(n)) != n) _exit(5);
            _exit(0);
        }
        char b = 0;
        // The run must not start before the other user has the file open, or there would be no old
        // descriptor to watch.
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        RunResult r = run_writer(w, c, out);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        // The parent's copy of the write end has to be closed before the read: if the child fails
        // and exits without writing, the read then gets end of file instead of blocking forever.
        close(back[1]);
        Bytes seen(1000);
        ssize_t n = read(back[0], seen.data(), seen.size());
        int st = 0;
        waitpid(pid, &st, 0);
        for (int fd : {ready[0], ready[1], go[0], go[1], back[0]}) close(fd);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        // A failed read gives -1, which is raised to 0 so that the resize stays in range and the
        // comparison below fails in the ordinary way.
        seen.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(seen, old) << "the other user's descriptor saw the new bytes";
        struct stat st2 {};
        ASSERT_EQ(lstat(out.c_str(), &st2), 0);
        // Replacing the name with a new file changes the owner, whereas writing into the old one
        // would have kept the other user's.
        EXPECT_EQ(st2.st_uid, geteuid()) << "the new file belongs to whoever ran the tool";
        EXPECT_NE(testutil::read_file(out), old);
    }
}

TEST(SafeOutput, KeyFilesAreOnlyEverRegularFiles) {
    Workspace w;
    // The mode 0600 and the ownership are in order here, so the refusal below has to come from the
    // kind of file and not from whose it is.
    ASSERT_EQ(mkfifo(w.file("fifo.key").c_str(), 0600), 0);
    // A reader waits on the FIFO: not one byte of a key may reach it.
    int reader = open(w.file("fifo.key").c_str(), O_RDONLY | O_NONBLOCK);
    // A non-blocking open for reading succeeds at once without a writer. Holding it open also
    // means that a writer's open would succeed, so bytes could really arrive.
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
        // The time limit turns a run that blocks on a FIFO or device into a failed case after 10
        // seconds instead of a stuck test.
        RunResult r = w.tool({"-g", c.name}, RunOptions().within(10));
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, c.err);
        // The banner alone is expected, which for /dev/stdout also shows that no key bytes were
        // printed there.
        EXPECT_EQ(r.out, kBanner) << c.name;
    }
    char b[512];
    // Read gives 0 when no writer has the FIFO open and -1 when one does but sent nothing, so both
    // count as empty.
    EXPECT_LE(read(reader, b, sizeof b), 0);
    close(reader);
    // The second half of the pair must not be left behind when the first name was refused.
    EXPECT_FALSE(testutil::exists(w.file("fifo.key_dis_sec")));
}

TEST(SafeOutput, ModesOfNewAndReplacedOutputs) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // The umask of the run, not of the test process.
        unsigned umask;
        int existing;  // mode of a file already there, or -1
        unsigned want;
    };
    // Without key material a new file gets 0666 cut by the umask, so 022 gives 0644, and a
    // replaced file passes on its mode, here 0640. With key material the result is 0600 whatever
    // the umask or the old file says, so an old 0644 or 0666 is narrowed.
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
            // The mode is set after the file is written, because the test process's umask takes
            // part in the creation.
            ASSERT_EQ(chmod(w.file("out.bin").c_str(), static_cast<mode_t>(c.existing)), 0);
        }
        RunResult r = w.tool(c.args, RunOptions().with_umask(c.umask));
        // Decided by the first word of the command line, since Case has no field for the status.
        EXPECT_EQ(r.status, c.args[0] == "-g" ? 255 : 0) << r.err;
        EXPECT_EQ(mode_of(w.file("out.bin")), c.want);
    }
    Workspace w;
    RunResult r = w.inspect({"-q", "-k", "key.bin", "-o", "dec.bin", "enc.bin"},
                            RunOptions().with_umask(0));
    EXPECT_EQ(r.status, 0);
    // The checker's decrypted output follows the umask alone: 0666 with nothing taken away.
    EXPECT_EQ(mode_of(w.file("dec.bin")), 0666u);
}

TEST(SafeOutput, AKilledBuildLeavesTheOldFile) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        // Both kinds of build are tried with each of the four signals, eight runs in all.
        for (bool factory : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (factory ? ", factory" : ", blocked"));
            Workspace w;
            // A large sparse application takes long enough to write.
            testutil::write_file(w.file("big.bin"), testutil::make_app(4096));
            // The file grows from 4096 bytes to 128 << 20, or 134217728. The added part is a hole
            // that reads as zeros, so the valid start stays and little disk space is used.
            ASSERT_EQ(truncate(w.file("big.bin").c_str(), 128LL << 20), 0);
            const Bytes old = pattern(5000, 7);
            testutil::write_file(w.file("out.bin"), old);
            const fs::path dir = w.dir.path();
            auto writing = writing_in(dir);
            std::vector<std::string> args = {"big.bin", "out.bin"};
            // The two words go in front of the file names, giving -f key.bin big.bin out.bin.
            if (factory) args.insert(args.begin(), {"-f", "key.bin"});
            // The signal waits until a temporary holds some bytes, so it hits the run in the
            // middle of its writing, neither before it nor after the rename.
            RunResult r = w.tool(args, RunOptions().kill_when(writing, sig).within(60));
            EXPECT_EQ(r.status, 1000 + sig) << "the run was not killed while writing";
            // The old file under the final name has to be intact, which it could not be if the run
            // wrote there directly.
            EXPECT_EQ(w.bytes("out.bin"), old);
            const auto left = temporaries(dir);
            // SIGKILL cannot be caught, so one temporary may stay behind; after the other three
            // signals none may.
            EXPECT_LE(left.size(), sig == SIGKILL ? 1u : 0u);
        }
    }
}

TEST(SafeOutput, AFailedBuildLeavesTheOldFileAsItWas) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        // The largest size in bytes to which the run may grow a file, or -1 for no limit.
        long long fileLimit;
    };
    // The limit of 2000 bytes lies below the 3000 of the application, so writing starts and then
    // fails part of the way. For the key pair the limit is 0, so the first byte already fails.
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
        // The two special inputs are made for each case, though most cases use one of them or
        // none.
        testutil::write_file(w.file("nohdr.bin"), pattern(3000, 1));
        testutil::write_file(w.file("huge.bin"), {});
        // A sparse file: it has the length that the case needs without taking up that much disk
        // space.
        ASSERT_EQ(truncate(w.file("huge.bin").c_str(), 2114445313LL), 0);
        if (std::string(c.name) == "factory, missing SBL") {
            ASSERT_EQ(unlink(w.file("sbl_nfc.bin").c_str()), 0);
        }
        // The old file is a complete blocked image, moved to the output's name below. An
        // accidental rebuild of the same image would keep its bytes, so the check of the status
        // matters as well.
        const Bytes old = w.bytes("blk.bin");
        ASSERT_EQ(rename(w.file("blk.bin").c_str(), w.file("out.bin").c_str()), 0);
        // 0640 is not what a fresh output gets under the common umask 022, so a file recreated
        // with default permissions would be noticed.
        ASSERT_EQ(chmod(w.file("out.bin").c_str(), 0640), 0);
        RunOptions opt;
        if (c.fileLimit >= 0) opt.limit(c.fileLimit);
        RunResult r = w.tool(c.args, opt);
        EXPECT_EQ(r.status, c.status) << r.err;
        // A failure has to say something, but the wording is left to other tests.
        EXPECT_NE(r.err, "");
        EXPECT_EQ(w.bytes("out.bin"), old);
        EXPECT_EQ(mode_of(w.file("out.bin")), 0640u);
        // Matters for the key pair case, where a second file could be left beside the unchanged
        // first one.
        EXPECT_FALSE(testutil::exists(w.file("out.bin_dis_sec")));
        EXPECT_TRUE(temporaries(w.dir.path()).empty());
    }
}

TEST(SafeOutput, ArgumentsInTheWrongOrderNeverTouchTheApplication) {
    Workspace w;
    // Made with the right order first, so that the swapped call below gets a real factory image as
    // its input.
    ASSERT_EQ(w.tool({"-f", "key.bin", "app.bin", "factory.bin"}).status, 0);
    const Bytes factory = w.bytes("factory.bin");
    // The factory image as the input, the application as the output.
    RunResult r = w.tool({"-f", "key.bin", "factory.bin", "app.bin"});
    // The build fails on its input, and the checks that follow show that neither file was changed
    // by then.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(w.bytes("app.bin"), w.app);
    EXPECT_EQ(w.bytes("factory.bin"), factory);
}

TEST(SafeOutput, AFailedKeyGenerationKeepsTheOldPair) {
    Workspace w;
    const Bytes key = w.bytes("key.bin"), dis = w.bytes("key.bin_dis_sec");
    // No file can grow.
    RunResult r = w.tool({"-g", "key.bin"}, RunOptions().limit(0));
    // Growing a file past the limit raises SIGXFSZ, which by default kills the process. The status
    // 255 and the message show that the run got the error back and reported it itself.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: Can't write output file key.bin: File too large\n");
    // Both halves are compared, because an old key with a new disable-secure file would be as
    // useless as the reverse.
    EXPECT_EQ(w.bytes("key.bin"), key);
    EXPECT_EQ(w.bytes("key.bin_dis_sec"), dis);

    // The disable-secure file may not be written by the user who runs -g.
    ASSERT_EQ(chmod(w.file("key.bin_dis_sec").c_str(), 0444), 0);
    testutil::give_to(w.dir.path().string(), testutil::kNobody);
    RunOptions opt = RunOptions().in(w.dir.path());
    // Root passes over the file mode, so the refusal can only be seen when the run has another
    // user. Without root the test's own user already lacks the write permission on the 0444 file.
    if (testutil::is_root()) opt.as(testutil::kNobody);
    r = testutil::run(testutil::public_tool(), {"sblimage", "-g", "key.bin"}, opt);
    EXPECT_EQ(r.status, 255);
    // The message names the second file of the pair, and the first is still the old one
    // afterwards, so the check comes before either name is replaced.
    EXPECT_EQ(r.err, "ERROR OPEN [key.bin_dis_sec]: Permission denied\r\n");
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
    // The shell sets up the redirection before the tool starts, so the tool sees the same file
    // under two names. The middle case cannot use exec, because the shell has to copy o.txt to the
    // captured standard error after the tool ends.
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
        EXPECT_LT(o.size(), 200u);
    }
    // Standard output is a pipe here.
    RunResult r = w.tool({"app.bin", "/dev/fd/1"});
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "ERROR: Refusing output file /dev/fd/1: it is also the standard output of this run\n");
    // The input was already announced when the output was refused, and nothing of the image
    // follows that line in the pipe.
    EXPECT_EQ(r.out, kBanner + "\nOpening app.bin\n");
    r = w.inspect({"-q", "-k", "key.bin", "-o", "/dev/stdout", "enc.bin"});
    // The checker's refusal has status 2, where the tool's plain build gives 9.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: /dev/stdout: refused as output: it is also the standard output of this run\n");
    // A device that is standard output too is written as before.
    r = shell("exec \"$@\" app.bin /dev/null > /dev/null", w.dir.path());
    // The output and standard output are one device here too, but the run is expected to succeed.
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SafeOutput, ClosedStandardDescriptorsNeverReceiveAnOutput) {
    Workspace w;
    testutil::write_file(w.file("nohdr.bin"), pattern(3000, 1));
    // The error line has nowhere to go, and o.bin must not become its home.
    RunResult r = w.tool({"nohdr.bin", "o.bin"}, RunOptions().without_std(true, true));
    EXPECT_EQ(r.status, 1);
    // A new file takes the lowest free descriptor number. With 1 and 2 closed that could be one of
    // these, and the error text would then be written into the output.
    EXPECT_FALSE(testutil::exists(w.file("o.bin")));
    r = w.tool({"app.bin", "o.bin"}, RunOptions().without_std(true, true));
    EXPECT_EQ(r.status, 0);
    // Equality with the image made under open streams shows that no banner or progress text was
    // mixed in.
    EXPECT_EQ(w.bytes("o.bin"), w.bytes("blk.bin"));
    // Standard error is left open here, so a failure can still be printed below.
    r = w.inspect({"-k", "key.bin", "-o", "d.bin", "enc.bin"}, RunOptions().without_std(true, false));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(w.bytes("d.bin"), w.bytes("blk.bin"));
}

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
                 char b[16];
                 // The word at byte 192, the 0xc0 of the line before, is read from the same
                 // pattern that fills nohdr.bin, so the expected number follows the input.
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
        // Removed inside the loop for this case alone; the shared workspace is not restored, so a
        // case added after it would find no SBL.
        if (std::string(c.name) == "factory, missing SBL") unlink(w.file("sbl_nfc.bin").c_str());
        // One pipe for both streams makes the order of the lines visible, and a line held back in
        // a buffer would appear too late.
        RunResult r = w.tool(c.args, RunOptions().merge());
        // Only the beginning is compared, since the usage text continues after the first line
        // given in the table.
        EXPECT_TRUE(r.out.starts_with(c.merged)) << r.out;
    }
}

TEST(SafeOutput, KeyMaterialKeepsTheProcessOutOfCoreDumps) {
    // Done in a child because the effects stay with the process: once the hard core limit is 0, an
    // unprivileged process cannot raise it again, and later tests would inherit it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        process_protect_secrets();
        struct rlimit rl {};
        // Two separate barriers are checked: the process is marked as not dumpable, and both the
        // soft and the hard core limit are 0, so the soft one cannot simply be raised again.
        const bool ok = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 &&
                        getrlimit(RLIMIT_CORE, &rl) == 0 && rl.rlim_cur == 0 && rl.rlim_max == 0;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The hold points of the programs' test builds (support/program_faults.cpp).
RunOptions hold_at(const Workspace &w, const char *when) {
    // The first variable gives the base name from which the tests derive two files: they wait for
    // hold.held to appear and create hold.go to let the run continue. The second one names the
    // point where the run stops.
    return RunOptions()
        .fault_build()
        .setenv("SBLTEST_HOLD=" + w.file("hold"))
        .setenv(std::string("SBLTEST_HOLD_AT=") + when);
}

// For tests that need a single variable in the fault build. The result can be extended by further
// options, as with hold_at.
RunOptions with_hook(const std::string &entry) { return RunOptions().fault_build().setenv(entry); }

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. The do-while wrapper makes it a single statement that takes a semicolon.
#define SKIP_UNLESS_ROOT()                                                                   \
    do {                                                                                     \
        if (!testutil::is_root()) GTEST_SKIP() << "needs root: files of another user";      \
    } while (0)

TEST(SafeOutput, OnlyTrustedDevicesFifosAndLinksAreWrittenDirectly) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char *name;
        // May be null, in which case nothing is planted.
        std::function<void(const Workspace &)> plant;  // before the run
        std::vector<std::string> args;
        bool inspect;
        int status;
        std::string err;
        // Without a reader, opening a FIFO for writing would block, so both situations are covered
        // by cases of their own.
        bool reader;  // pub/fifo has a reader that must get nothing
    };
    auto fifo = [](const Workspace &w) {
        as_other_user([&] {
            if (mkfifo(w.file("pub/factory.bin").c_str(), 0666) != 0) throw std::runtime_error("fifo");
        });
    };
    auto link_to = [](const std::string &target, const std::string &at) {
        // Both strings are captured by value, because the returned function runs long after
        // link_to has ended.
        return [target, at](const Workspace &w) {
            // An absolute target such as /dev/full is used as it is. Any other is placed in the
            // workspace, whose path is known only when the case runs.
            const std::string to = target[0] == '/' ? target : w.file(target);
            as_other_user([&] {
                if (symlink(to.c_str(), w.file(at).c_str()) != 0) throw std::runtime_error("link");
            });
        };
    };
    // Shared by the cases of the image tool, as they all use the same output name; the checker has
    // its own wording.
    const std::string refused = "ERROR: Refusing output file pub/factory.bin: it belongs to another user\n";
    const Case cases[] = {
        {"another user's FIFO with a reader", fifo, {"-f", "key.bin", "app.bin", "pub/factory.bin"},
         false, 255, refused, true},
        {"another user's FIFO without one", fifo, {"-f", "key.bin", "app.bin", "pub/factory.bin"},
         false, 255, refused, false},
        {"our link to another user's FIFO",
         [&](const Workspace &w) {
             fifo(w);
             // Renaming keeps the owner, so pub/fifo still belongs to the other user while our own
             // link takes over the output's name. The refusal then has to come from the FIFO's
             // owner, as the link's owner is the run's user.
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
        if (c.plant) c.plant(w);
        int reader = -1;
        if (c.reader) {
            // Opened before the run and kept open through it, so bytes written even for a moment
            // would be waiting here. The open follows our link in the case that has one.
            reader = open(w.file("pub/factory.bin").c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        // Opening or writing a FIFO can block, so the run gets 10 seconds, and the next check
        // reports a timeout by name.
        RunResult r = c.inspect ? w.inspect(c.args, RunOptions().within(10))
                                : w.tool(c.args, RunOptions().within(10));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (reader >= 0) {
            char b[1024];
            // 0 means that no writer is there and -1 that nothing is waiting; a positive count
            // would be leaked data.
            EXPECT_LE(read(reader, b, sizeof b), 0) << "bytes reached another user's FIFO";
            close(reader);
        }
        // A refusal must not leave a temporary beside the refused name, and neither may a direct
        // write.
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
    // A trial run of the same command shows whether the kernel and its settings allow it, so that
    // a refusal there skips the test instead of failing it.
    if (testutil::run(unshare, {"unshare", "-U", "true"}).status != 0)
        GTEST_SKIP() << "this kernel makes no user namespace";
    auto inside = [&](const Workspace &w, bool inspect, std::vector<std::string> args,
                      RunOptions opt = {}) {
        // The command is built from back to front: first the program is put before its arguments,
        // then unshare -U before both, so that argv reads unshare, -U, program, arguments.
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
        // A planted case here is a FIFO, so plant also decides whether there is a reader to watch.
        // The output of the other cases may not exist yet.
        const int reader = c.plant ? open(w.file("pub/f.bin").c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const RunResult r = inside(w, c.inspect, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (reader >= 0) {
            char b[1024];
            EXPECT_LE(read(reader, b, sizeof b), 0) << "bytes reached another user's FIFO";
            close(reader);
        }
        // The contents are compared only for the new regular file, since /dev/null has none to
        // read back.
        if (c.status == 0 && c.args.back() == "pub/new.bin") {
            EXPECT_EQ(w.bytes("pub/new.bin"), w.bytes("blk.bin"));
        }
        EXPECT_TRUE(temporaries(w.file("pub")).empty());
    }

    // Another user's 0666 file replaced under umask 077: the new file is 0600.
    Workspace w;
    // The file is made with its full 0666, which takes umask(0) in the child; the child's umask
    // does not affect the test process.
    as_other_user([&] {
        umask(0);
        const int fd = open(w.file("pub/out.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) throw std::runtime_error("plant");
        close(fd);
    });
    const RunResult r = inside(w, false, {"app.bin", "pub/out.bin"}, RunOptions().with_umask(077));
    EXPECT_EQ(r.status, 0) << r.err;
    // 0666 cut by 077 is 0600. Had the mode of the replaced file been taken over, the result would
    // be 0666.
    EXPECT_EQ(mode_of(w.file("pub/out.bin")), 0600u);
    EXPECT_EQ(w.bytes("pub/out.bin"), w.bytes("blk.bin"));
}

TEST(SafeOutput, OurOwnFifosAndProcessSubstitutionAreWritten) {
    Workspace w;
    // A pipe of the user's own shell, as >(...) gives it.
    std::vector<std::string> args{"bash", "-c", "\"$@\" app.bin >(cat > sub.bin); wait", "bash"};
    // The same layout as in shell(): the word "bash" after the script is $0, and the tool's
    // command follows it as "$@". It is not reused because it runs /bin/sh, while >(...) is a bash
    // feature.
    args.insert(args.end(), testutil::emulator().begin(), testutil::emulator().end());
    args.push_back(SBLIMAGE_EXE);
    RunResult r = testutil::run("/bin/bash", args, RunOptions().in(w.dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    // The cat behind the pipe may still be writing when the tool has ended, so the file is polled
    // for up to 100 times 20 ms, or 2 seconds.
    for (int i = 0; i < 100 && w.bytes("sub.bin") != w.bytes("blk.bin"); ++i) usleep(20000);
    EXPECT_EQ(w.bytes("sub.bin"), w.bytes("blk.bin"));
}

TEST(SafeOutput, ModesAndGroupsAreNeverBorrowed) {
    SKIP_UNLESS_ROOT();
    // A bare number is enough, as chown does not need the group to have a name on this system.
    const gid_t proj = 4321;
    struct Case {
        const char *name;
        std::function<void(const Workspace &)> plant;
        // The output name relative to the workspace, used both for the run and for the checks
        // after it.
        std::string out;
        unsigned want;
        gid_t group;  // of the new file
    };
    // In the first three cases a 0666 file is in reach of the output's name, but either it or the
    // link to it belongs to another user, so the new file gets 0644. In the last one file and name
    // are ours, and mode and group are both kept.
    const Case cases[] = {
        {"another user's 0666 file", [](const Workspace &w) {
             as_other_user([&] {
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
             // Both parts have to be ours for the mode to count: here the link is, but the file at
             // its end is not.
             ASSERT_EQ(symlink(w.file("pub/theirs").c_str(), w.file("pub/out.bin").c_str()), 0);
         }, "pub/out.bin", 0644, 0},
        {"another user's link to our 0666 file", [](const Workspace &w) {
             testutil::write_file(w.file("ours"), Bytes(10, 1));
             ASSERT_EQ(chmod(w.file("ours").c_str(), 0666), 0);
             as_other_user([&] {
                 if (symlink(w.file("ours").c_str(), w.file("pub/out.bin").c_str()) != 0)
                     throw std::runtime_error("link");
             });
         }, "pub/out.bin", 0644, 0},
        {"our 0660 file of another group", [&](const Workspace &w) {
             testutil::write_file(w.file("out.bin"), Bytes(10, 1));
             // Root may give the file any group, so the run, also as root, is able to restore this
             // one.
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
        // Looks at the name itself, so a planted link still in place would fail the check for a
        // regular file.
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
    // The run below acts as this user, who needs to read the inputs and to create the new file in
    // the folder.
    testutil::give_to(w.dir.path().string(), static_cast<int>(user));
    // The file belongs to the user but has a group that the user is not in, so its permissions may
    // be kept while its group cannot.
    ASSERT_EQ(chown(w.file("out.bin").c_str(), user, proj), 0);
    ASSERT_EQ(chmod(w.file("out.bin").c_str(), 0664), 0);
    RunResult r = testutil::run(testutil::public_tool(), {"sblimage", "app.bin", "out.bin"},
                                RunOptions().in(w.dir.path()).as(static_cast<int>(user)));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(w.file("out.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, user);
    // 0664 without the group's bits is 0604. Keeping 0664 would have granted the write permission
    // to a different group from the one it was meant for.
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
    // The first three results equal the SBL's own mode. In the last one the SBL's group is 4321
    // but the image's is not, so the group's bits are dropped: 0644 becomes 0604.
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
        // Umask 0 and an old 0666 file leave the SBL as the one thing here that can narrow the
        // result.
        RunResult r = w.tool({"-f", "app.bin", "out.bin"}, RunOptions().with_umask(0));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(mode_of(w.file("out.bin")), c.want);
    }

    // In a shared build folder, another user's link under the SBL's name.
    Workspace w;
    const std::string shared = w.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // The umask cuts the mode given to mkdir, and the other user needs to create a link in here.
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    testutil::write_file(w.file("secret"), pattern(500, 8));
    ASSERT_EQ(chmod(w.file("secret").c_str(), 0600), 0);
    // The run below has this folder as its working folder, so its input has to be here as well,
    // and sbl_nfc.bin is looked up here too.
    testutil::write_file(shared + "/app.bin", w.app);
    as_other_user([&] {
        if (symlink(w.file("secret").c_str(), (shared + "/sbl_nfc.bin").c_str()) != 0)
            throw std::runtime_error("link");
    });
    RunResult r = w.tool({"-f", "app.bin", "nokey.bin"}, RunOptions().in(shared));
    EXPECT_EQ(r.status, 255);
    // The tests run as root and could read the 0600 file, so nothing but the owner of the link
    // stands behind this refusal.
    EXPECT_EQ(r.err, "ERROR: Can't open SBL file sbl_nfc.bin: a link of another user\n");
    EXPECT_FALSE(testutil::exists(shared + "/nokey.bin"));
    // Our own link is followed.
    ASSERT_EQ(unlink((shared + "/sbl_nfc.bin").c_str()), 0);
    ASSERT_EQ(symlink(w.file("secret").c_str(), (shared + "/sbl_nfc.bin").c_str()), 0);
    r = w.tool({"-f", "app.bin", "nokey.bin"}, RunOptions().in(shared));
    EXPECT_EQ(r.status, 0) << r.err;
    // The mode comes from the file at the end of the link, 0600, and not from the link, whose own
    // bits are normally 0777.
    EXPECT_EQ(mode_of(shared + "/nokey.bin"), 0600u);
}

// Whether the key file and the disable-secure file are one pair.
bool is_pair(const Workspace &w, const std::string &key) {
    // The checker gets the key with -k and the disable-secure file as its input, and status 0
    // means that they match. A missing file also gives false, as long as the checker fails on it.
    return w.inspect({"-q", "-k", key, key + "_dis_sec"}).status == 0;
}

TEST(SafeOutput, TheKeyPairIsReplacedTogether) {
    Workspace w;
    ASSERT_TRUE(is_pair(w, "key.bin"));
    const Bytes key = w.bytes("key.bin"), dis = w.bytes("key.bin_dis_sec");
    // A pair of two runs is not a pair: the check tells.
    ASSERT_EQ(w.tool({"-g", "other.bin"}).status, 255);
    // Only the key half of the new pair is moved, so key.bin is from the second run and
    // key.bin_dis_sec still from the first. Without this negative check, an is_pair that accepts
    // anything would go unnoticed.
    ASSERT_EQ(rename(w.file("other.bin").c_str(), w.file("key.bin").c_str()), 0);
    ASSERT_FALSE(is_pair(w, "key.bin"));
    // The original key is put back, so the next step starts from a matching pair again.
    testutil::write_file(w.file("key.bin"), key);

    // SIGTERM right after the first rename lands after the second.
    RunResult r = w.tool({"-g", "key.bin"}, with_hook("SBLTEST_SIGNAL_BETWEEN_RENAMES=15"));
    // 15 is SIGTERM, so the status is 1015: the signal is put off until both names are replaced
    // but still ends the run.
    EXPECT_EQ(r.status, 1000 + SIGTERM);
    // Both files must be new. One changed and one unchanged is the state that a signal between the
    // two renames would leave.
    EXPECT_NE(w.bytes("key.bin"), key);
    EXPECT_NE(w.bytes("key.bin_dis_sec"), dis);
    EXPECT_TRUE(is_pair(w, "key.bin"));
    EXPECT_TRUE(temporaries(w.dir.path()).empty());
}

// -g --no-replace: the pair is made only where neither name is taken, in
// any order of the words; without -g, or not as the whole word, it is an
// unknown option as before.
TEST(SafeOutput, NoReplaceMakesAPairOnlyWhereNeitherNameIsTaken) {
    const std::string usage = "sblimage: unrecognized option '--no-replace'\n" + expected::kUsage;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // Which of the two names is taken before the run; the other tells whether a single taken
        // name is enough for a refusal.
        bool keyThere, disThere;
        int status;
        std::string err;
        bool pairMade;  // a new pair where there was none, or the old files kept
    };
    // With --no-replace in force a made pair gives status 0 and a taken name gives 1; a plain -g
    // keeps its 255. When both names are taken, the message names the disable-secure file.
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
        // The workspace is shared by the cases, so what an earlier one left under these four names
        // is removed first. Most of them are missing at that point, hence no check of unlink.
        for (const char *n : {"n.bin", "n.bin_dis_sec", "--no-replace", "--no-replace_dis_sec"})
            unlink(w.file(n).c_str());
        const Bytes old = pattern(256, 5);
        if (c.keyThere) testutil::write_file(w.file("n.bin"), old);
        if (c.disThere) testutil::write_file(w.file("n.bin_dis_sec"), old);
        RunOptions opt;
        // With this variable getopt stops at the first word that is not an option. Here that is x,
        // so the --no-replace after it is an operand and the existing pair is replaced.
        if (std::string(c.name).find("POSIXLY") != std::string::npos) opt.env.push_back("POSIXLY_CORRECT=1");
        const RunResult r = w.tool(c.args, opt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, kBanner);
        // 255 alone does not tell a replaced pair from a usage error, since both end with it;
        // pairMade does.
        const bool replaced = c.status == 255 && c.pairMade;  // -g as it always was
        if ((c.pairMade && c.status == 0) || replaced) {
            // The old files are two copies of one pattern and not a key pair, so this also shows
            // that both were replaced.
            EXPECT_TRUE(is_pair(w, "n.bin"));
            EXPECT_EQ(mode_of(w.file("n.bin")), 0600u);
        } else {
            // Nothing may appear or vanish: a name that was free stays free, and a taken one stays
            // taken.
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
            // Here the word after -g is taken as its file name. The leading ./ keeps the checker
            // from reading the name as an option of its own.
            EXPECT_TRUE(is_pair(w, "./--no-replace"));
        }
        EXPECT_TRUE(temporaries(w.dir.path()).empty());
    }
}

// Two runs racing for one pair: exactly one makes it, the other is told.
TEST(SafeOutput, OfTwoNoReplaceRunsExactlyOneMakesThePair) {
    // Five rounds in fresh folders give the two runs several chances to overlap in different ways.
    for (int round = 0; round < 5; ++round) {
        Workspace w;
        auto a = std::async(std::launch::async, [&] { return w.tool({"-g", "p.bin", "--no-replace"}); });
        auto b = std::async(std::launch::async, [&] { return w.tool({"--no-replace", "-g", "p.bin"}); });
        const RunResult ra = a.get(), rb = b.get();
        // Either run may win, so the statuses are compared as a sorted pair: the winner has 0 and
        // the loser 1.
        EXPECT_EQ(std::min(ra.status, rb.status), 0);
        EXPECT_EQ(std::max(ra.status, rb.status), 1);
        // The loser is told about the disable-secure file, even though both names are new to it,
        // so that is the name on which the two runs meet.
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
    // Waits up to about 5 seconds for the first run to stop. The check after it is fatal because
    // without the lock being held the timing below means nothing.
    for (int i = 0; i < 500 && !testutil::exists(held); ++i) usleep(10000);
    ASSERT_TRUE(testutil::exists(held));
    // The second one waits 10 seconds for it, then gives up.
    RunResult second = w.tool({"-g", "key.bin"}, RunOptions().within(30));
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.err, "ERROR OPEN [key.bin]: another key generation is writing this key\r\n");
    // Half a second below the 10 leaves room for how the time is measured, while a run that gave
    // up at once would still fail here.
    EXPECT_GE(second.seconds, 9.5);
    // A third one, started while the first still holds it, waits its turn.
    auto third = std::async(std::launch::async, [&] { return w.tool({"-g", "key.bin"}); });
    // 300 ms for the third run to get as far as the lock before the first one is released. If it
    // were slower, it would find the lock free and the test would still pass.
    usleep(300000);
    testutil::write_file(go, {});
    EXPECT_EQ(first.get().status, 255);
    RunResult last = third.get();
    EXPECT_EQ(last.status, 255);
    // An empty message separates success from the refusal, which has the status 255 as well.
    EXPECT_EQ(last.err, "");
    EXPECT_TRUE(is_pair(w, "key.bin"));
    EXPECT_TRUE(temporaries(w.dir.path()).empty());
}

// Names in dir that are lock files of the programs.
std::vector<std::string> lock_files(const fs::path &dir) {
    // Searches subfolders too, unlike temporaries, so a lock left in pub is found from the
    // workspace's own folder.
    std::vector<std::string> found;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".sblimage-lock") != std::string::npos)
            found.push_back(e.path().filename().string());
    return found;
}

// The key's lock is a file beside the key that only the user can hold:
// another user's flock on the folder does nothing, another user's file
// under the lock's name is refused at once, and a file left by a killed run
// is taken without a wait. No run that ends by itself leaves one behind.
TEST(SafeOutput, TheKeyLockIsTheUsersAlone) {
    SKIP_UNLESS_ROOT();
    Workspace w;
    // The constructor has already made a key pair, so this covers an ordinary -g that ended by
    // itself.
    EXPECT_TRUE(lock_files(w.dir.path()).empty());

    // Another user holds an flock on the key's folder (readable by all).
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (!become(attacker())) _exit(2);
        const int d = open(w.dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        // The lock lasts as long as the descriptor is open, so the child keeps it until the kill
        // below ends the process.
        if (d < 0 || flock(d, LOCK_EX) != 0) _exit(3);
        if (write(ready[1], "x", 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that exits early makes the read return 0 and the
    // test fail, instead of leaving it blocked.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    RunResult r = w.tool({"-g", "key.bin"});
    // The holder is ended before the results are checked, as it would otherwise wait in pause for
    // good.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    // Below the 10 seconds for which a run waits on a lock that is held, so this shows that the
    // flock on the folder was not waited for.
    EXPECT_LT(r.seconds, 5);
    EXPECT_TRUE(is_pair(w, "key.bin"));

    // Another user's file and FIFO under the lock's name in a shared folder.
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a file");
        as_other_user([&] {
            const std::string name = w.file("pub/k.bin.sblimage-lock");
            // Opening a FIFO without a partner can block, so this turn also checks that the
            // refusal comes without such a wait.
            if (fifo && mkfifo(name.c_str(), 0666) != 0) throw std::runtime_error("cannot plant");
            if (!fifo) testutil::write_file(name, {});
            // Everybody may open the planted file, so the refusal rests on its owner and not on a
            // missing permission.
            chmod(name.c_str(), 0666);
        });
        r = w.tool({"-g", "pub/k.bin"}, RunOptions().within(30));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "ERROR OPEN [pub/k.bin]: the lock file pub/k.bin.sblimage-lock belongs to "
                         "another user\r\n");
        EXPECT_LT(r.seconds, 5);
        EXPECT_FALSE(testutil::exists(w.file("pub/k.bin")));
        EXPECT_TRUE(temporaries(w.file("pub")).empty());
        // The name has to be free again for the FIFO of the second turn; the folder's owner may
        // remove it despite the sticky bit.
        ASSERT_EQ(unlink(w.file("pub/k.bin.sblimage-lock").c_str()), 0);
    }

    // A run killed while it holds the lock leaves the file; the next run
    // takes it at once and removes it.
    const std::string held = w.file("hold.held");
    // The run is killed at the point where it has the lock but has not yet renamed anything.
    // SIGKILL leaves it no chance to clean up.
    r = w.tool({"-g", "key.bin"}, hold_at(w, "before-rename").kill_when([&] {
        return testutil::exists(held);
    }, SIGKILL));
    EXPECT_EQ(r.status, 1000 + SIGKILL);
    // Exactly one lock file is left, named after the key with .sblimage-lock added.
    EXPECT_EQ(lock_files(w.dir.path()), std::vector<std::string>{"key.bin.sblimage-lock"});
    r = w.tool({"-g", "key.bin"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    // The leftover file is there but its holder is dead, so there must be no 10-second wait as for
    // a living one.
    EXPECT_LT(r.seconds, 5);
    EXPECT_TRUE(is_pair(w, "key.bin"));
    // The run that took over the leftover file removes it at its end like one it had made itself.
    EXPECT_TRUE(lock_files(w.dir.path()).empty());
}

TEST(SafeOutput, EveryTerminatingSignalRemovesTheTemporary) {
    // No core files from QUIT and XCPU.
    struct rlimit none {0, 0}, old {};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &old), 0);
    // Set here and not for each run, because child processes inherit the limit.
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
    const int lastRealTime = testutil::last_real_time_signal();
    const int signals[] = {SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,     SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGIO,    SIGRTMIN,    lastRealTime};
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        Workspace w;
        testutil::write_file(w.file("big.bin"), testutil::make_app(4096));
        // Extended with a hole to 128 << 20 bytes, so that the run is still writing when the
        // signal comes.
        ASSERT_EQ(truncate(w.file("big.bin").c_str(), 128LL << 20), 0);
        const Bytes old = pattern(5000, 7);
        testutil::write_file(w.file("out.bin"), old);
        const fs::path dir = w.dir.path();
        auto writing = writing_in(dir);
        RunResult r = w.tool({"-f", "key.bin", "big.bin", "out.bin"},
                             RunOptions().kill_when(writing, sig).within(60));
        // For SIGQUIT, 3, this is 1003. The original signal has to show in the status, so a run
        // that cleaned up and then left with an ordinary exit code would fail.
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
    // Returning false keeps the run waiting. Once the hold point is reached, hold.go is written
    // before true is returned, so the run is free to finish when the signal arrives.
    const RunResult r = w.tool({"-g", "key.bin"}, hold_at(w, "before-rename").kill_when([&] {
        if (!testutil::exists(held)) return false;
        testutil::write_file(go, {});
        return true;
    }, SIGRTMIN + 1));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    // A changed key shows that the run went on to its renames after the hold, since the status 255
    // alone would fit a failure too.
    EXPECT_NE(w.bytes("key.bin"), key);
    EXPECT_TRUE(is_pair(w, "key.bin"));
    EXPECT_TRUE(temporaries(w.dir.path()).empty());
}

TEST(SafeOutput, ASignalRightAfterTheCreationRemovesTheTemporary) {
    for (const Writer &c : kWriters) {
        SCOPED_TRACE(c.name);
        Workspace w;
        // The 15 is SIGTERM, raised at the earliest moment when a temporary exists, before there
        // is anything in it to wait for.
        RunOptions opt = with_hook("SBLTEST_SIGNAL_AFTER_CREATE=15");
        std::vector<std::string> args;
        for (const std::string &a : c.args) args.push_back(a == "{out}" ? "out.bin" : a);
        // The arguments are filled in here because run_writer has no way to pass opt on.
        RunResult r = c.inspect ? w.inspect(args, opt) : w.tool(args, opt);
        EXPECT_EQ(r.status, 1000 + SIGTERM);
        // No earlier out.bin exists in this workspace, so anything under that name would be an
        // unfinished output.
        EXPECT_FALSE(testutil::exists(w.file("out.bin")));
        EXPECT_TRUE(temporaries(w.dir.path()).empty());
    }
}

TEST(SafeOutput, AnotherUserCannotTouchATemporaryBeingWritten) {
    SKIP_UNLESS_ROOT();
    Workspace w;
    ASSERT_EQ(chmod(w.file("pub").c_str(), 01777), 0);
    // The run has to go on in another thread, as it stops at its hold point while this one looks
    // at the temporary.
    auto run = std::async(std::launch::async, [&] {
        return w.tool({"-e", "key.bin", "app.bin", "pub/out.bin"},
                      hold_at(w, "after-create").with_umask(0));
    });
    for (int i = 0; i < 500 && !testutil::exists(w.file("hold.held")); ++i) usleep(10000);
    const auto temps = temporaries(w.file("pub"));
    // The index in the next line relies on there being exactly one entry.
    ASSERT_EQ(temps.size(), 1u);
    const std::string temp = w.file("pub/" + temps[0]);
    // Umask 0 takes nothing away, so a temporary created with a wider mode would show it here.
    EXPECT_EQ(mode_of(temp), 0600u);
    int err = 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!become(attacker())) _exit(100);
        // Passes errno on as the exit code, where 0 means that the truncation worked. 100 stands
        // for a failed change of user and cannot be mistaken for EACCES, which is 13.
        _exit(truncate(temp.c_str(), 0) == 0 ? 0 : errno);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    err = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Written after the child has been waited for, so the attempt took place while the temporary
    // was held.
    testutil::write_file(w.file("hold.go"), {});
    RunResult r = run.get();
    EXPECT_EQ(err, EACCES);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(w.bytes("pub/out.bin"), w.bytes("enc.bin"));
    // The wide mode appears on the finished file: 0666 with umask 0, after 0600 during the
    // writing.
    EXPECT_EQ(mode_of(w.file("pub/out.bin")), 0666u);
}

TEST(SafeOutput, AFolderMovedDuringTheRunStrandsNothing) {
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed while held" : "finished");
        Workspace w;
        ASSERT_EQ(mkdir(w.file("D1").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(w.file("D2").c_str(), 0755), 0);
        // A relative link, so it leads to the D1 beside it.
        ASSERT_EQ(symlink("D1", w.file("L").c_str()), 0);
        const std::string held = w.file("hold.held"), go = w.file("hold.go");
        // Once the temporary exists, L is pointed at D2.
        auto relink = [&] {
            // Called again and again until the run is held. Moving the link before the temporary
            // exists would just send the whole output to D2 and test nothing.
            if (!testutil::exists(held)) return false;
            unlink(w.file("L").c_str());
            if (symlink("D2", w.file("L").c_str()) != 0) return false;
            // The run is released after the link has been changed, so its rename or its clean-up
            // takes place with L already leading to D2.
            testutil::write_file(go, {});
            return true;
        };
        RunOptions opt = hold_at(w, "after-create");
        // In this variant the kill condition does the moving, and SIGTERM follows once it is done.
        // The other variant has no signal and uses a thread of its own.
        if (killed) opt.kill_when(relink, SIGTERM);
        std::future<bool> mover;
        if (!killed)
            mover = std::async(std::launch::async, [&] {
                // Up to 500 tries, 10 ms apart; false after that makes the check of the future
                // fail.
                for (int i = 0; i < 500; ++i, usleep(10000))
                    if (relink()) return true;
                return false;
            });
        RunResult r = w.tool({"-f", "key.bin", "app.bin", "L/fac.bin"}, opt);
        if (!killed) {
            EXPECT_TRUE(mover.get());
            EXPECT_EQ(r.status, 0) << r.err;
            // The output belongs in the folder that L led to when the temporary was created. A
            // rename by the full path would have looked for the temporary in D2.
            EXPECT_TRUE(is_regular(w.file("D1/fac.bin")));
        } else {
            EXPECT_EQ(r.status, 1000 + SIGTERM);
            // The signal came before the rename, so no output is expected even in the first
            // folder.
            EXPECT_FALSE(testutil::exists(w.file("D1/fac.bin")));
        }
        // Both folders are searched, because a removal by path would look in D2 and leave the
        // temporary behind in D1.
        EXPECT_TRUE(temporaries(w.file("D1")).empty());
        EXPECT_TRUE(temporaries(w.file("D2")).empty());
        EXPECT_FALSE(testutil::exists(w.file("D2/fac.bin")));
    }
}

// The bytes of a file whose name is relative to dir and may be too long to
// be named from anywhere else.
Bytes read_within(const fs::path &dir, const std::string &name) {
    const fs::path back = fs::current_path();
    // The working folder belongs to the whole process, so no other thread may depend on relative
    // names during this call.
    fs::current_path(dir);
    Bytes b;
    try {
        // An error is swallowed so that the old working folder is restored in any case. The result
        // is then empty and fails the caller's comparison with an image.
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
    // With a PATH_MAX of 4096, left starts at 4095 and drops by 201 for each folder of 200 letters
    // and its slash. After 20 folders 4020 bytes are used and 75 are left, which ends the loop.
    for (size_t left = PATH_MAX - 1; left > 240; left = PATH_MAX - 1 - name.size()) {
        name += std::string(std::min<size_t>(200, left - 21), 'd') + "/";
        ASSERT_EQ(mkdir(w.file(name).c_str(), 0755), 0) << name.size();
    }
    // In that example the last name has 75 letters, within the 255 that common file systems allow,
    // and the whole name comes to 4095 bytes.
    name += std::string(PATH_MAX - 1 - name.size(), 'n');
    ASSERT_EQ(name.size(), static_cast<size_t>(PATH_MAX - 1));
    // The name goes to the tool as a relative one, because the workspace's path in front of it
    // would make it longer than PATH_MAX allows.
    RunResult r = w.tool({"app.bin", name});
    // The message would repeat the whole 4095-byte name, so only its first 60 characters are
    // shown.
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 60);
    EXPECT_EQ(read_within(w.dir.path(), name), w.bytes("blk.bin"));
    // The checker writes over the file that the tool has just made, so here a replacement under
    // such a long name is covered as well.
    r = w.inspect({"-q", "-k", "key.bin", "-o", name, "enc.bin"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 60);
    EXPECT_EQ(read_within(w.dir.path(), name), w.bytes("blk.bin"));
}

TEST(SafeOutput, ControlCharactersInNamesAreEscapedInTheToolsLines) {
    Workspace w;
    // Has to be a real folder, since the expected error of its case is "Is a directory".
    ASSERT_EQ(mkdir(w.file("dir\x1b[2J").c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out, err;
    };
    // Letter escapes are used where C has them, as for newline, tab, bell and carriage return;
    // other control bytes become three octal digits, 0x1b as \033 and 0x7f as \177. Existing
    // backslashes are not doubled, and the UTF-8 bytes c3 a9 pass through.
    const Case cases[] = {
        {"a forged CRC line and a title", {"x\nCRC value :\t0xdeadbeef\x1b]0;t\x07", "o.bin"},
         kBanner + "\nOpening x\\nCRC value :\\t0xdeadbeef\\033]0;t\\a\n",
         "ERROR: Can't open plaintext file!\n"},
        {"a screen clear in a key name", {"-g", "dir\x1b[2J"}, kBanner,
         "ERROR OPEN [dir\\033[2J]: Is a directory\r\n"},
        {"DEL and CR in an output name", {"app.bin", "no/such\x7f\r"},
         kBanner + "\nOpening app.bin\n", "ERROR: Can't create output file: no/such\\177\\r!\n"},
        {"backslashes and UTF-8 as they are", {"-e", "ke\\y-\xc3\xa9.bin", "app.bin", "o.bin"},
         kBanner, "ERROR OPEN [ke\\y-\xc3\xa9.bin]: No such file or directory\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = w.tool(c.args);
        // Whole-text comparison: the forged CRC line must stay inside the Opening line and not
        // start a line of its own.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
