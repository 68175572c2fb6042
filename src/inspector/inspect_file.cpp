// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The report of a file read once, in order, through a ring of buffers: its
// whole blocks a chunk at a time, each chunk digested (and decrypted, and
// written out decrypted when asked) before the next is read, and its first
// bytes taken from that same reading. The file's stamp before and after the
// reads tells whether it was written meanwhile. A second reading, for an
// output that cannot take the blocks as they are checked, writes only the
// chunks whose SHA-256 is that of the chunk checked.
#include <algorithm>
#include <vector>

#include "inspector/against.h"
#include "platform/cpu.h"
#include "inspector/pipeline.h"
#include "platform/secret.h"
#include "inspector/text_input.h"
#include "crypto/xxtea.h"

namespace {

status changed() { return failure(fault::invalid, changedWhileRead); }

// The bytes read at a time of the whole blocks of a file, whole bytes long.
size_t chunk_size(uint64_t whole) {
    constexpr uint64_t chunk = uint64_t{inspectChunkBlocks} * blockBytes;
    return static_cast<size_t>(std::min<uint64_t>(whole, chunk));
}

// The buffers of one reading: the ring (declared last, so that its threads
// stop before the head goes) and the file's first bytes and those after its
// last whole block, which may all hold key material.
struct file_reading {
    wiped<file_bytes> head, rest;
    chunk_ring ring;
};

// Takes the head from the first chunk. Where the whole blocks end inside
// the head (there is one chunk then), the rest is read now, still in file
// order, and the head is the whole file. *restRead tells whether it was.
// When the format is to be found, it is found from the head: *text is set,
// and the pass not made, for an Intel HEX or S-record file.
status take_head(const input_file &in, const inspect_request &req, std::span<const uint8_t> first,
                 file_reading *f, bool *restRead, std::optional<image_format> *text) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    file_bytes &head = f->head.value;
    file_bytes &rest = f->rest.value;
    if (head.size() > first.size()) {
        if (status s = read_part(in, length - rest.size(), rest, length); !s) return s;
        *restRead = true;
    }
    const size_t fromFirst = std::min(first.size(), head.size());
    std::copy_n(first.begin(), fromFirst, head.begin());
    std::copy_n(rest.begin(), head.size() - fromFirst,
                head.begin() + static_cast<std::ptrdiff_t>(fromFirst));
    if (req.format == format_choice::automatic) {
        std::optional<image_format> found = detect_format(head, head.size() == length);
        // A head of blank lines that ends inside a line: found from a
        // reading of its own.
        if (!found) {
            found = image_format::bin;
            if (status s = inspect_file_format(in, req.format, &*found); !s) return s;
        }
        if (*found != image_format::bin) {
            *text = found;
            return success();
        }
    }
    f->ring.know_head({req.keyFile, req.forced, req.sbl}, head, length);
    return success();
}

// Reads the whole blocks of in chunk by chunk into the pass's ring and hands
// each to its digests; the first gives the head.
status read_chunks(const input_file &in, const inspect_request &req, file_reading *f,
                   bool *restRead, std::optional<image_format> *text) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    const uint64_t whole = length / blockBytes * blockBytes;
    const size_t bufSize = chunk_size(whole);
    for (uint64_t off = 0; off < whole; off += bufSize) {
        if (req.lease != nullptr && lease_broken(req.lease)) return changed();
        const std::span<uint8_t> chunk =
            f->ring.next_chunk(static_cast<size_t>(std::min<uint64_t>(bufSize, whole - off)));
        if (status s = read_part(in, off, chunk, length); !s) return s;
        if (off == 0) {
            if (status s = take_head(in, req, chunk, f, restRead, text); !s || *text) return s;
        }
        if (req.against != nullptr) {
            if (status s = against_feed_file(req.against, off, chunk); !s) return s;
        }
        if (req.chunks != nullptr) {
            sha256_digest d{};
            if (status s = sha256_of(chunk, &d); !s) return s;
            req.chunks->push_back(d);
        }
        f->ring.submit_chunk();
    }
    return success();
}

// inspect_file's single reading of a binary file, between the stamps, with
// cpus usable; *text is set instead when the format, to be found, is Intel
// HEX or S-record.
status read_and_check(const input_file &in, const inspect_request &req, unsigned cpus,
                      inspect_report *report, std::optional<image_format> *text) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    const uint64_t whole = length / blockBytes * blockBytes;
    const size_t bufSize = chunk_size(whole);
    const uint64_t count = bufSize == 0 ? 0 : (whole + bufSize - 1) / bufSize;
    // A small file's chunks are digested in line; so are a hashed file's:
    // the SHA-256 on its own thread sets the pace, and the reading thread
    // reads, decrypts and checks about as fast as it hashes, where workers
    // only add their hand-overs.
    const unsigned asked = length < inspectInlineBelow || req.hashFile ? 1 : req.workers;
    file_reading f{{}, {},
                   chunk_ring({bufSize, plan_threads(asked, count, cpus), req.hashFile, req.sink})};
    // The first bytes, which the checks of every kind look at: a copy out of
    // the reading itself, never a reading of their own; and the bytes after
    // the last whole block (fewer than 260).
    f.head.value.resize(static_cast<size_t>(std::min<uint64_t>(length, inspectHeadBytes)));
    f.rest.value.resize(static_cast<size_t>(length - whole));
    if (req.chunks != nullptr) req.chunks->clear();

    bool restRead = false;
    if (whole == 0) {
        if (status s = take_head(in, req, {}, &f, &restRead, text); !s || *text) return s;
    }
    if (status s = read_chunks(in, req, &f, &restRead, text); !s || *text) return s;
    if (!restRead) {
        if (status s = read_part(in, whole, f.rest.value, length); !s) return s;
    }
    if (req.against != nullptr) {
        if (status s = against_feed_file(req.against, whole, f.rest.value); !s) return s;
    }
    f.ring.feed_rest(f.rest.value);
    status hashed;
    *report = f.ring.finish(&hashed);
    return hashed;
}


