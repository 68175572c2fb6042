// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// Intel HEX and S-record files, checked as their decoded bytes. A text file
// is read twice, each time in order: first for the decoded length (which
// the pass must know before its first block) and whether the records
// ascend, then through the reader again into the same ring of chunks a
// binary file goes through. The second reading alone gives the report: its
// decoded bytes are checked and hashed, its text is hashed; a second reading
// that decodes to another length, or asks to start again where the first did
// not, is a file changed while it was read.
#include <algorithm>

#include "inspector/against.h"
#include "platform/cpu.h"
#include "inspector/pipeline.h"
#include "platform/secret.h"
#include "inspector/text_input.h"
#include "crypto/xxtea.h"

namespace {

// The text read at a time.
constexpr size_t textReadBytes = 256 * 1024;

status changed() { return failure(fault::invalid, changedWhileRead); }

// The decoded bytes checked at a time: as many whole blocks as a binary
// file's chunks hold.
size_t decoded_chunk_size(uint64_t whole) {
    constexpr uint64_t chunk = uint64_t{inspectChunkBlocks} * blockBytes;
    return static_cast<size_t>(std::min<uint64_t>(whole, chunk));
}

// Clears a vector's every byte, those past its size too.
void wipe_capacity(std::vector<uint8_t> &v) {
    v.resize(v.capacity());
    wipe_all(v);
}

// The decoded bytes on their way to the ring: the head, the chunks of whole
// blocks and the rest after them, in decoded order. The first chunk is
// handed over once the head is known (at the end, when the head reaches
// past it); a piece past the length found by the first reading stops it.
struct decoded_feed {
    const inspect_request *req = nullptr;
    inspect_setup setup;
    uint64_t length = 0, whole = 0;
    size_t bufSize = 0;
    file_bytes *head = nullptr, *rest = nullptr;
    chunk_ring *ring = nullptr;

    // The comparison with an image, when asked: the decoded bytes lie at
    // base (the lowest address) onwards in its address space.
    inspect_against *against = nullptr;
    uint64_t base = 0;

    std::span<uint8_t> chunk;  // the chunk being filled
    size_t filled = 0;
    uint64_t off = 0, chunkStart = 0;
    bool headKnown = false, firstPending = false;
    status result;

    void put(std::span<const uint8_t> bytes);
    void chunk_done();
    status end();
};

void decoded_feed::put(std::span<const uint8_t> bytes) {
    if (!result) return;
    if (bytes.size() > length - off) {
        result = changed();
        return;
    }
    if (against != nullptr) {
        if (status s = against_feed_file(against, base + off, bytes); !s) {
            result = s;
            return;
        }
    }
    if (off < head->size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), head->size() - off));
        std::copy_n(bytes.begin(), n, head->begin() + static_cast<std::ptrdiff_t>(off));
    }
    while (!bytes.empty() && result) {
        size_t n = 0;
        if (off < whole) {
            if (chunk.empty()) {
                chunkStart = off;
                chunk =
                    ring->next_chunk(static_cast<size_t>(std::min<uint64_t>(bufSize, whole - off)));
                filled = 0;
            }
            n = std::min(bytes.size(), chunk.size() - filled);
            std::copy_n(bytes.begin(), n, chunk.begin() + static_cast<std::ptrdiff_t>(filled));
            filled += n;
            if (filled == chunk.size()) {
                chunk_done();
                chunk = {};
            }
        } else {
            n = bytes.size();
            std::copy_n(bytes.begin(), n, rest->begin() + static_cast<std::ptrdiff_t>(off - whole));
        }
        off += n;
        bytes = bytes.subspan(n);
    }
}

void decoded_feed::chunk_done() {
    if (req->chunks != nullptr) {
        sha256_digest d{};
        if (status s = sha256_of(chunk, &d); !s) {
            result = s;
            return;
        }
        req->chunks->push_back(d);
    }
    if (chunkStart == 0) {
        // The head reaches past the first chunk only when it is the only one.
        if (head->size() > chunk.size()) {
            firstPending = true;
            return;
        }
        ring->know_head(setup, *head, length);
        headKnown = true;
    }
    ring->submit_chunk();
}

status decoded_feed::end() {
    if (!result) return result;
    if (off != length) return changed();
    if (!headKnown) {
        ring->know_head(setup, *head, length);
        if (firstPending) ring->submit_chunk();
    }
    ring->feed_rest(*rest);
    return success();
}

