/*
 * Makes and checks the service's secrets. Random tokens and codes get a fast SHA-256 digest, while
 * passwords go through libsodium's slow, memory-hungry hash. Password hashing and checking share
 * one pair of slots, so a third caller waits until one is free.
 */
#include "server/secrets.h"

#include <sodium.h>

#include <cstdio>
#include <mutex>
#include <semaphore>

#include "util/encoding.h"
#include "util/random.h"

namespace nelta::server {
namespace {

// Each Argon2id run takes 64 MiB; two at a time keeps a burst of sign-ins from exhausting memory.
std::counting_semaphore<2> hashing_slots(2);

// Ties a slot to a scope, so that early returns release it too. Copying is deleted because a copy
// would release the same slot again.
struct HashingSlot {
    HashingSlot() { hashing_slots.acquire(); }
    ~HashingSlot() { hashing_slots.release(); }
    HashingSlot(const HashingSlot&) = delete;
    HashingSlot& operator=(const HashingSlot&) = delete;
};

// Made on first use and then kept; the random password behind it is thrown away.
const std::string& dummy_hash() {
    static const std::string hash = [] {
        auto made = hash_password(random_token(16));
        return made ? made.value() : std::string();
    }();
    return hash;
}

}  // namespace

bool init_secrets() { return sodium_init() >= 0; }

std::string random_token(std::size_t bytes) { return base64url_encode(secure_random_bytes(bytes)); }

std::string random_code() {
    char digits[8];
    // The draw is 0 to 999999 without modulo bias; 42 becomes "000042", and six digits plus the
    // terminator fit the buffer.
    std::snprintf(digits, sizeof digits, "%06u", randombytes_uniform(1000000));
    return digits;
}

std::string secret_digest(std::string_view secret) { return sha256_hex(secret); }

bool secrets_equal(std::string_view a, std::string_view b) {
    // Compare digests: equal lengths, so only the (public) fact "different" can leak.
    const auto da = sha256_bytes(a);
    const auto db = sha256_bytes(b);
    return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

Result<std::string> hash_password(std::string_view password) {
    HashingSlot slot;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return fail("The password could not be stored.");
    }
    // The string holds the salt and cost settings along with the hash, so password_matches needs
    // nothing else to verify it.
    return std::string(out);
}

bool password_matches(const std::string& stored_hash, std::string_view password) {
    if (stored_hash.empty()) return false;
    HashingSlot slot;
    return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

void spend_password_check(std::string_view password) {
    (void)password_matches(dummy_hash(), password);
}

}  // namespace nelta::server
