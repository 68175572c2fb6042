// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The command line of sblimage: the option table and its parser.
#pragma once

#include "builders/img_creator.h"

// Sets every field of imgCtrl, handles the options in command-line order and
// takes the input and output names. Returns 0 to go on, -1 to stop the run
// (help, version, key generation, or an error already reported), with
// *stopStatus (when given) the status the run then ends with: -1, or for
// -g --no-replace 0 when the pair was made and 1 when a name was taken.
int parse_cmd_line(int argc, char *argv[], TOV_IMG_CREATROR_T *imgCtrl,
                   int *stopStatus = nullptr);

// The usage text, with argv0 in it, and the version line, on standard error.
void print_help(const char *argv0);
void print_version();
