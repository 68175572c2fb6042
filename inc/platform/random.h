// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The operating system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "platform/status.h"

// Fills out with random bits; never falls back to anything weaker
// (fault::no_random with the system's reason).
status random_bytes(std::span<uint8_t> out);
