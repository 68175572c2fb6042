// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The text and JSON forms of a report.
#include <cstdio>

#include "inspector/against.h"
#include "inspector/analysis.h"
#include "platform/text_escape.h"

namespace {

// Worded kind for the text report; the JSON gives inspect_kind_name alone. There is no default
// label, so a compiler that checks switches over enums can point at a kind added without a case.
// unknown, and a value outside the enum, reach the last return.
const char *kind_text(inspect_kind kind) {
    switch (kind) {
        case inspect_kind::blocked: return "blocked CRC image";
        case inspect_kind::encrypted: return "encrypted blocked image";
        case inspect_kind::factory: return "factory image";
        case inspect_kind::development: return "development image";
        case inspect_kind::no_key: return "image without key material";
        case inspect_kind::key_file: return "key file";
        case inspect_kind::disable_secure: return "disable-secure file";
        case inspect_kind::application: return "application, not yet built";
        case inspect_kind::unknown: break;
    }
    return "not recognised";
}

// Length of the valid UTF-8 sequence of two to four bytes at s[i], or 0:
// no overlong forms, surrogates or code points past U+10FFFF.
size_t utf8_sequence(std::string_view s, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
    // 0xF5 upwards would pass U+10FFFF. For these, and for ASCII, len stays 0.
    if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
    // Tested before the loop, which reads s[i + k] without a bounds check of its own: a sequence
    // cut off by the end of s counts as invalid.
    if (len == 0 || i + len > s.size()) return 0;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for len 2, 3 or 4. Each
    // continuation byte then adds six bits. E2 82 AC gives 0x2, then 0x82, then 0x20AC, the euro
    // sign.
    uint32_t cp = lead & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0u) != 0x80u) return 0;
        cp = cp << 6 | (c & 0x3Fu);
    }
    // The lead byte alone does not settle validity for three and four bytes. E0 9F BF decodes to
    // 0x7FF, below 0x800, so it is overlong; ED A0 80 is the surrogate 0xD800; F4 90 80 80 is
    // 0x110000, past the last code point.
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
            // The whole sequence is copied unescaped. i moves to its last byte, and the loop's ++i
            // steps past it.
            out.append(s.substr(i, len));
            i += len - 1;
        } else {
            // U+FFFD in UTF-8. Only one byte is consumed, so decoding resumes at the next one: E2
            // 82 at the end of s gives two replacement characters, and a valid character after a
            // stray byte is kept.
            out += "\xEF\xBF\xBD";
        }
    }
    out += '"';
}

// A comma-separated JSON object built field by field.
struct json_object {
    // Borrowed, so the string must outlive the object. Nested objects append to the same string,
    // which is why an inner object has to be closed before its parent gets another key.
    std::string &out;
    bool first = true;
    // The opening brace is written here, but no destructor writes the closing one: each user calls
    // close() once, after the last field.
    explicit json_object(std::string &o) : out(o) { out += '{'; }
    void close() { out += '}'; }
    // Writes the separator and the key, and returns the string so that the caller appends exactly
    // one value, be it a scalar, an array or a nested json_object. first belongs to this object
    // alone, so a nested object starts without a comma.
    std::string &key(const char *k) {
        if (!first) out += ',';
        first = false;
        json_string(out, k);
        out += ':';
        return out;
    }
    void str(const char *k, std::string_view v) { json_string(key(k), v); }
    void num(const char *k, uint64_t v) { key(k) += std::to_string(v); }
    // v is ignored when has is false, but the caller still evaluates it. Optional fields are
    // therefore passed with value_or(0), and that 0 does not reach the output.
    void num_or_null(const char *k, bool has, int64_t v) {
        key(k) += has ? std::to_string(v) : "null";
    }
    void boolean(const char *k, bool v) { key(k) += v ? "true" : "false"; }
    void null(const char *k) { key(k) += "null"; }
};

const char *format_text(image_format f) {
    return f == image_format::ihex ? "Intel HEX" : f == image_format::srec ? "S-record" : "binary";
}

