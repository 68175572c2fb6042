// What a file holds and whether it holds together: detection by content, the
// checks of each kind, and the text and JSON forms of the report.
#include "inspect.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "crc_drv.h"
#include "image_layout.h"
#include "img_header.h"
#include "key_derive.h"
#include "xxtea.h"
#include "secret.h"
#include "text_escape.h"

namespace {

constexpr size_t factoryHeaderOffset = sblRegionSize + offsetHeader;  // 8384

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::string version_text(const IMG_HEADER_T &h) {
    char b[40];
    std::snprintf(b, sizeof b, "%u.%u.%u", h.userFmwrVersion >> 16, h.userFmwrVersion & 0xFFFFu,
                  h.userFmwrRevision & 0xFFFFu);
    return b;
}

int64_t at(size_t offset) { return static_cast<int64_t>(offset); }

void add(inspect_report &r, const char *name, bool ok, int64_t offset, std::string detail) {
    r.checks.push_back(inspect_check{name, ok, offset, std::move(detail)});
}

// A check that a word holds one value; shown in hex or in decimal.
void expect_word(inspect_report &r, const char *name, size_t offset, uint32_t found, uint32_t want,
                 bool hex) {
    auto show = [hex](uint32_t v) { return hex ? hex32(v) : std::to_string(v); };
    std::string detail = show(found);
    if (found != want) detail += ", expected " + show(want);
    add(r, name, found == want, at(offset), detail);
}

uint32_t crc_len_for(uint64_t imgLen) {
    return imgLen > maxCrcLen ? maxCrcLen : static_cast<uint32_t>(imgLen);
}

// The XXTEA key of a key file's first 64 bytes; wiped when it goes.
struct secret_key {
    bool ok = false;
    uint32_t words[4] = {};
    secret_key() = default;
    secret_key(const secret_key &) = delete;
    secret_key &operator=(const secret_key &) = delete;
    ~secret_key() { wipe(words); }

