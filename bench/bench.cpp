// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// Benchmarks of the CRC-32 paths, XXTEA, the SHA-256 paths and the in-memory
// builds. Every group prints, after Google Benchmark's own table, each
// entry's throughput and its ratio to the group's references (the byte loop,
// zlib and ISA-L for the CRC; the scalar loop for XXTEA; the portable loop
// for SHA-256; memcpy of the same bytes for the builds).
// With --benchmark_repetitions the ratios use the medians.
#include <benchmark/benchmark.h>
#include <zlib.h>

#ifdef SBLIMAGE_BENCH_ISAL
#include <isa-l/crc.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "format/crc_drv.h"
#include "format/crc_paths.h"
#include "builders/img_creator.h"
#include "builders/insert_crclen.h"
#include "builders/img_encrypt.h"
#include "format/img_header.h"
#include "crypto/sha256.h"
#include "crypto/sha256_paths.h"
#include "crypto/xxtea_paths.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fills a buffer with an xorshift64 stream, one step per byte, keeping bits 24 to 31 of each
// state. The same n and seed give the same bytes on each run, so timings and the agreement checks
// in main are repeatable.
bytes pattern(size_t n, uint64_t seed) {
    bytes v(n);
    // The + 1 gives seed 0 a nonzero start. A zero state would stay zero through the shifts and
    // XORs and fill the buffer with zeros.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint8_t &b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// A finished CRC-32 of the bytes.
using crc_fn = uint32_t (*)(std::span<const uint8_t>);

// Turns a raw update function into a finished CRC: all ones go in and the result is inverted.
// Taking F as a template argument gives each path its own plain function of type crc_fn, so it
// fits in the entry table.
template <crc32_update_fn F>
uint32_t crc_path(std::span<const uint8_t> d) {
    return ~F(0xFFFFFFFFu, d);
}

uint32_t crc_tool(std::span<const uint8_t> d) {
    uint32_t crc;
    CRC32_Initialise(&crc);
    // The length is a signed 32-bit value here, so a buffer must stay below 2 GiB; the largest one
    // used is 64 MiB.
    CRC32_Generate(&crc, d.data(), static_cast<int32_t>(d.size()));
    CRC32_Complete(&crc);
    return crc;
}

uint32_t crc_zlib(std::span<const uint8_t> d) {
    // zlib inverts the CRC on the way in and out itself, so the start value is 0 and not all ones.
    // crc32_z takes a size_t length.
    return static_cast<uint32_t>(crc32_z(0, d.data(), d.size()));
}

#ifdef SBLIMAGE_BENCH_ISAL
uint32_t crc_isal(std::span<const uint8_t> d) { return crc32_gzip_refl(0, d.data(), d.size()); }
#endif

// One row of the CRC table. When runs is false the CPU lacks the instructions the path needs, and
// main neither checks nor times it.
struct crc_entry {
    const char *name;
    crc_fn fn;
    bool runs;
};

// The names "bytes", "zlib" and "isal" are also looked up by print_ratios. Renaming one here
// without changing it there drops that ratio from the output.
std::vector<crc_entry> crc_entries() {
    std::vector<crc_entry> e = {
        {"bytes", &crc_path<crc32_update_bytewise>, true},
        {"slice16", &crc_path<crc32_update_slice16>, true},
#if defined(SBLIMAGE_CRC_X86)
        {"pclmul", &crc_path<crc32_update_pclmul>, crc32_pclmul_supported()},
        {"vpclmul", &crc_path<crc32_update_vpclmul>, crc32_vpclmul_supported()},
#endif
#if defined(SBLIMAGE_CRC_ARMV8)
        {"armv8", &crc_path<crc32_update_armv8>, crc32_armv8_supported()},
#endif
        {"CRC32_Generate", &crc_tool, true},
        {"zlib", &crc_zlib, true},
    };
#ifdef SBLIMAGE_BENCH_ISAL
    e.push_back({"isal", &crc_isal, true});
#endif
    return e;
}

void bm_crc_one_call(benchmark::State &st, crc_fn fn, size_t n) {
    const bytes buf = pattern(n, 1);
    for (auto _ : st) benchmark::DoNotOptimize(fn(buf));
    // This call produces the bytes_per_second counter that ratio_reporter reads; a benchmark
    // without it would be missing from the ratio table.
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(n));
}

