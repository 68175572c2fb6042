// The process around a run: start-up, signals, secrets, and the standard
// streams.
#pragma once

#include <cstdio>

// The entry hook that each program's main calls first, before any file is
// opened: opens /dev/null onto whichever of descriptors 0, 1 and 2 is
// closed (so no file opened later takes its number and receives messages),
// ignores SIGPIPE and SIGXFSZ (a vanished reader or a file-size limit is a
// write error, not a silent death), and makes SIGINT, SIGTERM and SIGHUP
// remove the temporary files being written before the process ends as the
// signal would end it (a signal the caller ignores stays ignored).
void process_start();

// Keeps key material out of core dumps from here on: the process becomes
// non-dumpable and its core size limit 0.
void process_protect_secrets();

// Standard error, after standard output has been flushed, so that a shared
// pipe or log gets both streams in the order they were written.
FILE *err_stream();
