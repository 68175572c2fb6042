// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// SHA-256 (FIPS 180-4): the portable compression function, the padding and
// the buffering of runs that do not end on a block's edge.
#include "crypto/sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/secret.h"
#include "crypto/sha256_paths.h"

// The round constants in round order. The x86 and ARMv8 paths also read this table, four words at
// a time from sha256K + 4 * g.
const uint32_t sha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// The initial hash value H(0).
constexpr std::array<uint32_t, 8> initial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// A message's length in bits fills 64 bits.
constexpr uint64_t maxBytes = (uint64_t{1} << 61) - 1;

uint32_t load_be32(const uint8_t *p) {
    // Built byte by byte, so neither the host's byte order nor the alignment of p matters; the
    // casts keep the shift by 24 out of the sign bit of int.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void store_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Updates h in place over count consecutive blocks; a count of 0 leaves it unchanged. The caller
// does the padding.
void sha256_blocks_portable(uint32_t h[8], const uint8_t *blocks, size_t count) {
    uint32_t w[64];
    for (; count > 0; --count, blocks += sha256BlockBytes) {
        for (size_t t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
        for (size_t t = 16; t < 64; ++t) {
            const uint32_t s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = s1 + w[t - 7] + s0 + w[t - 16];
        }
        // The eighth working variable is called k because h is the state array.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (size_t t = 0; t < 64; ++t) {
            const uint32_t S1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = k + S1 + ch + sha256K[t] + w[t];
            const uint32_t S0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            // Each variable takes its neighbour's old value, so the order matters: e needs d
            // before d is replaced by c.
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + S0 + maj;
        }
        // The state from before the block is added back modulo 2^32, which makes it the input of
        // the next block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += k;
    }
    // The schedule starts with the message's own words, so it is not left on the stack.
    wipe(w);
}

// Which paths exist is settled at build time, whether the CPU can run them at run time; the
// portable one is the fallback.
sha256_blocks_fn sha256_best_blocks() {
#if defined(SBLIMAGE_SHA256_X86)
    if (sha256_x86_supported()) return sha256_blocks_x86;
#endif
#if defined(SBLIMAGE_SHA256_ARMV8)
    if (sha256_armv8_supported()) return sha256_blocks_armv8;
#endif
    return sha256_blocks_portable;
}

namespace {
sha256_blocks_fn chosen_blocks() {
    // A local static is initialised once, even when several threads create their first digest
    // together.
    static const sha256_blocks_fn best = sha256_best_blocks();
    return best;
}
}  // namespace

// The CPU is asked once: a CPUID under a hypervisor costs as much as
// hashing a chunk, and the checker starts a digest for every chunk it keeps.
sha256_ctx::sha256_ctx() : sha256_ctx(chosen_blocks()) {}

// Takes the block function from the caller, so a digest can be run on one particular path.
sha256_ctx::sha256_ctx(sha256_blocks_fn fn) : h(initial), blocks(fn) {}

sha256_ctx::~sha256_ctx() {
    wipe_all(h);
    wipe_all(pending);
}

void sha256_update(sha256_ctx *ctx, std::span<const uint8_t> bytes) {
    // A failure sticks: later runs are ignored and sha256_finish returns it, so callers need to
    // check only there.
    if (!ctx->result || bytes.empty()) return;
    // Written as a subtraction because total + size could wrap; total never exceeds maxBytes, so
    // this cannot.
    if (bytes.size() > maxBytes - ctx->total) {
        ctx->result = failure(fault::invalid, "SHA-256: more than 2^61 - 1 bytes in one digest");
        return;
    }
    ctx->total += bytes.size();
    const uint8_t *p = bytes.data();
    size_t n = bytes.size();
    // Bytes left from earlier calls go first. With 60 pending and 200 new bytes, 4 complete the
    // pending block, 192 are hashed straight from the input as three blocks, and 4 become the new
    // pending bytes.
    if (ctx->pendingLen > 0) {
        const size_t take = std::min(sha256BlockBytes - ctx->pendingLen, n);
        std::memcpy(ctx->pending.data() + ctx->pendingLen, p, take);
        ctx->pendingLen += take;
        p += take;
        n -= take;
        // The block is still incomplete and the input used up; going on would reset pendingLen to
        // 0 and lose the bytes.
        if (ctx->pendingLen < sha256BlockBytes) return;
        ctx->blocks(ctx->h.data(), ctx->pending.data(), 1);
        ctx->pendingLen = 0;
    }
    const size_t whole = n / sha256BlockBytes;
    if (whole > 0) ctx->blocks(ctx->h.data(), p, whole);
    p += whole * sha256BlockBytes;
    n -= whole * sha256BlockBytes;
    if (n > 0) std::memcpy(ctx->pending.data(), p, n);
    ctx->pendingLen = n;
}

// Writes out only on success; a failure kept from an update is returned instead.
status sha256_finish(sha256_ctx *ctx, sha256_digest *out) {
    if (!ctx->result) return ctx->result;
    // The padding: one 1 bit, zeros up to 8 bytes before a block's end, and
    // the message's length in bits, big-endian.
    uint8_t *b = ctx->pending.data();
    size_t n = ctx->pendingLen;
    b[n++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 pending bytes the marker makes 56 and
    // the length still fits; with 56 it makes 57, so this block is filled with zeros and the
    // length goes into another one.
    if (n > sha256BlockBytes - 8) {
        std::memset(b + n, 0, sha256BlockBytes - n);
        ctx->blocks(ctx->h.data(), b, 1);
        n = 0;
    }
    std::memset(b + n, 0, sha256BlockBytes - 8 - n);
    // Cannot overflow, since sha256_update keeps total at or below 2^61 - 1.
    const uint64_t bits = ctx->total * 8;
    store_be32(b + 56, static_cast<uint32_t>(bits >> 32));
    store_be32(b + 60, static_cast<uint32_t>(bits));
    ctx->blocks(ctx->h.data(), b, 1);
    ctx->pendingLen = 0;
    for (size_t i = 0; i < 8; ++i) store_be32(out->data() + 4 * i, ctx->h[i]);
    // The state now includes the padding, so later updates are ignored and a second finish fails
    // instead of giving a wrong digest.
    ctx->result = failure(fault::invalid, "SHA-256: the digest was already finished");
    return success();
}

status sha256_of(std::span<const uint8_t> bytes, sha256_digest *out) {
    sha256_ctx ctx;
    sha256_update(&ctx, bytes);
    return sha256_finish(&ctx, out);
}
