// SHA-256 of util/encoding.h through OpenSSL.
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "util/encoding.h"

namespace nelta {

struct Sha256Hasher::Context {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};

    void start() {
        // Only fails on allocation failure, which the process cannot recover from anyway.
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
    }
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {
    context_->start();
}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256Hasher::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length);
    context_->start();
    return digest;
}

Sha256Digest sha256_bytes(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        std::abort();  // allocation failure inside OpenSSL; no meaningful digest to return
    }
    return digest;
}

}  // namespace nelta