// A fresh CRC of every 256-byte block of a 1 MiB buffer, as the trailers need.
void bm_crc_blocks(benchmark::State &st, crc_fn fn) {
    // The size must be a multiple of 256, because the loop takes full 256-byte subspans. 1 MiB
    // gives 4096 separate CRCs per pass.
    const bytes buf = pattern(size_t{1} << 20, 2);
    for (auto _ : st)
        for (size_t i = 0; i < buf.size(); i += 256)
            benchmark::DoNotOptimize(fn(std::span<const uint8_t>(buf).subspan(i, 256)));
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(buf.size()));
}

// Hashes d in one update with the given block function. It serves both the agreement check and the
// timing; when the finish fails, the digest is all zeros.
sha256_digest sha256_with(sha256_blocks_fn fn, std::span<const uint8_t> d) {
    sha256_ctx ctx(fn);
    sha256_update(&ctx, d);
    sha256_digest out{};
    if (!sha256_finish(&ctx, &out)) out.fill(0);
    return out;
}

// A whole digest (start, bytes, padding) of an n-byte buffer each time, as
// `openssl speed -evp sha256` times its buffers of 16 bytes to 16 KiB.
void bm_sha256(benchmark::State &st, sha256_blocks_fn fn, size_t n) {
    const bytes buf = pattern(n, 4);
    for (auto _ : st) benchmark::DoNotOptimize(sha256_with(fn, buf));
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(n));
}

// The CPU's model name from /proc/cpuinfo, where there is one.
std::string cpu_model() {
    // If the file cannot be opened, the first getline fails and the result is "unknown". Otherwise
    // the first line that starts with "model name" wins, and the text begins two characters after
    // its colon's position, past the colon and the space.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "unknown";
}

constexpr uint32_t benchKey[4] = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u};

void bm_xxtea_one_block(benchmark::State &st) {
    // 65 words are 260 bytes: one 256-byte data block and its 4-byte trailer. Encryption is in
    // place, so each pass works on the previous pass's output.
    std::vector<uint32_t> w(65, 7);
    for (auto _ : st) {
        encode_data(w.data(), 65, benchKey);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * int64_t{260});
}

// fn is either one specific path or the library's encrypt_blocks, so all of them run through the
// same loop. The buffer is 4096 whole blocks of 260 bytes, 1,064,960 bytes in total.
void bm_xxtea_image(benchmark::State &st, void (*fn)(std::span<uint8_t>, const uint32_t *)) {
    bytes img = pattern(4096 * 260, 3);  // about 1 MiB
    for (auto _ : st) {
        fn(img, benchKey);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(img.size()));
}

// A 64 MiB application with a valid header, laid out as the blocked build
// reads it.
constexpr size_t appSize = size_t{64} << 20;

// Spreads the application so that each 256 bytes are followed by a 4-byte gap for the trailer:
// application byte 256 lands at image byte 260. appSize is a multiple of 256, so no partial block
// is left over.
bytes blocked_input() {
    const bytes app = pattern(appSize, 4);
    bytes img(static_cast<size_t>(blocked_image_size(static_cast<int64_t>(appSize))), 0xFF);
    for (size_t k = 0; k < appSize / 256; ++k)
        std::memcpy(img.data() + 260 * k, app.data() + 256 * k, 256);
    // Marker, three zero words for type, CRC length and CRC value, then version 1.2 and revision
    // 3. It is written after the copy, which would otherwise overwrite it with pattern bytes.
    const uint32_t hdr[6] = {IMG_HEADER_MARKER, 0, 0, 0, 0x00010002u, 3};
    for (size_t i = 0; i < 6; ++i) store_le32(img, offsetHeader + 4 * i, hdr[i]);
    return img;
}

// Owns a stream to /dev/null for the builds' messages and closes it when the benchmark ends. fp is
// null if the open failed.
struct null_streams {
    FILE *fp = std::fopen("/dev/null", "w");
    ~null_streams() {
        if (fp != nullptr) std::fclose(fp);
    }
};

