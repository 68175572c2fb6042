// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Fuzz target: sblimage-inspect's analysis and both renderings. The first
// input byte chooses the half:
// - even: arbitrary files. Input: a name length byte and that many bytes of
//   the file name, a byte choosing a forced kind, a 16-bit key-file length
//   and that many key-file bytes, then the file's bytes. The file's kind is
//   detected with and without the key file, and it is checked as the chosen
//   kind (under the key file when the byte's bit 3 is set): each input takes
//   one forced kind, so that the fuzzer sees each as coverage of its own.
//   Every report must render as text and as well-formed JSON, no rendering
//   may show a derived key word, and none of a file that may carry key
//   material may show a word of bytes 512..575 or a CRC computed over them.
// - odd: built images. Input: the build (blocked, encrypted, factory,
//   development, no-key, by the first byte), then for blocked and encrypted
//   images a 16-bit tail length, 64 bytes of key material and the
//   application's bytes; for the others as the factory target's input. Each
//   image the build accepts must be found to be of its kind with every check
//   holding, also against the SBL it was built with.
#include <cinttypes>
#include <string_view>

#include "fuzz_support.h"
#include "inspector/inspect.h"
#include "inspector/analysis.h"
#include "support/json_reader.h"

namespace {

constexpr inspect_kind kKinds[] = {
    inspect_kind::unknown,     inspect_kind::blocked, inspect_kind::encrypted,
    inspect_kind::factory,     inspect_kind::development, inspect_kind::no_key,
    inspect_kind::key_file,    inspect_kind::disable_secure, inspect_kind::application,
};

// Whether a mode word, or one a byte off, lies at 764 of file: then bytes
// 512..575 may be a key file's key material.
bool may_hold_key_material(std::span<const uint8_t> file) {
    if (file.size() <= keyMaterialOffset) return false;
    const uint32_t word = load_le32_padded(file, modeWordOffset);
    for (uint32_t mode : {factoryModeWord, devModeWord}) {
        int same = 0;
        for (int b = 0; b < 4; ++b) same += ((word ^ mode) >> (8 * b) & 0xFFu) == 0;
        if (same >= 3) return true;
    }
    return false;
}

// Whether text is one well-formed JSON object followed by a newline.
bool json_document(const std::string &text) {
    if (text.empty() || text.front() != '{' || text.back() != '\n') return false;
    try {
        testutil::parse_json(text.substr(0, text.size() - 1));
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// Aborts unless the report holds together: a forced kind kept, ok() as the
// checks say.
void check_report(const inspect_report &r, size_t length, inspect_kind forced) {
    FUZZ_CHECK(r.length == length);
    FUZZ_CHECK(r.forced == (forced != inspect_kind::unknown));
    if (r.forced) FUZZ_CHECK(r.kind == forced);
    bool all = true;
    for (const inspect_check &c : r.checks) all = all && c.ok;
    FUZZ_CHECK(r.ok() == (r.kind != inspect_kind::unknown && all));
}

// Whether word is one the report may show in hex for reasons of its own: a
// word of the file or of its decrypted forms, a CRC it computed, or a
// constant it compares with. decrypted is the file's whole blocks decrypted
// when the report is of an encrypted image, else empty.
bool shown_for_its_own_sake(uint32_t word, const inspect_report &r,
                            std::span<const uint8_t> file, std::span<const uint8_t> decrypted,
                            std::span<const uint8_t> decryptedKeyBlock) {
    auto in_bytes = [word](std::span<const uint8_t> b) {
        for (size_t o = 0; o + 4 <= b.size(); ++o)
            if (load_le32(b, o) == word) return true;
        return false;
    };
    const uint32_t constants[] = {IMG_HEADER_MARKER, factoryModeWord, devModeWord, 0u, 0xFFFFFFFFu};
    for (uint32_t c : constants)
        if (word == c) return true;
    return (r.hasCrc && word == r.crcComputed) || in_bytes(file) || in_bytes(decrypted) ||
           in_bytes(decryptedKeyBlock);
}

// Aborts when text shows one of the key's words in hex, unless the report
// shows that word for its own sake.
void check_no_key_words(std::string_view text, const uint32_t key[4], const inspect_report &r,
                        std::span<const uint8_t> file, std::span<const uint8_t> decrypted,
                        std::span<const uint8_t> decryptedKeyBlock) {
    for (int k = 0; k < 4; ++k) {
        char hex[12];
        std::snprintf(hex, sizeof hex, "%08" PRIx32, key[k]);
        if (text.find(hex) == std::string_view::npos) continue;
        FUZZ_CHECK(shown_for_its_own_sake(key[k], r, file, decrypted, decryptedKeyBlock));
    }
}

// Aborts when text, the report of a file that may carry key material, shows
// in hex a word of bytes 512..575 (as stored or decrypted) or the CRC of a
// block holding any of them, unless the word is also one of the file's
// bytes elsewhere, a decrypted header's or a constant; and when a blocked or
// encrypted report of it keeps the whole-image CRC it computed, unless every
// check holds and that CRC is the stored one.
void check_no_key_material(std::string_view text, const inspect_report &r,
                           std::span<const uint8_t> file, std::span<const uint8_t> decrypted,
                           std::span<const uint8_t> decryptedKeyBlock) {
    const bool blockedKind =
        r.kind == inspect_kind::blocked || r.kind == inspect_kind::encrypted;
    FUZZ_CHECK(!(blockedKind && r.hasCrc) || (r.ok() && r.crcComputed == r.header.crc_value));
    std::vector<uint32_t> secret;
    for (std::span<const uint8_t> b : {file, decrypted}) {
        for (size_t o = keyMaterialOffset; o + 4 <= std::min(b.size(), size_t{576}); ++o)
            secret.push_back(load_le32(b, o));
        for (size_t k = 1; k <= 2 && (k + 1) * blockBytes <= b.size(); ++k)
            secret.push_back(fuzz::crc32(b.subspan(k * blockBytes, blockDataBytes)));
    }
    auto in_bytes = [](uint32_t word, std::span<const uint8_t> b) {
        for (size_t o = 0; o + 4 <= b.size(); ++o)
            if (load_le32(b, o) == word) return true;
        return false;
    };
    const uint32_t constants[] = {IMG_HEADER_MARKER, factoryModeWord, devModeWord, 0u, 0xFFFFFFFFu};
    for (uint32_t w : secret) {
        char hex[12];
        std::snprintf(hex, sizeof hex, "%08" PRIx32, w);
        if (text.find(hex) == std::string_view::npos) continue;
        const bool own = std::find(std::begin(constants), std::end(constants), w) !=
                             std::end(constants) ||
                         (!blockedKind && r.hasCrc && w == r.crcComputed) ||
                         in_bytes(w, file.first(std::min(file.size(), keyMaterialOffset))) ||
                         (file.size() > 576 && in_bytes(w, file.subspan(576))) ||
                         in_bytes(w, decrypted.first(std::min(decrypted.size(), blockBytes))) ||
                         in_bytes(w, decryptedKeyBlock);
        FUZZ_CHECK(own);
    }
}

void arbitrary_file(fuzz::Reader in) {
    const std::span<const uint8_t> nameBytes = in.bytes(in.u8() % 33);
    const std::string name(nameBytes.begin(), nameBytes.end());
    const uint32_t choice = in.u8();
    const std::span<const uint8_t> keyFile = in.bytes(in.u16() % 300);
    const std::span<const uint8_t> file = in.rest;

    uint32_t key[4] = {};
    std::vector<uint8_t> keyBlock;  // the file's first 256 bytes, decrypted
    std::vector<uint8_t> image;     // the file's whole blocks, decrypted
    if (keyFile.size() >= keyMaterialSize) {
        fuzz::derive_key(keyFile, key);
        image.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(
                                                      file.size() / blockBytes * blockBytes));
        decrypt_chunks(image, blockBytes, key);
        if (file.size() >= keyFileSize) {
            keyBlock.assign(file.begin(), file.begin() + keyFileSize);
            decrypt_chunks(keyBlock, keyFileSize, key);
        }
    }
    const std::pair<inspect_kind, bool> runs[] = {
        {inspect_kind::unknown, false},
        {inspect_kind::unknown, true},
        {kKinds[1 + choice % 8], (choice & 8) != 0},
    };
    for (const auto &[forced, withKey] : runs) {
        std::optional<std::span<const uint8_t>> k;
        if (withKey) k = keyFile;
        const inspect_report r = inspect_bytes(file, k, forced);
        check_report(r, file.size(), forced);
        const std::span<const uint8_t> decrypted =
            r.kind == inspect_kind::encrypted && withKey ? std::span<const uint8_t>(image)
                                              : std::span<const uint8_t>();
        const std::string json = inspect_render_json(r, name);
        FUZZ_CHECK(json_document(json));
        // The same pass fed in runs of another length gives the same report.
        inspect_pass pass({k, forced, std::nullopt},
                          file.first(std::min(file.size(), inspectHeadBytes)), file.size());
        const size_t run = (1 + choice / 16) * blockBytes;
        const size_t whole = file.size() / blockBytes * blockBytes;
        app_hash app;
        app.source = pass.app_plan();
        application_sha256 appDigest;
        for (size_t off = 0; off < whole; off += run) {
            const std::span<const uint8_t> blocks = file.subspan(off, std::min(run, whole - off));
            const std::span<const uint8_t> plain = pass.feed(blocks);
            app_digest_feed(&appDigest, app.source, off,
                            app.source == app_source::decrypted_blocks ? plain : blocks);
        }
        app_digest_feed(&appDigest, app.source, whole, file.subspan(whole));
        if (app.source != app_source::none)
            app.result = application_sha256_finish(&appDigest, &app.digest);
        file_hash hash;
        hash.result = sha256_of(file, &hash.digest);
        const inspect_report fed = pass.finish(hash, app);
        FUZZ_CHECK(static_cast<bool>(hash.result) && fed.sha256.size() == 64);
        FUZZ_CHECK(inspect_render_json(fed, name) == json);
        const std::string text = inspect_render_text(r, name);
        FUZZ_CHECK(text.find(r.ok() ? "\nresult  ok, " : "\nresult  FAIL, ") != std::string::npos);
        // Rendered under a neutral name: the given one may hold anything.
        const std::string neutral[] = {inspect_render_text(r, "f"), inspect_render_json(r, "f")};
        for (const std::string &t : neutral) {
            if (withKey && keyFile.size() >= keyMaterialSize)
                check_no_key_words(t, key, r, file, decrypted, keyBlock);
            if (may_hold_key_material(file))
                check_no_key_material(t, r, file, decrypted, keyBlock);
        }
    }
}

// The kind to inspect a built image of kind as: unknown (detect it), but an
// encrypted image longer than the SBL region with a mode word at 764 is
// taken for a factory-style one and must be checked as its kind. (A blocked
// one is found as blocked: every check of it holds.)
inspect_kind detect_as(std::span<const uint8_t> img, inspect_kind kind) {
    return kind == inspect_kind::encrypted && img.size() > sblRegionSize &&
                   may_hold_key_material(img)
               ? kind
               : inspect_kind::unknown;
}

// Aborts unless img is found to be of kind, under the key file when given,
// with every check holding, and also when checked as that kind.
void expect_valid(std::span<const uint8_t> img, std::optional<std::span<const uint8_t>> keyFile,
                  inspect_kind kind) {
    for (inspect_kind forced : {detect_as(img, kind), kind}) {
        const inspect_report r = inspect_bytes(img, keyFile, forced);
        check_report(r, img.size(), forced);
        if (r.kind != kind || !r.ok()) {
            std::fprintf(stderr, "%s", inspect_render_text(r, "built").c_str());
            FUZZ_CHECK(r.kind == kind && r.ok());
        }
    }
}

void built_blocked(fuzz::Reader in, bool encrypted) {
    const size_t tail = in.u16();
    const std::span<const uint8_t> material = in.bytes(keyMaterialSize);
    const std::vector<uint8_t> app = fuzz::application(in.rest, tail);
    const std::optional<std::vector<uint8_t>> img = fuzz::blocked_build(app);
    if (!img) return;
    if (!encrypted) {
        expect_valid(*img, std::nullopt, inspect_kind::blocked);
        if (material.size() == keyMaterialSize) expect_valid(*img, material, inspect_kind::blocked);
        return;
    }
    if (material.size() < keyMaterialSize) return;  // no key file to encrypt with
    uint32_t key[4];
    fuzz::derive_key(material, key);
    std::vector<uint8_t> enc = *img;
    encrypt_blocks(enc, key);
    expect_valid(enc, material, inspect_kind::encrypted);
    // What --decrypt writes: the blocked image, decrypted in place.
    const std::span<const uint8_t> dec = inspect_decrypt(enc, material.first<keyMaterialSize>());
    FUZZ_CHECK(std::equal(dec.begin(), dec.end(), img->begin(), img->end()));
}

void built_factory(fuzz::Reader in, int32_t mode) {
    const size_t appLen = in.u16();
    const size_t tail = in.u16();
    std::vector<uint8_t> material(keyMaterialSize, 0);
    const std::span<const uint8_t> given = in.bytes(keyMaterialSize);
    std::copy(given.begin(), given.end(), material.begin());
    const std::vector<uint8_t> app = fuzz::application(in.bytes(appLen), tail);
    const std::span<const uint8_t> sbl = in.rest;
    if (sbl.size() > sblRegionSize) return;  // the build refuses it

    std::vector<uint8_t> image(sblRegionSize + (app.size() + 255) / 256 * 256, 0xFF);
    std::copy(app.begin(), app.end(), image.begin() + sblRegionSize);
    if (!factory_image_assemble(image, app.size(), sbl, material,
                                static_cast<factory_mode>(mode), fuzz::quiet())) return;

    if (mode == 2) {
        // An SBL of its own may hold a mode word (or one a byte off) at 764:
        // such an image cannot be told from a factory or development one.
        if (may_hold_key_material(image)) return;
        expect_valid(image, std::nullopt, inspect_kind::no_key);
        FUZZ_CHECK(inspect_bytes(image, std::nullopt, inspect_kind::no_key, sbl).ok());
        return;
    }
    const inspect_kind kind = mode == 1 ? inspect_kind::factory : inspect_kind::development;
    expect_valid(image, material, kind);
    // The SBL region is the SBL as the build laid it out.
    FUZZ_CHECK(inspect_bytes(image, material, kind, sbl).ok());
    // Without the key file only the presence of key material is judged.
    const inspect_report r = inspect_bytes(image, std::nullopt, inspect_kind::unknown);
    const bool present =
        std::any_of(material.begin(), material.end(), [](uint8_t b) { return b != 0xFF; });
    FUZZ_CHECK(r.kind == kind && r.ok() == present);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(fuzz::quiet() != nullptr);
    FUZZ_CHECK(fuzz::memory_file() != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in{std::span<const uint8_t>(data, size)};
    const uint32_t op = in.u8();
    if (op % 2 == 0) {
        arbitrary_file(in);
        return 0;
    }
    switch (op / 2 % 5) {
        case 0: built_blocked(in, false); break;
        case 1: built_blocked(in, true); break;
        case 2: built_factory(in, 1); break;
        case 3: built_factory(in, 3); break;
        default: built_factory(in, 2); break;
    }
    return 0;
}
