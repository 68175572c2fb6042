// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Wiping secrets with the C library's store that is never optimised away.
#include <string.h>

#include "platform/secret.h"

void wipe(std::span<uint8_t> bytes) {
    if (bytes.empty()) return;
#if defined(SBLIMAGE_HAVE_EXPLICIT_BZERO)
    explicit_bzero(bytes.data(), bytes.size());
#else
    // Stores through a volatile pointer, which the compiler must keep.
    volatile uint8_t *p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
#endif
}