    void derive(std::span<const uint8_t, keyMaterialSize> material) {
        key_derive_bytes(material, words);
        ok = true;
    }
};

// What the checks of a blocked image need of the whole 260-byte blocks of a
// file, read as stored or decrypted: their trailers, the whole-image CRC as
// the build computes it (the data bytes of every block, 204..207 left out)
// and block 0's data bytes, which hold the header.
struct block_digest {
    uint64_t blocks = 0;
    uint64_t bad = 0;
    int64_t firstBad = -1;
    uint32_t crc = 0;                        // when blocks > 0
    std::array<uint8_t, blockDataBytes> head{};  // when blocks > 0
};

// The digest of the whole blocks of img, each decrypted under key first when
// key is given. One block at a time: no copy of the image is made.
block_digest digest_blocks(std::span<const uint8_t> img, const secret_key *key) {
    block_digest d;
    d.blocks = img.size() / blockBytes;
    std::array<uint8_t, blockBytes> plain{};
    uint32_t crc = 0;
    CRC32_Initialise(&crc);
    for (size_t k = 0; k < d.blocks; ++k) {
        std::span<const uint8_t> block = img.subspan(k * blockBytes, blockBytes);
        if (key != nullptr) {
            std::copy(block.begin(), block.end(), plain.begin());
            decrypt_chunks(plain, blockBytes, key->words);
            block = plain;
        }
        const uint32_t want = CRC32_Compute(block.data(), static_cast<int32_t>(blockDataBytes));
        if (want != load_le32(block, blockDataBytes) && d.bad++ == 0)
            d.firstBad = static_cast<int64_t>(k);
        if (k == 0) {
            std::copy_n(block.begin(), blockDataBytes, d.head.begin());
            CRC32_Generate(&crc, block.data(), static_cast<int32_t>(offsetCrc));
            CRC32_Generate(&crc, block.data() + offsetCrc + 4,
                           static_cast<int32_t>(blockDataBytes - offsetCrc - 4));
        } else {
            CRC32_Generate(&crc, block.data(), static_cast<int32_t>(blockDataBytes));
        }
    }
    CRC32_Complete(&crc);
    d.crc = crc;
    return d;
}

bool has_marker(std::span<const uint8_t> bytes, size_t offset) {
    return load_le32_padded(bytes, offset) == IMG_HEADER_MARKER;
}

// The factory-style kind a mode word names. A word that differs from a mode
// word in one byte only is taken as that mode, damaged; any other word means
// an image without key material.
inspect_kind mode_kind(uint32_t word) {
    const std::pair<uint32_t, inspect_kind> modes[] = {{factoryModeWord, inspect_kind::factory},
                                                       {devModeWord, inspect_kind::development}};
    for (const auto &[mode, kind] : modes) {
        int same = 0;
        for (int i = 0; i < 4; ++i) same += ((word ^ mode) >> (8 * i) & 0xFFu) == 0;
        if (same >= 3) return kind;
    }
    return inspect_kind::no_key;
}

// Whether bytes 512..575 of file may be a key file's key material: a mode
// word, or one a byte off, lies at 764. No value computed from those bytes
// or stored in them may then be shown.
bool may_carry_key_material(std::span<const uint8_t> file) {
    return file.size() > keyMaterialOffset &&
           mode_kind(load_le32_padded(file, modeWordOffset)) != inspect_kind::no_key;
}

// "factory", "development", "damaged" (one byte off either) or "none".
const char *mode_name(uint32_t word) {
    if (word == factoryModeWord) return "factory";
    if (word == devModeWord) return "development";
    return mode_kind(word) == inspect_kind::no_key ? "none" : "damaged";
}

const char *kind_text(inspect_kind kind) {
    switch (kind) {
        case inspect_kind::blocked: return "blocked CRC image";
        case inspect_kind::encrypted: return "encrypted blocked image";
        case inspect_kind::factory: return "factory image";
        case inspect_kind::development: return "development image";
        case inspect_kind::no_key: return "image without key material";
        case inspect_kind::key_file: return "key file";
        case inspect_kind::disable_secure: return "disable-secure file";
        case inspect_kind::unknown: break;
    }
    return "not recognised";
}

// Records the header at file offset base and checks its marker, image type
// and covered length.
void judge_header_start(inspect_report &r, const IMG_HEADER_T &h, size_t base, uint32_t wantType,
                        uint32_t wantCrcLen) {
    r.hasHeader = true;
    r.headerOffset = base;
    r.header = h;
    expect_word(r, "header_marker", base + hdr_header_marker, h.header_marker, IMG_HEADER_MARKER,
                true);
    expect_word(r, "img_type", base + hdr_img_type, h.img_type, wantType, false);
    expect_word(r, "crc_len", base + hdr_crc_len, h.crc_len, wantCrcLen, false);
}

// Marker, image type, covered length and version of an application header
// that lies at file offset base.
void judge_image_header(inspect_report &r, const IMG_HEADER_T &h, size_t base,
                        uint32_t wantCrcLen) {
    judge_header_start(r, h, base, IMG_NORMAL, wantCrcLen);
    const bool set = img_header_version_set(h);
    add(r, "version", set, at(base + hdr_userFmwrVersion),
        set ? version_text(h)
            : "not set: version " + hex32(h.userFmwrVersion) + ", revision " +
                  hex32(h.userFmwrRevision));
}

// The crc_value check; with withheld, the computed CRC is neither shown nor
// kept in the report.
void judge_crc(inspect_report &r, size_t offset, uint32_t stored, uint32_t computed,
               bool withheld = false) {
    if (withheld) {
        add(r, "crc_value", stored == computed, at(offset),
            hex32(stored) + (stored == computed ? "" : ", not the computed CRC (withheld)"));
        return;
    }
    r.hasCrc = true;
    r.crcComputed = computed;
    std::string detail = hex32(stored);
    if (stored != computed) detail += ", computed " + hex32(computed);
    add(r, "crc_value", stored == computed, at(offset), detail);
}

bool all_hold(const inspect_report &r) {
    return std::all_of(r.checks.begin(), r.checks.end(),
                       [](const inspect_check &c) { return c.ok; });
}

// A blocked image: s is the digest of its whole blocks in plain form, head
// the bytes to take the header from when there is no whole block. withheld:
// the file may carry key material, so its whole-image CRC is not shown
// unless every check holds; it then equals the stored CRC, which the report
// shows in any case.
void inspect_blocked(inspect_report &r, const block_digest &s, std::span<const uint8_t> head,
                     bool withheld) {
    const uint64_t whole = s.blocks * blockBytes;
    if (s.blocks > 0 && r.length == whole) {
        add(r, "length", true, -1,
            std::to_string(r.length) + " bytes: " + std::to_string(s.blocks) + " blocks of 260");
    } else {
        add(r, "length", false, at(whole),
            std::to_string(r.length) + " bytes: " + std::to_string(s.blocks) +
                " whole 260-byte blocks and " + std::to_string(r.length - whole) + " bytes more");
    }

    // crc_len as the build wrote it for as many blocks as the file started.
    const uint64_t started = (r.length + blockBytes - 1) / blockBytes;
    const IMG_HEADER_T h = img_header_load(s.blocks > 0 ? std::span<const uint8_t>(s.head) : head);
    judge_image_header(r, h, offsetHeader, crc_len_for(started * blockDataBytes));
    if (s.blocks > 0)
        judge_crc(r, offsetCrc, h.crc_value, s.crc, withheld);
    else
        add(r, "crc_value", false, at(offsetCrc), "no whole block to compute it over");

    r.hasBlocks = true;
    r.blocks = s.blocks;
    r.badBlocks = s.bad;
    r.firstBadBlock = s.firstBad;
    if (s.blocks == 0) {
        add(r, "block_trailers", false, -1, "no whole block");
    } else if (s.bad == 0) {
        add(r, "block_trailers", true, -1, "all " + std::to_string(s.blocks) + " hold");
    } else {
        const size_t first = static_cast<size_t>(s.firstBad) * blockBytes;
        add(r, "block_trailers", false, at(first),
            std::to_string(s.bad) + " of " + std::to_string(s.blocks) +
                " blocks bad; the first is block " + std::to_string(s.firstBad) + " (trailer at " +
                std::to_string(first + blockDataBytes) + ")");
    }
    if (!withheld) return;
    if (all_hold(r)) {
        r.hasCrc = true;
        r.crcComputed = s.crc;
    } else {
        r.notes.push_back("computed CRCs are withheld: the file carries key material "
                          "(a mode word at 764, bytes 512..575)");
    }
}

// Whether file, taken for factory-style for its mode word at 764, holds as
// a blocked image: its length, header, whole-image CRC and every block
// trailer. Against all of that a mode word is four bytes of application.
bool holds_as_blocked(std::span<const uint8_t> file, const block_digest &plain) {
    inspect_report trial;
    trial.length = file.size();
    inspect_blocked(trial, plain, file.first(std::min(file.size(), blockDataBytes)), false);
    return all_hold(trial);
}

// The note of a blocked image whose word at 764 would make it factory-style.
std::string mode_word_note(uint32_t word) {
    const char *kind = mode_kind(word) == inspect_kind::factory ? "factory" : "development";
    const bool exact = word == factoryModeWord || word == devModeWord;
    return std::string("read as blocked, not as a ") + kind + " image: the word at 764 (" +
           hex32(word) + ") is " + (exact ? "the " : "one byte from the ") + kind +
           " mode word, but every check of the blocked image holds";
}

// The CRC of a factory-style application as the build computes it, over
// its first crcLen bytes with 0xFF for whatever a short file lacks; app is
// not empty.
uint32_t factory_crc_of(std::span<const uint8_t> app, uint32_t crcLen) {
    std::vector<uint8_t> covered(crcLen, 0xFF);
    std::copy_n(app.begin(), std::min<size_t>(app.size(), crcLen), covered.begin());
    return factory_app_crc(covered, crcLen);
}

// Whether file is a factory-style image whose application CRC holds: then
// no blocks its SBL region may hold make it a blocked image.
bool factory_crc_holds(std::span<const uint8_t> file) {
    if (file.size() <= sblRegionSize) return false;
    std::span<const uint8_t> app = file.subspan(sblRegionSize);
    const size_t imgLen = (app.size() + blockDataBytes - 1) / blockDataBytes * blockDataBytes;
    return load_le32_padded(app, offsetCrc) == factory_crc_of(app, crc_len_for(imgLen));
}

// A factory, development or key-less image. keyMaterial is the key file's
// first 64 bytes when a key file was given.
void inspect_factory(inspect_report &r, std::span<const uint8_t> file, inspect_kind kind,
                     std::optional<std::span<const uint8_t>> keyMaterial) {
    std::span<const uint8_t> app =
        file.size() > sblRegionSize ? file.subspan(sblRegionSize) : std::span<const uint8_t>{};
    if (app.empty()) {
        add(r, "length", false, at(file.size()),
            std::to_string(file.size()) + " bytes: no application after the 8192-byte SBL region");
    } else if (app.size() % blockDataBytes != 0) {
        add(r, "length", false, at(sblRegionSize + app.size() / blockDataBytes * blockDataBytes),
            std::to_string(file.size()) + " bytes: the application after the SBL region has " +
                std::to_string(app.size()) + " bytes, not a multiple of 256");
    } else {
        add(r, "length", true, -1,
            std::to_string(file.size()) + " bytes: 8192-byte SBL region and " +
                std::to_string(app.size()) + "-byte application");
    }

    const uint32_t word = load_le32_padded(file, modeWordOffset);
    r.hasMode = true;
    r.modeWord = word;
    r.mode = mode_name(word);
    if (kind == inspect_kind::factory || kind == inspect_kind::development) {
        const bool factory = kind == inspect_kind::factory;
        const uint32_t want = factory ? factoryModeWord : devModeWord;
        std::string detail = hex32(word) + " (" + r.mode + ")";
        if (word != want)
            detail += ", expected " + hex32(want) + (factory ? " (factory)" : " (development)");
        add(r, "mode_word", word == want, at(modeWordOffset), detail);

        std::array<uint8_t, keyMaterialSize> region{};
        for (size_t i = 0; i < region.size(); ++i) {
            const size_t o = keyMaterialOffset + i;
            region[i] = o < file.size() ? file[o] : uint8_t{0xFF};
        }
        if (keyMaterial) {
            auto diff = std::mismatch(region.begin(), region.end(), keyMaterial->begin());
            const size_t i = static_cast<size_t>(diff.first - region.begin());
            const bool same = i == region.size();
            r.keyMaterial = same ? "matches" : "differs";
            add(r, "key_material", same, at(keyMaterialOffset + (same ? 0 : i)),
                same ? "equals the key file's first 64 bytes"
                     : "differs from the key file's first 64 bytes from here on");
        } else {
            const bool present =
                std::any_of(region.begin(), region.end(), [](uint8_t b) { return b != 0xFF; });
            r.keyMaterial = present ? "present" : "absent";
            add(r, "key_material", present, at(keyMaterialOffset),
                present ? "present (not compared: no key file given)"
                        : "absent: bytes 512..575 are all 0xFF");
        }
        wipe(region);
    } else {
        const bool none = word != factoryModeWord && word != devModeWord;
        add(r, "mode_word", none, at(modeWordOffset),
            none ? "none (" + hex32(word) + ")"
                 : hex32(word) + " is the " + r.mode + " mode word, expected none");
        r.keyMaterial = "none";
        r.notes.push_back("no key material: bytes 512..575 and 764..767 are the SBL's own");
        if (keyMaterial) r.notes.push_back("the key file is not used: this kind carries no key");
    }

    const size_t imgLen = (app.size() + blockDataBytes - 1) / blockDataBytes * blockDataBytes;
    const uint32_t crcLen = crc_len_for(imgLen);
    const IMG_HEADER_T h = img_header_load(app);
    judge_image_header(r, h, factoryHeaderOffset, crcLen);
    if (app.empty()) {
        add(r, "crc_value", false, at(sblRegionSize + offsetCrc),
            "no application to compute it over");
    } else {
        judge_crc(r, sblRegionSize + offsetCrc, h.crc_value, factory_crc_of(app, crcLen));
    }
}

// A key file or (decrypted) disable-secure file: block is its plain 256
// bytes, or fewer when the file is short.
void inspect_key_block(inspect_report &r, std::span<const uint8_t> block, uint32_t wantType) {
    add(r, "length", r.length == keyFileSize,
        r.length == keyFileSize ? -1 : at(std::min<uint64_t>(r.length, keyFileSize)),
        std::to_string(r.length) + " bytes" + (r.length == keyFileSize ? "" : ", expected 256"));
    const IMG_HEADER_T h = img_header_load(block);
    judge_header_start(r, h, offsetHeader, wantType, 0);
    expect_word(r, "crc_value", offsetHeader + hdr_crc_value, h.crc_value, 0, true);
    const bool zero = h.userFmwrVersion == 0 && h.userFmwrRevision == 0;
    std::string detail =
        "version " + hex32(h.userFmwrVersion) + ", revision " + hex32(h.userFmwrRevision);
    add(r, "version", zero, at(offsetHeader + hdr_userFmwrVersion),
        zero ? detail : detail + ", expected both 0");
}

void explain_unknown(inspect_report &r, std::span<const uint8_t> file, bool haveKey) {
    const size_t len = file.size();
    r.notes.push_back(len < blockBytes ? "not a blocked image: shorter than one 260-byte block"
                                      : "not a blocked image: no block trailer holds");
    if (has_marker(file, offsetHeader))
        r.notes.push_back("an application header at 192: perhaps an application not yet built");
    r.notes.push_back(haveKey ? "not an encrypted image or disable-secure file: nothing decrypts "
                                "under the given key to a header or a valid block"
                              : "an encrypted image or disable-secure file needs its key file "
                                "to be recognised");
    r.notes.push_back(len <= sblRegionSize
                          ? "not a factory-style image: not longer than the 8192-byte SBL region"
                          : "not a factory-style image: no header at 8384 and no mode word at 764");
    r.notes.push_back(len != keyFileSize ? "not a key file: not 256 bytes"
                                         : "not a key file: no header at 192");
    add(r, "kind", false, -1, "not recognised as any kind (see the notes)");
}

// Length of the valid UTF-8 sequence of two to four bytes at s[i], or 0:
// no overlong forms, surrogates or code points past U+10FFFF.
size_t utf8_sequence(std::string_view s, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
    if (len == 0 || i + len > s.size()) return 0;
    uint32_t cp = lead & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0u) != 0x80u) return 0;
        cp = cp << 6 | (c & 0x3Fu);
    }
    const uint32_t least = len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u;
    if (cp < least || cp > 0x10FFFFu || (cp >= 0xD800u && cp <= 0xDFFFu)) return 0;
    return len;
}

