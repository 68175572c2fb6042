// SHA-256 of bytes fed in runs of any length, from the system's
// cryptographic library. A failure of that library (it cannot allocate a
// context) is kept and told by sha256_finish.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "status.h"

inline constexpr size_t sha256Bytes = 32;
using sha256_digest = std::array<uint8_t, sha256Bytes>;

// The library's own state, behind the implementation.
struct sha256_state;

// One running digest; its state is released (and cleared by the library)
// when it goes.
struct sha256_ctx {
    sha256_state *state = nullptr;
    status result;  // success, or the first failure

    sha256_ctx();
    sha256_ctx(const sha256_ctx &) = delete;
    sha256_ctx &operator=(const sha256_ctx &) = delete;
    ~sha256_ctx();
};

// Feeds bytes; after a failure, does nothing.
void sha256_update(sha256_ctx *ctx, std::span<const uint8_t> bytes);

// The digest of every byte fed, into *out; the context takes no more bytes
// after it.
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
