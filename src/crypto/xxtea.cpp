// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// XXTEA, the Corrected Block TEA, in its published form.
#include <array>
#include <cstdint>
#include <cstring>

#include "platform/cpu.h"
#include "format/image_layout.h"
#include "format/le32.h"
#include "crypto/xxtea.h"
#include "platform/secret.h"
#include "crypto/xxtea_paths.h"

namespace {

constexpr uint32_t DELTA = 0x9E3779B9u;

inline uint32_t mx(uint32_t sum, uint32_t y, uint32_t z, uint32_t p, uint32_t e,
                   const uint32_t *key) {
    // The key word depends on the position and the round's e, not on the data, which lets many
    // blocks share one step.
    return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
}

}  // namespace

// Encrypts n words in place as a single block; fewer than two words are left unchanged.
void encode_data(uint32_t *v, int32_t n, const uint32_t *key) {
    if (n < 2) return;
    const uint32_t un = static_cast<uint32_t>(n);
    // Shorter blocks get more rounds: 65 words give 6, 16 words give 9 and 2 words give 32.
    uint32_t rounds = 6 + 52 / un;
    uint32_t sum = 0, z = v[un - 1], y;
    do {
        sum += DELTA;
        uint32_t e = (sum >> 2) & 3;
        uint32_t p;
        for (p = 0; p < un - 1; ++p) {
            y = v[p + 1];
            // z keeps the word just written, so each step depends on the one before it.
            z = v[p] += mx(sum, y, z, p, e, key);
        }
        y = v[0];
        // p is declared outside the loop because it is needed here: it has stopped at un - 1, the
        // position that picks the key word.
        z = v[un - 1] += mx(sum, y, z, p, e, key);
    } while (--rounds);
}

void decode_data(uint32_t *v, int32_t n, const uint32_t *key) {
    if (n < 2) return;
    const uint32_t un = static_cast<uint32_t>(n);
    uint32_t rounds = 6 + 52 / un;
    // Starts from the sum encode_data ended with, modulo 2^32, and undoes its steps in reverse
    // order.
    uint32_t sum = rounds * DELTA, y = v[0], z;
    do {
        uint32_t e = (sum >> 2) & 3;
        uint32_t p;
        for (p = un - 1; p > 0; --p) {
            z = v[p - 1];
            y = v[p] -= mx(sum, y, z, p, e, key);
        }
        z = v[un - 1];
        // p has reached 0 here, and word 0 wraps round to the last word as its neighbour.
        y = v[0] -= mx(sum, y, z, p, e, key);
        sum -= DELTA;
    } while (--rounds);
}

// Runs cipher on each chunk by itself, as little-endian words. chunkLen must be a nonzero multiple
// of 4 and at most blockBytes: zero would never advance the loop, and more would overrun work.
// Bytes after the last whole chunk stay as they are.
void xxtea_chunks(std::span<uint8_t> bytes, size_t chunkLen, const uint32_t key[4],
                  void (*cipher)(uint32_t *, int32_t, const uint32_t *)) {
    std::array<uint32_t, blockBytes / 4> work{};
    const std::span<uint32_t> words = std::span<uint32_t>(work).first(chunkLen / 4);
    for (size_t i = 0; i + chunkLen <= bytes.size(); i += chunkLen) {
        std::span<uint8_t> chunk = bytes.subspan(i, chunkLen);
        for (size_t w = 0; w < words.size(); ++w) words[w] = load_le32(chunk, 4 * w);
        cipher(words.data(), static_cast<int32_t>(words.size()), key);
        for (size_t w = 0; w < words.size(); ++w) store_le32(chunk, 4 * w, words[w]);
    }
    // The buffer still holds the last chunk's words, which are plain text after decrypting.
    wipe_all(work);
}

void xxtea_encrypt_blocks_scalar(std::span<uint8_t> bytes, const uint32_t key[4]) {
    xxtea_chunks(bytes, blockBytes, key, encode_data);
}

void xxtea_decrypt_blocks_scalar(std::span<uint8_t> bytes, const uint32_t key[4]) {
    xxtea_chunks(bytes, blockBytes, key, decode_data);
}

// Tries the widest path first. Each support test runs once and is kept in a local static.
void decrypt_blocks(std::span<uint8_t> bytes, const uint32_t key[4]) {
#if defined(SBLIMAGE_XXTEA_AVX512)
    static const bool avx512 = xxtea_avx512_supported();
    if (avx512) {
        xxtea_decrypt_blocks_avx512(bytes, key);
        return;
    }
#endif
#if defined(SBLIMAGE_XXTEA_AVX2)
    static const bool avx2 = xxtea_avx2_supported();
    if (avx2) {
        xxtea_decrypt_blocks_avx2(bytes, key);
        return;
    }
#endif
    xxtea_decrypt_blocks_scalar(bytes, key);
}

void encrypt_blocks(std::span<uint8_t> bytes, const uint32_t key[4]) {
#if defined(SBLIMAGE_XXTEA_AVX512)
    static const bool avx512 = xxtea_avx512_supported();
    if (avx512) {
        xxtea_encrypt_blocks_avx512(bytes, key);
        return;
    }
#endif
#if defined(SBLIMAGE_XXTEA_AVX2)
    static const bool avx2 = xxtea_avx2_supported();
    if (avx2) {
        xxtea_encrypt_blocks_avx2(bytes, key);
        return;
    }
#endif
    xxtea_encrypt_blocks_scalar(bytes, key);
}

void decrypt_chunks(std::span<uint8_t> bytes, size_t chunkLen, const uint32_t key[4]) {
    // An unusable length leaves bytes untouched without reporting it. A length of 4 passes, but
    // decode_data leaves a single word unchanged.
    if (chunkLen == 0 || chunkLen % 4 != 0 || chunkLen > blockBytes) return;
    xxtea_chunks(bytes, chunkLen, key, decode_data);
}
