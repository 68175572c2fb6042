#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
"""Writes SHA-256 test cases computed by hashlib, for tests/unit/sha256_test.cpp.

Each case is a length, a seed and the digest of message(length, seed), the
bytes the test makes again with the same generator. The lengths are drawn
from a fixed seed, so every configure writes the same file.

usage: sha256_vectors.py OUTPUT
"""
import hashlib
import random
import sys


def message(length, seed):
    """The high byte of each step of a 32-bit linear congruential generator."""
    out = bytearray(length)
    x = seed
    for i in range(length):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


def lengths(rng):
    found = set()
    # Around each block's edge, and around the last length whose padding
    # still fits in its block (55) and the first that needs one more (56).
    for k in range(0, 9):
        edge = 64 * k
        for d in [-1, 0, 1, 55, 56] + rng.sample(range(-9, 10), 3):
            if edge + d >= 0:
                found.add(edge + d)
    found.update(rng.randrange(0, 1024) for _ in range(12))
    found.update([65536 + rng.randrange(1, 64), 1000000 + rng.randrange(0, 4096),
                  2 * 1048576 + rng.randrange(-100, 100)])
    return sorted(found)


def main():
    rng = random.Random(20261224)
    rows = []
    for n in lengths(rng):
        seed = rng.randrange(0, 1 << 32)
        digest = hashlib.sha256(message(n, seed)).hexdigest()
        rows.append(f'    {{{n}u, 0x{seed:08x}u, "{digest}"}},')
    with open(sys.argv[1], "w", encoding="ascii", newline="\n") as f:
        f.write("// Written by tests/support/sha256_vectors.py when the build was configured.\n")
        f.write("// {length, seed, SHA-256 of message(length, seed) by Python's hashlib}\n")
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
