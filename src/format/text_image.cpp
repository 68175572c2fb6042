// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0

// Intel HEX and S-record files: detection, the records' syntax and
// checksums, and their decoding into bytes in address order.
//
// Intel HEX: ":LLAAAATT<data>CC". 00 data, 01 end, 02 extended segment
// address (the data's offsets wrap modulo 64 KiB within the segment), 03
// start segment address (CS:IP, entry CS * 16 + IP), 04 extended linear
// address (a record crossing a 64 KiB boundary goes on at the next linear
// address), 05 start linear address. Before any 02 or 04 the base is linear
// 0. Each 02 or 04 sets the base until the next. The address field of
// records other than 00 is not looked at.
//
// S-record: "STCC<address><data>CC", CC counting the address, data and
// checksum bytes. S0 header (ignored), S1/S2/S3 data at 16/24/32-bit
// addresses, S5/S6 the number of data records before it (16/24-bit),
// S7/S8/S9 end with a 32/24/16-bit entry address; any end whatever data
// records came before it. S4 is reserved.
//
// The end record must be the file's last record. Its type is wrong when the
// last record is the other format's end record: an S7, S8 or S9 in an Intel
// HEX file (whose end is 01), or an Intel 01 record in an S-record file
// (whose end is S7, S8 or S9).
#include "format/text_image.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

constexpr size_t stagingBytes = 64 * 1024;
constexpr uint64_t addressSpace = uint64_t{1} << 32;

// The value of a hexadecimal digit, or -1.
constexpr std::array<int8_t, 256> hexValues = [] {
    std::array<int8_t, 256> t{};
    for (auto &v : t) v = -1;
    for (int i = 0; i < 10; ++i) t[static_cast<size_t>('0' + i)] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t[static_cast<size_t>('a' + i)] = static_cast<int8_t>(10 + i);
        t[static_cast<size_t>('A' + i)] = static_cast<int8_t>(10 + i);
    }
    return t;
}();

std::string hex(uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

std::string address(uint64_t v) { return hex(v, v >= addressSpace ? 9 : 8); }

// A record's bytes after its leading ':' or "ST".
struct record {
    std::array<uint8_t, 260> bytes{};
    size_t n = 0;
    char type = 0;  // S-record: the type digit
};

// Decodes the hex pairs of s into rec, s starting at 1-based column col.
// Returns an empty string or why the record is malformed.
std::string decode_pairs(std::string_view s, size_t col, record *rec) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (hexValues[static_cast<uint8_t>(s[i])] < 0) {
            const auto c = static_cast<uint8_t>(s[i]);
            // Built by appending: g++ 12 warns of a false overlap (-Wrestrict)
            // in a chain of + here.
            std::string why = "malformed record: ";
            why += c >= 0x20 && c < 0x7F ? std::string{'\'', s[i], '\''} : hex(c, 2);
            why += " at column ";
            why += std::to_string(col + i);
            why += " is not a hexadecimal digit";
            return why;
        }
    }
    if (s.size() % 2 != 0) return "malformed record: an odd number of hexadecimal digits";
    rec->n = s.size() / 2;
    for (size_t i = 0; i < rec->n; ++i)
        rec->bytes[i] = static_cast<uint8_t>(hexValues[static_cast<uint8_t>(s[2 * i])] * 16 +
                                             hexValues[static_cast<uint8_t>(s[2 * i + 1])]);
    return {};
}

std::string checksum_fault(uint8_t got, uint8_t expected) {
    return "record checksum " + hex(got, 2) + ", expected " + hex(expected, 2);
}

// An Intel HEX line: syntax, length and checksum. Empty or why not.
std::string ihex_syntax(std::string_view s, record *rec) {
    if (s.empty() || s[0] != ':') return "malformed record: it does not start with ':'";
    if (std::string why = decode_pairs(s.substr(1), 2, rec); !why.empty()) return why;
    if (rec->n < 5) return "malformed record: shorter than the 11 characters of an empty record";
    const size_t want = size_t{rec->bytes[0]} + 5;
    if (rec->n != want)
        return "malformed record: its length byte says " + std::to_string(rec->bytes[0]) +
               " data bytes, the line holds " + std::to_string(rec->n - 5);
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < rec->n; ++i) sum = static_cast<uint8_t>(sum + rec->bytes[i]);
    const auto expected = static_cast<uint8_t>(-sum);
    if (rec->bytes[rec->n - 1] != expected) return checksum_fault(rec->bytes[rec->n - 1], expected);
    return {};
}

