// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Preloaded into the tool by a test: a random source that always fails.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

extern "C" ssize_t getrandom(void *, size_t, unsigned) {
    errno = ENOSYS;
    return -1;
}

// The fallback source where getrandom is missing.
extern "C" int getentropy(void *, size_t) {
    errno = ENOSYS;
    return -1;
}
