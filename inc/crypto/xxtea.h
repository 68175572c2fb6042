// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// XXTEA, the Corrected Block TEA, and its use on the 260-byte blocks of
// images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// XXTEA (Corrected Block TEA) of v[0 .. n-1] in place under the 4-word key.
// n < 2 leaves the data unchanged.
void encode_data(uint32_t *v, int32_t n, const uint32_t *key);
void decode_data(uint32_t *v, int32_t n, const uint32_t *key);

// Encrypts every 260-byte block of bytes in place under key (n = 65).
void encrypt_blocks(std::span<uint8_t> bytes, const uint32_t key[4]);

// Decrypts every whole 260-byte block of bytes in place under key (n = 65),
// sixteen at a time where the CPU has AVX2.
void decrypt_blocks(std::span<uint8_t> bytes, const uint32_t key[4]);

// Decrypts every whole chunkLen-byte chunk of bytes in place under key, each
// as chunkLen / 4 words: 260 for image blocks, 256 for a disable-secure file.
// chunkLen must be a multiple of 4 from 4 to 260; otherwise nothing changes.
void decrypt_chunks(std::span<uint8_t> bytes, size_t chunkLen, const uint32_t key[4]);
