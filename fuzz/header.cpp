// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Fuzz target: header verification on arbitrary buffers, including ones
// shorter than the header's end at byte 216. The verdict must follow the
// marker and version rules, and only crc_value may change.
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(fuzz::quiet() != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    std::vector<uint8_t> img(input.begin(), input.end());  // exact size for the sanitizers
    const int rc = img_header_verify(img) == header_fault::none ? 0 : 1;
    FUZZ_CHECK((rc == 0) == fuzz::header_acceptable(input));
    for (size_t i = 0; i < size; ++i) {
        const bool crcValue = i >= 204 && i < 208 && size >= 208;
        FUZZ_CHECK(img[i] == (crcValue ? 0xFF : input[i]));
    }
    const img_version v = img_header_version(img_header_load(img));
    FUZZ_CHECK(v.versionMajor >= 0 && v.versionMajor <= 0xFFFF && v.versionMinor >= 0 &&
               v.versionMinor <= 0xFFFF && v.revision >= 0 && v.revision <= 0xFFFF);
    return 0;
}
