// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The largest application an image takes, on a 32-bit system (a 32-bit
// size_t, a 4 GiB address space): every kind of build either writes the
// right image, of just under 2 GiB, or ends with the tool's allocation
// message and no output; never a crash or a wrong image. The input is
// sparse: its first 4096 bytes carry a header, the rest are zeros. Built
// only for 32-bit targets.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/testutil.h"

namespace {

using testutil::Bytes;
using testutil::run_tool;

constexpr uint64_t kLargest = 2114445312;  // the largest application an image takes
constexpr uint64_t kBlocks = kLargest / 256;
constexpr uint32_t kCrcLen = 32768;
const char kNoFileBuffer[] = "Couldn't allocate file buffer, exiting...\n";

struct Closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, Closer>;

// The application: the head, then zeros up to kLargest bytes.
struct BigApp {
    std::string path;
    Bytes head = testutil::make_app(4096);
    explicit BigApp(const std::string &p) : path(p) {
        testutil::write_file(path, head);
        std::filesystem::resize_file(path, kLargest);
    }
    uint8_t at(uint64_t i) const { return i < head.size() ? head[static_cast<size_t>(i)] : 0; }
};

// Reads the file in order, n bytes at a time, into buf; false at its end.
bool next(std::FILE *f, Bytes &buf, size_t n) {
    buf.resize(n);
    return std::fread(buf.data(), 1, n, f) == n;
}

// Checks a blocked image of app block by block against an independent
// model: the data bytes, each block's CRC trailer, the header's img_type,
// crc_len and whole-image CRC. Returns what is wrong, or "".
std::string check_blocked(const std::string &path, const BigApp &app) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size != kBlocks * 260) return "size " + std::to_string(size);
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return "cannot open " + path;
    const Bytes zeros(256, 0);
    const uint32_t zeroCrc = testutil::ref_crc32(zeros);
    uint32_t whole = 0, stored = 0;
    Bytes block;
    for (uint64_t k = 0; k < kBlocks; ++k) {
        if (!next(f.get(), block, 260)) return "short read in block " + std::to_string(k);
        const Bytes data(block.begin(), block.begin() + 256);
        const uint32_t trailer = testutil::le32(block, 256);
        if (k * 256 >= app.head.size()) {
            if (data != zeros || trailer != zeroCrc) return "block " + std::to_string(k);
            whole = testutil::ref_crc32(data.data(), 256, whole);
            continue;
        }
        for (size_t i = 0; i < 256; ++i) {
            const uint64_t at = k * 256 + i;
            if (at >= 196 && at < 208) continue;  // the header's completed fields
            if (data[i] != app.at(at)) return "byte " + std::to_string(at);
        }
        if (trailer != testutil::ref_crc32(data)) return "trailer of block " + std::to_string(k);
        if (k == 0) {
            if (testutil::le32(data, 196) != 0) return "img_type";
            if (testutil::le32(data, 200) != kCrcLen) return "crc_len";
            stored = testutil::le32(data, 204);
            whole = testutil::ref_crc32(data.data(), 204, whole);
            whole = testutil::ref_crc32(data.data() + 208, 48, whole);
        } else {
            whole = testutil::ref_crc32(data.data(), 256, whole);
        }
    }
    if (whole != stored) return "whole-image CRC";
    return "";
}

// The factory image: the SBL region as the small model has it, the first
// crc_len bytes of the application with their header, then zeros.
std::string check_factory(const std::string &path, const BigApp &app, const Bytes &sbl,
                          const Bytes &key) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size != 8192 + kLargest) return "size " + std::to_string(size);
    Bytes head = app.head;
    head.resize(kCrcLen, 0);
    const Bytes model = testutil::ref_factory(sbl, key, 1, head);
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return "cannot open " + path;
    Bytes got;
    if (!next(f.get(), got, model.size()) || got != model) return "the SBL region or the application's head";
    const Bytes zeros(1 << 20, 0);
    for (uint64_t left = size - model.size(); left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        if (!next(f.get(), got, n)) return "short read";
        if (!std::equal(got.begin(), got.end(), zeros.begin())) return "the application's zeros";
        left -= n;
    }
    return "";
}