// s as a JSON string. s may be any bytes (a file name): each byte that is not
// part of a valid UTF-8 sequence becomes U+FFFD, so that the text stays UTF-8.
void json_string(std::string &out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", u);
            out += b;
        } else if (u < 0x80) {
            out += c;
        } else if (const size_t len = utf8_sequence(s, i); len > 0) {
            out.append(s.substr(i, len));
            i += len - 1;
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    out += '"';
}

// A comma-separated JSON object built field by field.
struct json_object {
    std::string &out;
    bool first = true;
    explicit json_object(std::string &o) : out(o) { out += '{'; }
    void close() { out += '}'; }
    std::string &key(const char *k) {
        if (!first) out += ',';
        first = false;
        json_string(out, k);
        out += ':';
        return out;
    }
    void str(const char *k, std::string_view v) { json_string(key(k), v); }
    void num(const char *k, uint64_t v) { key(k) += std::to_string(v); }
    void num_or_null(const char *k, bool has, int64_t v) {
        key(k) += has ? std::to_string(v) : "null";
    }
    void boolean(const char *k, bool v) { key(k) += v ? "true" : "false"; }
    void null(const char *k) { key(k) += "null"; }
};

}  // namespace

bool inspect_report::ok() const { return kind != inspect_kind::unknown && all_hold(*this); }

