// The process around a run: start-up, signals, secrets, and the standard
// streams.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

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
// opened: opens /dev/null onto whichever of descriptors 0, 1 and 2 is
// closed (so no file opened later takes its number and receives messages),
// ignores SIGPIPE and SIGXFSZ (a vanished reader or a file-size limit is a
// write error, not a silent death), and makes SIGINT, SIGTERM and SIGHUP
// remove the temporary files being written before the process ends as the
// signal would end it (a signal the caller ignores stays ignored). Returns
// the arguments to parse.
program_args process_start(int argc, char **argv);

// Keeps key material out of core dumps from here on: the process becomes
// non-dumpable and its core size limit 0.
void process_protect_secrets();

// Standard error, after standard output has been flushed, so that a shared
// pipe or log gets both streams in the order they were written.
FILE *err_stream();
