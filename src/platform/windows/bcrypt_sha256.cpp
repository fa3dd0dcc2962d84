// SHA-256 of util/encoding.h through the system's BCrypt provider.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <memory>

#include "util/encoding.h"

namespace nelta {
namespace {

// The algorithm provider, opened once: a hash object per hasher is cheap, the provider is not.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            std::abort();  // without the system's hash there is no meaningful digest to return
        }
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256Hasher::Context {
    BCRYPT_HASH_HANDLE hash = nullptr;

    void start() {
        if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
            std::abort();
        }
    }
    ~Context() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) { context_->start(); }
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(std::string_view bytes) {
    // BCryptHashData takes at most 4 GiB at a time.
    while (!bytes.empty()) {
        const auto chunk = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
        ::BCryptHashData(context_->hash,
                         reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
        bytes.remove_prefix(chunk);
    }
}

Sha256Digest Sha256Hasher::finish() {
    Sha256Digest digest{};
    ::BCryptFinishHash(context_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    ::BCryptDestroyHash(context_->hash);
    context_->hash = nullptr;
    context_->start();
    return digest;
}

Sha256Digest sha256_bytes(std::string_view bytes) {
    Sha256Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

}  // namespace nelta
