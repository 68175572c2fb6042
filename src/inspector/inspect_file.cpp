// The report of a file read once, in order, through a ring of buffers: its
// whole blocks a chunk at a time, each chunk digested (and decrypted, and
// written out decrypted when asked) before the next is read, and its first
// bytes taken from that same reading. The file's stamp before and after the
// reads tells whether it was written meanwhile. A second reading, for an
// output that cannot take the blocks as they are checked, writes only the
// chunks whose SHA-256 is that of the chunk checked.
#include <algorithm>
#include <array>
#include <vector>

#include "inspect_checks.h"
#include "secret.h"
#include "xxtea.h"

namespace {

status changed() { return failure(fault::invalid, changedWhileRead); }

// The bytes read at a time of the whole blocks of a file, whole bytes long.
size_t chunk_size(uint64_t whole) {
    constexpr uint64_t chunk = uint64_t{inspectChunkBlocks} * blockBytes;
    return static_cast<size_t>(std::min<uint64_t>(whole, chunk));
}

// Reads exactly buf.size() bytes at offset of the length-byte file in; a
// file that ends first is "file ended after N of length bytes". The hook,
// when given, sees the bytes read.
status read_part(const input_file &in, uint64_t offset, std::span<uint8_t> buf, uint64_t length,
                 const inspect_read_hook *hook) {
    size_t got = 0;
    status s = read_upto(in, offset, buf, &got);
    if (!s) return s;
    if (got < buf.size())
        return failure(fault::io, "file ended after " + std::to_string(offset + got) + " of " +
                                      std::to_string(length) + " bytes");
    if (hook != nullptr && hook->read != nullptr) hook->read(hook->context, offset, buf);
    return success();
}

// Writes decrypted blocks to the sink until a write fails.
void pass_on(inspect_sink *sink, std::span<const uint8_t> blocks) {
    if (sink == nullptr || sink->out == nullptr || !sink->written || blocks.empty()) return;
    sink->written = output_write(sink->out, blocks);
}

// inspect_file's reading, between the stamps.
status read_and_check(const input_file &in, const inspect_request &req, inspect_report *report) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    const uint64_t whole = length / blockBytes * blockBytes;
    const size_t bufSize = chunk_size(whole);

    // The ring: buffers taken in turn, one more than the SHA-256 may still
    // be working on, so that it goes on over those while the next chunk is
    // read into the free one. The ring, head and rest are made before the
    // pass, whose end waits for the hashing, so that they outlive it; all
    // may hold key material and are wiped when they go.
    std::array<wiped_bytes, sha256BackgroundDepth + 1> ring;
    for (wiped_bytes &b : ring) b.bytes.resize(bufSize);
    // The first bytes, which the checks of every kind look at: a copy out of
    // the reading itself, never a reading of their own.
    wiped_bytes head(static_cast<size_t>(std::min<uint64_t>(length, inspectHeadBytes)));
    // The bytes after the last whole block (fewer than 260).
    wiped_bytes rest(static_cast<size_t>(length - whole));
    bool restRead = false;

    inspect_pass pass(req.keyFile, req.forced);
    pass.sbl = req.sbl;
    pass.hashFile = req.hashFile;
    if (req.chunks != nullptr) req.chunks->clear();

    // Takes the head from the first chunk. Where the whole blocks end inside
    // the head (there is one chunk then), the rest is read now, still in
    // file order, and the head is the whole file.
    auto take_head = [&](std::span<const uint8_t> first) -> status {
        if (head.bytes.size() > first.size()) {
            if (status s = read_part(in, whole, rest.bytes, length, req.hook); !s) return s;
            restRead = true;
        }
        const size_t fromFirst = std::min(first.size(), head.bytes.size());
        std::copy_n(first.begin(), fromFirst, head.bytes.begin());
        std::copy_n(rest.bytes.begin(), head.bytes.size() - fromFirst,
                    head.bytes.begin() + static_cast<std::ptrdiff_t>(fromFirst));
        pass.know_head(head.bytes, length);
        return success();
    };

    if (whole == 0) {
        if (status s = take_head({}); !s) return s;
    }
    size_t turn = 0;
    for (uint64_t off = 0; off < whole; off += bufSize, turn = (turn + 1) % ring.size()) {
        const std::span<uint8_t> chunk = std::span<uint8_t>(ring[turn].bytes).first(
            static_cast<size_t>(std::min<uint64_t>(bufSize, whole - off)));
        if (status s = read_part(in, off, chunk, length, req.hook); !s) return s;
        if (off == 0) {
            if (status s = take_head(chunk); !s) return s;
        }
        if (req.chunks != nullptr) {
            sha256_digest d{};
            if (status s = sha256_of(chunk, &d); !s) return s;
            req.chunks->push_back(d);
        }
        pass_on(req.sink, pass.feed(chunk));
    }
    if (!restRead) {
        if (status s = read_part(in, whole, rest.bytes, length, req.hook); !s) return s;
    }
    pass.feed_rest(rest.bytes);
    status hashed;
    *report = pass.finish(head.bytes, length, &hashed);
    return hashed;
}

}  // namespace

status inspect_file(const input_file &in, const inspect_request &req, inspect_report *report) {
    file_stamp before, after;
    if (status s = input_stamp(in, &before); !s) return s;
    if (before.size != in.size) return changed();
    inspect_report r;
    status s = read_and_check(in, req, &r);
    // Also when a read failed: a file that ends early is one that shrank.
    if (status t = input_stamp(in, &after); !t) return s ? t : s;
    if (after != before) return changed();
    if (s) *report = std::move(r);
    return s;
}

status inspect_replay(const input_file &in, std::span<const uint8_t, keyMaterialSize> keyMaterial,
                      const inspect_chunk_digests &chunks, inspect_sink *sink,
                      const inspect_read_hook *hook) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    const uint64_t whole = length / blockBytes * blockBytes;
    const size_t bufSize = chunk_size(whole);
    const uint64_t count = bufSize == 0 ? 0 : (whole + bufSize - 1) / bufSize;
    if (count != chunks.size()) return changed();
    secret_key key;
    key.derive(keyMaterial);
    wiped_bytes buf(bufSize);
    for (uint64_t i = 0; i < count && sink->written; ++i) {
        const uint64_t off = i * bufSize;
        const std::span<uint8_t> chunk = std::span<uint8_t>(buf.bytes).first(
            static_cast<size_t>(std::min<uint64_t>(bufSize, whole - off)));
        size_t got = 0;
        if (status s = read_upto(in, off, chunk, &got); !s) return s;
        if (got < chunk.size()) return changed();
        if (hook != nullptr && hook->read != nullptr) hook->read(hook->context, off, chunk);
        sha256_digest d{};
        if (status s = sha256_of(chunk, &d); !s) return s;
        if (d != chunks[static_cast<size_t>(i)]) return changed();
        decrypt_blocks(chunk, key.words);
        pass_on(sink, chunk);
    }
    return success();
}
