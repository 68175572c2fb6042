// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// CRC-32 (IEEE 802.3), reflected, polynomial 0xEDB88320: the three-call
// interface, the table paths and the choice of the fastest path.
#include "format/crc_drv.h"

#include <array>
#include <cstddef>
#include <numeric>

#include "format/crc_paths.h"
#include "format/crc_tables.h"
#include "format/image_layout.h"
#include "format/img_header.h"

namespace {

using crc_tables::slice;

constexpr size_t byteValues = 256;  // entries of a table indexed by a byte

// zero256[i][b]: the state after a block's 256 zero data bytes fed to the
// state b << 8i.
constexpr std::array<std::array<uint32_t, byteValues>, 4> make_zero256() {
    // CRC steps without the inversions are linear over XOR, so the results for the 32 single-bit
    // states are enough to build any table entry.
    std::array<uint32_t, 32> bit{};
    for (size_t j = 0; j < 32; ++j) {
        uint32_t c = 1u << j;
        for (size_t i = 0; i < blockDataBytes; ++i) c = (c >> 8) ^ slice[0][c & 0xFFu];
        bit[j] = c;
    }
    std::array<std::array<uint32_t, byteValues>, 4> t{};
    // Each entry is the XOR of its set bits' results: for i = 1 and b = 5 it is bit[8] ^ bit[10].
    for (size_t i = 0; i < 4; ++i)
        for (size_t b = 0; b < byteValues; ++b)
            for (size_t j = 0; j < 8; ++j)
                if ((b >> j) & 1u) t[i][b] ^= bit[8 * i + j];
    return t;
}

constexpr std::array<std::array<uint32_t, byteValues>, 4> zero256 = make_zero256();

// A linear map of CRC states, as the images of the 32 one-bit states.
using state_map = std::array<uint32_t, 32>;

constexpr uint32_t apply(const state_map &m, uint32_t state) {
    uint32_t out = 0;
    for (size_t j = 0; j < 32; ++j)
        if ((state >> j) & 1u) out ^= m[j];
    return out;
}

// blocksPow[k]: the map that moves a state across 2^k blocks' 256 zero bytes.
constexpr size_t blockPowers = 40;  // 2^40 blocks: more than any image holds
constexpr std::array<state_map, blockPowers> make_block_powers() {
    std::array<state_map, blockPowers> p{};
    for (size_t j = 0; j < 32; ++j) {
        const uint32_t s = 1u << j;
        p[0][j] = zero256[0][s & 0xFFu] ^ zero256[1][(s >> 8) & 0xFFu] ^
                  zero256[2][(s >> 16) & 0xFFu] ^ zero256[3][s >> 24];
    }
    for (size_t k = 1; k < blockPowers; ++k)
        for (size_t j = 0; j < 32; ++j) p[k][j] = apply(p[k - 1], p[k - 1][j]);
    return p;
}

constexpr std::array<state_map, blockPowers> blocksPow = make_block_powers();

// The order is the preference: the first path that is both compiled in and supported by the CPU
// wins, and the table path needs no CPU check.
crc32_update_fn choose_update() {
#if defined(SBLIMAGE_CRC_X86)
    if (crc32_vpclmul_supported()) return &crc32_update_vpclmul;
    if (crc32_pclmul_supported()) return &crc32_update_pclmul;
#endif
#if defined(SBLIMAGE_CRC_ARMV8)
    if (crc32_armv8_supported()) return &crc32_update_armv8;
#endif
    return &crc32_update_slice16;
}

}  // namespace

// Works on the raw state with no inversion at either end, so calls can be chained over consecutive
// pieces of data.
uint32_t crc32_update_bytewise(uint32_t state, std::span<const uint8_t> data) {
    return std::accumulate(data.begin(), data.end(), state, [](uint32_t crc, uint8_t b) {
        return (crc >> 8) ^ slice[0][(crc ^ b) & 0xFFu];
    });
}

uint32_t crc32_update_slice16(uint32_t state, std::span<const uint8_t> data) {
    size_t i = 0;
    for (; i + 16 <= data.size(); i += 16) {
        // The state overlaps only the first four bytes. Each byte then uses the table for the
        // number of bytes behind it in the chunk: the first has 15 after it and takes slice[15],
        // the last takes slice[0].
        const uint32_t a = state ^ load_le32(data, i), b = load_le32(data, i + 4);
        const uint32_t c = load_le32(data, i + 8), d = load_le32(data, i + 12);
        state = slice[15][a & 0xFFu] ^ slice[14][(a >> 8) & 0xFFu] ^ slice[13][(a >> 16) & 0xFFu] ^
                slice[12][a >> 24] ^ slice[11][b & 0xFFu] ^ slice[10][(b >> 8) & 0xFFu] ^
                slice[9][(b >> 16) & 0xFFu] ^ slice[8][b >> 24] ^ slice[7][c & 0xFFu] ^
                slice[6][(c >> 8) & 0xFFu] ^ slice[5][(c >> 16) & 0xFFu] ^ slice[4][c >> 24] ^
                slice[3][d & 0xFFu] ^ slice[2][(d >> 8) & 0xFFu] ^ slice[1][(d >> 16) & 0xFFu] ^
                slice[0][d >> 24];
    }
    return crc32_update_bytewise(state, data.subspan(i));
}

