// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
#include "support/memory_limits.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/testutil.h"

namespace testutil {

std::string address_limit_unheld() {
#ifdef _WIN32
    return "POSIX only: needs an address-space limit (RLIMIT_AS)";
#else
    if (kAddressSanitizer)
        return "AddressSanitizer reserves far more address space than any RLIMIT_AS "
               "that would show the fault";
    if (!emulator().empty())
        return "the emulator ignores the address-space limit (RLIMIT_AS) of its guest";
    return "";
#endif
}

#ifndef _WIN32
long inspect_peak_kib(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"sblimage-inspect"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers lead into the strings of words, which must not change from here until execv.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(SBLIMAGE_INSPECT_EXE, argv.data());
        // Reached only when execv fails: _exit leaves out the exit handlers inherited from the
        // parent, and 127 fails the status check below.
        _exit(127);
    }
    int wstatus = 0;
    rusage use{};
    // wait4 reports the usage of this one child; getrusage(RUSAGE_CHILDREN) would give the largest
    // peak of all children waited for so far.
    EXPECT_EQ(wait4(pid, &wstatus, 0, &use), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) <= 1) << wstatus;
    return use.ru_maxrss;
}
#endif

}  // namespace testutil
