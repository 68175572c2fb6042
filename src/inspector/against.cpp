// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The comparison of a file with an image, chunk by chunk, and the names of
// the image's places: blocks, trailers and header words of a blocked image,
// whole blocks of an encrypted one, the SBL region, key material, mode word
// and application of a factory-style one.
#include "inspector/against.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "format/image_layout.h"
#include "format/img_header.h"
#include "platform/text_escape.h"

namespace {

// These kinds put an SBL region before the application, so their application offsets count from
// sblRegionSize.
bool factory_style(inspect_kind k) {
    return k == inspect_kind::factory || k == inspect_kind::development ||
           k == inspect_kind::no_key;
}

// The no_key kind is left out although it is factory-style: its bytes at the key material and mode
// word offsets are treated as ordinary SBL region bytes.
bool has_key_material(inspect_kind k) {
    return k == inspect_kind::factory || k == inspect_kind::development;
}

bool in_key_material(inspect_kind k, uint64_t offset) {
    return has_key_material(k) && offset >= keyMaterialOffset &&
           offset < keyMaterialOffset + keyMaterialSize;
}

// The header word at offset of an application (192..215), by name.
const char *header_field(uint64_t offset) {
    static constexpr const char *names[] = {"header_marker", "img_type",        "crc_len",
                                            "crc_value",     "userFmwrVersion", "userFmwrRevision"};
    if (offset < offsetHeader || offset >= offsetHeader + headerSize) return nullptr;
    // Each field is one 4-byte word, so any byte of a word gives its name: offsets 204..207 yield
    // index 3, crc_value.
    return names[(offset - offsetHeader) / 4];
}

std::string num(uint64_t v) { return std::to_string(v); }

std::string hex_byte(uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02x", b);
    return s;
}

}  // namespace

const char *against_relation_name(against_relation r) {
    switch (r) {
        case against_relation::same: return "same";
        case against_relation::erased_tail: return "erased_tail";
        case against_relation::ends_early: return "ends_early";
        // Leaves the switch for the final return, so a value outside the enum is named "differs"
        // too.
        case against_relation::differs: break;
    }
    return "differs";
}

// Turns an image offset into a place with a readable name, by the image's kind. Nothing is looked
// up in the bytes, so the name is where a field belongs, whatever is stored there.
against_place against_place_of(inspect_kind kind, uint64_t length, uint64_t offset) {
    // Bytes of the erased tail count from zero after the image: with a length of 1000, offset 1000
    // is byte 0 after the end. This comes first because no layout applies there.
    if (offset >= length)
        return {offset, "byte " + num(offset - length) + " after the image's end (image offset " +
                            num(offset) + ")"};
    const uint64_t block = offset / blockBytes, inBlock = offset % blockBytes;
    switch (kind) {
        case inspect_kind::blocked:
            if (inBlock >= blockDataBytes) return {offset, "block " + num(block) + ", CRC trailer"};
            // Only block 0 holds the application's header. Offset 464 is byte 204 of block 1 and
            // is therefore named a data byte, not crc_value.
            if (block == 0 && header_field(inBlock) != nullptr)
                return {offset, std::string("block 0, header field ") + header_field(inBlock) +
                                    " (image offset " + num(offset) + ")"};
            return {offset, "block " + num(block) + ", data byte " + num(inBlock) +
                                " (image offset " + num(offset) + ")"};
        // The place returned is the start of the block rather than the byte itself: offset 700
        // lies in block 2 and gives 520.
        case inspect_kind::encrypted:
            return {block * blockBytes,
                    "block " + num(block) + " (image offset " + num(block * blockBytes) + ")"};
        case inspect_kind::factory:
        case inspect_kind::development:
        case inspect_kind::no_key:
            if (offset < sblRegionSize) {
                if (in_key_material(kind, offset)) return {offset, "key material"};
                if (has_key_material(kind) && offset >= modeWordOffset && offset < modeWordOffset + 4)
                    return {offset, "mode word"};
                return {offset, "SBL region offset " + num(offset)};
            }
            // The check above guarantees offset >= sblRegionSize, so the subtraction cannot wrap.
            // Offset 8396 becomes application offset 204, which is crc_value.
            if (const char *f = header_field(offset - sblRegionSize))
                return {offset, std::string("application header field ") + f +
                                    " (application offset " + num(offset - sblRegionSize) + ")"};
            return {offset, "application offset " + num(offset - sblRegionSize)};
        case inspect_kind::application:
            if (const char *f = header_field(offset))
                return {offset, std::string("header field ") + f + " (offset " + num(offset) + ")"};
            break;
        case inspect_kind::key_file:
        case inspect_kind::disable_secure:
        case inspect_kind::unknown:
            break;
    }
    return {offset, "offset " + num(offset)};
}