uint32_t crc32_shift256(uint32_t state) {
    return zero256[0][state & 0xFFu] ^ zero256[1][(state >> 8) & 0xFFu] ^
           zero256[2][(state >> 16) & 0xFFu] ^ zero256[3][state >> 24];
}

uint32_t crc32_shift256_times(uint32_t state, uint64_t blocks) {
    for (size_t k = 0; blocks != 0 && k < blockPowers; ++k, blocks >>= 1)
        if (blocks & 1u) state = apply(blocksPow[k], state);
    return state;
}

// Each block is hashed once, and that one CRC serves both as its trailer and as its share of the
// running state. The result is a raw state over the data bytes alone, without the trailers. An
// incomplete block at the end is neither hashed nor written, and empty input returns the state
// unchanged.
uint32_t crc32_blocks_with_trailers(uint32_t state, std::span<uint8_t> blocks) {
    // Feeding a block D to s gives shift256(s) ^ raw(D), and the block's own
    // CRC is ~(shift256(~0) ^ raw(D)); so with t = ~s, t' = crc(D) ^ shift256(t).
    const crc32_update_fn update = crc32_best_update();
    uint32_t t = ~state;
    for (size_t i = 0; i + blockBytes <= blocks.size(); i += blockBytes) {
        const uint32_t crc = ~update(0xFFFFFFFFu, blocks.subspan(i, blockDataBytes));
        store_le32(blocks, i + blockDataBytes, crc);
        t = crc ^ crc32_shift256(t);
    }
    return ~t;
}

// The tally is added to and never reset here, so one tally can span several calls, with firstIndex
// keeping the block numbers continuous: with firstIndex 100, a first mismatch in the third block
// gives firstBad 102.
uint32_t crc32_blocks_verify(uint32_t state, std::span<const uint8_t> blocks, uint64_t firstIndex,
                             crc_trailer_tally *tally) {
    const crc32_update_fn update = crc32_best_update();
    uint32_t t = ~state;
    uint64_t index = firstIndex;
    for (size_t i = 0; i + blockBytes <= blocks.size(); i += blockBytes, ++index) {
        const uint32_t crc = ~update(0xFFFFFFFFu, blocks.subspan(i, blockDataBytes));
        if (crc != load_le32(blocks, i + blockDataBytes)) {
            if (tally->bad == 0) tally->firstBad = static_cast<int64_t>(index);
            ++tally->bad;
        }
        // The computed CRC goes in, not the stored one, so a wrong trailer does not alter the
        // returned state.
        t = crc ^ crc32_shift256(t);
    }
    return ~t;
}

crc32_update_fn crc32_best_update() {
    // The static local is initialised once, on the first call, even when threads race to it.
    static const crc32_update_fn best = choose_update();
    return best;
}

// Recognises the path by its function pointer, so a path added to choose_update needs a line here
// too, or it is reported as slice16.
const char *crc32_best_name() {
    [[maybe_unused]] crc32_update_fn f = crc32_best_update();
#if defined(SBLIMAGE_CRC_X86)
    if (f == &crc32_update_vpclmul) return "vpclmul";
    if (f == &crc32_update_pclmul) return "pclmul";
#endif
#if defined(SBLIMAGE_CRC_ARMV8)
    if (f == &crc32_update_armv8) return "armv8";
#endif
    return "slice16";
}

void CRC32_Initialise(uint32_t *CRC) { *CRC = 0xFFFFFFFFu; }

void CRC32_Generate(uint32_t *CRC, const uint8_t *Data, int32_t Length) {
    // Must come before the cast, which would turn a negative length into a huge size_t.
    if (Length <= 0) return;
    *CRC = crc32_best_update()(*CRC, std::span<const uint8_t>(Data, static_cast<size_t>(Length)));
}

void CRC32_Complete(uint32_t *CRC) { *CRC = ~*CRC; }

uint32_t CRC32_Compute(const uint8_t *StartingPoint, int32_t size) {
    // Zero is also what the three calls give for no data, since ~0xFFFFFFFF is 0.
    if (size <= 0) return 0;
    uint32_t crc;
    CRC32_Initialise(&crc);
    CRC32_Generate(&crc, StartingPoint, size);
    CRC32_Complete(&crc);
    return crc;
}
