// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// Images for the checker's in-process tests.
#pragma once

#include <span>

#include "inspector/inspect.h"
#include "crypto/key_derive.h"
#include "support/testutil.h"
#include "crypto/xxtea.h"

namespace testutil {

// The image of kind for an application of blocks 256-byte blocks, with
// extra bytes of pattern after it (a short last block).
inline Bytes image_of(inspect_kind kind, size_t blocks, size_t extra, const Bytes &key) {
    const Bytes app = testutil::make_app(blocks * 256);
    Bytes img;
    if (kind == inspect_kind::blocked || kind == inspect_kind::encrypted) {
        img = testutil::ref_blocked(app);
    } else {
        const int mode = kind == inspect_kind::factory ? 1 : 2;
        img = testutil::ref_factory(testutil::pattern(700, 4), key, mode, app);
    }
    if (kind == inspect_kind::encrypted) {
        uint32_t words[4];
        key_derive_bytes(std::span<const uint8_t>(key).first<64>(), words);
        encrypt_blocks(img, words);
    }
    const Bytes tail = testutil::pattern(extra, 7);
    img.insert(img.end(), tail.begin(), tail.end());
    return img;
}

}  // namespace testutil