const char *inspect_kind_name(inspect_kind kind) {
    switch (kind) {
        case inspect_kind::blocked: return "blocked";
        case inspect_kind::encrypted: return "encrypted";
        case inspect_kind::factory: return "factory";
        case inspect_kind::development: return "development";
        case inspect_kind::no_key: return "no-key";
        case inspect_kind::key_file: return "key";
        case inspect_kind::disable_secure: return "disable-secure";
        case inspect_kind::unknown: break;
    }
    return "unknown";
}

std::optional<inspect_kind> inspect_kind_from_name(std::string_view name) {
    static constexpr inspect_kind kinds[] = {
        inspect_kind::blocked,     inspect_kind::encrypted, inspect_kind::factory,
        inspect_kind::development, inspect_kind::no_key,    inspect_kind::key_file,
        inspect_kind::disable_secure};
    const auto *it = std::find_if(std::begin(kinds), std::end(kinds),
                                  [name](inspect_kind k) { return name == inspect_kind_name(k); });
    if (it == std::end(kinds)) return std::nullopt;
    return *it;
}

bool inspect_kind_needs_key(inspect_kind kind) {
    return kind == inspect_kind::encrypted || kind == inspect_kind::disable_secure;
}

inspect_report inspect_bytes(std::span<const uint8_t> file,
                             std::optional<std::span<const uint8_t>> keyFile, inspect_kind forced) {
    inspect_report r;
    r.length = file.size();
    r.forced = forced != inspect_kind::unknown;

    secret_key key;
    std::optional<std::span<const uint8_t>> material;
    if (keyFile) {
        if (keyFile->size() < keyMaterialSize) {
            add(r, "key", false, -1,
                "the key file has " + std::to_string(keyFile->size()) + " bytes, a key needs 64");
        } else {
            material = keyFile->first(keyMaterialSize);
            key.derive(keyFile->first<keyMaterialSize>());
        }
    }

    const size_t whole = file.size() / blockBytes * blockBytes;
    const block_digest plain = digest_blocks(file.first(whole), nullptr);
    std::optional<block_digest> enc;  // of the blocks decrypted, once needed
    auto decrypted = [&]() -> const block_digest & {
        if (!enc) enc = digest_blocks(file.first(whole), &key);
        return *enc;
    };
    std::vector<uint8_t> keyBlock;  // a disable-secure file's decrypted bytes
    auto decrypt_key_block = [&] {
        if (file.size() < keyFileSize) return false;
        keyBlock.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keyFileSize));
        decrypt_chunks(keyBlock, keyFileSize, key.words);
        return true;
    };

    inspect_kind kind = forced;
    if (kind == inspect_kind::unknown) {
        const bool factoryLike =
            file.size() > sblRegionSize &&
            (has_marker(file, factoryHeaderOffset) ||
             mode_kind(load_le32_padded(file, modeWordOffset)) != inspect_kind::no_key);
        // A block trailer that holds, or the header in a file of whole
        // blocks; against a factory-style image, a majority of good trailers,
        // and none against one with a mode word or whose application CRC
        // holds (its SBL may be a blocked image itself).
        const bool factoryOnly =
            factoryLike && (may_carry_key_material(file) || factory_crc_holds(file));
        const bool wholeBlocks = whole > 0 && whole == file.size();
        auto blocked_like = [&](const block_digest &s) {
            if (factoryOnly) return false;
            if (s.bad == s.blocks && !(wholeBlocks && has_marker(s.head, offsetHeader)))
                return false;
            return !factoryLike || 2 * (s.blocks - s.bad) > s.blocks;
        };
        if (blocked_like(plain)) {
            kind = inspect_kind::blocked;
        } else if (factoryLike && may_carry_key_material(file) && holds_as_blocked(file, plain)) {
            kind = inspect_kind::blocked;
            r.notes.push_back(mode_word_note(load_le32_padded(file, modeWordOffset)));
        } else if (key.ok && whole > 0 && !factoryOnly && blocked_like(decrypted())) {
            kind = inspect_kind::encrypted;
        } else if (factoryLike) {
            kind = mode_kind(load_le32_padded(file, modeWordOffset));
        } else if (file.size() == keyFileSize && has_marker(file, offsetHeader)) {
            kind = inspect_kind::key_file;
        } else if (file.size() == keyFileSize && key.ok && decrypt_key_block() &&
                   has_marker(keyBlock, offsetHeader)) {
            kind = inspect_kind::disable_secure;
        }
    }
    r.kind = kind;

    switch (kind) {
        case inspect_kind::unknown: explain_unknown(r, file, key.ok); break;
        case inspect_kind::blocked:
            inspect_blocked(r, plain, file.first(std::min(file.size(), blockDataBytes)),
                            may_carry_key_material(file));
            break;
        case inspect_kind::encrypted:
            if (!key.ok) {
                add(r, "key", false, -1,
                    "an encrypted image can be checked only under its key file");
                break;
            }
            r.notes.push_back("the header and the trailers are those of the decrypted blocks");
            inspect_blocked(r, decrypted(), {}, may_carry_key_material(file));
            break;
        case inspect_kind::factory:
        case inspect_kind::development:
        case inspect_kind::no_key: inspect_factory(r, file, kind, material); break;
        case inspect_kind::key_file:
            inspect_key_block(r, file.first(std::min(file.size(), keyFileSize)), IMG_EN_SEC);
            break;
        case inspect_kind::disable_secure:
            if (!key.ok) {
                add(r, "key", false, -1,
                    "a disable-secure file can be checked only under its key file");
                break;
            }
            if (keyBlock.empty()) decrypt_key_block();
            r.notes.push_back("the header is that of the decrypted file");
            inspect_key_block(r, keyBlock, IMG_DIS_SEC);
            break;
    }
    wipe(keyBlock);
    return r;
}

