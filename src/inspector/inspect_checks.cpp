// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The checks of each kind: blocked and encrypted images (from the digest of
// their blocks), factory-style images, key files and disable-secure files,
// and the notes on a file of no kind.
#include <algorithm>
#include <array>
#include <cstdio>

#include "format/crc_drv.h"
#include "inspector/analysis.h"
#include "platform/secret.h"

namespace {

// Checks carry signed offsets because -1 marks one that points at no place in the file, while file
// offsets themselves are unsigned.
int64_t at(uint64_t offset) { return static_cast<int64_t>(offset); }

// A check that a word holds one value; shown in hex or in decimal.
void expect_word(inspect_report &r, const char *name, size_t offset, uint32_t found, uint32_t want,
                 bool hex) {
    auto show = [hex](uint32_t v) { return hex ? hex32(v) : std::to_string(v); };
    // The value found leads the detail whether or not it is right; the wanted one is added on a
    // mismatch alone, so a decimal word of 512 where 1024 is due reads "512, expected 1024".
    std::string detail = show(found);
    if (found != want) detail += ", expected " + show(want);
    add_check(r, name, found == want, at(offset), detail);
}

// "factory", "development", "damaged" (one byte off either) or "none".
const char *mode_name(uint32_t word) {
    // The exact words must be tried first: mode_kind also accepts them, so anything it still names
    // after these two lines differs from a mode word in exactly one byte and is called damaged.
    if (word == factoryModeWord) return "factory";
    if (word == devModeWord) return "development";
    return mode_kind(word) == inspect_kind::no_key ? "none" : "damaged";
}

// Records the header at file offset base and checks its marker, image type
// and covered length.
void judge_header_start(inspect_report &r, const IMG_HEADER_T &h, size_t base, uint32_t wantType,
                        uint32_t wantCrcLen) {
    // The header goes into the report before it is judged, so a header with a wrong marker or type
    // can still be shown.
    r.hasHeader = true;
    r.headerOffset = base;
    r.header = h;
    expect_word(r, "header_marker", base + hdrHeaderMarker, h.header_marker, IMG_HEADER_MARKER,
                true);
    expect_word(r, "img_type", base + hdrImgType, h.img_type, wantType, false);
    expect_word(r, "crc_len", base + hdrCrcLen, h.crc_len, wantCrcLen, false);
}

// Marker, image type, covered length and version of an application header
// that lies at file offset base.
void judge_image_header(inspect_report &r, const IMG_HEADER_T &h, size_t base,
                        uint32_t wantCrcLen) {
    // Application headers have one fixed type. Key blocks call judge_header_start directly, as
    // their type varies and their covered length is 0.
    judge_header_start(r, h, base, IMG_NORMAL, wantCrcLen);
    // The version is not compared with an expected value: being set is enough for the check to
    // hold.
    const bool set = img_header_version_set(h);
    add_check(r, "version", set, at(base + hdrUserFmwrVersion),
              set ? version_text(h)
                  : "not set: version " + hex32(h.userFmwrVersion) + ", revision " +
                        hex32(h.userFmwrRevision));
}

// The crc_value check; with withheld, the computed CRC is neither shown nor
// kept in the report.
void judge_crc(inspect_report &r, size_t offset, uint32_t stored, uint32_t computed,
               bool withheld = false) {
    // The stored value and whether it matches are still told. hasCrc stays as it was, so that
    // check_blocked can release the computed CRC later, once every other check is known.
    if (withheld) {
        add_check(r, "crc_value", stored == computed, at(offset),
                  hex32(stored) + (stored == computed ? "" : ", not the computed CRC (withheld)"));
        return;
    }
    r.hasCrc = true;
    r.crcComputed = computed;
    std::string detail = hex32(stored);
    if (stored != computed) detail += ", computed " + hex32(computed);
    add_check(r, "crc_value", stored == computed, at(offset), detail);
}

// The length check of a blocked image of s.blocks whole blocks.
void check_blocked_length(inspect_report &r, const block_digest &s) {
    // A file of 1000 bytes has 3 whole blocks, so whole is 780; the check fails at offset 780 with
    // 220 bytes more. An empty file has length equal to whole, both 0, which is why the block
    // count is tested too.
    const uint64_t whole = s.blocks * blockBytes;
    if (s.blocks > 0 && r.length == whole) {
        add_check(r, "length", true, -1,
                  std::to_string(r.length) + " bytes: " + std::to_string(s.blocks) +
                      " blocks of 260");
        return;
    }
    add_check(r, "length", false, at(whole),
              std::to_string(r.length) + " bytes: " + std::to_string(s.blocks) +
                  " whole 260-byte blocks and " + std::to_string(r.length - whole) +
                  " bytes more");
}

// The block_trailers check, and the block figures of the report.
void check_trailers(inspect_report &r, const block_digest &s) {
    // The figures are set before the early returns, so the report has them even when there is no
    // whole block.
    r.hasBlocks = true;
    r.blocks = s.blocks;
    r.badBlocks = s.bad;
    r.firstBadBlock = s.firstBad;
    if (s.blocks == 0) {
        add_check(r, "block_trailers", false, -1, "no whole block");
        return;
    }
    if (s.bad == 0) {
        add_check(r, "block_trailers", true, -1, "all " + std::to_string(s.blocks) + " hold");
        return;
    }
    // firstBad is -1 while no block is bad, but bad is above 0 here, so the cast to unsigned is of
    // a real index. If block 2 is the first bad one, it starts at 520 and its trailer lies at 776.
    const uint64_t first = static_cast<uint64_t>(s.firstBad) * blockBytes;
    add_check(r, "block_trailers", false, at(first),
              std::to_string(s.bad) + " of " + std::to_string(s.blocks) +
                  " blocks bad; the first is block " + std::to_string(s.firstBad) +
                  " (trailer at " + std::to_string(first + blockDataBytes) + ")");
}

// The CRC of a factory-style application as the build computes it, over
// its first crcLen bytes with 0xFF for whatever a short file lacks; app is
// not empty.
uint32_t factory_crc_of(std::span<const uint8_t> app, uint32_t crcLen) {
    // The copy may hold application bytes that must not linger in memory, so it sits in a wiped
    // buffer, filled with 0xFF first so that the part a short application does not reach already
    // has its padding.
    wiped<file_bytes> covered;
    covered.value.assign(crcLen, uint8_t{0xFF});
    // The smaller of the two sizes bounds the copy both ways: a long application is cut at crcLen,
    // and a short one is not read past its end.
    std::copy_n(app.begin(), std::min<size_t>(app.size(), crcLen), covered.value.begin());
    return factory_app_crc(covered.value, crcLen);
}

// The application's length in a factory-style image, rounded up to blocks.
uint64_t factory_img_len(uint64_t length) {
    // The comparison keeps the unsigned subtraction from wrapping to a huge length when the file
    // ends within the SBL region.
    const uint64_t app = length > sblRegionSize ? length - sblRegionSize : 0;
    // Adding 255 before the division rounds up: 300 application bytes become 555 / 256 = 2 blocks,
    // or 512 bytes, while 256 stay 256 and 0 stays 0.
    return (app + blockDataBytes - 1) / blockDataBytes * blockDataBytes;
}

// Judges the length of the whole file, not of the head that was read, and adds exactly one check.
// An application that is empty or not a multiple of 256 bytes fails.
void check_factory_length(inspect_report &r) {
    const uint64_t len = r.length;
    const uint64_t app = len > sblRegionSize ? len - sblRegionSize : 0;
    if (app == 0) {
        add_check(r, "length", false, at(len),
                  std::to_string(len) + " bytes: no application after the 8192-byte SBL region");
    } else if (app % blockDataBytes != 0) {
        // The offset is the start of the incomplete last block. A file of 8492 bytes has a
        // 300-byte application, so it points at 8192 + 256 = 8448.
        add_check(r, "length", false, at(sblRegionSize + app / blockDataBytes * blockDataBytes),
                  std::to_string(len) + " bytes: the application after the SBL region has " +
                      std::to_string(app) + " bytes, not a multiple of 256");
    } else {
        add_check(r, "length", true, -1,
                  std::to_string(len) + " bytes: 8192-byte SBL region and " +
                      std::to_string(app) + "-byte application");
    }
}

// Sets *region to bytes 512..575 of the file, 0xFF where it is shorter.
void key_region_of(std::span<const uint8_t> head, std::array<uint8_t, keyMaterialSize> *region) {
    // The bound is tested for each byte since the file may end inside the region: a head of 530
    // bytes gives 18 bytes of its own and 46 of 0xFF.
    for (size_t i = 0; i < region->size(); ++i) {
        const size_t o = keyMaterialOffset + i;
        (*region)[i] = o < head.size() ? head[o] : uint8_t{0xFF};
    }
}

// With a key file, tells whether the region equals it; without one, only whether the region is
// filled at all. keyMaterial is indexed over 64 bytes without a size test, so the caller must pass
// at least that many.
void check_key_material(inspect_report &r, std::span<const uint8_t> head,
                        std::optional<std::span<const uint8_t>> keyMaterial) {
    wiped<std::array<uint8_t, keyMaterialSize>> region;
    key_region_of(head, &region.value);
    const auto &b = region.value;
    if (keyMaterial) {
        // Whether all 64 bytes match, and nothing more: where they first
        // differ would let chosen key files find the bytes one by one. Every
        // byte is compared, so that the time taken tells nothing either.
        uint8_t differ = 0;
        for (size_t i = 0; i < b.size(); ++i)
            differ |= static_cast<uint8_t>(b[i] ^ (*keyMaterial)[i]);
        // differ gathers the bits in which any pair of bytes disagrees, so it is 0 only when all
        // 64 pairs are equal.
        const bool same = differ == 0;
        // The fingerprint is of the image's own bytes, so when they differ from the key file it
        // still identifies the key that the image carries.
        set_key_fingerprint(r, b, "bytes 512..575, the image's key material");
        r.keyMaterial = same ? "matches" : "differs";
        add_check(r, "key_material", same, at(keyMaterialOffset),
                  same ? "equals the key file's first 64 bytes"
                       : "differs from the key file's first 64 bytes");
        return;
    }
    // 0xFF is what an unwritten region holds, so a single other byte counts as present. A file too
    // short to reach 512 yields nothing but padding and comes out absent.
    const bool present = std::any_of(b.begin(), b.end(), [](uint8_t v) { return v != 0xFF; });
    // A region of pure fill gets no fingerprint, as the digest would look like that of a real key.
    if (present) set_key_fingerprint(r, b, "bytes 512..575, the image's key material");
    r.keyMaterial = present ? "present" : "absent";
    add_check(r, "key_material", present, at(keyMaterialOffset),
              present ? "present (not compared: no key file given)"
                      : "absent: bytes 512..575 are all 0xFF");
}

// The mode word and key material of a factory or development image.
void check_keyed_mode(inspect_report &r, std::span<const uint8_t> head, inspect_kind kind,
                      std::optional<std::span<const uint8_t>> keyMaterial) {
    // Only the factory and development kinds may come here: any kind other than factory is held to
    // the development word.
    const bool factory = kind == inspect_kind::factory;
    const uint32_t want = factory ? factoryModeWord : devModeWord;
    std::string detail = hex32(r.modeWord) + " (" + r.mode + ")";
    // r.mode already names the word found, so the suffix adds only what was wanted. check_factory
    // must have set modeWord and mode before this call.
    if (r.modeWord != want)
        detail += ", expected " + hex32(want) + (factory ? " (factory)" : " (development)");
    add_check(r, "mode_word", r.modeWord == want, at(modeWordOffset), detail);
    check_key_material(r, head, keyMaterial);
}

// The mode word of an image without key material.
void check_keyless_mode(inspect_report &r, bool haveKey) {
    const uint32_t word = r.modeWord;
    // The check fails only for an exact mode word, and r.mode then supplies its name for the
    // detail.
    const bool none = word != factoryModeWord && word != devModeWord;
    add_check(r, "mode_word", none, at(modeWordOffset),
              none ? "none (" + hex32(word) + ")"
                   : hex32(word) + " is the " + r.mode + " mode word, expected none");
    r.keyMaterial = "none";
    r.notes.push_back("no key material: bytes 512..575 and 764..767 are the SBL's own");
    // An unneeded key file is worth a note but not a failing check, so all_hold is unaffected by
    // it.
    if (haveKey) r.notes.push_back("the key file is not used: this kind carries no key");
}

// Whether SBL region byte i is one the build writes over the SBL and its
// fill: key material and mode word, in the kinds that carry them.
bool build_writes_key(size_t i, bool keyed) {
    // Both ranges exclude their end, giving bytes 512..575 and 764..767. When keyed is false
    // nothing is exempt and the whole region is compared.
    return keyed && ((i >= keyMaterialOffset && i < keyMaterialOffset + keyMaterialSize) ||
                     (i >= modeWordOffset && i < modeWordOffset + 4));
}

// The SBL region against the given SBL as the build lays it out: the SBL,
// 0xFF up to 8192, then key material at 512 and the mode word at 764 for
// the kinds that carry them (those bytes have checks of their own). Those
// bytes are left out too whenever the file may carry key material, whatever
// kind it is checked as: compared with bytes the caller chooses, they would
// be found one by one.
void check_sbl(inspect_report &r, std::span<const uint8_t> head, inspect_kind kind,
               std::span<const uint8_t> sbl) {
    // The head's own mode word can widen the exemption but not narrow it: a file checked as a
    // key-less kind whose word at 764 is one byte off a mode word still has its key bytes skipped.
    const bool keyed = kind == inspect_kind::factory || kind == inspect_kind::development ||
                       may_carry_key_material(head);
    const std::string what = std::to_string(sbl.size()) + "-byte SBL and 0xFF fill" +
                             (keyed ? " (key material and mode word apart)" : "");
    // The head may run well past the SBL region, or stop short of it; only the bytes present
    // within the first 8192 are compared.
    const size_t have = std::min(head.size(), sblRegionSize);
    uint64_t differ = 0;
    size_t first = 0;
    for (size_t i = 0; i < have; ++i) {
        if (build_writes_key(i, keyed)) continue;
        const uint8_t want = i < sbl.size() ? sbl[i] : uint8_t{0xFF};
        if (head[i] == want) continue;
        // The count is tested before it is raised, so first keeps the position of the earliest
        // difference and later ones only add to the count.
        if (differ++ == 0) first = i;
    }
    // Differences are reported ahead of a short region, so a file that is both cut off and altered
    // is described by its first wrong byte. A short file fails even if all it has matches.
    if (differ > 0) {
        add_check(r, "sbl", false, at(first),
                  std::to_string(differ) + " bytes of the SBL region differ from the given " +
                      what + "; the first is " +
                      (first < sbl.size() ? "in the SBL" : "in the fill after it"));
    } else if (have < sblRegionSize) {
        add_check(r, "sbl", false, at(have),
                  "the file ends inside the 8192-byte SBL region, which should hold the given " +
                      what);
    } else {
        add_check(r, "sbl", true, -1, "bytes 0..8191 are the given " + what);
    }
}

// The application header at 8384 and its CRC.
// A note, not a check: the format caps crc_len at 32768, so a longer
// application's bytes past it are covered by no CRC at all.
void note_uncovered(inspect_report &r, uint32_t crcLen, uint64_t appBytes) {
    if (crcLen >= appBytes) return;
    r.hasUncovered = true;
    r.uncoveredFrom = crcLen;
    r.uncoveredTo = appBytes - 1;
    r.notes.push_back("application bytes " + std::to_string(r.uncoveredFrom) + ".." +
                      std::to_string(r.uncoveredTo) + " are not covered by any CRC");
}

void check_factory_header(inspect_report &r, std::span<const uint8_t> head) {
    const std::span<const uint8_t> app =
        head.size() > sblRegionSize ? head.subspan(sblRegionSize) : std::span<const uint8_t>{};
    const uint32_t crcLen = crc_len_for(factory_img_len(r.length));
    const IMG_HEADER_T h = img_header_load(app);
    judge_image_header(r, h, factoryHeaderOffset, crcLen);
    if (app.empty()) {
        add_check(r, "crc_value", false, at(sblRegionSize + offsetCrc),
                  "no application to compute it over");
        return;
    }
    judge_crc(r, sblRegionSize + offsetCrc, h.crc_value, factory_crc_of(app, crcLen));
    note_uncovered(r, h.crc_len, r.length - sblRegionSize);
}

}  // namespace

