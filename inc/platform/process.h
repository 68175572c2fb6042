// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The process around a run: start-up, signals, secrets, and the standard
// streams.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#if !defined(_WIN32)
// The named signals that end a process and that the run takes to remove its
// temporaries first; the real-time signals are taken too. Written only here:
// docs/outputs.md and man/sblimage.1 list them, and tests/unit/doc_facts_test.cpp
// fails when their list differs from this one.
struct named_signal {
    int number;
    const char *name;
};
inline constexpr named_signal terminatingSignals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},     {SIGXCPU, "SIGXCPU"},
#if defined(SIGIO)
    {SIGIO, "SIGIO"},
#endif
};
#endif

// The program's arguments: argv as given where the system passes UTF-8 (or
// bytes), converted to UTF-8 where it passes wide characters. Owns what it
// converted; main keeps it for the whole run.
struct program_args {
    int argc = 0;
    char **argv = nullptr;
    std::vector<std::string> storage;
    std::vector<char *> pointers;
};

// The entry hook that each program's main calls first, before any file is
// opened or thread started: reads the umask, opens /dev/null onto whichever
// of descriptors 0, 1 and 2 is closed (so no file opened later takes its
// number and receives messages), ignores SIGPIPE and SIGXFSZ (a vanished
// reader or a file-size limit is a write error, not a silent death), and
// makes the terminating signals (terminatingSignals below and the real-time
// signals; on Windows Ctrl-C, Ctrl-Break and the console's closing) remove the temporary files being
// written before the process ends as the signal would end it (a signal the
// caller ignores stays ignored). Synchronous signals (SEGV, BUS, ILL, FPE,
// ABRT, TRAP, SYS) are never caught nor blocked. Returns the arguments to
// parse.
program_args process_start(int argc, char **argv);

// Makes room in the clean-up of the terminating signals (on Windows of the
// console events) for that many temporary files written at once (four
// without it), for a program that writes outputs from several threads. Call
// before those threads start.
void process_reserve_cleanup(size_t temporaries);

// The process's umask, read once, at the first call (process_start makes
// that call before any thread exists); 022 where the system has none.
unsigned process_umask();

// Holds the terminating signals off the calling thread for as long as it
// lives; a thread started meanwhile begins with them held off for good, so
// that only the main thread ever takes them. Does nothing on Windows, whose
// console events come on a thread of their own.
struct signals_held {
    signals_held();
    ~signals_held();
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    // The signal mask it replaced (unused on Windows).
    [[maybe_unused]] alignas(8) unsigned char old_[256];
};

// Keeps key material out of core dumps from here on: the process becomes
// non-dumpable and its core size limit 0.
void process_protect_secrets();

// A new stream that discards what is written to it (/dev/null, on Windows
// NUL); nullptr with errno set when it cannot be opened. fclose it.
FILE *discard_stream();

// Standard error, after standard output has been flushed, so that a shared
// pipe or log gets both streams in the order they were written.
FILE *err_stream();
