// SHA-256 through Windows' CNG (BCrypt), the system's own cryptographic
// library.
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "secret.h"
#include "sha256.h"

// Computes a digest over bytes given in pieces, through a CNG hash object whose memory the state
// owns. A constructor cannot return an error, so the context's result carries it: the first
// failure is kept there, later updates then do nothing, and sha256_finish returns it. A context
// gives one digest.
struct sha256_state {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object;  // the hash object's memory, owned here
};

namespace {

bool ok(NTSTATUS s) { return s >= 0; }

void fail(sha256_ctx *ctx, const char *what) {
    if (ctx->result) ctx->result = failure(fault::invalid, std::string("SHA-256: ") + what);
}

}  // namespace

sha256_ctx::sha256_ctx() {
    state = new sha256_state;
    DWORD objectSize = 0, got = 0;
    if (!ok(BCryptOpenAlgorithmProvider(&state->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !ok(BCryptGetProperty(state->alg, BCRYPT_OBJECT_LENGTH,
                              reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize, &got, 0))) {
        fail(this, "cannot start the digest");
        return;
    }
    // CNG works inside this buffer until the hash is destroyed, so it must not be resized after
    // BCryptCreateHash.
    state->object.resize(objectSize);
    if (!ok(BCryptCreateHash(state->alg, &state->hash, state->object.data(), objectSize, nullptr,
                             0, 0)))
        fail(this, "cannot start the digest");
}

sha256_ctx::~sha256_ctx() {
    if (state == nullptr) return;
    // The hash goes first: it still uses the provider and the buffer, which is wiped because it
    // held state derived from the input.
    if (state->hash != nullptr) BCryptDestroyHash(state->hash);
    if (state->alg != nullptr) BCryptCloseAlgorithmProvider(state->alg, 0);
    wipe(state->object);
    delete state;
}

void sha256_update(sha256_ctx *ctx, std::span<const uint8_t> bytes) {
    // BCryptHashData takes at most 4 GiB a call.
    while (ctx->result && !bytes.empty()) {
        // At most 1 GiB a call: 2.5 GiB goes as 1, 1 and 0.5.
        const size_t n = bytes.size() < 0x40000000u ? bytes.size() : 0x40000000u;
        if (!ok(BCryptHashData(ctx->state->hash, const_cast<PUCHAR>(bytes.data()),
                               static_cast<ULONG>(n), 0)))
            fail(ctx, "cannot digest the bytes");
        bytes = bytes.subspan(n);
    }
}

status sha256_finish(sha256_ctx *ctx, sha256_digest *out) {
    if (!ctx->result) return ctx->result;
    if (!ok(BCryptFinishHash(ctx->state->hash, out->data(), static_cast<ULONG>(out->size()), 0))) {
        fail(ctx, "cannot finish the digest");
        return ctx->result;
    }
    // Marks the context as spent, so a further update is ignored and a second finish fails, while
    // this call still succeeds.
    ctx->result = failure(fault::invalid, "SHA-256: the digest was already finished");
    return success();
}

status sha256_of(std::span<const uint8_t> bytes, sha256_digest *out) {
    sha256_ctx ctx;
    sha256_update(&ctx, bytes);
    return sha256_finish(&ctx, out);
}
