// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Key derivation: key[i] = w[4i] ^ w[4i+1] ^ w[4i+2] of the first 16 words.
#include "crypto/key_derive.h"

#include <array>

#include "format/image_layout.h"
#include "format/le32.h"
#include "platform/secret.h"

// The fourth word of each group takes no part: 1, 2, 4, 8 give 7.
void key_derive(std::span<const uint32_t, 16> material, uint32_t key[4]) {
    for (size_t i = 0; i < 4; ++i)
        key[i] = material[4 * i] ^ material[4 * i + 1] ^ material[4 * i + 2];
}

void key_derive_bytes(std::span<const uint8_t, 64> material, uint32_t key[4]) {
    std::array<uint32_t, keyMaterialWords> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = load_le32(material, 4 * i);
    key_derive(words, key);
    // The decoded words are key material, so the local copy is wiped after use.
    wipe_all(words);
}