std::string hex32(uint32_t v) {
    // The text takes 10 characters and its terminator, so 16 bytes are enough for any value.
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::string version_text(const IMG_HEADER_T &h) {
    char b[40];
    // The version word holds two 16-bit numbers, and the low half of the revision word gives the
    // third: a version of 0x00010002 with revision 3 reads 1.2.3.
    std::snprintf(b, sizeof b, "%u.%u.%u", h.userFmwrVersion >> 16, h.userFmwrVersion & 0xFFFFu,
                  h.userFmwrRevision & 0xFFFFu);
    return b;
}

void add_check(inspect_report &r, const char *name, bool ok, int64_t offset, std::string detail) {
    // Checks keep the order in which they are added, so the order of calls in the check functions
    // is the order in the report.
    r.checks.push_back(inspect_check{name, ok, offset, std::move(detail)});
}

bool all_hold(const inspect_report &r) {
    // True for a report without checks, so the answer means something only after the checks have
    // been added.
    return std::all_of(r.checks.begin(), r.checks.end(),
                       [](const inspect_check &c) { return c.ok; });
}

bool has_marker(std::span<const uint8_t> bytes, size_t offset) {
    return load_le32_padded(bytes, offset) == IMG_HEADER_MARKER;
}

uint32_t crc_len_for(uint64_t imgLen) {
    // The cap is applied before the narrowing cast, so a length beyond 32 bits yields maxCrcLen
    // and not its low half.
    return imgLen > maxCrcLen ? maxCrcLen : static_cast<uint32_t>(imgLen);
}

inspect_kind mode_kind(uint32_t word) {
    const std::pair<uint32_t, inspect_kind> modes[] = {{factoryModeWord, inspect_kind::factory},
                                                       {devModeWord, inspect_kind::development}};
    // The factory word is tried first, so it would win for a word that came within one byte of
    // both.
    for (const auto &[mode, kind] : modes) {
        int same = 0;
        // The XOR has a zero byte wherever the two words agree, whichever position that is. For a
        // mode word 0x11223344, the word 0x11FF3344 scores 3 and is taken as that mode, while
        // 0x11FFFF44 scores 2 and is not.
        for (int i = 0; i < 4; ++i) same += ((word ^ mode) >> (8 * i) & 0xFFu) == 0;
        if (same >= 3) return kind;
    }
    return inspect_kind::no_key;
}

bool may_carry_key_material(std::span<const uint8_t> head) {
    // A file of 512 bytes or fewer holds none of the key region, whatever its mode word reads as.
    // One byte inside the region is enough to go on to the mode word.
    return head.size() > keyMaterialOffset &&
           mode_kind(load_le32_padded(head, modeWordOffset)) != inspect_kind::no_key;
}

void check_blocked(inspect_report &r, const block_digest &s, std::span<const uint8_t> head,
                   bool withheld) {
    check_blocked_length(r, s);
    // crc_len as the build wrote it for as many blocks as the file started.
    const uint64_t started = (r.length + blockBytes - 1) / blockBytes;
    // Block 0 of the digest is preferred because it is in plain form even when the file is
    // encrypted; head serves only a file shorter than one block.
    const IMG_HEADER_T h = img_header_load(s.blocks > 0 ? std::span<const uint8_t>(s.head.value) : head);
    // Blocks are rounded up here, unlike in the digest: a file cut to 1000 bytes has 3 whole
    // blocks but started 4, so crc_len should be 1024. The truncation then shows in the length
    // check and not as a wrong header too.
    judge_image_header(r, h, offsetHeader, crc_len_for(started * blockDataBytes));
    if (s.blocks > 0)
        judge_crc(r, offsetCrc, h.crc_value, s.crc, withheld);
    else
        add_check(r, "crc_value", false, at(offsetCrc), "no whole block to compute it over");
    check_trailers(r, s);
    // lead has room for three blocks but only leadBytes of it are filled, so it is cut to that
    // size. With one block the test cannot be made and gives false.
    if (app_is_blocked(std::span<const uint8_t>(s.lead.value).first(s.leadBytes)))
        r.notes.push_back(doubleBlockedNote);
    if (!withheld) return;
    // This must come after all the checks above, and it covers any that r held before. When they
    // all hold, the stored CRC already shown equals the computed one, so giving it out reveals
    // nothing new.
    if (all_hold(r)) {
        r.hasCrc = true;
        r.crcComputed = s.crc;
    } else {
        r.notes.push_back("computed CRCs are withheld: the file carries key material "
                          "(a mode word at 764, bytes 512..575)");
    }
}

// Runs the real checks on a scratch report that is then dropped, so detection and reporting cannot
// disagree about what holds. Nothing but the answer leaves, hence withheld is false.
bool holds_as_blocked(std::span<const uint8_t> head, uint64_t length, const block_digest &plain) {
    inspect_report trial;
    // check_blocked takes the length from the report, so it must be set before the call.
    trial.length = length;
    check_blocked(trial, plain, head.first(std::min(head.size(), blockDataBytes)), false);
    return all_hold(trial);
}

bool factory_crc_holds(std::span<const uint8_t> head, uint64_t length) {
    // Past this line the file has an application. head must be the file's first min(length,
    // inspectHeadBytes) bytes: it then also reaches beyond 8192, which the subspan and the
    // non-empty input of factory_crc_of depend on.
    if (length <= sblRegionSize) return false;
    const std::span<const uint8_t> app = head.subspan(sblRegionSize);
    return load_le32_padded(app, offsetCrc) ==
           factory_crc_of(app, crc_len_for(factory_img_len(length)));
}

void check_factory(inspect_report &r, std::span<const uint8_t> head, inspect_kind kind,
                   std::optional<std::span<const uint8_t>> keyMaterial,
                   std::optional<std::span<const uint8_t>> sbl) {
    check_factory_length(r);
    // The mode fields must be filled before the mode checks below, which read the word and its
    // name from r and not from the head.
    r.hasMode = true;
    r.modeWord = load_le32_padded(head, modeWordOffset);
    r.mode = mode_name(r.modeWord);
    if (kind == inspect_kind::factory || kind == inspect_kind::development)
        check_keyed_mode(r, head, kind, keyMaterial);
    else
        check_keyless_mode(r, keyMaterial.has_value());
    if (sbl) check_sbl(r, head, kind, *sbl);
    check_factory_header(r, head);
    // A blocked image wrapped as an application adds only a note; the checks above decide by
    // themselves whether the image holds.
    if (head.size() > sblRegionSize && app_is_blocked(head.subspan(sblRegionSize)))
        r.notes.push_back(doubleBlockedNote);
}

void check_no_sbl_region(inspect_report &r) {
    // A comparison that cannot be made is recorded as failed, so all_hold does not report success
    // for it.
    add_check(r, "sbl", false, -1,
              std::string("not compared: ") + inspect_kind_name(r.kind) +
                  " files have no SBL region");
}

void check_application(inspect_report &r, std::span<const uint8_t> head) {
    const uint64_t len = r.length;
    // An application must have from 1 to maxAppSize bytes; the built figures stay unset outside
    // that range.
    const bool fits = len > 0 && len <= static_cast<uint64_t>(maxAppSize);
    if (fits) {
        r.hasBuilt = true;
        // A 1000-byte application gives (1000 + 255) / 256 = 4 blocks, so 1040 bytes once built
        // and a covered length of 1024.
        r.builtBlocks = (len + blockDataBytes - 1) / blockDataBytes;
        r.builtCrcLen = crc_len_for(r.builtBlocks * blockDataBytes);
        add_check(r, "length", true, -1,
                  std::to_string(len) + " bytes: built, " + std::to_string(r.builtBlocks) +
                      " blocks of 260 (" + std::to_string(r.builtBlocks * blockBytes) +
                      " bytes) and crc_len " + std::to_string(r.builtCrcLen));
    } else {
        // The offset is the first byte beyond the limit for a file too long, and 0 for an empty
        // one.
        add_check(r, "length", false, at(std::min<uint64_t>(len, maxAppSize)),
                  std::to_string(len) + " bytes" +
                      (len == 0 ? ": empty" : ", more than the largest application, " +
                                                  std::to_string(maxAppSize)));
    }
    // Only the marker and version are judged, not through judge_image_header, because the type and
    // covered length are yet to be written and would fail in a good input.
    const IMG_HEADER_T h = img_header_load(head);
    r.hasHeader = true;
    r.headerOffset = offsetHeader;
    r.header = h;
    expect_word(r, "header_marker", offsetHeader + hdrHeaderMarker, h.header_marker,
                IMG_HEADER_MARKER, true);
    const bool set = img_header_version_set(h);
    add_check(r, "version", set, at(offsetHeader + hdrUserFmwrVersion),
              set ? version_text(h)
                  : "not set: version " + hex32(h.userFmwrVersion) + ", revision " +
                        hex32(h.userFmwrRevision) + " (the build refuses it)");
    r.notes.push_back("not yet built: the build writes img_type, crc_len and crc_value "
                      "(bytes 196..207) and the block trailers");
}

bool app_is_blocked(std::span<const uint8_t> app) {
    constexpr size_t block1 = blockBytes;  // application bytes 260..519
    // Both the first and second block must be there in full, 520 bytes, or the trailer read below
    // would lie past the end.
    if (app.size() < block1 + blockBytes) return false;
    // The CRC runs over the second block's data, bytes 260..515, and is compared with the trailer
    // at 516..519.
    return CRC32_Compute(app.data() + block1, static_cast<int32_t>(blockDataBytes)) ==
           load_le32(app, block1 + blockDataBytes);
}

void set_key_fingerprint(inspect_report &r, std::span<const uint8_t, keyMaterialSize> material,
                         const char *of) {
    wiped<sha256_digest> d;
    // When hashing fails, the fingerprint fields keep their former values and the failing check
    // carries the reason.
    if (status s = sha256_of(material, &d.value); !s) {
        add_check(r, "key_fingerprint", false, -1, "cannot compute: " + s.reason);
        return;
    }
    // Eight digest bytes make the 16 hex digits, enough to tell keys apart without showing any of
    // their bytes.
    r.keyFingerprint = sha256_hex(d.value, 8);
    r.keyFingerprintOf = of;
}

void note_wrong_key(inspect_report &r, const char *what) {
    // This is a note and not a check, so the suspicion alone does not make all_hold false.
    r.notes.push_back(std::string("wrong key? ") + what);
}

void check_key_block(inspect_report &r, std::span<const uint8_t> block, uint32_t wantType) {
    const bool sized = r.length == keyFileSize;
    // The offset is where the file departs from 256 bytes: its end when it is shorter, or 256, the
    // first surplus byte, when it is longer.
    add_check(r, "length", sized, sized ? -1 : at(std::min<uint64_t>(r.length, keyFileSize)),
              std::to_string(r.length) + " bytes" + (sized ? "" : ", expected 256"));
    const IMG_HEADER_T h = img_header_load(block);
    // The header sits at 192 as in an application, but covers no image, so its covered length must
    // be 0, and so must the CRC word checked next.
    judge_header_start(r, h, offsetHeader, wantType, 0);
    expect_word(r, "crc_value", offsetHeader + hdrCrcValue, h.crc_value, 0, true);
    // The rule is the reverse of that for applications: there an unset version fails, here both
    // words must be 0.
    const bool zero = h.userFmwrVersion == 0 && h.userFmwrRevision == 0;
    std::string detail =
        "version " + hex32(h.userFmwrVersion) + ", revision " + hex32(h.userFmwrRevision);
    add_check(r, "version", zero, at(offsetHeader + hdrUserFmwrVersion),
              zero ? detail : detail + ", expected both 0");
}

// To be called only after detection has found no kind, since the notes state as fact that no
// marker, trailer or mode word was found and use the length alone to choose their wording.
void explain_unknown(inspect_report &r, bool haveKey) {
    const uint64_t len = r.length;
    r.notes.push_back(len < blockBytes ? "not a blocked image: shorter than one 260-byte block"
                                       : "not a blocked image: no block trailer holds");
    r.notes.push_back(haveKey ? "not an encrypted image or disable-secure file: nothing decrypts "
                                "under the given key to a header or a valid block"
                              : "an encrypted image or disable-secure file needs its key file "
                                "to be recognised");
    r.notes.push_back(len <= sblRegionSize
                          ? "not a factory-style image: not longer than the 8192-byte SBL region"
                          : "not a factory-style image: no header at 8384 and no mode word at 764");
    r.notes.push_back(len != keyFileSize ? "not a key file: not 256 bytes"
                                         : "not a key file: no header at 192");
    r.notes.push_back("not an application: no header at 192");
    // Encrypting keeps the length, so a disable-secure file has 256 bytes and an encrypted image a
    // whole number of blocks, such as 1040 bytes for 4. Other lengths say nothing about the key.
    const bool shaped = len == keyFileSize || (len >= blockBytes && len % blockBytes == 0);
    if (haveKey && shaped)
        note_wrong_key(r, "the file has the length of an encrypted image or disable-secure file, "
                          "but nothing in it decrypts under the given key");
    // The notes do not affect the result, so this failing check is what keeps an unrecognised file
    // from passing all_hold.
    add_check(r, "kind", false, -1, "not recognised as any kind (see the notes)");
}
