// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// getopt_long with the behaviour and the diagnostics of glibc's, for C
// libraries whose own one differs (or that have none): permutation of
// non-options, '+' and '-' and ':' at the start of optstring, POSIXLY_CORRECT,
// unique-prefix abbreviations of long options, "=" arguments, optional
// arguments ("::"), "--", and "-W foo" when optstring has "W;". Its state
// lives in a struct the caller owns, never in globals.
#pragma once

#include <cstddef>

inline constexpr int sbl_no_argument = 0;
inline constexpr int sbl_required_argument = 1;
inline constexpr int sbl_optional_argument = 2;

// One long option; a table ends with an entry whose name is null.
struct sbl_option {
    const char *name;
    int has_arg;  // sbl_no_argument, sbl_required_argument or sbl_optional_argument
    int *flag;    // null: the parser returns val; otherwise *flag = val and it returns 0
    int val;
};

struct sbl_getopt_state {
    int optind = 1;          // next element of argv to look at; 0 starts the scan afresh
    int opterr = 1;          // 0: print no diagnostics
    int optopt = '?';        // the option character of the last error, 0 for a long option
    char *optarg = nullptr;  // the argument of the option just returned, if any

    // The scan's own bookkeeping.
    bool initialized = false;
    char *nextchar = nullptr;  // rest of the element of short options being read
    int ordering = 0;
    int firstNonopt = 1, lastNonopt = 1;
};

// One step of the scan of argv: returns the next option's character (or val),
// '?' after an error (':' for a missing argument when optstring starts with
// ':'), 1 for a non-option when optstring starts with '-', and -1 when no
// option is left, with st->optind then at the first non-option. Permutes argv
// as glibc does. Diagnostics go to standard error, prefixed by argv[0].
int sbl_getopt_long(int argc, char **argv, const char *optstring, const sbl_option *longopts,
                    int *longind, sbl_getopt_state *st);

#if defined(__GLIBC__)
// The same call answered by the C library's getopt_long, with st's optind and
// opterr handed to it and its optind, optarg and optopt handed back.
int sbl_getopt_long_glibc(int argc, char **argv, const char *optstring,
                          const sbl_option *longopts, int *longind, sbl_getopt_state *st);
#endif

// The getopt_long the programs call: glibc's where the C library is glibc,
// ours (which behaves and speaks the same) elsewhere.
#if defined(__GLIBC__) && !defined(SBLIMAGE_OWN_GETOPT)
inline constexpr auto getopt_long_fn = &sbl_getopt_long_glibc;
#else
inline constexpr auto getopt_long_fn = &sbl_getopt_long;
#endif