std::span<const uint8_t> inspect_decrypt(std::span<uint8_t> file,
                                         std::span<const uint8_t, keyMaterialSize> keyMaterial) {
    secret_key key;
    key.derive(keyMaterial);
    const std::span<uint8_t> whole = file.first(file.size() / blockBytes * blockBytes);
    decrypt_chunks(whole, blockBytes, key.words);
    return whole;
}

std::string inspect_render_text(const inspect_report &r, std::string_view fileName) {
    std::string out = "file    " + escaped_text(fileName);
    out += "\nkind    ";
    out += inspect_kind_name(r.kind);
    out += " (";
    out += kind_text(r.kind);
    out += r.forced ? ", as forced)\n" : ")\n";
    out += "length  " + std::to_string(r.length) + " bytes\n";
    if (r.hasMode)
        out += "mode    " + r.mode + " (" + hex32(r.modeWord) + " at " +
               std::to_string(modeWordOffset) + ")\n";
    for (const std::string &n : r.notes) out += "note    " + n + "\n";

    size_t failed = 0;
    std::string failedNames;
    for (const inspect_check &c : r.checks) {
        char head[64];
        std::snprintf(head, sizeof head, "%-6s%-16s", c.ok ? "ok" : "FAIL", c.name.c_str());
        out += head;
        if (c.offset >= 0) out += "at " + std::to_string(c.offset) + ": ";
        out += c.detail + "\n";
        if (!c.ok) {
            failedNames += (failed++ == 0 ? "" : ", ") + c.name;
        }
    }
    if (r.ok())
        out += "result  ok, " + std::to_string(r.checks.size()) + " checks hold\n";
    else
        out += "result  FAIL, " + std::to_string(failed) + " of " +
               std::to_string(r.checks.size()) + " checks failed: " + failedNames + "\n";
    return out;
}