// A text file's lines: its format and where its bytes lie, and what they
// decode to.
std::string text_lines(const inspect_report &r) {
    // Empty for a binary file, so text_opening can append the result without a test.
    if (r.format == image_format::bin) return {};
    std::string out = "format  ";
    out += image_format_name(r.format);
    out += " (";
    out += format_text(r.format);
    // ')' apart: the compiler stores a literal's first 16 bytes as a constant
    // of their own, and "), lowest addres" would read as a misspelling.
    out += ')';
    out += ", lowest address ";
    out += r.lowestAddress ? hex32(*r.lowestAddress) : "none (no data)";
    out += ", entry address ";
    out += r.entryAddress ? hex32(*r.entryAddress) : "none";
    out += "\ndecoded " + std::to_string(r.decodedLength) + " bytes";
    if (!r.decodedSha256.empty()) out += ", sha256 " + r.decodedSha256;
    out += "\n";
    return out;
}

// A binary file decodes to itself.
void json_format(json_object &o, const inspect_report &r) {
    const bool bin = r.format == image_format::bin;
    o.str("format", image_format_name(r.format));
    // For a binary file the decoded digest and length are the file's own, so a reader of the JSON
    // can use the decoded fields whatever the format. An empty digest is written as null, not as
    // an empty string.
    const std::string &decoded = bin ? r.sha256 : r.decodedSha256;
    if (decoded.empty())
        o.null("decoded_sha256");
    else
        o.str("decoded_sha256", decoded);
    o.num("decoded_length", bin ? r.length : r.decodedLength);
    o.num_or_null("lowest_address", r.lowestAddress.has_value(), r.lowestAddress.value_or(0));
    o.num_or_null("entry_address", r.entryAddress.has_value(), r.entryAddress.value_or(0));
}

// The check lines of the text report; *failedNames lists the failed ones.
std::string check_lines(const inspect_report &r, size_t *failed, std::string *failedNames) {
    std::string out;
    for (const inspect_check &c : r.checks) {
        char head[64];
        // The widths are minimums that line up the columns. The buffer bounds the result at 63
        // characters, so a very long name would be cut here, while failedNames takes it whole.
        std::snprintf(head, sizeof head, "%-6s%-16s", c.ok ? "ok" : "FAIL", c.name.c_str());
        out += head;
        // A negative offset means the check has no position; the JSON writes null for it.
        if (c.offset >= 0) out += "at " + std::to_string(c.offset) + ": ";
        out += c.detail + "\n";
        // The old value of the count decides on the separator, so the first failed name has none:
        // two failures a and b give "a, b". The caller must pass a count of 0 and an empty string.
        if (!c.ok) *failedNames += (*failed)++ == 0 ? c.name : ", " + c.name;
    }
    return out;
}

// Without a header both keys are still written, as null.
void json_header(json_object &o, const inspect_report &r) {
    o.num_or_null("header_offset", r.hasHeader, static_cast<int64_t>(r.headerOffset));
    if (!r.hasHeader) {
        o.null("header");
        return;
    }
    // h writes into o's string, in the place of the value of "header". No field may be added to o
    // before h.close().
    json_object h(o.key("header"));
    h.str("header_marker", hex32(r.header.header_marker));
    h.num("img_type", r.header.img_type);
    h.num("crc_len", r.header.crc_len);
    h.str("crc_value", hex32(r.header.crc_value));
    h.str("userFmwrVersion", hex32(r.header.userFmwrVersion));
    h.str("userFmwrRevision", hex32(r.header.userFmwrRevision));
    h.str("version", version_text(r.header));
    h.close();
}

void json_mode(json_object &o, const inspect_report &r) {
    if (!r.hasMode) {
        o.null("mode");
        o.null("mode_word");
        o.null("key_material");
        return;
    }
    o.str("mode", r.mode);
    o.str("mode_word", hex32(r.modeWord));
    o.str("key_material", r.keyMaterial);
}

void json_lists(json_object &o, const inspect_report &r) {
    // The same string that o writes to. The array's brackets and commas are written by hand, since
    // json_object only separates keys within one object.
    std::string &out = o.key("checks");
    out += '[';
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
    // key() supplies the comma after the checks array. The notes then go through out, still the
    // same string.
    o.key("notes") += '[';
    for (size_t i = 0; i < r.notes.size(); ++i) {
        if (i > 0) out += ',';
        json_string(out, r.notes[i]);
    }
    out += ']';
}

}  // namespace

