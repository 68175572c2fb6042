// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Wiping secrets with the system's store that is never optimised away.
#include "platform/secret.h"
#include "platform/windows/win_common.h"

void wipe(std::span<uint8_t> bytes) {
    if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
}
