// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The digest that names an application whatever image holds it: the SHA-256
// of its A bytes (the application rounded up to a multiple of 256 with
// 0xFF, as every image holds it) with bytes 196..207 (img_type, crc_len,
// crc_value, the words a build writes) taken as zero. An application file,
// and the blocked, encrypted (decrypted first), factory, development and
// key-less images built from it, all give the same digest. Fed the
// application's bytes in order, in runs of any length; no I/O, no threads.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/sha256.h"
#include "platform/status.h"

// Application bytes [appZeroFrom, appZeroTo) are digested as zero.
inline constexpr uint64_t appZeroFrom = 196;
inline constexpr uint64_t appZeroTo = 208;
// The application is digested rounded up to a multiple of this, with 0xFF.
inline constexpr uint64_t appDigestRound = 256;

struct application_sha256 {
    sha256_ctx ctx;
    uint64_t fed = 0;  // application bytes fed so far
};

// Feeds the next bytes of the application.
void application_sha256_feed(application_sha256 *d, std::span<const uint8_t> bytes);

// Feeds the data bytes of whole 260-byte blocks of a blocked image (plain:
// decrypted first where the image is encrypted), their trailers left out;
// blocks.size() must be a multiple of 260.
void application_sha256_feed_blocks(application_sha256 *d, std::span<const uint8_t> blocks);

// The digest of every byte fed, rounded up to a multiple of 256 with 0xFF,
// into *out; the digest takes no more bytes after it.
status application_sha256_finish(application_sha256 *d, sha256_digest *out);

// The digest of a whole application (or the application part of an image)
// in one call.
status application_sha256_of(std::span<const uint8_t> app, sha256_digest *out);
