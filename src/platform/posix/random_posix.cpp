// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The kernel's random source.
#include <cerrno>
#include <cstring>

#include "platform/random.h"
#include "platform/posix/sys.h"

// Asks again for the rest after a short return, such as getentropy's 256 bytes a call; on failure
// out may be partly filled.
status random_bytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = sys::getrandom(out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failure(fault::no_random, std::strerror(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
    return success();
}