// The status of a text fault: r->error told through err.
status text_fault(const text_reader &r, text_error *err) {
    if (err != nullptr) {
        *err = r.error;
        return failure(fault::invalid, textRecordFault);
    }
    return failure(fault::invalid, "line " + std::to_string(r.error.line) + ": " + r.error.reason);
}

}  // namespace

void wipe_reader(text_reader *r) {
    wipe_capacity(r->staging);
    wipe_all(r->line);
    for (auto &[start, seg] : r->segments) wipe_capacity(seg.bytes);
    r->segments.clear();
}

namespace {

// One reading of the file into the reader. *again: the records came out of
// order, and the reader, which buffers from now on, wants the file again.
status feed_text_once(const input_file &in, text_reader *r, std::span<uint8_t> buf,
                      sha256_ctx *sha, text_error *err, read_lease *lease, bool *again) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    *again = false;
    for (uint64_t off = 0; off < length;) {
        const std::span<uint8_t> part =
            buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), length - off)));
        if (lease != nullptr && lease_broken(lease)) return changed();
        if (status s = read_part(in, off, part, length); !s) return s;
        if (sha != nullptr) sha256_update(sha, part);
        off += part.size();
        const text_step step = text_reader_feed(r, part);
        if (step == text_step::failed) return text_fault(*r, err);
        if (step == text_step::restart) {
            *again = true;
            return success();
        }
    }
    const text_step step = text_reader_finish(r);
    if (step == text_step::failed) return text_fault(*r, err);
    *again = step == text_step::restart;
    return success();
}

}  // namespace

status read_text(const input_file &in, text_reader *r, bool mayRestart, sha256_ctx *sha,
                 text_error *err, read_lease *lease) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    wiped<file_bytes> buf;  // the text of key material is key material
    buf.value.resize(static_cast<size_t>(std::min<uint64_t>(length, textReadBytes)));
    for (;;) {
        bool again = false;
        if (status s = feed_text_once(in, r, buf.value, sha, err, lease, &again); !s) return s;
        if (!again) return success();
        // Out of order: the reader buffers now, the file is read again.
        if (!mayRestart) return changed();
        mayRestart = false;
    }
}

status survey_text(const input_file &in, image_format format, std::optional<uint8_t> fill,
                   text_result *result, text_error *err, read_lease *lease) {
    text_options opts;
    opts.format = format;
    opts.fill = fill;
    wiped_text_reader survey;
    text_reader_start(&survey.r, opts, [](std::span<const uint8_t>) {});
    if (status s = read_text(in, &survey.r, true, nullptr, err, lease); !s) return s;
    *result = survey.r.result;
    return success();
}

namespace {

// The buffers of the second reading, as a binary file's: the ring declared
// last, so that its threads stop before the head goes.
struct text_reading {
    wiped<file_bytes> head, rest;
    chunk_ring ring;
};

// The bytes of the image compared with a text file that lie below the
// file's lowest address: the file holds none of them, so each differs. They
// are fed against their complements.
status feed_missing(inspect_against *a, uint64_t count) {
    wiped<file_bytes> image, other;
    const size_t piece = 64 * 1024;
    for (uint64_t at = 0; at < count; at += piece) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, count - at));
        image.value.resize(n);
        other.value.resize(n);
        if (a->decoded) {
            if (at + n > a->decoded->size()) return a->imageRead = changed();
            std::copy_n(a->decoded->begin() + static_cast<std::ptrdiff_t>(at), n,
                        image.value.begin());
        } else if (status s = read_exact(*a->image, at, image.value); !s) {
            return a->imageRead = s;
        }
        for (size_t i = 0; i < n; ++i) other.value[i] = static_cast<uint8_t>(~image.value[i]);
        against_feed(&a->compare, image.value, other.value);
    }
    return success();
}

// The feed of the second reading into f's ring (and the comparison, when
// asked), from the first reading's result; the image's bytes below the
// file's lowest address fed as missing.
status start_feed(const inspect_request &req, const text_result &first, text_reading *f,
                  decoded_feed *feed) {
    feed->req = &req;
    feed->setup = {req.keyFile, req.forced, req.sbl};
    feed->length = first.decodedLength;
    feed->whole = feed->length / blockBytes * blockBytes;
    feed->bufSize = decoded_chunk_size(feed->whole);
    feed->head = &f->head.value;
    feed->rest = &f->rest.value;
    feed->ring = &f->ring;
    if (req.against == nullptr || !first.lowestAddress) return success();
    feed->against = req.against;
    feed->base = *first.lowestAddress;
    const against_compare &c = req.against->compare;
    if (c.opt.at >= feed->base) return success();
    return feed_missing(req.against, std::min(feed->base - c.opt.at, c.imageLength));
}

