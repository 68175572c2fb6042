// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The platform spreading blocks into their slots: the layout rule names
// lines 8 and 9.
#include <cstddef>

size_t slot_offset(size_t block) {
    const size_t stride = 256 + 4;
    return block * 260;
}

unsigned char buffer[256];  // a size, not the layout
