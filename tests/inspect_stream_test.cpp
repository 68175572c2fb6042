// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The checker's reading of a file in chunks, in-process: the streamed
// report is the in-memory one at every size around the chunk.
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "inspect.h"
#include "key_derive.h"
#include "sha256.h"
#include "testutil.h"
#include "xxtea.h"

namespace {

using testutil::Bytes;

constexpr size_t kChunk = inspectChunkBlocks;

// The image of kind for an application of blocks 256-byte blocks, with
// extra bytes of pattern after it (a short last block).
Bytes image_of(inspect_kind kind, size_t blocks, size_t extra, const Bytes &key) {
    const Bytes app = testutil::make_app(blocks * 256);
    Bytes img;
    if (kind == inspect_kind::blocked || kind == inspect_kind::encrypted) {
        img = testutil::ref_blocked(app);
    } else {
        const int mode = kind == inspect_kind::factory ? 1 : 2;
        img = testutil::ref_factory(testutil::pattern(700, 4), key, mode, app);
    }
    if (kind == inspect_kind::encrypted) {
        uint32_t words[4];
        key_derive_bytes(std::span<const uint8_t>(key).first<64>(), words);
        encrypt_blocks(img, words);
    }
    const Bytes tail = testutil::pattern(extra, 7);
    img.insert(img.end(), tail.begin(), tail.end());
    return img;
}

struct SizeCase {
    const char *name;
    size_t blocks;
    size_t extra;
};

// Text and JSON of the report of path read by inspect_file.
std::string streamed(const std::string &path, std::optional<std::span<const uint8_t>> key) {
    input_file in;
    EXPECT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
    inspect_report r;
    inspect_request req;
    req.keyFile = key;
    EXPECT_TRUE(static_cast<bool>(inspect_file(in, req, &r)));
    return inspect_render_text(r, "f") + inspect_render_json(r, "f");
}

TEST(InspectStream, ReportsAtSizesAroundTheChunkAreTheInMemoryOnes) {
    const SizeCase sizes[] = {
        {"one block", 1, 0},
        {"chunk - 1 block", kChunk - 1, 0},
        {"chunk", kChunk, 0},
        {"chunk + 1 block", kChunk + 1, 0},
        {"several chunks, short last block", 3 * kChunk + 5, 100},
        {"each buffer taken more than once", 9 * kChunk + 2, 7},
    };
    const inspect_kind kinds[] = {inspect_kind::blocked, inspect_kind::encrypted,
                                  inspect_kind::factory, inspect_kind::no_key};
    const Bytes key = testutil::pattern(256, 9);
    testutil::TempDir dir;
    for (const inspect_kind kind : kinds) {
        for (const SizeCase &c : sizes) {
            SCOPED_TRACE(std::string(inspect_kind_name(kind)) + ", " + c.name);
            Bytes img = image_of(kind, c.blocks, c.extra, key);
            // A fault in the last whole block: found in the last chunk too.
            if (img.size() / 260 > 1) img[(img.size() / 260 - 1) * 260 + 3] ^= 1;
            const std::string path = dir.file("img.bin");
            testutil::write_file(path, img);
            for (bool withKey : {false, true}) {
                std::optional<std::span<const uint8_t>> k;
                if (withKey) k = std::span<const uint8_t>(key);
                const inspect_report mem = inspect_bytes(img, k, inspect_kind::unknown);
                EXPECT_EQ(streamed(path, k),
                          inspect_render_text(mem, "f") + inspect_render_json(mem, "f"));
                if (withKey || kind != inspect_kind::encrypted) {
                    EXPECT_EQ(mem.kind, kind);
                }
            }
        }
    }
}

// Text and JSON of the report of path read by inspect_file on workers
// threads, with the decrypted blocks, when there are, written to *out.
std::string streamed_on(const std::string &path, std::optional<std::span<const uint8_t>> key,
                        bool hashFile, unsigned workers, Bytes *decrypted) {
    input_file in;
    EXPECT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
    const std::string outPath = path + ".out";
    output_file out;
    EXPECT_TRUE(static_cast<bool>(output_open(&out, outPath.c_str(), output_kind::image, {})));
    inspect_sink sink{&out, success()};
    inspect_request req;
    req.keyFile = key;
    req.hashFile = hashFile;
    req.workers = workers;
    req.sink = &sink;
    inspect_report r;
    const status s = inspect_file(in, req, &r);
    EXPECT_TRUE(static_cast<bool>(s)) << s.reason;
    EXPECT_TRUE(sink.written && output_finish(&out) && output_publish(&out));
    *decrypted = testutil::read_file(outPath);
    return inspect_render_text(r, "f") + inspect_render_json(r, "f");
}

// Under a key the chunks are decrypted and digested on worker threads,
// each chunk's digest joined to those before it in file order: with one
// worker and with four, a fault on either side of every chunk boundary is reported as the
// one in-memory reading finds it (its block, the count, the whole-image
// CRC), and under a key the decrypted blocks come out whole and in order.
TEST(InspectStream, ChunksDigestedOnWorkersGiveTheReportOfOneThread) {
    const Bytes key = testutil::pattern(256, 9);
    const size_t chunks = 9;  // more than the ring holds with four workers
    const Bytes plainImg = image_of(inspect_kind::blocked, chunks * kChunk + 2, 7, key);
    const Bytes encImg = image_of(inspect_kind::encrypted, chunks * kChunk + 2, 7, key);
    struct Mode {
        const char *name;
        const Bytes *img;
        bool withKey;
        bool hashFile;
    };
    const Mode modes[] = {
        {"blocked, no key", &plainImg, false, true},
        {"blocked, no key, no SHA-256 (-q)", &plainImg, false, false},
        {"blocked under a key", &plainImg, true, true},
        {"encrypted", &encImg, true, true},
        {"encrypted, no SHA-256 (-q)", &encImg, true, false},
    };
    // At each boundary: a data byte of the block before it, or the trailer
    // of the block after it; and no fault at all.
    std::vector<std::pair<std::string, size_t>> faults = {{"none", SIZE_MAX}};
    for (size_t k = 1; k <= chunks; ++k) {
        const size_t b = k * kChunk;
        faults.emplace_back("data of block " + std::to_string(b - 1), (b - 1) * 260 + 17);
        faults.emplace_back("trailer of block " + std::to_string(b), b * 260 + 257);
    }
    testutil::TempDir dir;
    const std::string path = dir.file("img.bin");
    for (const Mode &m : modes) {
        std::optional<std::span<const uint8_t>> k;
        if (m.withKey) k = std::span<const uint8_t>(key);
        for (const auto &[where, offset] : faults) {
            SCOPED_TRACE(std::string(m.name) + ", fault: " + where);
            Bytes img = *m.img;
            if (offset != SIZE_MAX) img[offset] ^= 0x10;
            testutil::write_file(path, img);
            inspect_report mem = inspect_bytes(img, k, inspect_kind::unknown);
            if (!m.hashFile) mem.sha256.clear();
            const std::string want = inspect_render_text(mem, "f") + inspect_render_json(mem, "f");
            for (const unsigned workers : {1u, 4u}) {
                SCOPED_TRACE(std::to_string(workers) + " worker(s)");
                Bytes out;
                EXPECT_EQ(streamed_on(path, k, m.hashFile, workers, &out), want);
                Bytes wantOut;
                if (m.withKey) {  // decrypted as checked, whatever the checks find
                    wantOut.assign(img.begin(), img.end() - 7);
                    inspect_decrypt(wantOut, std::span<const uint8_t>(key).first<64>());
                }
                EXPECT_TRUE(out == wantOut) << out.size() << " bytes written";
            }
        }
    }
}

// A file whose block 0 decrypts under the key to a header with a trailer
// that holds is read as encrypted, not also as stored: blocks that hold
// only as stored are its bad blocks. Without the key it is a blocked image
// whose block 0 is bad.
TEST(InspectStream, AHeadThatDecryptsMakesTheFileEncrypted) {
    const Bytes key = testutil::pattern(256, 9);
    const Bytes plain = image_of(inspect_kind::blocked, 2 * kChunk, 0, key);
    const Bytes enc = image_of(inspect_kind::encrypted, 2 * kChunk, 0, key);
    Bytes mixed = plain;
    std::copy_n(enc.begin(), 260, mixed.begin());
    const inspect_report keyed = inspect_bytes(mixed, key, inspect_kind::unknown);
    EXPECT_EQ(keyed.kind, inspect_kind::encrypted);
    EXPECT_EQ(keyed.badBlocks, keyed.blocks - 1);
    EXPECT_EQ(keyed.firstBadBlock, 1);
    EXPECT_FALSE(keyed.ok());
    const inspect_report bare = inspect_bytes(mixed, std::nullopt, inspect_kind::unknown);
    EXPECT_EQ(bare.kind, inspect_kind::blocked);
    EXPECT_EQ(bare.badBlocks, 1u);
    EXPECT_EQ(bare.firstBadBlock, 0);
}

// The SHA-256 hashed beside the caller's work: runs long and short, from
// buffers rewritten as soon as the queue lets them go, give the digest of
// the bytes as they were fed.
TEST(InspectStream, BackgroundSha256IsTheDigestOfTheRunsFed) {
    const size_t lengths[] = {300000, 5, 70000, sha256BackgroundMin, sha256BackgroundMin - 1,
                              100000, 1, 65000, 65000, 65000, 65000, 65000, 0, 20000};
    std::vector<Bytes> ring(sha256BackgroundDepth + 1);
    Bytes all;
    sha256_background bg;
    uint8_t seed = 1;
    size_t turn = 0;
    for (const size_t n : lengths) {
        Bytes &b = ring[turn];
        turn = (turn + 1) % ring.size();
        b = testutil::pattern(n, seed++);
        all.insert(all.end(), b.begin(), b.end());
        sha256_bg_feed(&bg, b);
    }
    sha256_digest background{}, whole{};
    ASSERT_TRUE(static_cast<bool>(sha256_bg_finish(&bg, &background)));
    ASSERT_TRUE(static_cast<bool>(sha256_of(all, &whole)));
    EXPECT_EQ(sha256_hex(background), sha256_hex(whole));
    // The digest of the empty string, for the library itself.
    ASSERT_TRUE(static_cast<bool>(sha256_of({}, &whole)));
    EXPECT_EQ(sha256_hex(whole), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Stands in for a file written while it is read: each byte at an offset of
// flips is changed in the bytes of every reading of it after the first
// (later: a second reading sees other bytes than the first), or of the first
// already (the change came before the one reading). No stamp of the file
// changes, as with a write that keeps within the times' granularity.
struct Rewriter {
    std::vector<uint64_t> flips;
    bool later = true;
    std::map<uint64_t, int> readings;  // per offset flipped

    static void read(void *self, uint64_t offset, std::span<uint8_t> bytes) {
        auto *r = static_cast<Rewriter *>(self);
        for (const uint64_t f : r->flips) {
            if (f < offset || f >= offset + bytes.size()) continue;
            if (r->readings[f]++ > 0 || !r->later) bytes[static_cast<size_t>(f - offset)] ^= 0x40;
        }
    }
    inspect_read_hook hook() { return {&Rewriter::read, this}; }
};

// Text and JSON of the report of path read by inspect_file through hook.
std::string streamed_with(const std::string &path, std::optional<std::span<const uint8_t>> key,
                          const inspect_read_hook &hook) {
    input_file in;
    EXPECT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
    inspect_request req;
    req.keyFile = key;
    req.hook = &hook;
    inspect_report r;
    const status s = inspect_file(in, req, &r);
    EXPECT_TRUE(static_cast<bool>(s)) << s.reason;
    return inspect_render_text(r, "f") + inspect_render_json(r, "f");
}

// Whatever happens to the bytes between readings, the checks and the
// SHA-256 are of one reading of each byte: the report is that of the bytes
// as they were when first read, never of two versions at once.
TEST(InspectStream, TheReportIsOfOneReadingOfEveryByte) {
    const Bytes key = testutil::pattern(256, 9);
    const Bytes fac = image_of(inspect_kind::factory, 40, 0, key);
    const Bytes blk = image_of(inspect_kind::blocked, 3 * kChunk, 0, key);
    const Bytes tiny = image_of(inspect_kind::blocked, 2, 30, key);
    struct Case {
        const char *name;
        const Bytes *img;
        std::vector<uint64_t> flips;
    };
    const Case cases[] = {
        // Inside the application the factory CRC covers, and the mode word.
        {"factory application byte", &fac, {9192}},
        {"factory mode word and key material", &fac, {765, 530}},
        {"blocked header and a later chunk", &blk, {200, 2 * kChunk * 260 + 77}},
        {"short file, its last bytes", &tiny, {100, 2 * 260 + 5}},
    };
    testutil::TempDir dir;
    const std::string path = dir.file("img.bin");
    for (const Case &c : cases) {
        testutil::write_file(path, *c.img);
        for (const bool later : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (later ? ", changed after the reading"
                                                      : ", changed before it"));
            Bytes seen = *c.img;
            if (!later)
                for (const uint64_t f : c.flips) seen[static_cast<size_t>(f)] ^= 0x40;
            const inspect_report mem = inspect_bytes(seen, key, inspect_kind::unknown);
            Rewriter rw{c.flips, later, {}};
            EXPECT_EQ(streamed_with(path, std::span<const uint8_t>(key), rw.hook()),
                      inspect_render_text(mem, "f") + inspect_render_json(mem, "f"));
            for (const uint64_t f : c.flips) EXPECT_EQ(rw.readings[f], 1) << f;
        }
    }
}

#ifndef _WIN32
// Changes to a file between its open and the end of its reading, made on
// disk after the chunk at offset `after` is read (or before any is).
struct DiskChange {
    const char *name;
    int64_t after;  // -1: before the reading
    void (*change)(const std::string &path);
};

void shrink(const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 1000), 0); }
void grow(const std::string &path) {
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) + 1)), 0);
}
// The times were set in the past when the file was written: the write sets
// them to now, whatever the granularity of the clock.
void rewrite_in_place(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const uint8_t b = 0x42;
    EXPECT_EQ(pwrite(fd, &b, 1, 9192), 1);
    close(fd);
}
void touch_times(const std::string &path) {
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct DiskHook {
    const DiskChange *c;
    std::string path;
    static void read(void *self, uint64_t offset, std::span<uint8_t>) {
        auto *h = static_cast<DiskHook *>(self);
        if (static_cast<int64_t>(offset) == h->c->after) h->c->change(h->path);
    }
};

// A file whose size or times differ after the reading from before it is
// an error, whatever the checks found: its report would name bytes that are
// no longer the file's.
TEST(InspectStream, AFileChangedWhileItIsReadIsAnError) {
    const Bytes key = testutil::pattern(256, 9);
    const Bytes img = image_of(inspect_kind::factory, 3 * kChunk, 0, key);
    const int64_t second = static_cast<int64_t>(kChunk * 260);
    const DiskChange cases[] = {
        {"shrunk before the reading", -1, shrink},
        {"shrunk after the first chunk", 0, shrink},
        {"grown after the second chunk", second, grow},
        {"rewritten after the first chunk", 0, rewrite_in_place},
        {"times set after the last chunk", 2 * second, touch_times},
        {"unchanged", -2, nullptr},
    };
    testutil::TempDir dir;
    const std::string path = dir.file("img.bin");
    for (const DiskChange &c : cases) {
        SCOPED_TRACE(c.name);
        testutil::write_file(path, img);
        const timespec past[2] = {{2000, 0}, {2000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        input_file in;
        ASSERT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
        if (c.after == -1) c.change(path);
        DiskHook dh{&c, path};
        const inspect_read_hook hook{&DiskHook::read, &dh};
        inspect_request req;
        req.hook = &hook;
        inspect_report r;
        const status s = inspect_file(in, req, &r);
        if (c.change == nullptr) {
            EXPECT_TRUE(static_cast<bool>(s)) << s.reason;
            EXPECT_TRUE(r.ok());
            continue;
        }
        EXPECT_EQ(s.kind, fault::invalid);
        EXPECT_EQ(s.reason, "changed while it was read");
    }
}
#endif  // !_WIN32

// A second reading for an output that cannot take the blocks as they are
// checked: each chunk is written, decrypted, only when it is the chunk the
// checks read; at the first that is not, nothing more is written.
TEST(InspectStream, TheSecondReadingWritesOnlyTheChunksChecked) {
    const Bytes key = testutil::pattern(256, 9);
    const Bytes enc = image_of(inspect_kind::encrypted, 4 * kChunk + 3, 0, key);
    const Bytes plain = image_of(inspect_kind::blocked, 4 * kChunk + 3, 0, key);
    const size_t chunkBytes = kChunk * 260;
    struct Case {
        const char *name;
        std::vector<uint64_t> flips;  // in the second reading
        size_t written;               // bytes written before it stops
        bool changed;
    };
    const Case cases[] = {
        {"unchanged", {}, plain.size(), false},
        {"first chunk", {10}, 0, true},
        {"third chunk", {2 * chunkBytes + 1000}, 2 * chunkBytes, true},
        {"last, short chunk", {plain.size() - 1}, 4 * chunkBytes, true},
    };
    testutil::TempDir dir;
    const std::string path = dir.file("enc.bin"), outPath = dir.file("out.bin");
    testutil::write_file(path, enc);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        input_file in;
        ASSERT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
        inspect_chunk_digests chunks;
        inspect_request req;
        req.keyFile = std::span<const uint8_t>(key);
        req.chunks = &chunks;
        inspect_report r;
        ASSERT_TRUE(static_cast<bool>(inspect_file(in, req, &r)));
        ASSERT_TRUE(r.ok()) << inspect_render_text(r, "f");
        EXPECT_EQ(chunks.size(), 5u);

        output_file out;
        ASSERT_TRUE(static_cast<bool>(output_open(&out, outPath.c_str(), output_kind::image, {})));
        inspect_sink sink{&out, success()};
        Rewriter rw{c.flips, false, {}};
        const inspect_read_hook hook = rw.hook();
        const status s =
            inspect_replay(in, std::span<const uint8_t>(key).first<64>(), chunks, &sink, &hook);
        EXPECT_EQ(s.kind, c.changed ? fault::invalid : fault::none) << s.reason;
        if (c.changed) {
            EXPECT_EQ(s.reason, "changed while it was read");
        }
        ASSERT_TRUE(static_cast<bool>(sink.written));
        ASSERT_TRUE(static_cast<bool>(output_finish(&out)));
        ASSERT_TRUE(static_cast<bool>(output_publish(&out)));
        EXPECT_TRUE(testutil::read_file(outPath) ==
                    Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(c.written)));
    }
    // Digests of another file: not one chunk of it is written.
    input_file in;
    ASSERT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
    output_file out;
    ASSERT_TRUE(static_cast<bool>(output_open(&out, outPath.c_str(), output_kind::image, {})));
    inspect_sink sink{&out, success()};
    EXPECT_EQ(inspect_replay(in, std::span<const uint8_t>(key).first<64>(), {}, &sink).kind,
              fault::invalid);
}

}  // namespace
