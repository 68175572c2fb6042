// SHA-256 through OpenSSL's libcrypto. Its SHA256_* functions, not the EVP
// interface: they run the same machine code (the SHA extensions where the
// CPU has them) without starting the library's providers, which would add
// 2 MiB to the checker's resident memory. OpenSSL 3 marks them deprecated;
// they are kept for this use.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "secret.h"
#include "sha256.h"

struct sha256_state {
    SHA256_CTX ctx;
};

namespace {

void fail(sha256_ctx *ctx, const char *what) {
    if (ctx->result) ctx->result = failure(fault::invalid, std::string("SHA-256: ") + what);
}

}  // namespace

sha256_ctx::sha256_ctx() {
    state = new sha256_state;
    if (SHA256_Init(&state->ctx) != 1) fail(this, "cannot start the digest");
}

sha256_ctx::~sha256_ctx() {
    if (state == nullptr) return;
    wipe(std::span<uint8_t>(reinterpret_cast<uint8_t *>(&state->ctx), sizeof state->ctx));
    delete state;
}

void sha256_update(sha256_ctx *ctx, std::span<const uint8_t> bytes) {
    if (!ctx->result || bytes.empty()) return;
    if (SHA256_Update(&ctx->state->ctx, bytes.data(), bytes.size()) != 1)
        fail(ctx, "cannot digest the bytes");
}

status sha256_finish(sha256_ctx *ctx, sha256_digest *out) {
    if (!ctx->result) return ctx->result;
    if (SHA256_Final(out->data(), &ctx->state->ctx) != 1) {
        fail(ctx, "cannot finish the digest");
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
