// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// SHA-256 of bytes fed in runs of any length, computed here: the block
// function is the CPU's SHA instructions where it has them (chosen when a
// context is made) and a portable loop elsewhere, all giving the same digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/status.h"

inline constexpr size_t sha256Bytes = 32;
inline constexpr size_t sha256BlockBytes = 64;
using sha256_digest = std::array<uint8_t, sha256Bytes>;

// Runs the compression function over count whole 64-byte blocks at blocks,
// updating the eight state words h (a to h).
using sha256_blocks_fn = void (*)(uint32_t h[8], const uint8_t *blocks, size_t count);

// The fastest block function this CPU runs (sha256_paths.h lists them all).
sha256_blocks_fn sha256_best_blocks();

// One running digest. Its state is cleared when it goes: a key's digest is
// made from the key's bytes.
struct sha256_ctx {
    std::array<uint32_t, 8> h;
    std::array<uint8_t, sha256BlockBytes> pending{};  // the bytes of an unfinished block
    size_t pendingLen = 0;
    uint64_t total = 0;  // bytes fed
    sha256_blocks_fn blocks;
    status result;  // success, or why no more bytes are taken

    sha256_ctx();                                  // with sha256_best_blocks()
    explicit sha256_ctx(sha256_blocks_fn blocks);  // with that block function
    sha256_ctx(const sha256_ctx &) = delete;
    sha256_ctx &operator=(const sha256_ctx &) = delete;
    ~sha256_ctx();
};

// Feeds bytes; after a failure, or once finished, does nothing. A message
// may hold at most 2^61 - 1 bytes (its length in bits fills 64 bits); more
// is a failure.
void sha256_update(sha256_ctx *ctx, std::span<const uint8_t> bytes);

// The digest of every byte fed, into *out; the context takes no more bytes
// after it, and a second finish is a failure.
status sha256_finish(sha256_ctx *ctx, sha256_digest *out);

// The digest of bytes in one call.
status sha256_of(std::span<const uint8_t> bytes, sha256_digest *out);

// Lowercase hex of digest's first n bytes (all by default).
inline std::string sha256_hex(const sha256_digest &digest, size_t n = sha256Bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n && i < digest.size(); ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0xFu];
    }
    return out;
}
