// The report of a file read once, in order: its first bytes, then its whole
// blocks a chunk at a time through one buffer, each chunk digested (and
// decrypted, and written out decrypted when asked) before the next is read.
#include <algorithm>
#include <array>
#include <vector>

#include "inspect_checks.h"

namespace {

// Reads exactly buf.size() bytes at offset of the length-byte file in; a
// file that ends first is "file ended after N of length bytes".
status read_part(const input_file &in, uint64_t offset, std::span<uint8_t> buf, uint64_t length) {
    size_t got = 0;
    status s = read_upto(in, offset, buf, &got);
    if (!s) return s;
    if (got < buf.size())
        return failure(fault::io, "file ended after " + std::to_string(offset + got) + " of " +
                                      std::to_string(length) + " bytes");
    return success();
}

// Writes decrypted blocks to the sink until a write fails.
void pass_on(inspect_sink *sink, std::span<const uint8_t> blocks) {
    if (sink == nullptr || sink->out == nullptr || !sink->written || blocks.empty()) return;
    sink->written = output_write(sink->out, blocks);
}

}  // namespace

status inspect_file(const input_file &in, std::optional<std::span<const uint8_t>> keyFile,
                    inspect_kind forced, inspect_sink *sink, inspect_report *report,
                    std::optional<std::span<const uint8_t>> sbl, bool hashFile) {
    const uint64_t length = static_cast<uint64_t>(in.size);
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(length, inspectHeadBytes)));
    if (status s = read_part(in, 0, head, length); !s) return s;

    // Buffers taken in turn, one more than the SHA-256 may still be working
    // on: it goes on over those while the next chunk is read into the free
    // one. They are made before the pass, whose end waits for the hashing,
    // so that they outlive it.
    const uint64_t whole = length / blockBytes * blockBytes;
    const size_t bufSize =
        static_cast<size_t>(std::min<uint64_t>(whole, uint64_t{inspectChunkBlocks} * blockBytes));
    std::array<std::vector<uint8_t>, sha256BackgroundDepth + 1> bufs;
    for (std::vector<uint8_t> &b : bufs) b.resize(bufSize);
    const size_t restSize = static_cast<size_t>(length - whole);
    // Declared before the pass for the same reason: the hashing may read it
    // until the pass ends.
    // cppcheck-suppress variableScope
    std::vector<uint8_t> rest;

    inspect_pass pass(keyFile, forced);
    pass.sbl = sbl;
    pass.hashFile = hashFile;
    pass.know_head(head, length);
    size_t turn = 0;
    for (uint64_t off = 0; off < whole; off += bufSize, turn = (turn + 1) % bufs.size()) {
        const std::span<uint8_t> chunk = std::span<uint8_t>(bufs[turn]).first(
            static_cast<size_t>(std::min<uint64_t>(bufSize, whole - off)));
        if (status s = read_part(in, off, chunk, length); !s) return s;
        pass_on(sink, pass.feed(chunk));
    }
    // The bytes after the last whole block, for the SHA-256: in head when it
    // reaches them, else read now (fewer than 260).
    if (whole + restSize <= head.size()) {
        pass.feed_rest(std::span<const uint8_t>(head).subspan(static_cast<size_t>(whole)));
    } else {
        rest.resize(restSize);
        if (status s = read_part(in, whole, rest, length); !s) return s;
        pass.feed_rest(rest);
    }
    status hashed;
    *report = pass.finish(head, length, &hashed);
    return hashed;
}
