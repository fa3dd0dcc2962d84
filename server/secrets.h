// Secrets of the service: random tokens and codes, their stored digests, constant-time
// comparison and Argon2id password hashes.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace nelta::server {

// Must run once before any other function here (libsodium's own start-up).
bool init_secrets();

// `bytes` random bytes in base64url without padding.
std::string random_token(std::size_t bytes = 32);
// Six decimal digits, uniformly drawn, leading zeros kept.
std::string random_code();
// What the database keeps instead of a token or code: its SHA-256 in hex.
std::string secret_digest(std::string_view secret);
// Compares without leaking, through timing, where the first difference is.
bool secrets_equal(std::string_view a, std::string_view b);

Result<std::string> hash_password(std::string_view password);
bool password_matches(const std::string& stored_hash, std::string_view password);
// Spends the time of a real check, so that an unknown address answers as slowly as a known one.
void spend_password_check(std::string_view password);

}  // namespace nelta::server
