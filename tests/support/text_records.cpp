// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
#include "support/text_records.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace testutil {

std::string hex2(unsigned v) {
    static const char *digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

std::string ihex(unsigned type, unsigned offset, const Bytes &data) {
    // The casts keep the low 8 bits of the length and the low 16 of the offset, so data over 255
    // bytes would get a wrong length.
    Bytes b{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset), static_cast<uint8_t>(type)};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    for (uint8_t x : b) {
        sum += x;
        line += hex2(x);
    }
    // Two's complement: an empty record of type 1 at offset 0 sums to 1 and ends in FF.
    return line + hex2((0x100 - (sum & 0xFF)) & 0xFF) + "\n";
}

std::string srec(char t, unsigned abytes, uint32_t addr, const Bytes &data) {
    // The count includes the checksum byte still to come, hence the 1.
    Bytes b{static_cast<uint8_t>(abytes + data.size() + 1)};
    for (unsigned i = abytes; i-- > 0;) b.push_back(static_cast<uint8_t>(addr >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = std::string("S") + t;
    for (uint8_t x : b) {
        sum += x;
        line += hex2(x);
    }
    // Ones' complement: 03 00 00 sums to 3 and gives FC.
    return line + hex2(0xFF - (sum & 0xFF)) + "\n";
}

std::string on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    const std::string dirs = path ? path : "";
    size_t at = 0;
    while (at <= dirs.size()) {
        // The last entry has no colon; clamping npos to the size puts at one past it, which ends
        // the loop.
        const size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::filesystem::path p = std::filesystem::path(dirs.substr(at, colon - at)) / name;
        std::error_code ec;
        // Empty entries are skipped, and with ec a missing file gives false instead of throwing.
        if (colon > at && std::filesystem::is_regular_file(p, ec)) return p.string();
        at = colon + 1;
    }
    return {};
}

}  // namespace testutil
