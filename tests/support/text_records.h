// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Intel HEX and S-record lines written by hand for the tests, with their
// checksums, and the programs on PATH that write such copies.
#pragma once

#include <cstdint>
#include <string>

#include "support/testutil.h"

namespace testutil {

// v's low byte as two upper-case hex digits.
std::string hex2(unsigned v);

// One Intel HEX record line of type with its checksum and "\n".
std::string ihex(unsigned type, unsigned offset, const Bytes &data);

// One S-record line of type t with an address of abytes bytes, its checksum
// and "\n".
std::string srec(char t, unsigned abytes, uint32_t addr, const Bytes &data);

// The program name found on PATH, or empty.
std::string on_path(const std::string &name);

}  // namespace testutil
