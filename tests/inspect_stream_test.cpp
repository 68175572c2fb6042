// The checker's reading of a file in chunks: the streamed report is the
// in-memory one at every size around the chunk, and its memory does not
// grow with the file.
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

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
    EXPECT_TRUE(static_cast<bool>(inspect_file(in, key, inspect_kind::unknown, nullptr, &r)));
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

// A file that shrinks while it is read: an error naming what was missing.
TEST(InspectStream, AFileThatEndsEarlyIsAReadError) {
    testutil::TempDir dir;
    const std::string path = dir.file("img.bin");
    testutil::write_file(path, testutil::ref_blocked(testutil::make_app(2 * kChunk * 256)));
    input_file in;
    ASSERT_TRUE(static_cast<bool>(open_input(&in, path.c_str())));
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    inspect_report r;
    const status s = inspect_file(in, std::nullopt, inspect_kind::unknown, nullptr, &r);
    EXPECT_FALSE(static_cast<bool>(s));
    EXPECT_EQ(s.reason, "file ended after 1000 of " + std::to_string(2 * kChunk * 260) + " bytes");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

#ifndef _WIN32
// Peak resident set of sblimage-inspect run with args, in KiB, from wait4.
long peak_kib(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"sblimage-inspect"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(SBLIMAGE_INSPECT_EXE, argv.data());
        _exit(127);
    }
    int wstatus = 0;
    rusage use{};
    EXPECT_EQ(wait4(pid, &wstatus, 0, &use), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) <= 1) << wstatus;
    return use.ru_maxrss;
}

#endif  // !_WIN32

TEST(InspectStream, MemoryDoesNotGrowWithTheFile) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: the peak resident set comes from wait4";
#else
    if (kSanitizer) GTEST_SKIP() << "the sanitizers' shadow memory grows with what is touched";
    if (!testutil::emulator().empty())
        GTEST_SKIP() << "the emulator's own memory is counted with the guest's";
    testutil::TempDir dir;
    testutil::write_file(dir.file("k.bin"), testutil::pattern(256, 9));
    for (const auto &[name, size] : {std::pair{"small.bin", 1L << 20}, std::pair{"huge.bin", 1L << 30}}) {
        testutil::write_file(dir.file(name), {});
        ASSERT_EQ(truncate(dir.file(name).c_str(), size), 0);  // sparse
    }
    for (const bool key : {false, true}) {
        SCOPED_TRACE(key ? "with --key" : "without a key");
        std::vector<std::string> args = {"-q"};
        if (key) args.insert(args.end(), {"-k", dir.file("k.bin")});
        std::vector<std::string> small = args, huge = args;
        small.push_back(dir.file("small.bin"));
        huge.push_back(dir.file("huge.bin"));
        const long base = peak_kib(small), big = peak_kib(huge);
        EXPECT_LE(big - base, 4 * 1024) << base << " KiB for 1 MiB, " << big << " KiB for 1 GiB";
        EXPECT_LE(big, 8 * 1024);
    }
#endif
}

}  // namespace