// The run ended with the tool's allocation message and left no output.
void expect_no_memory(const testutil::RunResult &r, const std::string &out, bool factory) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (factory)
        EXPECT_NE(r.err.find("ERROR: Couldn't allocate image buffer for " + out), std::string::npos) << r.err;
    else
        EXPECT_NE(r.out.find(kNoFileBuffer), std::string::npos) << r.out;
    EXPECT_FALSE(testutil::exists(out));
}

struct Kind {
    const char *name;
    const char *option;  // "" for the plain blocked build
};

TEST(LargestInput, EveryBuildMakesTheRightImageOrSaysItHasNoMemory) {
    testutil::TempDir dir;
    const BigApp app(dir.file("app.bin"));
    const Bytes sbl = testutil::pattern(4096, 11);
    testutil::write_file(dir.file("sbl_nfc.bin"), sbl);
    ASSERT_EQ(run_tool({"-g", "key.bin"}, testutil::RunOptions().in(dir.path())).status, 255);  // -g ends so
    const Bytes key = testutil::read_file(dir.file("key.bin"));
    for (const Kind kind : {Kind{"blocked", ""}, Kind{"encrypted", "-e"}, Kind{"factory", "-f"}}) {
        SCOPED_TRACE(kind.name);
        const std::string out = dir.file(std::string(kind.name) + ".bin");
        std::vector<std::string> args;
        if (*kind.option) args = {kind.option, "key.bin"};
        args.insert(args.end(), {"app.bin", out});
        const auto r = run_tool(args, testutil::RunOptions().in(dir.path()).within(600));
        const bool factory = std::string(kind.option) == "-f";
        if (r.status != 0) {
            expect_no_memory(r, out, factory);
            continue;
        }
        if (factory) {
            EXPECT_EQ(check_factory(out, app, sbl, key), "");
        } else if (*kind.option) {
            // The checker decrypts it; the decrypted image is the blocked one.
            const std::string plain = dir.file("decrypted.bin");
            const auto d = testutil::run(SBLIMAGE_INSPECT_EXE,
                                         {"sblimage-inspect", "-k", "key.bin", "--decrypt", plain, "-q", out},
                                         testutil::RunOptions().in(dir.path()).within(600));
            EXPECT_EQ(d.status, 0) << d.out << d.err;
            EXPECT_EQ(check_blocked(plain, app), "");
            std::filesystem::remove(plain);
        } else {
            EXPECT_EQ(check_blocked(out, app), "");
        }
        std::filesystem::remove(out);
    }
}

// With less address space than the image needs, each kind of build says so.
TEST(LargestInput, TooLittleAddressSpaceEndsInTheAllocationMessage) {
    for (const std::string &w : testutil::emulator())
        if (w.find("qemu-") != std::string::npos)
            GTEST_SKIP() << "qemu-user ignores the address-space limit (RLIMIT_AS) of its guest";
    testutil::TempDir dir;
    const BigApp app(dir.file("app.bin"));
    testutil::write_file(dir.file("sbl_nfc.bin"), testutil::pattern(4096, 11));
    ASSERT_EQ(run_tool({"-g", "key.bin"}, testutil::RunOptions().in(dir.path())).status, 255);  // -g ends so
    for (const Kind kind : {Kind{"blocked", ""}, Kind{"encrypted", "-e"}, Kind{"factory", "-f"},
                            Kind{"development", "-d"}}) {
        SCOPED_TRACE(kind.name);
        const std::string out = dir.file(std::string(kind.name) + ".bin");
        std::vector<std::string> args;
        if (*kind.option) args = {kind.option, "key.bin"};
        args.insert(args.end(), {"app.bin", out});
        const auto r = run_tool(args, testutil::RunOptions().in(dir.path()).memory(1LL << 30).within(120));
        const std::string option = kind.option;
        expect_no_memory(r, out, option == "-f" || option == "-d");
    }
}

}  // namespace
