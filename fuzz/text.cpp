// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0

// Fuzz target: the Intel HEX and S-record reader. The first byte chooses:
// bit 0 clear, the rest of the input is a file to read, and reading it in
// one piece, in chunks of the input's choosing and buffered from the start
// must agree on the bytes, the result and the error; bit 0 set, the rest
// is an image and the layout of its records, written here in either format
// (bases, segments, S1/S2/S3, gaps, records out of order) and read back to
// the image.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "format/text_image.h"

namespace {

constexpr uint64_t maxDecoded = 1 << 20;  // keeps each run short

struct outcome {
    bool ok = false;
    std::vector<uint8_t> bytes;
    text_result result;
    text_error error;
};

// Reads file through the streaming calls in chunks whose sizes come from seed.
outcome read_chunked(std::span<const uint8_t> file, const text_options &opts, uint32_t seed) {
    outcome o;
    text_reader r;
    text_reader_start(&r, opts, [&o](std::span<const uint8_t> b) {
        FUZZ_CHECK(b.size() <= 64 * 1024);
        o.bytes.insert(o.bytes.end(), b.begin(), b.end());
    });
    text_step s = text_step::restart;
    for (int pass = 0; pass < 2 && s == text_step::restart; ++pass) {
        o.bytes.clear();
        uint32_t x = seed | 1u;
        s = text_step::ok;
        for (size_t at = 0; at < file.size() && s == text_step::ok;) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            const size_t n = std::min<size_t>(1 + x % 97, file.size() - at);
            s = text_reader_feed(&r, file.subspan(at, n));
            at += n;
        }
        if (s == text_step::ok) s = text_reader_finish(&r);
    }
    FUZZ_CHECK(s != text_step::restart);
    o.ok = s == text_step::ok;
    if (o.ok) o.result = r.result; else o.error = r.error;
    if (!o.ok) o.bytes.clear();
    return o;
}

outcome read_whole(std::span<const uint8_t> file, const text_options &opts) {
    outcome o;
    o.ok = text_decode(file, opts, &o.bytes, &o.result, &o.error);
    return o;
}

void same(const outcome &a, const outcome &b) {
    FUZZ_CHECK(a.ok == b.ok);
    FUZZ_CHECK(a.bytes == b.bytes);
    FUZZ_CHECK(a.result.decodedLength == b.result.decodedLength);
    FUZZ_CHECK(a.result.lowestAddress == b.result.lowestAddress);
    FUZZ_CHECK(a.result.entryAddress == b.result.entryAddress);
    FUZZ_CHECK(a.error.line == b.error.line && a.error.reason == b.error.reason);
}

void read_file_three_ways(uint8_t control, std::span<const uint8_t> file) {
    text_options opts;
    opts.format = control & 2 ? image_format::srec : image_format::ihex;
    if (control & 4) opts.fill = std::nullopt;
    opts.maxDecoded = maxDecoded;
    (void)detect_format(file, control & 8);
    const outcome whole = read_whole(file, opts);
    same(whole, read_chunked(file, opts, control * 2654435761u ^ static_cast<uint32_t>(file.size())));
    opts.buffered = true;
    same(whole, read_whole(file, opts));
    if (whole.ok) {
        FUZZ_CHECK(whole.bytes.size() == whole.result.decodedLength);
        FUZZ_CHECK(whole.result.decodedLength <= maxDecoded);
        FUZZ_CHECK(whole.result.lowestAddress.has_value() == (whole.result.decodedLength > 0));
        FUZZ_CHECK(whole.result.lowestAddress.value_or(0) + whole.result.decodedLength <= (uint64_t{1} << 32));
    } else {
        FUZZ_CHECK(whole.error.line >= 1 && !whole.error.reason.empty());
        FUZZ_CHECK(whole.bytes.empty());
    }
}

// --- the writer ----------------------------------------------------------