// Must run before any feed. It resets the count and the whole result, so one against_compare can
// serve several comparisons, and copies into the result the options the report needs later.
void against_start(against_compare *c, inspect_kind kind, uint64_t imageLength,
                   const against_options &opt) {
    c->kind = kind;
    c->imageLength = imageLength;
    c->opt = opt;
    c->compared = 0;
    c->result = against_result{};
    c->result.imageLength = imageLength;
    c->result.at = opt.at;
    c->result.erased = opt.erased;
    c->result.keyMaterialApart = has_key_material(kind);
}

namespace {

// One differing byte at image offset offset.
void record(against_compare *c, uint64_t offset) {
    against_result &r = c->result;
    // Key material is only flagged: it is neither counted nor given a place, so bytesDiffering and
    // first speak of the other bytes. against_finish still reads the flag and reports a
    // difference.
    if (in_key_material(c->kind, offset)) {
        r.keyMaterialDiffers = true;
        return;
    }
    ++r.bytesDiffering;
    // Set once. Because bytes are fed in image order, this is the lowest differing offset outside
    // the key material.
    if (!r.first) r.first = against_place_of(c->kind, c->imageLength, offset);
    if (factory_style(c->kind) && offset < sblRegionSize) {
        if (has_key_material(c->kind) && offset >= modeWordOffset && offset < modeWordOffset + 4)
            r.modeWordDiffers = true;
        else
            r.sblRegionDiffers = true;
    }
}

}  // namespace

// Compares the next chunk of the image with the file bytes at the same position. Chunks must come
// in image order without gaps, since the offset is kept in compared and not passed in. file may be
// shorter than image, even empty, when the file ends early.
void against_feed(against_compare *c, std::span<const uint8_t> image, std::span<const uint8_t> file) {
    const size_t n = std::min(image.size(), file.size());
    // Runs that agree are passed over whole; the bytes of one that does not
    // are looked at one by one.
    constexpr size_t run = 4096;
    for (size_t at = 0; at < n; at += run) {
        const size_t len = std::min(run, n - at);
        if (std::memcmp(image.data() + at, file.data() + at, len) == 0) continue;
        // compared still holds the count before this chunk, so adding i gives the offset in the
        // whole image.
        for (size_t i = at; i < at + len; ++i)
            if (image[i] != file[i]) record(c, c->compared + i);
    }
    // Advances by the image's size, not by n, so that later offsets stay right where the file fell
    // short. The missing bytes are not counted as differing; against_finish reports them through
    // endsAt.
    c->compared += image.size();
}

// Takes the file's bytes after the image's end, in file order and after the whole image was fed,
// so that a difference inside the image keeps its claim on first. When any value is accepted, the
// bytes are merely counted.
void against_feed_tail(against_compare *c, std::span<const uint8_t> file) {
    against_result &r = c->result;
    if (!c->opt.erased.any) {
        // Runs of erased bytes are passed over whole.
        const uint8_t fill = c->opt.erased.byte;
        std::array<uint8_t, 4096> erased;
        erased.fill(fill);
        for (size_t at = 0; at < file.size(); at += erased.size()) {
            const size_t len = std::min(erased.size(), file.size() - at);
            if (std::memcmp(file.data() + at, erased.data(), len) == 0) continue;
            for (size_t i = at; i < at + len; ++i) {
                if (file[i] == fill) continue;
                ++r.bytesDiffering;
                if (!r.first)
                    r.first = against_place_of(c->kind, c->imageLength,
                                               c->imageLength + r.erasedBytes + i);
            }
        }
    }
    // Counts every tail byte, erased or not, because the loop above uses it as the position of the
    // next run. It must therefore grow after the loop. A byte that is not erased sets first, which
    // makes against_finish choose differs before it looks at this count.
    r.erasedBytes += file.size();
}