// An S-record line: syntax, count and checksum (not its type). Empty or why not.
std::string srec_syntax(std::string_view s, record *rec) {
    if (s.empty() || s[0] != 'S') return "malformed record: it does not start with 'S'";
    if (s.size() < 2) return "malformed record: no record type after 'S'";
    rec->type = s[1];
    if (std::string why = decode_pairs(s.substr(2), 3, rec); !why.empty()) return why;
    if (rec->n < 2) return "malformed record: no count and checksum";
    if (rec->n != size_t{rec->bytes[0]} + 1)
        return "malformed record: its count says " + std::to_string(rec->bytes[0]) +
               " bytes follow, the line holds " + std::to_string(rec->n - 1);
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < rec->n; ++i) sum = static_cast<uint8_t>(sum + rec->bytes[i]);
    const auto expected = static_cast<uint8_t>(0xFF - sum);
    if (rec->bytes[rec->n - 1] != expected) return checksum_fault(rec->bytes[rec->n - 1], expected);
    return {};
}

std::string syntax(image_format f, std::string_view s, record *rec) {
    return f == image_format::ihex ? ihex_syntax(s, rec) : srec_syntax(s, rec);
}

uint64_t big_endian(const uint8_t *p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// --- output ------------------------------------------------------------

void flush(text_reader *r) {
    if (r->staging.empty()) return;
    r->sink(r->staging);
    r->staging.clear();
}

void emit(text_reader *r, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const size_t room = stagingBytes - r->staging.size();
        const size_t n = std::min(room, bytes.size());
        r->staging.insert(r->staging.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (r->staging.size() == stagingBytes) flush(r);
    }
}

void emit_fill(text_reader *r, uint64_t n, uint8_t fill) {
    while (n > 0) {
        const size_t room = stagingBytes - r->staging.size();
        const size_t k = static_cast<size_t>(std::min<uint64_t>(room, n));
        r->staging.insert(r->staging.end(), k, fill);
        n -= k;
        if (r->staging.size() == stagingBytes) flush(r);
    }
}

void emit_segment(text_reader *r, const text_segment &seg) {
    emit(r, std::span<const uint8_t>(seg.bytes).subspan(seg.head));
}

// --- errors ------------------------------------------------------------

text_step fail(text_reader *r, uint64_t line, std::string reason) {
    r->failed = true;
    r->error = text_error{line, std::move(reason)};
    return text_step::failed;
}

text_step fail(text_reader *r, std::string reason) { return fail(r, r->lineNo, std::move(reason)); }

std::string gap_reason(uint64_t from, uint64_t to) {
    return "gap in the data at " + address(from) + ".." + address(to - 1) +
           ", with no erased byte to fill it";
}

// --- data --------------------------------------------------------------

// Resets r for a second reading of the file, buffered.
void restart_buffered(text_reader *r) {
    text_options opts = r->opts;
    opts.buffered = true;
    text_sink sink = std::move(r->sink);
    *r = text_reader{};
    text_reader_start(r, opts, std::move(sink));
}

size_t segment_size(const text_segment &seg) { return seg.bytes.size() - seg.head; }

void append(text_segment *seg, std::span<const uint8_t> b) {
    seg->bytes.insert(seg->bytes.end(), b.begin(), b.end());
}

// Puts b in front of seg's bytes; the room in front doubles when it runs
// out, so that bytes put in front one record at a time cost no more than
// those appended.
void prepend(text_segment *seg, std::span<const uint8_t> b) {
    if (seg->head < b.size()) {
        const size_t size = segment_size(*seg);
        const size_t room = std::max(size, b.size());
        std::vector<uint8_t> grown(room + size);
        std::copy(seg->bytes.begin() + static_cast<ptrdiff_t>(seg->head), seg->bytes.end(),
                  grown.begin() + static_cast<ptrdiff_t>(room));
        seg->bytes.swap(grown);
        seg->head = room;
    }
    seg->head -= b.size();
    std::copy(b.begin(), b.end(), seg->bytes.begin() + static_cast<ptrdiff_t>(seg->head));
}

// Joins the run upper to the run lower just below it; the smaller run is
// copied into the larger, so that each byte moves at most log2(image)
// times whatever the records' order.
void join(text_segment *lower, text_segment *upper) {
    if (segment_size(*lower) >= segment_size(*upper)) {
        append(lower, std::span<const uint8_t>(upper->bytes).subspan(upper->head));
    } else {
        prepend(upper, std::span<const uint8_t>(lower->bytes).subspan(lower->head));
        lower->bytes.swap(upper->bytes);
        lower->head = upper->head;
    }
    lower->end = upper->end;
}

// Adds bytes at addr to the buffered runs, or fails on an overlap.
text_step buffer_data(text_reader *r, uint64_t addr, std::span<const uint8_t> bytes) {
    const uint64_t end = addr + bytes.size();
    auto next = r->segments.upper_bound(addr);
    auto prev = next == r->segments.begin() ? r->segments.end() : std::prev(next);
    if (prev != r->segments.end() && prev->second.end > addr)
        return fail(r, "overlapping addresses: " + address(addr) + " already holds data");
    if (next != r->segments.end() && next->first < end)
        return fail(r, "overlapping addresses: " + address(next->first) + " already holds data");
    const bool joinsPrev = prev != r->segments.end() && prev->second.end == addr;
    const bool joinsNext = next != r->segments.end() && next->first == end;
    if (joinsPrev) {
        append(&prev->second, bytes);
        prev->second.end = end;
        if (joinsNext) {
            join(&prev->second, &next->second);
            r->segments.erase(next);
        }
    } else if (joinsNext) {
        // The run above now starts here, with this record's line.
        auto node = r->segments.extract(next);
        node.key() = addr;
        prepend(&node.mapped(), bytes);
        node.mapped().startLine = r->lineNo;
        r->segments.insert(std::move(node));
    } else {
        text_segment seg{end, r->lineNo, {bytes.begin(), bytes.end()}, 0};
        r->segments.emplace_hint(next, addr, std::move(seg));
    }
    return text_step::ok;
}

// Emits bytes at addr while the records ascend; asks for a restart when not.
text_step stream_data(text_reader *r, uint64_t addr, std::span<const uint8_t> bytes) {
    if (r->haveData && addr < r->highEnd) {
        restart_buffered(r);
        return text_step::restart;
    }
    if (r->haveData && addr > r->highEnd) {
        if (r->opts.fill) {
            emit_fill(r, addr - r->highEnd, *r->opts.fill);
        } else if (!r->gap) {
            r->gap = text_error{r->lineNo, gap_reason(r->highEnd, addr)};
        }
    }
    emit(r, bytes);
    return text_step::ok;
}

// The data bytes of one record at addr.
text_step add_data(text_reader *r, uint64_t addr, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return text_step::ok;
    const uint64_t end = addr + bytes.size();
    if (end > addressSpace)
        return fail(r, "address past 4 GiB: the record's data reaches " + address(end - 1));
    const uint64_t low = r->haveData ? std::min(r->lowest, addr) : addr;
    const uint64_t high = r->haveData ? std::max(r->highEnd, end) : end;
    if (high - low > r->opts.maxDecoded)
        return fail(r, "decoded image of " + std::to_string(high - low) + " bytes (" + address(low) +
                           ".." + address(high - 1) + ") is larger than the largest image, " +
                           std::to_string(r->opts.maxDecoded) + " bytes");
    const text_step step =
        r->opts.buffered ? buffer_data(r, addr, bytes) : stream_data(r, addr, bytes);
    if (step != text_step::ok) return step;
    r->haveData = true;
    r->lowest = low;
    r->highEnd = high;
    return text_step::ok;
}

// --- records -----------------------------------------------------------

// Whether s is a valid end record of the other format than r's.
bool other_format_end(const text_reader *r, std::string_view s) {
    record rec;
    if (r->opts.format == image_format::ihex)
        return srec_syntax(s, &rec).empty() && rec.type >= '7' && rec.type <= '9';
    return ihex_syntax(s, &rec).empty() && rec.bytes[3] == 0x01;
}

text_step wrong_end(text_reader *r, std::string_view s) {
    if (r->opts.format == image_format::ihex)
        return fail(r, std::string("end record of the wrong type: an S-record end (S") + s[1] +
                           ") in an Intel HEX file, whose end record is type 01");
    return fail(r, "end record of the wrong type: an Intel HEX end (type 01) in an S-record file,"
                   " whose end record is S7, S8 or S9");
}

text_step ihex_length(text_reader *r, const record &rec, size_t want) {
    if (rec.bytes[0] == want) return text_step::ok;
    return fail(r, "malformed record: a type " + hex(rec.bytes[3], 2).substr(2) + " record holds " +
                       std::to_string(want) + " data bytes, this one " +
                       std::to_string(rec.bytes[0]));
}

text_step ihex_data(text_reader *r, const record &rec) {
    const size_t len = rec.bytes[0];
    const uint64_t offset = big_endian(&rec.bytes[1], 2);
    std::span<const uint8_t> data(&rec.bytes[4], len);
    if (!r->segmentBase) return add_data(r, r->base + offset, data);
    // Within a segment the offset wraps at 64 KiB: the record's bytes past
    // offset 0xFFFF go to the segment's start.
    const size_t first = static_cast<size_t>(std::min<uint64_t>(len, 0x10000 - offset));
    if (text_step s = add_data(r, r->base + offset, data.first(first)); s != text_step::ok) return s;
    return add_data(r, r->base, data.subspan(first));
}

text_step ihex_record(text_reader *r, const record &rec) {
    const uint8_t *d = &rec.bytes[4];
    switch (rec.bytes[3]) {
        case 0x00: return ihex_data(r, rec);
        case 0x01:
            if (ihex_length(r, rec, 0) != text_step::ok) return text_step::failed;
            r->ended = true;
            return text_step::ok;
        case 0x02:
        case 0x04:
            if (ihex_length(r, rec, 2) != text_step::ok) return text_step::failed;
            r->segmentBase = rec.bytes[3] == 0x02;
            r->base = big_endian(d, 2) << (r->segmentBase ? 4 : 16);
            return text_step::ok;
        case 0x03:
            if (ihex_length(r, rec, 4) != text_step::ok) return text_step::failed;
            r->result.entryAddress = static_cast<uint32_t>((big_endian(d, 2) << 4) + big_endian(d + 2, 2));
            return text_step::ok;
        case 0x05:
            if (ihex_length(r, rec, 4) != text_step::ok) return text_step::failed;
            r->result.entryAddress = static_cast<uint32_t>(big_endian(d, 4));
            return text_step::ok;
        default: return fail(r, "unknown record type " + hex(rec.bytes[3], 2).substr(2));
    }
}

// The bytes of the address field of S-record type t, 0 for none.
size_t srec_address_bytes(char t) {
    switch (t) {
        case '0': case '1': case '5': case '9': return 2;
        case '2': case '6': case '8': return 3;
        case '3': case '7': return 4;
        default: return 0;
    }
}

text_step srec_record(text_reader *r, const record &rec) {
    const char t = rec.type;
    if (t == '4') return fail(r, "S4 record: a reserved type");
    const size_t ab = srec_address_bytes(t);
    if (ab == 0) return fail(r, std::string("unknown record type S") + t);
    const size_t count = rec.bytes[0];
    const bool fixed = t >= '5';  // count, end: an address and no data
    if (count < ab + 1 || (fixed && count != ab + 1))
        return fail(r, std::string("malformed record: an S") + t + " record's count is " +
                           (fixed ? "" : "at least ") + std::to_string(ab + 1) + ", this one says " +
                           std::to_string(count));
    const uint64_t addr = big_endian(&rec.bytes[1], ab);
    if (t == '0') return text_step::ok;
    if (t <= '3') {
        ++r->dataRecords;
        return add_data(r, addr, std::span<const uint8_t>(&rec.bytes[1 + ab], count - ab - 1));
    }
    if (t <= '6') {
        if (addr == r->dataRecords) return text_step::ok;
        return fail(r, "count record says " + std::to_string(addr) + " data records, the file has " +
                           std::to_string(r->dataRecords) + " before it");
    }
    r->result.entryAddress = static_cast<uint32_t>(addr);
    r->ended = true;
    return text_step::ok;
}

// One line without its line end.
text_step read_line(text_reader *r, std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    if (s.empty() && !r->lineTooLong) return text_step::ok;
    if (r->ended) return fail(r, "a record after the end record, line " + std::to_string(r->lastRecordLine));
    r->lastRecordLine = r->lineNo;
    if (r->lineTooLong)
        return fail(r, "malformed record: longer than " + std::to_string(textLineMax) + " characters");
    record rec;
    if (std::string why = syntax(r->opts.format, s, &rec); !why.empty()) {
        if (other_format_end(r, s)) return wrong_end(r, s);
        return fail(r, std::move(why));
    }
    return r->opts.format == image_format::ihex ? ihex_record(r, rec) : srec_record(r, rec);
}

// Appends part of a line, marking lines too long for any record.
void take(text_reader *r, std::span<const uint8_t> part) {
    const size_t room = textLineMax + 1 - std::min(r->line.size(), textLineMax + 1);
    if (part.size() > room) r->lineTooLong = true;
    const size_t n = std::min(room, part.size());
    r->line.append(reinterpret_cast<const char *>(part.data()), n);
}

// Ends the line being read.
text_step end_line(text_reader *r) {
    const text_step s = read_line(r, r->line);
    r->line.clear();
    r->lineTooLong = false;
    return s;
}

}  // namespace

