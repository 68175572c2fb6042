// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The CPUs the process may use: the CPUs of its affinity mask (those of its
// processor group).
#include "platform/cpu.h"
#include "platform/windows/win_common.h"

unsigned cpu_usable_count() {
    DWORD_PTR mask = 0;
    if (!sys::process_affinity(&mask)) return 1;
    unsigned n = 0;
    for (; mask != 0; mask &= mask - 1) ++n;
    return n > 0 ? n : 1;
}
