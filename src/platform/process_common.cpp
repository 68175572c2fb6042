// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The parts of the process layer that are the same on every system.
#include <cstdio>

#include "platform/process.h"

FILE *err_stream() {
    std::fflush(stdout);
    return stderr;
}