namespace {

// The lines every text report opens with: the file, its kind, length and
// digest, and for a text file its format and decoded bytes.
std::string text_opening(const inspect_report &r, std::string_view fileName) {
    // The name is escaped for display here, while the JSON takes it as it is and leaves the
    // escaping to json_string.
    std::string out = "file    " + escaped_text(fileName);
    out += "\nkind    ";
    out += inspect_kind_name(r.kind);
    out += " (";
    out += kind_text(r.kind);
    out += r.forced ? ", as forced)\n" : ")\n";
    out += "length  " + std::to_string(r.length) + " bytes\n";
    if (!r.sha256.empty()) out += "sha256  " + r.sha256 + "\n";
    out += text_lines(r);
    return out;
}

}  // namespace

// Optional lines are left out when their value is missing, where the JSON writes null. The check
// lines are built before the result line, which needs their count and names.
std::string inspect_render_text(const inspect_report &r, std::string_view fileName) {
    std::string out = text_opening(r, fileName);
    // A digest takes precedence over the reason for not having one; with neither, no line appears.
    if (!r.appSha256.empty())
        out += "app-sha " + r.appSha256 + " (application_sha256, the same in every image of the application)\n";
    else if (!r.appSha256Why.empty())
        out += "app-sha unknown: " + r.appSha256Why + "\n";
    if (!r.keyFingerprint.empty())
        out += "key-fp  " + r.keyFingerprint + " (key fingerprint: SHA-256 of " +
               r.keyFingerprintOf + ", first 16 hex digits)\n";
    if (r.hasMode)
        out += "mode    " + r.mode + " (" + hex32(r.modeWord) + " at " +
               std::to_string(modeWordOffset) + ")\n";
    for (const std::string &n : r.notes) out += "note    " + n + "\n";
    size_t failed = 0;
    std::string failedNames;
    out += check_lines(r, &failed, &failedNames);
    // r.ok() picks the verdict, as it does for "ok" in the JSON; failed and failedNames only fill
    // in the failing line.
    if (r.ok())
        out += "result  ok, " + std::to_string(r.checks.size()) + " checks hold\n";
    else
        out += "result  FAIL, " + std::to_string(failed) + " of " +
               std::to_string(r.checks.size()) + " checks failed: " + failedNames + "\n";
    return out;
}