// Works on a copy, so the compare's own result stays as the feeds left it.
against_result against_finish(against_compare *c, uint64_t fileLength) {
    against_result r = c->result;
    // The guard keeps the unsigned subtraction from wrapping when the file ends before the image's
    // place. With at = 800, a 1500-byte file holds 700 bytes for the image; if the image has 1000,
    // endsAt is 700.
    const uint64_t held = fileLength > c->opt.at ? fileLength - c->opt.at : 0;
    if (held < c->imageLength) r.endsAt = held;
    // The order is the precedence: a difference outranks an early end, and that outranks a tail.
    // endsAt stays set beside differs, so the text can report both.
    if (r.first || r.keyMaterialDiffers)
        r.relation = against_relation::differs;
    else if (r.endsAt)
        r.relation = against_relation::ends_early;
    else if (r.erasedBytes > 0)
        r.relation = against_relation::erased_tail;
    else
        r.relation = against_relation::same;
    r.holds = r.relation == against_relation::same || r.relation == against_relation::erased_tail;
    return r;
}

// The whole comparison on bytes in memory. chunkBytes must not be zero, or the loops would not
// advance; its size does not change the result.
against_result against_bytes(std::span<const uint8_t> image, inspect_kind kind,
                             std::span<const uint8_t> file, const against_options &opt,
                             size_t chunkBytes) {
    against_compare c;
    against_start(&c, kind, image.size(), opt);
    // subspan needs an offset within the span, so a place at or past the file's end becomes an
    // empty span.
    const std::span<const uint8_t> from =
        opt.at < file.size() ? file.subspan(static_cast<size_t>(opt.at)) : std::span<const uint8_t>{};
    // Goes through the whole image even when the file is shorter. For 1000 image bytes, 700 file
    // bytes and chunks of 400, have is 400, 300 and 0; clamping the start to 700 keeps the last,
    // empty subspan valid.
    for (size_t at = 0; at < image.size(); at += chunkBytes) {
        const size_t n = std::min(chunkBytes, image.size() - at);
        const size_t have = at < from.size() ? std::min(n, from.size() - at) : 0;
        against_feed(&c, image.subspan(at, n), from.subspan(std::min(at, from.size()), have));
    }
    for (size_t at = image.size(); at < from.size(); at += chunkBytes)
        against_feed_tail(&c, from.subspan(at, std::min(chunkBytes, from.size() - at)));
    return against_finish(&c, file.size());
}

std::string against_render_text(const against_result &r, std::string_view fileName,
                                std::string_view imageName) {
    // Both names are escaped once here, and only these forms go into the text.
    const std::string file = escaped_text(fileName), image = escaped_text(imageName);
    std::string out = "against " + image;
    if (r.atAddress) {
        char at[16];
        std::snprintf(at, sizeof at, "0x%08llx", static_cast<unsigned long long>(r.at));
        out += std::string(", at address ") + at + " of the file";
    } else if (r.at > 0) {
        out += ", at offset " + num(r.at) + " of the file (bytes before it not compared)";
    }
    out += "\n";
    switch (r.relation) {
        case against_relation::same:
            out += "holds   the same bytes: " + num(r.imageLength) + "\n";
            break;
        case against_relation::erased_tail:
            out += "holds   " + image + "'s " + num(r.imageLength) + " bytes, then " +
                   num(r.erasedBytes) + " erased bytes (" +
                   (r.erased.any ? std::string("any value") : hex_byte(r.erased.byte)) + ")\n";
            break;
        // Prints nothing here: the "short" line after the switch covers it, and follows a
        // "differs" line as well when endsAt is set.
        case against_relation::ends_early:
            break;
        case against_relation::differs:
            // first is empty when key material alone differs; then just the key material line
            // below is printed.
            if (r.first)
                out += "differs first at " + r.first->place + "; " + num(r.bytesDiffering) +
                       (r.bytesDiffering == 1 ? " byte differs" : " bytes differ") + " in all" +
                       (r.keyMaterialApart ? ", key material left out\n" : "\n");
            if (r.keyMaterialDiffers) out += "differs key material differs\n";
            break;
    }
    if (r.endsAt)
        out += "short   " + file + " ends at " + num(*r.endsAt) + " of " + image + "'s " +
               num(r.imageLength) + " bytes\n";
    return out;
}

