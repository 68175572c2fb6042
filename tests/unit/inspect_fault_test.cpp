// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
//
// The checker's reading of a file that changes while it is read, in-process:
// linked with the system-call stand-in, whose watcher changes the bytes a
// read gives or the file on disk at a chosen read.
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "support/fault_plan.h"
#include "inspector/inspect.h"
#include "support/inspect_fixture.h"
#include "support/testutil.h"
#ifndef _WIN32
#include "inspector/pipeline.h"
#include "support/sys_mock.h"
#endif

namespace {

using testutil::Bytes;
using testutil::image_of;
constexpr size_t kChunk = inspectChunkBlocks;

// Stands in for a file written while it is read: each byte at an offset of
// flips is changed in the bytes of every reading of it after the first
// (later: a second reading sees other bytes than the first), or of the first
// already (the change came before the one reading). No stamp of the file
// changes, as with a write that keeps within the times' granularity.
// Only the reads of the file watched count: the checker reads others
// (the system's account of the CPUs it may use).
int descriptor_of(const input_file &in) {
#ifdef _WIN32
    static_cast<void>(in);
    return -1;  // the stand-in gives no descriptor: the only file read is the image
#else
    return in.fd;
#endif
}

struct Rewriter : fault_plan::watcher {
    std::vector<uint64_t> flips;
    bool later = true;
    std::map<uint64_t, int> readings;  // per offset flipped
    int fd = -1;                       // the file's descriptor, once open