namespace {

// Adds the comparison as one nested object under "against". Its fields go through j, and o may be
// used again only after j.close().
void json_against(json_object &o, const against_result &a, std::string_view imageName,
                  const std::vector<std::string> &sameApp) {
    json_object j(o.key("against"));
    j.str("image", imageName);
    j.boolean("holds", a.holds);
    j.str("relation", against_relation_name(a.relation));
    j.num("erased_bytes", a.erasedBytes);
    // Either the word any or one byte value in hex: 255 is written as "0xff".
    if (a.erased.any) {
        j.str("erased", "any");
    } else {
        char b[8];
        std::snprintf(b, sizeof b, "0x%02x", a.erased.byte);
        j.str("erased", b);
    }
    j.num("at", a.at);
    j.num_or_null("ends_at", a.endsAt.has_value(), static_cast<int64_t>(a.endsAt.value_or(0)));
    if (a.first) {
        json_object f(j.key("first_difference"));
        f.num("offset", a.first->offset);
        f.str("place", a.first->place);
        f.close();
    } else {
        j.null("first_difference");
    }
    j.num("bytes_differing", a.bytesDiffering);
    j.boolean("key_material_differs", a.keyMaterialDiffers);
    // An empty list is written as null, not as an empty array.
    if (sameApp.empty()) {
        j.null("same_application_differs");
    } else {
        std::string &out = j.key("same_application_differs");
        out += '[';
        for (size_t i = 0; i < sameApp.size(); ++i) {
            if (i > 0) out += ',';
            json_string(out, sameApp[i]);
        }
        out += ']';
    }
    j.close();
}

// The one builder behind both JSON forms. Values that are missing are written as null, so the
// top-level keys stay the same from report to report; only "against" depends on the call, and
// appears when a is not null. imageName and sameApp are read only in that case.
std::string render_json(const inspect_report &r, std::string_view fileName,
                        const against_result *a, std::string_view imageName,
                        const std::vector<std::string> &sameApp) {
    std::string out;
    json_object o(out);
    o.num("schema", inspectJsonSchema);
    o.str("file", fileName);
    o.str("kind", inspect_kind_name(r.kind));
    o.boolean("kind_forced", r.forced);
    o.num("length", r.length);
    if (r.sha256.empty())
        o.null("sha256");
    else
        o.str("sha256", r.sha256);
    json_format(o, r);
    if (r.appSha256.empty())
        o.null("application_sha256");
    else
        o.str("application_sha256", r.appSha256);
    // Written whether or not there is a digest, unlike the text report, which shows the reason
    // only when the digest is missing.
    if (r.appSha256Why.empty())
        o.null("application_sha256_why");
    else
        o.str("application_sha256_why", r.appSha256Why);
    if (r.keyFingerprint.empty()) {
        o.null("key_fingerprint");
        o.null("key_fingerprint_of");
    } else {
        o.str("key_fingerprint", r.keyFingerprint);
        o.str("key_fingerprint_of", r.keyFingerprintOf);
    }
    o.boolean("ok", r.ok());
    o.num_or_null("blocks", r.hasBlocks, static_cast<int64_t>(r.blocks));
    o.num_or_null("bad_blocks", r.hasBlocks, static_cast<int64_t>(r.badBlocks));
    // Blocks may have been checked with none bad, which a negative firstBadBlock marks; both
    // position fields are then null.
    const bool bad = r.hasBlocks && r.firstBadBlock >= 0;
    o.num_or_null("first_bad_block", bad, r.firstBadBlock);
    // The block size is cast to a signed type so that a negative block number stays negative in
    // the product, which is computed even when bad is false and then ignored.
    o.num_or_null("first_bad_offset", bad, r.firstBadBlock * static_cast<int64_t>(blockBytes));
    json_header(o, r);
    if (r.hasCrc)
        o.str("crc_computed", hex32(r.crcComputed));
    else
        o.null("crc_computed");
    json_mode(o, r);
    // A two-element array of the from and to values, or null.
    if (r.hasUncovered) {
        // Appended piece by piece: one expression of + draws a false
        // -Wrestrict from g++ 12.
        std::string &range = o.key("uncovered");
        range += '[';
        range += std::to_string(r.uncoveredFrom);
        range += ',';
        range += std::to_string(r.uncoveredTo);
        range += ']';
    } else {
        o.null("uncovered");
    }
    o.num_or_null("built_crc_len", r.hasBuilt, r.builtCrcLen);
    o.num_or_null("built_blocks", r.hasBuilt, static_cast<int64_t>(r.builtBlocks));
    json_lists(o, r);
    if (a != nullptr) json_against(o, *a, imageName, sameApp);
    // Closed only after the optional "against" object, which is a field of o. The newline ends the
    // document.
    o.close();
    out += '\n';
    return out;
}

}  // namespace

std::string inspect_render_json(const inspect_report &r, std::string_view fileName) {
    return render_json(r, fileName, nullptr, {}, {});
}

// Here r is the comparison and report the inspected file, while in the text counterpart r is the
// report and a the comparison.
std::string inspect_render_json_against(const inspect_report &report, std::string_view fileName,
                                        const against_result &r, std::string_view imageName,
                                        const std::vector<std::string> &sameApp) {
    return render_json(report, fileName, &r, imageName, sameApp);
}

// Shares the opening with the plain text report, but leaves out the mode, notes and check lines.
// The result line follows a.holds and not r.ok(); the JSON form carries both.
std::string inspect_render_text_against(const inspect_report &r, std::string_view fileName,
                                        const against_result &a, std::string_view imageName,
                                        const std::vector<std::string> &sameApp) {
    std::string out = text_opening(r, fileName);
    if (!r.appSha256.empty())
        out += "app-sha " + r.appSha256 + " (application_sha256, the same in every image of the application)\n";
    out += against_render_text(a, fileName, imageName);
    if (!sameApp.empty()) {
        out += "note    the same application as " + escaped_text(imageName) +
               " (equal application_sha256); what differs: ";
        // The parentheses make the separator a choice of its own, put before each name but the
        // first.
        for (size_t i = 0; i < sameApp.size(); ++i) out += (i > 0 ? ", " : "") + sameApp[i];
        out += "\n";
    }
    out += a.holds ? "result  ok, holds " + escaped_text(imageName) + "\n"
                   : "result  FAIL, does not hold " + escaped_text(imageName) + "\n";
    return out;
}
