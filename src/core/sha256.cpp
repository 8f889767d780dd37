/*
 * Computes SHA-256 through OpenSSL's EVP interface: one context, held for the object's lifetime,
 * takes input in pieces, and the one-shot helpers at the end run on the same class.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace tevlo {

namespace {

EVP_MD_CTX* new_ctx() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) throw Error("Cannot allocate a SHA-256 context");
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        // Nothing owns the context yet, and a throwing constructor runs no destructor, so it is
        // freed here.
        EVP_MD_CTX_free(ctx);
        throw Error("Cannot start a SHA-256 digest");
    }
    return ctx;
}

}  // namespace

Sha256::Sha256() : ctx_(new_ctx()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
        throw Error("SHA-256 update failed");
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int len = 0;
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    // The 32 digest bytes are written before `len` is compared, so the array must already have
    // room for them.
    if (EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1 || len != digest.size())
        throw Error("SHA-256 finish failed");
    // Leave the object ready for another digest.
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
    const Sha256Digest d = sha256(bytes);
    // Views the raw digest bytes in place; `d` outlives the call.
    return text::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace tevlo