    Rewriter(std::vector<uint64_t> f, bool l) : flips(std::move(f)), later(l) {}
    void read(int from, uint64_t offset, std::span<uint8_t> bytes) override {
        if (from != fd) return;
        for (const uint64_t f : flips) {
            if (f < offset || f >= offset + bytes.size()) continue;
            if (readings[f]++ > 0 || !later) bytes[static_cast<size_t>(f - offset)] ^= 0x40;
        }
    }
};

// Watches the seam's calls for as long as it lives.
class Watching {
public:
    explicit Watching(fault_plan::watcher *w) : before_(fault_plan::watch(w)) {}
    ~Watching() { fault_plan::watch(before_); }
    Watching(const Watching &) = delete;
    Watching &operator=(const Watching &) = delete;

private:
    fault_plan::watcher *before_;
};

// Text and JSON of the report of path read by inspect_file, its reads
// watched by w.
std::string streamed_with(const std::string &path, std::optional<std::span<const uint8_t>> key,
                          Rewriter *w) {
    input_file in;
    EXPECT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
    w->fd = descriptor_of(in);
    inspect_request req;
    req.keyFile = key;
    const Watching watching(w);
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
            Rewriter rw(c.flips, later);
            EXPECT_EQ(streamed_with(path, std::span<const uint8_t>(key), &rw),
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

struct DiskHook : fault_plan::watcher {
    const DiskChange *c;
    std::string path;
    DiskHook(const DiskChange *dc, std::string p) : c(dc), path(std::move(p)) {}
    int fd = -1;
    void read(int from, uint64_t offset, std::span<uint8_t>) override {
        if (from == fd && static_cast<int64_t>(offset) == c->after) c->change(path);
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
        DiskHook dh(&c, path);
        dh.fd = descriptor_of(in);
        inspect_request req;
        inspect_report r;
        status s;
        {
            const Watching watching(&dh);
            s = inspect_file(in, req, &r);
        }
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

#ifndef _WIN32
// The status of path checked with no SHA-256, by the single reading or in
// four ranges with no thread to be had, so that the calling thread reads
// every range in turn and the reads come in file order, as in the single
// reading: the Nth read is the same read in both. w watches the reads.
std::string checked_with(const std::string &path, bool inRanges, fault_plan::watcher *w,
                         int *fdOut) {
    input_file in;
    EXPECT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
    if (fdOut != nullptr) *fdOut = descriptor_of(in);
    inspect_request req;
    req.hashFile = false;
    inspect_report r;
    status s;
    {
        const Watching watching(w);
        thread_pool none(0);
        s = inRanges ? inspect_file_in_ranges(in, req, 4, &none, &r) : inspect_file(in, req, &r);
    }
    if (!s) return "failed: " + s.reason;
    return inspect_render_text(r, "f");
}

// A read that fails, in any range, or the file shrinking while a later
// range is read: the ranges end with the single reading's status.
TEST(InspectStream, RangesFailAsTheSingleReadingFails) {
    const Bytes img = image_of(inspect_kind::blocked, 9 * kChunk + 5, 30, {});
    testutil::TempDir dir;
    const std::string path = dir.file("img.bin");
    testutil::write_file(path, img);
    // Reads of the file: chunk 0, 1, ..., 9 (the short one), the 30 bytes.
    for (const int failing : {0, 1, 2, 5, 8, 9, 10}) {
        SCOPED_TRACE("read " + std::to_string(failing) + " fails");
        std::string got[2];
        for (const bool inRanges : {false, true}) {
            sysmock::reset();
            sysmock::fail(sysmock::call::pread, EIO, failing, 1);
            got[inRanges] = checked_with(path, inRanges, nullptr, nullptr);
            sysmock::reset();
        }
        EXPECT_EQ(got[1], got[0]);
        EXPECT_EQ(got[0], "failed: Input/output error");
    }
    const DiskChange shrinking{"shrunk", static_cast<int64_t>(5 * kChunk * 260), shrink};
    for (const bool inRanges : {false, true}) {
        SCOPED_TRACE(inRanges ? "in ranges" : "single");
        testutil::write_file(path, img);
        DiskHook dh(&shrinking, path);
        EXPECT_EQ(checked_with(path, inRanges, &dh, &dh.fd), "failed: changed while it was read");
    }
}

struct ReadThreads : fault_plan::watcher {
    std::set<std::thread::id> seen;
    void read(int, uint64_t, std::span<uint8_t>) override { seen.insert(std::this_thread::get_id()); }
};

// With one CPU to use, a large file read for its checks alone is read by
// the calling thread only (no range and no worker on a thread of its
// own), and its report is the file's, encrypted under its key too.
TEST(InspectStream, OneCpuReadsALargeFileOnTheCallingThread) {
    const Bytes key = testutil::pattern(256, 9);
    const size_t blocks = inspectRangesFrom / 256 + 3;
    testutil::TempDir dir;
    const std::string path = dir.file("img.bin");
    for (const inspect_kind kind : {inspect_kind::blocked, inspect_kind::encrypted}) {
        SCOPED_TRACE(inspect_kind_name(kind));
        Bytes img = image_of(kind, blocks, 0, key);
        img[(blocks - 1) * 260 + 1] ^= 1;
        testutil::write_file(path, img);
        inspect_report mem = inspect_bytes(img, key, inspect_kind::unknown);
        mem.sha256.clear();  // no digest without a report
        mem.appSha256.clear();
        mem.appSha256Why.clear();
        input_file in;
        ASSERT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
        inspect_request req;
        req.keyFile = std::span<const uint8_t>(key);
        req.hashFile = false;
        req.anyOrder = true;
        ReadThreads rt;
        inspect_report r;
        sysmock::reset();
        sysmock::limit(sysmock::call::affinity_cpus, 1);
        status s;
        {
            const Watching watching(&rt);
            s = inspect_file(in, req, &r);
        }
        sysmock::reset();
        ASSERT_TRUE(static_cast<bool>(s)) << s.reason;
        EXPECT_EQ(inspect_render_text(r, "f"), inspect_render_text(mem, "f"));
        EXPECT_EQ(mem.badBlocks, 1u);
        EXPECT_EQ(rt.seen, std::set<std::thread::id>{std::this_thread::get_id()});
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
        Rewriter rw(c.flips, false);
        rw.fd = descriptor_of(in);
        status s;
        {
            const Watching watching(&rw);
            s = inspect_replay(in, std::span<const uint8_t>(key).first<64>(), chunks, &sink);
        }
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
