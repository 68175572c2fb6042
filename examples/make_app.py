#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
"""Writes examples/app.bin: a 3000-byte stand-in application image.

Bytes 0..191 and 216.. are a fixed pseudo-random pattern (a linear
congruential sequence, so the file is the same on every run); the header at
byte 192 carries the marker 0xFEEDA5A5, image type 0, crc_len and crc_value 0
(the tool fills them in), version 1.2 and revision 3.
"""
import struct
import sys

SIZE = 3000
state = 0x1234567
data = bytearray()
for _ in range(SIZE):
    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
    data.append(state >> 16 & 0xFF)
data[192:216] = struct.pack("<6I", 0xFEEDA5A5, 0, 0, 0, (1 << 16) | 2, 3)
out = sys.argv[1] if len(sys.argv) > 1 else "examples/app.bin"
with open(out, "wb") as f:
    f.write(data)
