// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// A progress line written where it is used: the messages rule names line 7.
#include <cstdio>

void progress(FILE *out, int size) {
    std::fprintf(out, "File size = %d\n", size);
    std::fputs("\n", out);  // a line's end is no message
}