// A binary file, or one whose format is found from the first bytes of its
// checked reading (read_binary(r, &text) sets text for a text file, which
// is then read as such).
template <typename ReadBinary>
status read_any_format(const input_file &in, const inspect_request &req, ReadBinary read_binary,
                       inspect_report *r) {
    std::optional<image_format> text;
    if (req.format == format_choice::ihex) text = image_format::ihex;
    if (req.format == format_choice::srec) text = image_format::srec;
    status s;
    if (!text) s = read_binary(r, &text);
    if (s && text) s = inspect_text_file(in, *text, req, r);
    if (s && !text) {
        r->decodedSha256 = r->sha256;  // a binary file decodes to itself
        r->decodedLength = r->length;
    }
    return s;
}

// The reading read(inspect_report *) of in between its stamps: a file
// whose stamp is not the same after is one that changed.
template <typename Read>
status between_stamps(const input_file &in, const inspect_request &req, Read read,
                      inspect_report *report) {
    file_stamp before, after;
    if (status s = input_stamp(in, &before); !s) return s;
    if (before.size != in.size) return changed();
    inspect_report r;
    status s = read(&r);
    // A writer that came after the last chunk was looked at: it waits for
    // the lease, so no byte changed, yet the reading is not of one state
    // that stays.
    if (s && req.lease != nullptr && lease_broken(req.lease)) s = changed();
    // Also when a read failed: a file that ends early is one that shrank.
    if (status t = input_stamp(in, &after); !t) return s ? t : s;
    if (after != before) return changed();
    if (s) *report = std::move(r);
    return s;
}

}  // namespace

status read_part(const input_file &in, uint64_t offset, std::span<uint8_t> buf, uint64_t length) {
    size_t got = 0;
    status s = read_upto(in, offset, buf, &got);
    if (!s) return s;
    if (got < buf.size())
        return failure(fault::io, "file ended after " + std::to_string(offset + got) + " of " +
                                      std::to_string(length) + " bytes");
    return success();
}

status inspect_file_in_ranges(const input_file &in, const inspect_request &req, unsigned ranges,
                              thread_pool *pool, inspect_report *report) {
    const inspect_setup setup{req.keyFile, req.forced, req.sbl};
    auto ranged = [&](inspect_report *r, std::optional<image_format> *text) {
        return read_in_ranges(in, setup, req.lease, req.format, ranges, pool, r, text);
    };
    return between_stamps(
        in, req, [&](inspect_report *r) { return read_any_format(in, req, ranged, r); }, report);
}

status inspect_file(const input_file &in, const inspect_request &req, inspect_report *report) {
    const uint64_t length = static_cast<uint64_t>(std::max<int64_t>(in.size, 0));
    // A small file read for its checks alone uses no other thread: the
    // CPUs are not even counted.
    const bool anyOrder = req.anyOrder && !req.hashFile && req.sink == nullptr &&
                          req.chunks == nullptr && req.against == nullptr &&
                          (req.format == format_choice::automatic || req.format == format_choice::bin);
    const bool alone = !req.hashFile && length < inspectInlineBelow;
    const unsigned cpus = alone ? 1 : cpu_usable_count();
    if (anyOrder) {
        if (const unsigned ranges = plan_ranges(length, cpus); ranges > 1) {
            thread_pool pool(ranges - 1);
            return inspect_file_in_ranges(in, req, ranges, &pool, report);
        }
    }
    auto single = [&](inspect_report *r, std::optional<image_format> *text) {
        return read_and_check(in, req, cpus, r, text);
    };
    return between_stamps(
        in, req, [&](inspect_report *r) { return read_any_format(in, req, single, r); }, report);
}

status inspect_replay(const input_file &in, std::span<const uint8_t, keyMaterialSize> keyMaterial,
                      const inspect_chunk_digests &chunks, inspect_sink *sink,
                      image_format format) {
    if (format != image_format::bin) return replay_text(in, format, keyMaterial, chunks, sink);
    const uint64_t length = static_cast<uint64_t>(in.size);
    const uint64_t whole = length / blockBytes * blockBytes;
    const size_t bufSize = chunk_size(whole);
    const uint64_t count = bufSize == 0 ? 0 : (whole + bufSize - 1) / bufSize;
    if (count != chunks.size()) return changed();
    wiped<xxtea_key> key;
    derive_key(&key, keyMaterial);
    wiped<file_bytes> buf;
    buf.value.resize(bufSize);
    for (uint64_t i = 0; i < count && sink->written; ++i) {
        const uint64_t off = i * bufSize;
        const std::span<uint8_t> chunk = std::span<uint8_t>(buf.value).first(
            static_cast<size_t>(std::min<uint64_t>(bufSize, whole - off)));
        size_t got = 0;
        if (status s = read_upto(in, off, chunk, &got); !s) return s;
        if (got < chunk.size()) return changed();
        sha256_digest d{};
        if (status s = sha256_of(chunk, &d); !s) return s;
        if (d != chunks[static_cast<size_t>(i)]) return changed();
        decrypt_blocks(chunk, key.value.words);
        if (sink->written) sink->written = output_write(sink->out, chunk);
    }
    return success();
}