std::optional<image_format> detect_format(std::span<const uint8_t> head, bool whole,
                                          format_choice choice) {
    switch (choice) {
        case format_choice::bin: return image_format::bin;
        case format_choice::ihex: return image_format::ihex;
        case format_choice::srec: return image_format::srec;
        case format_choice::automatic: break;
    }
    size_t i = 0;
    while (i < head.size()) {  // blank lines: LF or CRLF
        if (head[i] == '\n') { ++i; continue; }
        if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n') { i += 2; continue; }
        if (head[i] == '\r' && i + 1 == head.size() && !whole) return std::nullopt;
        break;
    }
    if (i == head.size()) return whole ? std::optional(image_format::bin) : std::nullopt;
    const uint8_t first = head[i];
    if (first != ':' && first != 'S') return image_format::bin;
    const auto rest = head.subspan(i);
    const auto lf = std::find(rest.begin(), rest.end(), uint8_t{'\n'});
    size_t len = static_cast<size_t>(lf - rest.begin());
    if (len > textLineMax + 1) return image_format::bin;
    if (lf == rest.end() && !whole) return std::nullopt;
    std::string_view s(reinterpret_cast<const char *>(rest.data()), len);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    const image_format f = first == ':' ? image_format::ihex : image_format::srec;
    record rec;
    return syntax(f, s, &rec).empty() ? f : image_format::bin;
}

