// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The ways of XXTEA-encrypting a run of independent 260-byte image blocks
// (65 words each), each callable directly so that tests and benchmarks reach
// every one the CPU can run. All give the bytes of encode_data on each block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t xxteaLanes = 32;  // blocks encrypted together by the AVX2 path

// Runs cipher (encode_data or decode_data) over every whole chunk of
// chunkLen bytes of bytes, as little-endian words in place; chunkLen is a
// multiple of 4 and at most one 260-byte block.
void xxtea_chunks(std::span<uint8_t> bytes, size_t chunkLen, const uint32_t key[4],
                  void (*cipher)(uint32_t *, int32_t, const uint32_t *));

// Every whole 260-byte block of bytes, one at a time with encode_data
// (decode_data).
void xxtea_encrypt_blocks_scalar(std::span<uint8_t> bytes, const uint32_t key[4]);
void xxtea_decrypt_blocks_scalar(std::span<uint8_t> bytes, const uint32_t key[4]);
#if defined(__x86_64__)
#define SBLIMAGE_XXTEA_AVX2 1
// xxteaLanes blocks at a time in AVX2 registers, then sixteen; the last
// bytes.size() / 260 % 16 blocks one at a time. Needs AVX2.
void xxtea_encrypt_blocks_avx2(std::span<uint8_t> bytes, const uint32_t key[4]);
// The same for decryption.
void xxtea_decrypt_blocks_avx2(std::span<uint8_t> bytes, const uint32_t key[4]);

bool xxtea_avx2_supported();

#define SBLIMAGE_XXTEA_AVX512 1
inline constexpr size_t xxteaLanes512 = 64;  // blocks encrypted together by the AVX-512 path
// xxteaLanes512 blocks at a time in AVX-512 registers, then sixteen; the
// rest by the AVX2 path. Needs AVX-512F (and with it AVX2).
void xxtea_encrypt_blocks_avx512(std::span<uint8_t> bytes, const uint32_t key[4]);
// The same for decryption.
void xxtea_decrypt_blocks_avx512(std::span<uint8_t> bytes, const uint32_t key[4]);

bool xxtea_avx512_supported();
#endif