// The report of the ring made the text file's: the pass measured and hashed
// the decoded bytes; length and sha256 are the file's own (sha: its digest,
// when hashed).
status own_fields(const input_file &in, image_format format, const text_result &got,
                  sha256_ctx *sha, inspect_report *r) {
    r->decodedSha256 = std::move(r->sha256);
    r->decodedLength = r->length;
    r->sha256.clear();
    status hashed;
    if (sha != nullptr) {
        sha256_digest d{};
        hashed = sha256_finish(sha, &d);
        if (hashed) r->sha256 = sha256_hex(d);
    }
    r->format = format;
    r->length = static_cast<uint64_t>(in.size);
    r->lowestAddress = got.lowestAddress;
    r->entryAddress = got.entryAddress;
    return hashed;
}

}  // namespace

status inspect_text_file(const input_file &in, image_format format, const inspect_request &req,
                         inspect_report *report) {
    // Compared with an image, gaps hold the erased byte; with any, there is
    // none to fill them with.
    std::optional<uint8_t> fill = 0xFF;
    if (req.against != nullptr) {
        const erased_fill &e = req.against->compare.opt.erased;
        fill = e.any ? std::nullopt : std::optional<uint8_t>(e.byte);
    }
    text_result first;
    if (status s = survey_text(in, format, fill, &first, req.textError, req.lease); !s) return s;

    const uint64_t length = first.decodedLength;
    const uint64_t whole = length / blockBytes * blockBytes;
    const size_t bufSize = decoded_chunk_size(whole);
    const uint64_t count = bufSize == 0 ? 0 : (whole + bufSize - 1) / bufSize;
    text_reading f{{},
                   {},
                   chunk_ring({bufSize, plan_threads(req.workers, count, cpu_usable_count()),
                               req.hashFile, req.sink})};
    f.head.value.resize(static_cast<size_t>(std::min<uint64_t>(length, inspectHeadBytes)));
    f.rest.value.resize(static_cast<size_t>(length - whole));
    if (req.chunks != nullptr) req.chunks->clear();

    decoded_feed feed;
    if (status s = start_feed(req, first, &f, &feed); !s) return s;

    text_options opts;
    opts.format = format;
    opts.fill = fill;
    opts.buffered = first.buffered;
    wiped_text_reader reader;
    text_reader_start(&reader.r, opts, [&feed](std::span<const uint8_t> b) { feed.put(b); });
    std::optional<sha256_ctx> sha;
    if (req.hashFile) sha.emplace();
    if (status s = read_text(in, &reader.r, false, sha ? &*sha : nullptr, req.textError, req.lease);
        !s)
        return s;
    if (status s = feed.end(); !s) return s;
    const text_result &got = reader.r.result;
    if (got.decodedLength != length || got.lowestAddress != first.lowestAddress) return changed();

    status hashed;
    *report = f.ring.finish(&hashed);
    if (hashed) hashed = own_fields(in, format, got, sha ? &*sha : nullptr, report);
    return hashed;
}

