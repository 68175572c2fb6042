// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The exit statuses of every program, written once. The documents and the
// CMake build step carry copies between markers (README.md, docs/cmake.md,
// the manual pages, cmake/sblimage-step-common.cmake), and
// tests/unit/doc_facts_test.cpp fails when a copy differs from what this table
// renders; it prints the block as it should read. docs/troubleshooting.md's
// statuses are checked against the table too.
//
// A meaning is Markdown-like text: `code` becomes bold in a manual page and
// plain in a CMake message.
#ifndef SBLIMAGE_EXIT_STATUSES_H
#define SBLIMAGE_EXIT_STATUSES_H

#include <algorithm>
#include <iterator>
#include <string_view>

namespace exit_statuses {

// Which runs of sblimage a row is about: every run, the blocked and
// encrypted builds, or the factory and development builds.
enum class scope { all, blocked, factory };

struct row {
    std::string_view program;  // as the documents name it
    int status;
    scope runs;
    std::string_view meaning;
};

// sblimage's statuses are the results of its entry points (validateParams,
// GenAndInsertCrcImage, createFactoryImage, the option handlers), whose
// integers are fixed; -1 is 255 to the shell. Rows of one program and status
// are joined in this order.
inline constexpr row rows[] = {
    {"sblimage", 0, scope::all, "The build succeeded."},
    {"sblimage", 255, scope::all,
     "The run stopped while reading the command line: help, version, a usage error, a file "
     "named to an option that cannot be opened, a key file shorter than 64 bytes. Also every "
     "`-g` run without `--no-replace`, whether it succeeded or not."},
    {"sblimage", 255, scope::factory,
     "The factory or development build could not read `sbl_nfc.bin` or found it larger than "
     "8192 bytes, could not open its application or its key file, or could not create its "
     "output or refused it (one of the run's inputs, or its own standard output or standard "
     "error)."},
    {"sblimage", 1, scope::all,
     "The build failed: the header is missing or its version was not set, a read or write "
     "error, an input larger than 2114445312 bytes, no memory."},
    {"sblimage", 9, scope::blocked,
     "The blocked or encrypted build could not open its input or found it not a regular "
     "file, or could not create its output or refused it (one of the run's inputs, or its own "
     "standard output or standard error)."},
    {"sblimage", 22, scope::blocked, "The input name of a blocked or encrypted build is empty."},

    {"sblimage -g --no-replace", 0, scope::all, "Both files of the pair were made."},
    {"sblimage -g --no-replace", 1, scope::all,
     "One of the pair's names exists; nothing was written."},
    {"sblimage -g --no-replace", 255, scope::all,
     "The pair could not be made (no random numbers, a name that cannot be written), or a "
     "usage error."},

    {"sblimage-inspect", 0, scope::all,
     "Every file is of a known kind and every check holds (and, with `-o`, the decrypted "
     "image was written); or `-h` or `-V` was given. With `--against=IMAGE` (a device's "
     "read-back dump checked against its image): the image's checks hold and every file "
     "holds it."},
    {"sblimage-inspect", 1, scope::all,
     "A check fails, or the kind is unknown; the report names the check and its offset. Also "
     "when `-o` is given but the file is not an encrypted image or a check fails; nothing is "
     "then written. With `--against`: the image's checks fail or a file does not hold it."},
    {"sblimage-inspect", 2, scope::all,
     "A usage error (an unknown option, a missing argument, an unknown kind, no file, `-o` "
     "with more than one, `--type encrypted` or `disable-secure` or `-o` without `-k`); a "
     "file that cannot be read (missing, not a regular file, a binary file larger than "
     "2147483520 bytes, a "
     "key file shorter than 64 bytes, an SBL longer than 8192 bytes) or that changed while it "
     "was read, or (where a read lease can be had) that another process holds open for "
     "writing; not even the little memory a check needs; an output of `-o` that is refused "
     "or cannot be created or written, or standard output that cannot be written; an Intel "
     "HEX or S-record file with a record at fault (no report is printed and nothing is "
     "written)."},

    // The provisioning program's (its code's names: provision.h's
    // provisionOk, provisionFailed, provisionUsage, provisionManifest).
    {"sblimage-provision", 0, scope::all, "Every device is done; or `-h` or `-V` was given."},
    {"sblimage-provision", 1, scope::all, "A device failed; the others are done."},
    {"sblimage-provision", 2, scope::all,
     "A usage error, or an error in DEVICES or an input; nothing was done."},
    {"sblimage-provision", 3, scope::all,
     "The manifest could not be written; no further device was started."},
};

// Whether the table holds a row of program with status.
constexpr bool listed(std::string_view program, int status) {
    return std::any_of(std::begin(rows), std::end(rows), [&](const row &r) {
        return r.program == program && r.status == status;
    });
}

// The checker's statuses, for its code (inspect_main.cpp).
inline constexpr int inspectOk = 0;
inline constexpr int inspectFailed = 1;
inline constexpr int inspectError = 2;

}  // namespace exit_statuses

#endif