// Names what sets two files apart although they carry the same application. The list is empty when
// they do not differ or when the same application is not established.
std::vector<std::string> against_same_application(const inspect_report &image,
                                                  const inspect_report &file,
                                                  const against_result &r) {
    std::vector<std::string> out;
    // An empty digest means it is not known. Without this test, two unknown digests would compare
    // equal and pass for the same application.
    if (r.relation != against_relation::differs || image.appSha256.empty() ||
        image.appSha256 != file.appSha256)
        return out;
    if (image.kind != file.kind) out.push_back("kind");
    // The difference flags describe places in the image's layout, so they are named only when the
    // file's kind has those places too.
    const bool keyed = has_key_material(image.kind) && has_key_material(file.kind);
    if (keyed && r.keyMaterialDiffers) out.push_back("key material");
    if (keyed && r.modeWordDiffers) out.push_back("mode word");
    if (factory_style(image.kind) && factory_style(file.kind) && r.sblRegionDiffers)
        out.push_back("SBL region");
    // Falls back to the first difference when no named part explains it.
    if (out.empty() && r.first) out.push_back("bytes from " + r.first->place);
    return out;
}

// Compares one run of the file, at fileOffset, with the part of the image that belongs there. Runs
// must come in file order without gaps, because against_feed and against_feed_tail keep their own
// positions. A failure to get the image's bytes is returned and also kept in imageRead.
status against_feed_file(inspect_against *a, uint64_t fileOffset, std::span<const uint8_t> bytes) {
    if (a->imageLease != nullptr && lease_broken(a->imageLease))
        return a->imageRead = failure(fault::invalid, changedWhileRead);
    against_compare *c = &a->compare;
    const uint64_t from = c->opt.at, to = c->opt.at + c->imageLength;  // the image's place in the file
    const uint64_t end = fileOffset + bytes.size();
    // The part of the run where the image lies.
    const uint64_t lo = std::max(fileOffset, from), hi = std::min(end, to);
    // False for a run wholly before or after the image. With the image's 1000 bytes at 8192 and a
    // run of 1500 from 8000, lo is 8192 and hi 9192: the run's first 192 bytes are skipped and its
    // last 308 go to the tail.
    if (lo < hi) {
        const size_t n = static_cast<size_t>(hi - lo);
        std::vector<uint8_t> &buf = a->buf.value;
        // The buffer only grows and is reused between runs; the span of the first n bytes keeps
        // leftovers of a longer run out of the comparison.
        if (buf.size() < n) buf.resize(n);
        const std::span<uint8_t> image = std::span<uint8_t>(buf).first(n);
        if (a->decoded) {
            // Checked before the copy, which would otherwise read past the end of decoded bytes
            // shorter than imageLength.
            if (lo - from + n > a->decoded->size())
                return a->imageRead = failure(fault::invalid, changedWhileRead);
            std::copy_n(a->decoded->begin() + static_cast<std::ptrdiff_t>(lo - from), n, image.begin());
        } else if (status s = read_exact(*a->image, lo - from, image); !s) {
            return a->imageRead = s;
        }
        against_feed(c, image, bytes.subspan(static_cast<size_t>(lo - fileOffset), n));
    }
    // The part after the image's end.
    if (end > to) {
        // The tail begins at the image's end or, for a run wholly behind it, at the run's own
        // start.
        const uint64_t t = std::max(fileOffset, to);
        against_feed_tail(c, bytes.subspan(static_cast<size_t>(t - fileOffset)));
    }
    return success();
}
