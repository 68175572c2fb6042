// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// What the end-to-end tests of the programs' outputs share (POSIX): a folder
// of inputs and outputs to build in, the command lines that write an output,
// the programs' temporary files, and another user to plant files as.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/testutil.h"

#define SKIP_UNLESS_ROOT()                                                                   \
    do {                                                                                     \
        if (!testutil::is_root()) GTEST_SKIP() << "needs root: files of another user";      \
    } while (0)

namespace testutil {

// The permission bits of path (not followed if a link), or 0xFFFFFFFF.
unsigned mode_of(const std::string &path);

bool is_regular(const std::string &path);

// Names in dir that are temporary files of the programs.
std::vector<std::string> temporaries(const std::filesystem::path &dir);

// Names in dir and the folders below it that are lock files of the programs.
std::vector<std::string> lock_files(const std::filesystem::path &dir);

// Whether a temporary file in dir has bytes in it: the run is writing.
std::function<bool()> writing_in(const std::filesystem::path &dir);

// The user who plants files in the attacks: not the overflow user, whom
// files of other user namespaces show.
uid_t attacker();

// Becomes user (and the group of the same number) for good, with no other
// group; false when that fails.
bool become(uid_t user);

// Runs fn in a child process as another, unprivileged user (when the tests
// run as root; otherwise as the same user) and waits for it.
void as_other_user(const std::function<void()> &fn);

// A folder with an application, a key pair, an SBL, a blocked and an
// encrypted image of the application, and a world-writable sticky folder
// "pub" like /tmp.
struct Workspace {
    TempDir dir;
    Bytes app = make_app(3000);
    Workspace();
    std::string file(const std::string &name) const { return dir.file(name); }
    Bytes bytes(const std::string &name) const { return read_file(file(name)); }
    // sblimage or sblimage-inspect with args, in the folder unless opt names another.
    RunResult tool(std::vector<std::string> args, RunOptions opt = {}) const;
    RunResult inspect(std::vector<std::string> args, RunOptions opt = {}) const;
};

// One output-writing command line; {out} stands for the output name.
struct Writer {
    const char *name;
    bool inspect;
    std::vector<std::string> args;
    int status;
    const char *suffix;  // a second output named after the first, or ""
};

// Every kind of output of both programs.
const std::vector<Writer> &writers();

// Runs c in w with out for {out}.
RunResult run_writer(const Workspace &w, const Writer &c, const std::string &out,
                     const RunOptions &opt = {});

// Runs script with /bin/sh in dir; "$@" in it is the tool's command (through
// the emulator, if there is one).
RunResult shell(const std::string &script, const std::filesystem::path &dir);

// A build that takes long enough to be caught while writing: big.bin, an
// application made a sparse 128 MiB, and out.bin with old bytes, set in
// *old. A fatal failure when the file cannot be made sparse (call it in
// ASSERT_NO_FATAL_FAILURE).
void slow_build_over_old(const Workspace &w, Bytes *old);

// The hold points of the programs' test builds (support/program_faults.cpp).
RunOptions hold_at(const Workspace &w, const char *when);

// The programs' test builds with the hook entry set.
RunOptions with_hook(const std::string &entry);

// Whether the key file and the disable-secure file are one pair.
bool is_pair(const Workspace &w, const std::string &key);

}  // namespace testutil
