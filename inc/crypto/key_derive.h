// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The XXTEA key of a key file: derived from its first 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The XXTEA key of 16 key-material words: key[i] = w[4i] ^ w[4i+1] ^ w[4i+2].
void key_derive(std::span<const uint32_t, 16> material, uint32_t key[4]);
// The same from a key file's first 64 bytes, as stored (little-endian words).
void key_derive_bytes(std::span<const uint8_t, 64> material, uint32_t key[4]);
