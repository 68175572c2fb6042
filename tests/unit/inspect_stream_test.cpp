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
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "inspector/inspect.h"
#include "inspector/pipeline.h"
#include "crypto/key_derive.h"
#include "crypto/sha256.h"
#include "support/inspect_fixture.h"
#include "support/testutil.h"
#include "crypto/xxtea.h"

namespace {

using testutil::Bytes;

using testutil::image_of;
constexpr size_t kChunk = inspectChunkBlocks;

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
            if (!m.hashFile) {  // a quiet run shows neither digest
                mem.sha256.clear();
                mem.appSha256.clear();
            }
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
    constexpr size_t minRun = sha256_behind::minRun;
    const size_t lengths[] = {300000, 5, 70000, minRun, minRun - 1,
                              100000, 1, 65000, 65000, 65000, 65000, 65000, 0, 20000};
    std::vector<Bytes> ring(sha256_behind::depth + 1);
    Bytes all;
    thread_pool pool(1);
    sha256_behind bg(&pool);
    uint8_t seed = 1;
    size_t turn = 0;
    for (const size_t n : lengths) {
        Bytes &b = ring[turn];
        turn = (turn + 1) % ring.size();
        b = testutil::pattern(n, seed++);
        all.insert(all.end(), b.begin(), b.end());
        bg.feed(b);
    }
    sha256_digest background{}, whole{};
    ASSERT_TRUE(static_cast<bool>(bg.finish(&background)));
    EXPECT_EQ(pool.size(), 1u);  // the long runs went to the thread
    ASSERT_TRUE(static_cast<bool>(sha256_of(all, &whole)));
    EXPECT_EQ(sha256_hex(background), sha256_hex(whole));
    // The digest of the empty string, for the library itself.
    ASSERT_TRUE(static_cast<bool>(sha256_of({}, &whole)));
    EXPECT_EQ(sha256_hex(whole), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Threads that sleep until they are stopped: each stop wakes its own
// thread (round after round, where one lost wake-up hangs the run), and a
// thread once joined is never woken again, since its owner may be gone.
TEST(ThreadPool, AStopWakesItsSleepingThreadAndNoJoinedOne) {
    struct sleeper {
        std::mutex lock;
        std::condition_variable cv;
        int wakes = 0;
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        thread_pool pool(2);
        sleeper s[2];  // goes before the pool, whose threads are joined by then
        for (sleeper &z : s) {
            const auto sleep = [&z](std::stop_token stop) {
                std::unique_lock<std::mutex> hold(z.lock);
                z.cv.wait(hold, [&stop] { return stop.stop_requested(); });
            };
            const auto wake = [&z] {
                std::lock_guard<std::mutex> hold(z.lock);
                ++z.wakes;
                z.cv.notify_all();
            };
            ASSERT_TRUE(pool.start(sleep, wake).has_value());
        }
        pool.stop(0);
        EXPECT_EQ(s[0].wakes, 1);
        EXPECT_EQ(s[1].wakes, 0);
        pool.stop();
        EXPECT_EQ(s[0].wakes, 1);
        EXPECT_EQ(s[1].wakes, 1);
    }
}

}  // namespace

namespace {

// The report of img read through a ring on the threads of plan, chunk by
// chunk as inspect_file reads a file.
std::string ringed(const Bytes &img, std::optional<std::span<const uint8_t>> key, thread_plan plan) {
    const size_t whole = img.size() / 260 * 260;
    const size_t chunkBytes = std::min(whole, kChunk * 260);
    chunk_ring ring({chunkBytes, plan, true, nullptr});
    const std::span<const uint8_t> head(img.data(), std::min(img.size(), inspectHeadBytes));
    if (whole == 0) ring.know_head({key, inspect_kind::unknown, std::nullopt}, head, img.size());
    for (size_t off = 0; off < whole; off += chunkBytes) {
        const size_t n = std::min(chunkBytes, whole - off);
        const std::span<uint8_t> buf = ring.next_chunk(n);
        std::copy_n(img.begin() + static_cast<std::ptrdiff_t>(off), n, buf.begin());
        if (off == 0) ring.know_head({key, inspect_kind::unknown, std::nullopt}, head, img.size());
        ring.submit_chunk();
    }
    ring.feed_rest(std::span<const uint8_t>(img).subspan(whole));
    status hashed;
    const inspect_report r = ring.finish(&hashed);
    EXPECT_TRUE(static_cast<bool>(hashed));
    return inspect_render_text(r, "f") + inspect_render_json(r, "f");
}

}  // namespace

// Four workers and none give one report, that of the file in memory, over
// files with a bad block in every chunk: at its first and last block, in
// the short last chunk and in the bytes after the last block; whatever the
// CPUs of the machine, which the ring is not asked about here.
TEST(InspectStream, OneWorkerAndFourGiveOneReportWithABadBlockInEveryChunk) {
    const Bytes key = testutil::pattern(256, 9);
    const size_t chunks = 7, blocks = chunks * kChunk + 5;
    std::vector<size_t> bad;  // offsets of a byte flipped
    for (size_t k = 0; k < chunks; ++k) {
        bad.push_back((k * kChunk) * 260 + 100 + k);            // the chunk's first block
        bad.push_back((k * kChunk + kChunk - 1) * 260 + 258);    // its last block's trailer
        bad.push_back((k * kChunk + 77) * 260 + 3);              // one inside
    }
    bad.push_back((chunks * kChunk + 2) * 260 + 9);  // the short last chunk
    const thread_plan plans[] = {{1, false, false}, {1, true, false}, {4, true, false}, {4, true, true}};
    for (const inspect_kind kind : {inspect_kind::blocked, inspect_kind::encrypted}) {
        for (const bool tail : {false, true}) {
            Bytes img = image_of(kind, blocks, tail ? 11 : 0, key);
            for (const size_t at : bad) img[at] ^= 0x21;
            if (tail) img[img.size() - 4] ^= 0x21;
            for (const bool withKey : {false, true}) {
                std::optional<std::span<const uint8_t>> k;
                if (withKey) k = std::span<const uint8_t>(key);
                SCOPED_TRACE(std::string(inspect_kind_name(kind)) + (tail ? ", a tail" : "") +
                             (withKey ? ", under the key" : ""));
                const inspect_report mem = inspect_bytes(img, k, inspect_kind::unknown);
                EXPECT_GE(mem.badBlocks, k || kind == inspect_kind::blocked ? bad.size() : 0u);
                const std::string want = inspect_render_text(mem, "f") + inspect_render_json(mem, "f");
                for (const thread_plan &p : plans) {
                    SCOPED_TRACE(std::to_string(p.workers) + " worker(s), spin " + std::to_string(p.spin));
                    EXPECT_EQ(ringed(img, k, p), want);
                }
            }
        }
    }
}

// The threads of a run: never more workers than asked, than four, than
// CPUs or than chunks; none at all on one CPU; a spin only with CPUs to
// spare beyond the reader, the SHA-256's thread and the workers.
TEST(InspectStream, ThreadsFollowTheCpusTheRunMayUse) {
    struct Case {
        unsigned asked;
        uint64_t chunks;
        unsigned cpus;
        thread_plan want;
    };
    const Case cases[] = {
        {0, 100, 1, {1, false, false}},  {4, 100, 1, {1, false, false}},
        {0, 100, 2, {2, true, false}},   {0, 100, 6, {4, true, false}},
        {0, 100, 7, {4, true, true}},    {0, 100, 15, {4, true, true}},
        {9, 100, 16, {4, true, true}},   {1, 100, 2, {1, true, false}},
        {1, 100, 3, {1, true, true}},    {0, 2, 8, {2, true, true}},
        {0, 0, 8, {1, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.asked) + " asked, " + std::to_string(c.chunks) + " chunks, " +
                     std::to_string(c.cpus) + " CPUs");
        const thread_plan p = plan_threads(c.asked, c.chunks, c.cpus);
        EXPECT_EQ(p.workers, c.want.workers);
        EXPECT_EQ(p.shaThread, c.want.shaThread);
        EXPECT_EQ(p.spin, c.want.spin);
    }
}

// The image as S-records: S3 records of 32 bytes from address at, in
// ascending order or, when reversed, descending.
namespace {
Bytes srec_of(const Bytes &img, uint32_t at, bool reversed) {
    static const char *digits = "0123456789ABCDEF";
    std::vector<std::string> lines;
    for (size_t off = 0; off < img.size(); off += 32) {
        const size_t n = std::min<size_t>(32, img.size() - off);
        const uint32_t a = at + static_cast<uint32_t>(off);
        Bytes b = {static_cast<uint8_t>(n + 5), static_cast<uint8_t>(a >> 24),
                   static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                   static_cast<uint8_t>(a)};
        b.insert(b.end(), img.begin() + static_cast<std::ptrdiff_t>(off),
                 img.begin() + static_cast<std::ptrdiff_t>(off + n));
        unsigned sum = 0;
        std::string line = "S3";
        for (uint8_t x : b) {
            sum += x;
            line += digits[x >> 4];
            line += digits[x & 15];
        }
        const unsigned c = 0xFF - (sum & 0xFF);
        line += digits[c >> 4];
        line += digits[c & 15];
        lines.push_back(line + "\r\n");
    }
    if (reversed) std::reverse(lines.begin(), lines.end());
    std::string text;
    for (const std::string &l : lines) text += l;
    text += "S70500000000FA\n";
    return Bytes(text.begin(), text.end());
}
}  // namespace

// An S-record copy, its records ascending or not, read by inspect_file on
// one thread or four: the report of the binary, but for the file's own
// length and SHA-256 and the lines of its format; the decrypted blocks
// written as for the binary.
TEST(InspectStream, TextCopiesGiveTheReportOfTheirBinary) {
    const Bytes key = testutil::pattern(256, 9);
    const SizeCase sizes[] = {
        {"one block", 1, 0},
        {"chunk + 1 block", kChunk + 1, 0},
        {"several chunks, short last block", 3 * kChunk + 5, 100},
    };
    testutil::TempDir dir;
    const std::string path = dir.file("img.srec");
    for (const inspect_kind kind : {inspect_kind::encrypted, inspect_kind::factory}) {
        for (const SizeCase &c : sizes) {
            Bytes img = image_of(kind, c.blocks, c.extra, key);
            img[img.size() / 2] ^= 4;  // a fault, found alike
            const inspect_report mem = inspect_bytes(img, key, inspect_kind::unknown);
            for (const bool reversed : {false, true}) {
                testutil::write_file(path, srec_of(img, 0x08000000, reversed));
                for (const unsigned workers : {1u, 4u}) {
                    SCOPED_TRACE(std::string(inspect_kind_name(kind)) + ", " + c.name +
                                 (reversed ? ", descending" : "") + ", " +
                                 std::to_string(workers) + " worker(s)");
                    Bytes out;
                    const std::string got = streamed_on(path, key, true, workers, &out);
                    input_file in;
                    ASSERT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
                    inspect_report r;
                    inspect_request req;
                    req.keyFile = key;
                    req.workers = workers;
                    ASSERT_TRUE(static_cast<bool>(inspect_file(in, req, &r)));
                    EXPECT_EQ(r.format, image_format::srec);
                    EXPECT_EQ(r.decodedSha256, mem.sha256);
                    EXPECT_EQ(r.decodedLength, img.size());
                    EXPECT_EQ(r.lowestAddress, 0x08000000u);
                    EXPECT_EQ(r.length, static_cast<uint64_t>(in.size));
                    // As the binary's, once the file's own fields are the binary's.
                    r.format = image_format::bin;
                    r.length = mem.length;
                    r.sha256 = mem.sha256;
                    r.lowestAddress = r.entryAddress = std::nullopt;
                    EXPECT_EQ(inspect_render_text(r, "f") + inspect_render_json(r, "f"),
                              inspect_render_text(mem, "f") + inspect_render_json(mem, "f"));
                    EXPECT_NE(got.find("\nformat  srec (S-record), lowest address 0x08000000"),
                              std::string::npos);
                    Bytes wantOut;
                    if (kind == inspect_kind::encrypted) {
                        wantOut.assign(img.begin(), img.end() - static_cast<std::ptrdiff_t>(c.extra));
                        inspect_decrypt(wantOut, std::span<const uint8_t>(key).first<64>());
                    }
                    EXPECT_TRUE(out == wantOut) << out.size() << " bytes written";
                }
            }
        }
    }
}

namespace {

// The status and the report (text and JSON) of path checked with no
// SHA-256: by the single reading, or (ranges > 0) in ranges on a pool of
// room for poolRoom threads (fewer than ranges - 1: the calling thread
// reads those it cannot start).
std::string checked(const std::string &path, std::optional<std::span<const uint8_t>> key,
                    unsigned ranges, size_t poolRoom) {
    input_file in;
    EXPECT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
    inspect_report r;
    inspect_request req;
    req.keyFile = key;
    req.hashFile = false;
    status s;
    if (ranges == 0) {
        s = inspect_file(in, req, &r);
    } else {
        thread_pool pool(poolRoom);
        s = inspect_file_in_ranges(in, req, ranges, &pool, &r);
    }
    if (!s) return "status " + std::to_string(static_cast<int>(s.kind)) + ": " + s.reason;
    return inspect_render_text(r, "f") + inspect_render_json(r, "f");
}

}  // namespace

// The ranges read at once give the single reading's report: its status,
// its whole-image CRC and its bad blocks, the first one included, over
// files with a bad block in each range, at each range's first and last
// block, in the short last chunk, bytes after the last whole block, and
// images cut short; with two to four ranges (and more than the chunks), on
// threads and with the threads not to be had (every range then read by
// the calling thread, in turn).
TEST(InspectStream, RangesReadAtOnceGiveTheSingleReadingsReport) {
    const Bytes key = testutil::pattern(256, 9);
    const size_t chunks = 9, blocks = chunks * kChunk + 5;  // a short last chunk
    testutil::TempDir dir;
    const std::string path = dir.file("img.bin");
    struct Damage {
        const char *name;
        std::vector<size_t> blocksHit;  // whole blocks with a byte flipped
        size_t tail;                    // bytes after the last whole block
        size_t cutBlocks;               // blocks cut off the end (and 9 bytes)
    };
    // Range edges with four ranges of 9 chunks: chunks 0, 2, 4, 6 begin them.
    std::vector<size_t> edges;
    for (const size_t c : {2u, 4u, 6u}) {
        edges.push_back(c * kChunk - 1);
        edges.push_back(c * kChunk);
    }
    const Damage damages[] = {
        {"none", {}, 0, 0},
        {"one in each range", {100, 2 * kChunk + 7, 4 * kChunk + 200, 8 * kChunk + 3}, 0, 0},
        {"at the range edges", edges, 0, 0},
        {"block 0 and the last block", {0, blocks - 1}, 0, 0},
        {"in the short last chunk, with a tail", {chunks * kChunk + 2}, 77, 0},
        {"cut short mid-block", {5 * kChunk}, 0, 3},
    };
    for (const inspect_kind kind : {inspect_kind::blocked, inspect_kind::encrypted}) {
        for (const Damage &d : damages) {
            Bytes img = image_of(kind, blocks, d.tail, key);
            for (const size_t b : d.blocksHit) img[b * 260 + (b % 259)] ^= 0x11;
            if (d.cutBlocks > 0) img.resize(img.size() - d.cutBlocks * 260 - 9);
            testutil::write_file(path, img);
            for (const bool withKey : {false, true}) {
                std::optional<std::span<const uint8_t>> k;
                if (withKey) k = std::span<const uint8_t>(key);
                SCOPED_TRACE(std::string(inspect_kind_name(kind)) + ", " + d.name +
                             (withKey ? ", under the key" : ""));
                const std::string single = checked(path, k, 0, 0);
                // The single reading is the file in memory's, less the digest.
                inspect_report mem = inspect_bytes(img, k, inspect_kind::unknown);
                mem.sha256.clear();  // no digest without a report
                mem.appSha256.clear();
                mem.appSha256Why.clear();
                EXPECT_EQ(single, inspect_render_text(mem, "f") + inspect_render_json(mem, "f"));
                for (const unsigned ranges : {2u, 3u, 4u, 40u}) {
                    for (const size_t room : {size_t{0}, size_t{1}, size_t{ranges}}) {
                        SCOPED_TRACE(std::to_string(ranges) + " ranges, room for " +
                                     std::to_string(room) + " threads");
                        EXPECT_EQ(checked(path, k, ranges, room), single);
                    }
                }
            }
        }
    }
}

// How many ranges: none below the size they start at, nor on one CPU;
// never more than four, the CPUs or the chunks.
TEST(InspectStream, RangesFollowTheSizeAndTheCpus) {
    const uint64_t from = inspectRangesFrom;
    struct Case {
        uint64_t length;
        unsigned cpus;
        unsigned want;
    };
    const Case cases[] = {
        {from - 1, 15, 1}, {from, 1, 1},  {from, 2, 2},       {from, 3, 3},
        {from, 4, 4},      {from, 15, 4}, {uint64_t{1} << 31, 64, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, " + std::to_string(c.cpus) + " CPUs");
        EXPECT_EQ(plan_ranges(c.length, c.cpus), c.want);
    }
}

// A file read in ranges whose head shows S-records is read as text, as the
// single reading reads it: the same status and report, a fault included.
TEST(InspectStream, RangesReadATextFileAsText) {
    const Bytes key = testutil::pattern(256, 9);
    Bytes img = image_of(inspect_kind::blocked, 3 * kChunk + 5, 0, key);
    img[img.size() / 2] ^= 4;
    testutil::TempDir dir;
    const std::string path = dir.file("img.srec");
    testutil::write_file(path, srec_of(img, 0x08000000, false));
    const std::string single = checked(path, std::nullopt, 0, 0);
    EXPECT_NE(single.find("block_trailers"), std::string::npos) << single;
    EXPECT_EQ(checked(path, std::nullopt, 4, 3), single);
}