status replay_text(const input_file &in, image_format format,
                   std::span<const uint8_t, keyMaterialSize> keyMaterial,
                   const inspect_chunk_digests &chunks, inspect_sink *sink) {
    text_result first;
    if (status s = survey_text(in, format, 0xFF, &first, nullptr, nullptr); !s) return changed();
    const uint64_t length = first.decodedLength;
    const uint64_t whole = length / blockBytes * blockBytes;
    const size_t bufSize = decoded_chunk_size(whole);
    const uint64_t count = bufSize == 0 ? 0 : (whole + bufSize - 1) / bufSize;
    if (count != chunks.size()) return changed();
    wiped<xxtea_key> key;
    derive_key(&key, keyMaterial);
    wiped<file_bytes> buf;
    buf.value.resize(bufSize);

    // Each chunk once whole: written only when it is the one checked.
    uint64_t off = 0, index = 0;
    size_t filled = 0;
    status result;
    auto put = [&](std::span<const uint8_t> bytes) {
        while (!bytes.empty() && result && off < whole) {
            const size_t size =
                static_cast<size_t>(std::min<uint64_t>(bufSize, whole - index * bufSize));
            const size_t n = std::min(bytes.size(), size - filled);
            std::copy_n(bytes.begin(), n, buf.value.begin() + static_cast<std::ptrdiff_t>(filled));
            filled += n;
            off += n;
            bytes = bytes.subspan(n);
            if (filled < size) continue;
            const std::span<uint8_t> c = std::span<uint8_t>(buf.value).first(size);
            sha256_digest d{};
            if (status s = sha256_of(c, &d); !s) {
                result = s;
                return;
            }
            if (d != chunks[static_cast<size_t>(index)]) {
                result = changed();
                return;
            }
            decrypt_blocks(c, key.value.words);
            if (sink->written) sink->written = output_write(sink->out, c);
            ++index;
            filled = 0;
        }
    };
    text_options opts;
    opts.format = format;
    opts.buffered = first.buffered;
    wiped_text_reader reader;
    text_reader_start(&reader.r, opts, put);
    if (status s = read_text(in, &reader.r, false, nullptr, nullptr, nullptr); !s)
        return s.kind == fault::invalid ? changed() : s;
    if (!result) return result;
    if (reader.r.result.decodedLength != length || index != count) return changed();
    return success();
}

status against_decode_image(const input_file &in, image_format format, std::vector<uint8_t> *bytes,
                            text_error *err, read_lease *lease) {
    text_result first;
    if (status s = survey_text(in, format, 0xFF, &first, err, lease); !s) return s;
    bytes->clear();
    bytes->reserve(static_cast<size_t>(first.decodedLength));
    text_options opts;
    opts.format = format;
    opts.buffered = first.buffered;
    wiped_text_reader reader;
    text_reader_start(&reader.r, opts, [bytes](std::span<const uint8_t> b) {
        bytes->insert(bytes->end(), b.begin(), b.end());
    });
    if (status s = read_text(in, &reader.r, false, nullptr, err, lease); !s) return s;
    if (bytes->size() != first.decodedLength) return changed();
    return success();
}

status inspect_file_format(const input_file &in, format_choice choice, image_format *format) {
    switch (choice) {
        case format_choice::bin:
            *format = image_format::bin;
            return success();
        case format_choice::ihex:
            *format = image_format::ihex;
            return success();
        case format_choice::srec:
            *format = image_format::srec;
            return success();
        case format_choice::automatic:
            break;
    }
    // Blank lines are skipped here, so that the line detect_format judges is
    // read whole however many come before it.
    const uint64_t length = static_cast<uint64_t>(in.size);
    wiped<file_bytes> buf;
    buf.value.resize(static_cast<size_t>(std::min<uint64_t>(length, 64 * 1024)));
    uint64_t pos = 0;
    for (;;) {
        const std::span<uint8_t> part = std::span<uint8_t>(buf.value).first(
            static_cast<size_t>(std::min<uint64_t>(buf.value.size(), length - pos)));
        if (status s = read_part(in, pos, part, length); !s) return s;
        size_t i = 0;
        while (i < part.size()) {
            if (part[i] == '\n') {
                ++i;
            } else if (part[i] == '\r' && i + 1 < part.size() && part[i + 1] == '\n') {
                i += 2;
            } else {
                break;
            }
        }
        // A CR at the end of the part: its line end may be in the next one.
        const bool cut = i + 1 == part.size() && part[i] == '\r' && pos + part.size() < length;
        if (i < part.size() && !cut) break;
        pos += i;
        if (pos == length) break;
    }
    const std::span<uint8_t> line = std::span<uint8_t>(buf.value).first(
        static_cast<size_t>(std::min<uint64_t>({buf.value.size(), length - pos, textLineMax + 3})));
    if (status s = read_part(in, pos, line, length); !s) return s;
    const std::optional<image_format> f =
        detect_format(line, pos + line.size() == length, format_choice::automatic);
    *format = f.value_or(image_format::bin);
    return success();
}

const char *image_format_name(image_format f) {
    switch (f) {
        case image_format::ihex:
            return "ihex";
        case image_format::srec:
            return "srec";
        case image_format::bin:
            break;
    }
    return "bin";
}