std::string hex2(unsigned v) {
    static const char *digits = "0123456789ABCDEF";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

std::string line(const std::string &lead, std::vector<uint8_t> b, bool ihex) {
    unsigned sum = 0;
    std::string s = lead;
    for (uint8_t x : b) { sum += x; s += hex2(x); }
    return s + hex2(ihex ? (0x100 - (sum & 0xFF)) & 0xFF : 0xFF - (sum & 0xFF)) + "\n";
}

std::string ihex_record(unsigned type, unsigned offset, std::span<const uint8_t> data) {
    std::vector<uint8_t> b{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                           static_cast<uint8_t>(offset), static_cast<uint8_t>(type)};
    b.insert(b.end(), data.begin(), data.end());
    return line(":", b, true);
}

// One data record at addr; Intel HEX records say their base first, by
// segment (when it reaches) or by linear address as the choice bit says.
std::string data_record(bool ihex, uint64_t addr, std::span<const uint8_t> data, bool segment) {
    if (ihex) {
        if (segment && addr < 0x100000) {
            const auto seg = static_cast<unsigned>(addr >> 4);
            return ihex_record(2, 0, std::vector<uint8_t>{static_cast<uint8_t>(seg >> 8), static_cast<uint8_t>(seg)}) +
                   ihex_record(0, static_cast<unsigned>(addr & 15), data);
        }
        const auto up = static_cast<unsigned>(addr >> 16);
        return ihex_record(4, 0, std::vector<uint8_t>{static_cast<uint8_t>(up >> 8), static_cast<uint8_t>(up)}) +
               ihex_record(0, static_cast<unsigned>(addr & 0xFFFF), data);
    }
    const unsigned ab = addr <= 0xFFFF ? 2 : addr <= 0xFFFFFF ? 3 : 4;
    std::vector<uint8_t> b{static_cast<uint8_t>(ab + data.size() + 1)};
    for (unsigned i = ab; i-- > 0;) b.push_back(static_cast<uint8_t>(addr >> (8 * i)));
    b.insert(b.end(), data.begin(), data.end());
    return line(std::string("S") + static_cast<char>('0' + ab - 1), b, false);
}

struct piece {
    uint64_t addr;
    std::span<const uint8_t> data;
    bool segment;
};

void write_and_read_back(uint8_t control, fuzz::Reader in) {
    const bool ihex = control & 2;
    uint64_t addr = in.u16() | static_cast<uint64_t>(in.u16()) << 16;
    const size_t imageSize = std::min<size_t>(in.u16() % 4096, in.rest.size());
    addr = std::min<uint64_t>(addr, (uint64_t{1} << 32) - imageSize * 9 - 16);  // room for the gaps
    const std::span<const uint8_t> layout = in.bytes(in.rest.size() - imageSize);
    const std::span<const uint8_t> image = in.rest;
    std::vector<piece> pieces;
    uint64_t at = addr;
    size_t used = 0, li = 0;
    while (used < image.size()) {  // each layout byte: size, a gap, segment
        const uint8_t b = li < layout.size() ? layout[li++] : 0x3F;
        const size_t n = std::min<size_t>(1 + (b & 0x3F) * 3, image.size() - used);
        if (b & 0x40 && !pieces.empty()) at += 1 + (b & 7);
        pieces.push_back({at, image.subspan(used, n), (b & 0x80) != 0});
        at += n, used += n;
    }
    const uint64_t end = at;
    std::vector<uint8_t> want(static_cast<size_t>(end - addr), 0xFF);
    for (const piece &p : pieces) std::copy(p.data.begin(), p.data.end(), want.begin() + static_cast<ptrdiff_t>(p.addr - addr));
    if (control & 4) std::reverse(pieces.begin(), pieces.end());
    for (size_t i = 0; control & 8 && i + 1 < pieces.size(); i += 2) std::swap(pieces[i], pieces[i + 1]);
    std::string text;
    for (const piece &p : pieces) text += data_record(ihex, p.addr, p.data, p.segment);
    text += ihex ? ":00000001FF\n" : "S9030000FC\n";
    const std::span<const uint8_t> file(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    FUZZ_CHECK(detect_format(file, true) == (ihex ? image_format::ihex : image_format::srec));
    text_options opts;
    opts.format = ihex ? image_format::ihex : image_format::srec;
    const outcome got = read_chunked(file, opts, control);
    FUZZ_CHECK(got.ok);
    FUZZ_CHECK(got.bytes == want);
    FUZZ_CHECK(got.result.lowestAddress == (want.empty() ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(addr))));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data, size);
    if (input[0] & 1) {
        write_and_read_back(input[0], fuzz::Reader{input.subspan(1)});
    } else {
        const std::vector<uint8_t> file(input.begin() + 1, input.end());  // exact size for the sanitizers
        read_file_three_ways(input[0], file);
    }
    return 0;
}