std::string inspect_render_json(const inspect_report &r, std::string_view fileName) {
    std::string out;
    json_object o(out);
    o.str("file", fileName);
    o.str("kind", inspect_kind_name(r.kind));
    o.boolean("kind_forced", r.forced);
    o.num("length", r.length);
    o.boolean("ok", r.ok());

    o.num_or_null("blocks", r.hasBlocks, static_cast<int64_t>(r.blocks));
    o.num_or_null("bad_blocks", r.hasBlocks, static_cast<int64_t>(r.badBlocks));
    const bool bad = r.hasBlocks && r.firstBadBlock >= 0;
    o.num_or_null("first_bad_block", bad, r.firstBadBlock);
    o.num_or_null("first_bad_offset", bad, r.firstBadBlock * static_cast<int64_t>(blockBytes));

    o.num_or_null("header_offset", r.hasHeader, static_cast<int64_t>(r.headerOffset));
    if (r.hasHeader) {
        json_object h(o.key("header"));
        h.str("header_marker", hex32(r.header.header_marker));
        h.num("img_type", r.header.img_type);
        h.num("crc_len", r.header.crc_len);
        h.str("crc_value", hex32(r.header.crc_value));
        h.str("userFmwrVersion", hex32(r.header.userFmwrVersion));
        h.str("userFmwrRevision", hex32(r.header.userFmwrRevision));
        h.str("version", version_text(r.header));
        h.close();
    } else {
        o.null("header");
    }
    if (r.hasCrc)
        o.str("crc_computed", hex32(r.crcComputed));
    else
        o.null("crc_computed");

    if (r.hasMode) {
        o.str("mode", r.mode);
        o.str("mode_word", hex32(r.modeWord));
        o.str("key_material", r.keyMaterial);
    } else {
        o.null("mode");
        o.null("mode_word");
        o.null("key_material");
    }

    o.key("checks") += '[';
    for (size_t i = 0; i < r.checks.size(); ++i) {
        const inspect_check &c = r.checks[i];
        if (i > 0) out += ',';
        json_object j(out);
        j.str("name", c.name);
        j.boolean("ok", c.ok);
        j.num_or_null("offset", c.offset >= 0, c.offset);
        j.str("detail", c.detail);
        j.close();
    }
    out += ']';
    o.key("notes") += '[';
    for (size_t i = 0; i < r.notes.size(); ++i) {
        if (i > 0) out += ',';
        json_string(out, r.notes[i]);
    }
    out += ']';
    o.close();
    out += '\n';
    return out;
}