void text_reader_start(text_reader *r, const text_options &opts, text_sink sink) {
    *r = text_reader{};
    r->opts = opts;
    r->sink = std::move(sink);
    r->result.buffered = opts.buffered;
    r->staging.reserve(stagingBytes);
    r->line.reserve(textLineMax + 1);
}

text_step text_reader_feed(text_reader *r, std::span<const uint8_t> chunk) {
    if (r->failed) return text_step::failed;
    while (!chunk.empty()) {
        const auto lf = std::find(chunk.begin(), chunk.end(), uint8_t{'\n'});
        const auto n = static_cast<size_t>(lf - chunk.begin());
        take(r, chunk.first(n));
        if (lf == chunk.end()) break;
        chunk = chunk.subspan(n + 1);
        if (text_step s = end_line(r); s != text_step::ok) return s;
        ++r->lineNo;
    }
    if (!r->opts.buffered) flush(r);
    return text_step::ok;
}

namespace {

// Gives sink the buffered runs in address order, the gaps between them filled.
text_step emit_segments(text_reader *r) {
    uint64_t at = r->lowest;
    for (const auto &[start, seg] : r->segments) {
        if (start > at) {
            if (!r->opts.fill) return fail(r, seg.startLine, gap_reason(at, start));
            emit_fill(r, start - at, *r->opts.fill);
        }
        emit_segment(r, seg);
        at = seg.end;
    }
    return text_step::ok;
}

}  // namespace

