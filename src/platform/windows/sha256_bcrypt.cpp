// SHA-256 through the system's cryptographic library (CNG: BCryptCreateHash,
// BCryptHashData, BCryptFinishHash), which keeps the hash's state itself.
#include <algorithm>
#include <cstdio>

#include "sha256.h"
#include "win_common.h"

#include <bcrypt.h>  // after windows.h, which it needs

struct sha256_state {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

void fail(sha256_ctx *ctx, const char *what, NTSTATUS st) {
    if (!ctx->result) return;
    char reason[96];
    std::snprintf(reason, sizeof reason, "SHA-256: %s (status 0x%08lx)", what,
                  static_cast<unsigned long>(st));
    ctx->result = failure(fault::invalid, reason);
}

}  // namespace

sha256_ctx::sha256_ctx() {
    state = new sha256_state;
    NTSTATUS st = BCryptOpenAlgorithmProvider(&state->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (st >= 0) st = BCryptCreateHash(state->alg, &state->hash, nullptr, 0, nullptr, 0, 0);
    if (st < 0) fail(this, "cannot start the digest", st);
}

sha256_ctx::~sha256_ctx() {
    if (state == nullptr) return;
    if (state->hash != nullptr) BCryptDestroyHash(state->hash);
    if (state->alg != nullptr) BCryptCloseAlgorithmProvider(state->alg, 0);
    delete state;
}

void sha256_update(sha256_ctx *ctx, std::span<const uint8_t> bytes) {
    while (ctx->result && !bytes.empty()) {
        const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
        const NTSTATUS st = BCryptHashData(ctx->state->hash, const_cast<PUCHAR>(bytes.data()),
                                           static_cast<ULONG>(n), 0);
        if (st < 0) fail(ctx, "cannot digest the bytes", st);
        bytes = bytes.subspan(n);
    }
}

status sha256_finish(sha256_ctx *ctx, sha256_digest *out) {
    if (!ctx->result) return ctx->result;
    const NTSTATUS st = BCryptFinishHash(ctx->state->hash, out->data(), static_cast<ULONG>(out->size()), 0);
    if (st < 0) {
        fail(ctx, "cannot finish the digest", st);
        return ctx->result;
    }
    ctx->result = failure(fault::invalid, "SHA-256: the digest was already finished");
    return success();
}

status sha256_of(std::span<const uint8_t> bytes, sha256_digest *out) {
    sha256_ctx ctx;
    sha256_update(&ctx, bytes);
    return sha256_finish(&ctx, out);
}
