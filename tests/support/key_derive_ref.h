// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The four XXTEA key words the tool takes from a key file, computed here on
// their own: word i is the XOR of the file's little-endian words 4i, 4i+1
// and 4i+2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "support/testutil.h"

namespace testutil {

inline std::array<uint32_t, 4> derive(const Bytes &keyFile) {
    std::array<uint32_t, 4> k{};
    for (size_t i = 0; i < 4; ++i)
        k[i] = testutil::le32(keyFile, 16 * i) ^ testutil::le32(keyFile, 16 * i + 4) ^
               testutil::le32(keyFile, 16 * i + 8);
    return k;
}

}  // namespace testutil