text_step text_reader_finish(text_reader *r) {
    if (r->failed) return text_step::failed;
    if (!r->line.empty() || r->lineTooLong) {
        if (text_step s = end_line(r); s != text_step::ok) return s;
    }
    if (!r->ended) {
        const char *what = r->opts.format == image_format::ihex ? "type 01" : "S7, S8 or S9";
        return fail(r, std::max<uint64_t>(r->lastRecordLine, 1),
                    std::string("no end record (") + what + ") at the end of the file");
    }
    if (r->gap) return fail(r, r->gap->line, r->gap->reason);
    if (r->opts.buffered && emit_segments(r) != text_step::ok) return text_step::failed;
    flush(r);
    r->segments.clear();
    r->result.decodedLength = r->haveData ? r->highEnd - r->lowest : 0;
    if (r->haveData) r->result.lowestAddress = static_cast<uint32_t>(r->lowest);
    return text_step::ok;
}

bool text_decode(std::span<const uint8_t> file, const text_options &opts,
                 std::vector<uint8_t> *bytes, text_result *result, text_error *error) {
    bytes->clear();
    text_reader r;
    text_reader_start(&r, opts, [bytes](std::span<const uint8_t> b) {
        bytes->insert(bytes->end(), b.begin(), b.end());
    });
    text_step s = text_step::restart;
    for (int pass = 0; pass < 2 && s == text_step::restart; ++pass) {
        bytes->clear();
        s = text_reader_feed(&r, file);
        if (s == text_step::ok) s = text_reader_finish(&r);
    }
    if (s != text_step::ok) {
        *error = r.error;
        bytes->clear();
        return false;
    }
    *result = r.result;
    return true;
}