// The reference for the build group: copies an image of the blocked build's size. dst is
// zero-filled before the loop, so its memory is already touched when timing starts.
void bm_build_memcpy(benchmark::State &st) {
    const bytes src = blocked_input();
    bytes dst(src.size());
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(src.size()));
}

void bm_build_blocked(benchmark::State &st, bool encrypt) {
    bytes img = blocked_input();
    // Saved because the build needs a plain header and encryption overwrites it. Only block 0 is
    // put back before each pass; after an encrypted pass the later blocks still hold ciphertext,
    // which the next build takes as application data.
    const bytes block0(img.begin(), img.begin() + 260);
    null_streams devnull;
    for (auto _ : st) {
        std::memcpy(img.data(), block0.data(), block0.size());  // encryption changed it
        if (!blocked_image_complete(img, static_cast<int64_t>(appSize), devnull.fp))
            st.SkipWithError("header refused");
        if (encrypt) encrypt_blocks(img, benchKey);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(img.size()));
}

void bm_build_factory(benchmark::State &st) {
    const bytes app = blocked_input();  // only the first 256 bytes matter
    bytes image(sblRegionSize + appSize);
    // The application goes after the SBL region. The rest of it stays zero, since only its start,
    // with the vector table and header, is needed.
    std::memcpy(image.data() + sblRegionSize, app.data(), 256);
    const bytes sbl = pattern(5000, 5), key = pattern(64, 6);
    null_streams devnull;
    // Nothing here encrypts the header, so there is no restore step; each pass assembles over the
    // output of the one before.
    for (auto _ : st) {
        if (!factory_image_assemble(image, appSize, sbl, key, factory_mode::factory, devnull.fp))
            st.SkipWithError("header refused");
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(image.size()));
}

// Prints Google Benchmark's table, keeping each run's throughput (the median
// where there are repetitions) for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Collects rates, then lets the base class print. Without repetitions the iteration's own rate
    // is kept. With them the median replaces it, and seen_median_ stops a later iteration from
    // overwriting that median. Other aggregates, such as the mean, are ignored.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // Failed runs and runs without a throughput are left out, so they can neither appear
            // in the ratio table nor serve as a reference.
            if (it == r.counters.end() || r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Iteration && !seen_median_[r.run_name.str()])
                rate_[r.run_name.str()] = it->second.value;
            if (median) {
                rate_[r.run_name.str()] = it->second.value;
                seen_median_[r.run_name.str()] = true;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Call it after the benchmarks have run, as it reads only what ReportRuns stored.
    void print_ratios() const {
        const char *refs[] = {"bytes", "zlib", "isal", "scalar", "portable", "memcpy"};
        std::map<std::string, std::vector<std::pair<std::string, double>>> groups;
        for (const auto &[name, rate] : rate_) {
            // The part before the first slash is the group, the rest the entry: "crc 64MiB one
            // call/slice16" becomes entry "slice16" of group "crc 64MiB one call". Ratios are
            // formed only within a group.
            const size_t slash = name.find('/');
            groups[name.substr(0, slash)].emplace_back(name.substr(slash + 1), rate);
        }
        std::printf("\nThroughput and ratios (GB/s = 1e9 bytes per second)\n");
        for (const auto &[group, entries] : groups) {
            std::printf("%s\n", group.c_str());
            for (const auto &[name, rate] : entries) {
                std::printf("  %-16s %8.2f GB/s", name.c_str(), rate / 1e9);
                // A reference missing from the group prints nothing, and no entry is compared with
                // itself. At 6 GB/s against a 1.5 GB/s byte loop, an entry shows "4.00x bytes".
                for (const char *ref : refs)
                    for (const auto &[other, orate] : entries)
                        if (other == ref && other != name)
                            std::printf("  %6.2fx %s", rate / orate, ref);
                std::printf("\n");
            }
        }
    }

private:
    // Bytes per second, keyed by the full run name, which is the same for an iteration and its
    // median.
    std::map<std::string, double> rate_;
    std::map<std::string, bool> seen_median_;
};

}  // namespace

