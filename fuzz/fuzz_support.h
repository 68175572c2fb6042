// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Shared by the fuzz targets: the quiet stream, input splitting and the
// checks that abort (which libFuzzer and the corpus replay report as a crash).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/crc_drv.h"
#include "platform/fileio.h"
#include "builders/img_creator.h"
#include "builders/insert_crclen.h"
#include "builders/img_encrypt.h"
#include "format/img_header.h"

namespace fuzz {

// /dev/null for the library's progress and error output, opened on first
// use (each target's LLVMFuzzerInitialize), so that runs print nothing.
inline FILE *quiet() {
    static FILE *const devnull = std::fopen("/dev/null", "w");
    return devnull;
}

#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                     \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

// Consumes the fuzzer's input front to back; reads past its end give zeros
// (numbers) or fewer bytes (byte runs).
struct Reader {
    std::span<const uint8_t> rest;

    uint32_t u8() { return take(1); }
    uint32_t u16() { return take(2); }
    std::span<const uint8_t> bytes(size_t n) {
        std::span<const uint8_t> out = rest.first(std::min(n, rest.size()));
        rest = rest.subspan(out.size());
        return out;
    }

private:
    uint32_t take(size_t n) {
        uint32_t v = 0;
        std::span<const uint8_t> b = bytes(n);
        for (size_t i = 0; i < b.size(); ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
        return v;
    }
};

// An application of the given bytes followed by tail bytes of a position
// pattern, so that small inputs still reach images past the 32 KiB CRC cap.
inline std::vector<uint8_t> application(std::span<const uint8_t> head, size_t tail) {
    std::vector<uint8_t> app(head.begin(), head.end());
    for (size_t i = 0; i < tail; ++i) app.push_back(static_cast<uint8_t>(i * 37u + 11u));
    return app;
}

// Whether the header verification must accept app (bytes past its end read
// as 0xFF), judged apart from the library's own code.
inline bool header_acceptable(std::span<const uint8_t> app) {
    auto word = [app](size_t off) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(off + i < app.size() ? app[off + i] : 0xFFu) << (8 * i);
        return v;
    };
    const uint32_t version = word(208), revision = word(212);
    return word(192) == 0xFEEDA5A5u && !(version == 0 && revision == 0) &&
           !(version == 0xFFFFFFFFu && revision == 0xFFFFFFFFu);
}

inline uint32_t crc32(std::span<const uint8_t> bytes) {
    return CRC32_Compute(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// The XXTEA key of up to 64 key-material bytes (missing bytes read as 0),
// derived as a key file's first 64 bytes are.
inline void derive_key(std::span<const uint8_t> material, uint32_t key[4]) {
    std::array<uint32_t, 16> words{};
    for (size_t i = 0; i < 64 && i < material.size(); ++i)
        words[i / 4] |= static_cast<uint32_t>(material[i]) << (8 * (i % 4));
    key_derive(words, key);
}

// An in-memory file for the slot reader, made once (each target's
// LLVMFuzzerInitialize).
inline FILE *memory_file() {
    static FILE *const fp = [] {
        int fd = memfd_create("fuzz-app", MFD_CLOEXEC);
        return fd == -1 ? nullptr : fdopen(fd, "rb");
    }();
    return fp;
}

// The blocked image of app, read into its slots from the memory file and
// completed by the same code as a file build; nullopt when the build refuses
// app. Aborts when the build's verdict differs from header_acceptable.
inline std::optional<std::vector<uint8_t>> blocked_build(std::span<const uint8_t> app) {
    const int fd = fileno(memory_file());
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < app.size()) {
        ssize_t n = pwrite(fd, app.data() + done, app.size() - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    const int64_t appSize = static_cast<int64_t>(app.size());
    // Not 0xFF: the read must itself fill what the build needs filled.
    std::vector<uint8_t> img(static_cast<size_t>(blocked_image_size(appSize)), 0x5A);
    input_file in;  // the memory file as the build's input
    in.fd = dup(fd);
    in.size = appSize;
    FUZZ_CHECK(in.fd != -1 && blocked_input_read(in, img));
    const int rc = blocked_image_complete(img, appSize, quiet()) ? 0 : 1;
    FUZZ_CHECK((rc == 0) == header_acceptable(app));
    if (rc != 0) return std::nullopt;
    return img;
}

}  // namespace fuzz
