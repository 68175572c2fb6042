// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// What a file is, by its content: its first bytes, its length and the
// digests of its blocks as stored and decrypted. Nothing here reads a file.
#include <algorithm>

#include "inspector/analysis.h"
#include "crypto/xxtea.h"
#include "platform/secret.h"

namespace {

// What the blocked readings of a file are weighed against.
struct shape {
    bool factoryLike = false;  // longer than the SBL region, a header at 8384 or a mode word
    bool factoryOnly = false;  // factory-like and never blocked: key material or a good CRC
    bool wholeBlocks = false;  // one or more whole blocks and nothing more
};

shape shape_of(const detect_input &in) {
    shape s;
    s.factoryLike = in.length > sblRegionSize &&
                    (has_marker(in.head, factoryHeaderOffset) ||
                     mode_kind(load_le32_padded(in.head, modeWordOffset)) != inspect_kind::no_key);
    s.factoryOnly = s.factoryLike && (may_carry_key_material(in.head) ||
                                      factory_crc_holds(in.head, in.length));
    const uint64_t whole = in.length / blockBytes * blockBytes;
    s.wholeBlocks = whole > 0 && whole == in.length;
    return s;
}

// A block trailer that holds, or the header in a file of whole blocks;
// against a factory-style image, a majority of good trailers, and none
// against one with a mode word or whose application CRC holds (its SBL may
// be a blocked image itself).
bool blocked_like(const shape &sh, const block_digest &d) {
    if (sh.factoryOnly) return false;
    if (d.bad == d.blocks && !(sh.wholeBlocks && has_marker(d.head.value, offsetHeader))) return false;
    return !sh.factoryLike || 2 * (d.blocks - d.bad) > d.blocks;
}

// The note of a blocked image whose word at 764 would make it factory-style.
std::string mode_word_note(uint32_t word) {
    const char *kind = mode_kind(word) == inspect_kind::factory ? "factory" : "development";
    const bool exact = word == factoryModeWord || word == devModeWord;
    return std::string("read as blocked, not as a ") + kind + " image: the word at 764 (" +
           hex32(word) + ") is " + (exact ? "the " : "one byte from the ") + kind +
           " mode word, but every check of the blocked image holds";
}

bool usable(const wiped<xxtea_key> *key) { return key != nullptr && key->value.ok; }

// A key file or disable-secure file: 256 bytes with the header at 192, as
// stored or decrypted under the key.
inspect_kind key_kind(const detect_input &in) {
    if (in.length != keyFileSize) return inspect_kind::unknown;
    if (has_marker(in.head, offsetHeader)) return inspect_kind::key_file;
    if (!usable(in.key)) return inspect_kind::unknown;
    wiped<key_block> plain;
    if (decrypt_key_block(in.head, *in.key, &plain) && has_marker(plain.value, offsetHeader))
        return inspect_kind::disable_secure;
    return inspect_kind::unknown;
}

}  // namespace

bool decrypt_key_block(std::span<const uint8_t> head, const wiped<xxtea_key> &key,
                       wiped<key_block> *out) {
    if (head.size() < keyFileSize) return false;
    std::copy_n(head.begin(), keyFileSize, out->value.begin());
    decrypt_chunks(out->value, keyFileSize, key.value.words);
    return true;
}

bool may_be_encrypted(std::span<const uint8_t> head, uint64_t length) {
    return !shape_of({head, length, nullptr, nullptr, nullptr}).factoryOnly;
}

detection detect_kind(const detect_input &in) {
    const shape sh = shape_of(in);
    if (blocked_like(sh, *in.plain)) return {inspect_kind::blocked, std::nullopt};
    const uint32_t word = load_le32_padded(in.head, modeWordOffset);
    if (sh.factoryLike && may_carry_key_material(in.head) &&
        holds_as_blocked(in.head, in.length, *in.plain))
        return {inspect_kind::blocked, mode_word_note(word)};
    const bool someBlocks = in.length >= blockBytes;
    if (usable(in.key) && in.decrypted != nullptr && someBlocks && !sh.factoryOnly &&
        blocked_like(sh, *in.decrypted))
        return {inspect_kind::encrypted, std::nullopt};
    if (sh.factoryLike) return {mode_kind(word), std::nullopt};
    const inspect_kind k = key_kind(in);
    if (k == inspect_kind::unknown && has_marker(in.head, offsetHeader))
        return {inspect_kind::application, std::nullopt};
    return {k, std::nullopt};
}