// Checks the paths against each other, registers the benchmarks, runs them and then prints the
// ratios. A disagreement exits with 1 before anything is timed.
int main(int argc, char **argv) {
    // Every CRC must agree before any of them is timed.
    const bytes check = pattern(100003, 9);
    // The length 100003 leaves 35 bytes after the last full 64-byte block, so the handling of
    // leftover bytes is compared too. Testing runs first keeps an unsupported path from being
    // called.
    for (const crc_entry &e : crc_entries())
        if (e.runs && e.fn(check) != crc_path<crc32_update_bytewise>(check)) {
            std::fprintf(stderr, "CRC %s disagrees with the byte loop\n", e.name);
            return 1;
        }

    for (const crc_entry &e : crc_entries()) {
        if (!e.runs) continue;
        benchmark::RegisterBenchmark((std::string("crc 64MiB one call/") + e.name).c_str(),
                                     bm_crc_one_call, e.fn, size_t{64} << 20);
        benchmark::RegisterBenchmark((std::string("crc 64KiB one call/") + e.name).c_str(),
                                     bm_crc_one_call, e.fn, size_t{64} << 10);
        benchmark::RegisterBenchmark((std::string("crc 256B fresh calls/") + e.name).c_str(),
                                     bm_crc_blocks, e.fn);
    }
    for (const sha256_path &e : sha256_paths())
        if (e.runs && sha256_with(e.fn, check) != sha256_with(&sha256_blocks_portable, check)) {
            std::fprintf(stderr, "SHA-256 %s disagrees with the portable loop\n", e.name);
            return 1;
        }
    for (const sha256_path &e : sha256_paths()) {
        if (!e.runs) continue;
        // Each size becomes its own group, such as "sha256 1KiB", so a path is compared with the
        // portable loop at the same length.
        for (const auto &[label, n] : {std::pair{"64B", size_t{64}}, std::pair{"1KiB", size_t{1024}},
                                       std::pair{"16KiB", size_t{16384}},
                                       std::pair{"1MiB", size_t{1} << 20}})
            benchmark::RegisterBenchmark((std::string("sha256 ") + label + "/" + e.name).c_str(),
                                         bm_sha256, e.fn, n);
    }
    // This group has one entry and no reference, so it shows a throughput without ratios.
    benchmark::RegisterBenchmark("xxtea one block/encode_data", bm_xxtea_one_block);
    benchmark::RegisterBenchmark("xxtea 1MiB image/scalar", bm_xxtea_image,
                                 &xxtea_encrypt_blocks_scalar);
#if defined(SBLIMAGE_XXTEA_AVX2)
    // The macro says the path is built in; this test asks whether the CPU can run it. Both are
    // needed before it is registered.
    if (xxtea_avx2_supported())
        benchmark::RegisterBenchmark("xxtea 1MiB image/avx2", bm_xxtea_image,
                                     &xxtea_encrypt_blocks_avx2);
    if (xxtea_avx512_supported())
        benchmark::RegisterBenchmark("xxtea 1MiB image/avx512", bm_xxtea_image,
                                     &xxtea_encrypt_blocks_avx512);
#endif
    benchmark::RegisterBenchmark("xxtea 1MiB image/encrypt_blocks", bm_xxtea_image,
                                 &encrypt_blocks);
    benchmark::RegisterBenchmark("build 64MiB in memory/memcpy", bm_build_memcpy);
    benchmark::RegisterBenchmark("build 64MiB in memory/blocked", bm_build_blocked, false);
    benchmark::RegisterBenchmark("build 64MiB in memory/encrypted", bm_build_blocked, true);
    benchmark::RegisterBenchmark("build 64MiB in memory/factory", bm_build_factory);

    benchmark::AddCustomContext("cpu_model", cpu_model());
    // Removes the flags the library knows from argv; whatever remains is reported as an error on
    // the next line.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    std::printf("CRC32_Generate uses the %s path on this CPU\n", crc32_best_name());
    // Finds the chosen path's name by comparing function pointers with the table.
    for (const sha256_path &e : sha256_paths())
        if (e.fn == sha256_best_blocks())
            std::printf("SHA-256 uses the %s path on this CPU (%s)\n", e.name, cpu_model().c_str());
    benchmark::Shutdown();
    return 0;
}
