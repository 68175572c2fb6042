// SHA-256 through OpenSSL's libcrypto (EVP interface).
#include <openssl/err.h>
#include <openssl/evp.h>

#include "sha256.h"

struct sha256_state {
    EVP_MD_CTX *md = nullptr;
};

namespace {

// The reason of the library's last error, with what was being done.
status library_failure(const char *what) {
    const unsigned long e = ERR_get_error();
    std::string reason = std::string("SHA-256: ") + what;
    if (e != 0) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        reason += ": ";
        reason += text;
    }
    ERR_clear_error();
    return failure(e != 0 ? fault::invalid : fault::no_memory, reason);
}

void fail(sha256_ctx *ctx, const char *what) {
    if (ctx->result) ctx->result = library_failure(what);
}

}  // namespace

sha256_ctx::sha256_ctx() {
    state = new sha256_state;
    state->md = EVP_MD_CTX_new();
    if (state->md == nullptr) {
        fail(this, "cannot allocate a digest context");
        return;
    }
    if (EVP_DigestInit_ex(state->md, EVP_sha256(), nullptr) != 1)
        fail(this, "cannot start the digest");
}

sha256_ctx::~sha256_ctx() {
    if (state == nullptr) return;
    EVP_MD_CTX_free(state->md);  // clears the digest state before freeing it
    delete state;
}

void sha256_update(sha256_ctx *ctx, std::span<const uint8_t> bytes) {
    if (!ctx->result || bytes.empty()) return;
    if (EVP_DigestUpdate(ctx->state->md, bytes.data(), bytes.size()) != 1)
        fail(ctx, "cannot digest the bytes");
}

status sha256_finish(sha256_ctx *ctx, sha256_digest *out) {
    if (!ctx->result) return ctx->result;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx->state->md, out->data(), &len) != 1 || len != sha256Bytes) {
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
