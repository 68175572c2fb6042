// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
#include "support/output_workspace.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace testutil {

namespace fs = std::filesystem;

// lstat describes a symbolic link itself, not its target. The failure value has bits beyond 07777,
// so no real mode equals it.
unsigned mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFFu;
}

bool is_regular(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The names of the entries that it walks that hold part.
template <class Walk>
std::vector<std::string> names_holding(Walk walk, const std::string &part) {
    std::vector<std::string> found;
    for (const auto &e : walk)
        if (e.path().filename().string().find(part) != std::string::npos)
            found.push_back(e.path().filename().string());
    return found;
}

}  // namespace

std::vector<std::string> temporaries(const fs::path &dir) {
    return names_holding(fs::directory_iterator(dir), ".sblimage-tmp-");
}

std::vector<std::string> lock_files(const fs::path &dir) {
    return names_holding(fs::recursive_directory_iterator(dir), ".sblimage-lock");
}

std::function<bool()> writing_in(const fs::path &dir) {
    return [dir] {
        for (const std::string &t : temporaries(dir)) {
            std::error_code ec;
            // A temporary can be renamed or removed after it was listed; file_size then returns
            // the largest value, which passes the first test, so ec decides.
            if (fs::file_size(dir / t, ec) > 0 && !ec) return true;
        }
        return false;
    };
}

uid_t attacker() {
    static const uid_t uid = [] {
        unsigned overflow = 65534;
        if (FILE *f = std::fopen("/proc/sys/kernel/overflowuid", "r")) {
            if (std::fscanf(f, "%u", &overflow) != 1) overflow = 65534;
            std::fclose(f);
        }
        // Linux shows files whose owner has no mapping in a user namespace as owned by the
        // overflow uid; the other user must not be taken for that one.
        return static_cast<uid_t>(overflow == 4242 ? 4243 : 4242);
    }();
    return uid;
}

// The groups go first: once the root uid is given up, the process may no longer change them.
// Setting the real, effective and saved ids leaves no way back to root.
bool become(uid_t user) {
    return setgroups(0, nullptr) == 0 && setresgid(user, user, user) == 0 &&
           setresuid(user, user, user) == 0;
}

// fn runs in a child process: its changes to files remain, those to memory do not, and a test
// failure it records is lost to the parent, so it must throw to report one.
void as_other_user(const std::function<void()> &fn) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (is_root() && !become(attacker())) _exit(2);
        try {
            fn();
        } catch (...) {
            _exit(3);
        }
        // _exit skips destructors and exit handlers, so the child does not clean up what the
        // parent still uses.
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the other user's part failed";
}

Workspace::Workspace() {
    EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_file(file("app.bin"), app);
    write_file(file("sbl_nfc.bin"), pattern(900, 3));
    EXPECT_EQ(tool({"-g", "key.bin"}).status, 255);
    EXPECT_EQ(tool({"app.bin", "blk.bin"}).status, 0);
    EXPECT_EQ(tool({"-e", "key.bin", "app.bin", "enc.bin"}).status, 0);
    EXPECT_EQ(mkdir(file("pub").c_str(), 0777), 0);
    // The umask may have cut the mode given to mkdir; chmod sets all of it, with the sticky bit
    // that keeps users from removing or renaming each other's entries.
    EXPECT_EQ(chmod(file("pub").c_str(), 01777), 0);
}

RunResult Workspace::tool(std::vector<std::string> args, RunOptions opt) const {
    if (opt.cwd.empty()) opt.in(dir.path());
    return run_tool(args, opt);
}

RunResult Workspace::inspect(std::vector<std::string> args, RunOptions opt) const {
    if (opt.cwd.empty()) opt.in(dir.path());
    args.insert(args.begin(), "sblimage-inspect");
    return run(SBLIMAGE_INSPECT_EXE, args, opt);
}

const std::vector<Writer> &writers() {
    // {out} stands for the output path that run_writer puts in; the decrypted image is the one
    // written by the inspector.
    static const std::vector<Writer> all = {
        {"key pair", false, {"-g", "{out}"}, 255, "_dis_sec"},
        {"blocked image", false, {"app.bin", "{out}"}, 0, ""},
        {"encrypted image", false, {"-e", "key.bin", "app.bin", "{out}"}, 0, ""},
        {"factory image", false, {"-f", "key.bin", "app.bin", "{out}"}, 0, ""},
        {"decrypted image", true, {"-q", "-k", "key.bin", "-o", "{out}", "enc.bin"}, 0, ""},
    };
    return all;
}

RunResult run_writer(const Workspace &w, const Writer &c, const std::string &out,
                     const RunOptions &opt) {
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(a == "{out}" ? out : a);
    return c.inspect ? w.inspect(args, opt) : w.tool(args, opt);
}

RunResult shell(const std::string &script, const fs::path &dir) {
    // The second sh becomes $0, so the script can start the tool, under the emulator if there is
    // one, as "$@".
    std::vector<std::string> args{"sh", "-c", script, "sh"};
    args.insert(args.end(), emulator().begin(), emulator().end());
    args.push_back(SBLIMAGE_EXE);
    return run("/bin/sh", args, RunOptions().in(dir));
}

void slow_build_over_old(const Workspace &w, Bytes *old) {
    write_file(w.file("big.bin"), make_app(4096));
    // Grows the file to 134217728 bytes; what lies past the 4096 written ones reads as zeros.
    ASSERT_EQ(truncate(w.file("big.bin").c_str(), 128LL << 20), 0);
    *old = pattern(5000, 7);
    write_file(w.file("out.bin"), *old);
}

// The run stops once it has made hold.held in the workspace folder, and goes on when the test
// makes hold.go there.
RunOptions hold_at(const Workspace &w, const char *when) {
    return RunOptions()
        .fault_build()
        .setenv("SBLTEST_HOLD=" + w.file("hold"))
        .setenv(std::string("SBLTEST_HOLD_AT=") + when);
}

RunOptions with_hook(const std::string &entry) { return RunOptions().fault_build().setenv(entry); }

bool is_pair(const Workspace &w, const std::string &key) {
    return w.inspect({"-q", "-k", key, key + "_dis_sec"}).status == 0;
}

}  // namespace testutil
