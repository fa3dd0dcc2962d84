// Minisign keys and signatures: reading the text files the minisign tool writes, verifying a
// signature (Ed25519 through libsodium, over the file itself or over its BLAKE2b-512 hash) and
// making one in the hashed form, which the minisign tool verifies.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nelta::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Holds the signing key; wiped when the object goes away.
class SecretKey {
public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;

    KeyId key_id{};
    // libsodium's Ed25519 secret key: the seed followed by the public key.
    std::array<std::uint8_t, 64> key{};

    PublicKey public_key() const;
};

struct Signature {
    // "ED": the signature covers the BLAKE2b-512 hash of the file; "Ed": the file itself.
    bool hashed = true;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    // Covers the signature and the trusted comment together.
    std::array<std::uint8_t, 64> global_signature{};
};

// Sixteen upper-case hexadecimal digits, as minisign names a key (its bytes in reverse order).
std::string key_id_text(const KeyId& id);

// A public key in any of the forms minisign gives it: the Base64 line (56 characters, as
// `minisign -G` prints it and writes on the second line of the .pub file), the whole .pub file,
// or the Base64 of the whole .pub file (152 characters).
Result<PublicKey> parse_public_key(std::string_view text);

// The secret key file as `minisign -G -W` writes it (not encrypted with a password). An encrypted
// key is refused: there is no one to type its password.
Result<SecretKey> parse_secret_key(std::string_view file_text);

// The four lines of a .minisig file (the untrusted comment line is not checked).
Result<Signature> parse_signature(std::string_view text);

// Checks that `signature` was made with `key` over `data` and that its trusted comment is the
// signer's. Failures say which check failed.
Status verify(const PublicKey& key, const Signature& signature, std::string_view data);
// The same for a file, read in pieces when the signature covers its hash.
Status verify_file(const PublicKey& key, const Signature& signature,
                   const std::filesystem::path& file);

// A .minisig text in the hashed form over the file's contents.
Result<std::string> sign_file(const SecretKey& key, const std::filesystem::path& file,
                              std::string_view trusted_comment);

// A new key pair (for tests and for operators without the minisign tool).
SecretKey generate_key();

// The files minisign writes for a key pair: the public key file and the unencrypted secret key
// file.
std::string public_key_file(const PublicKey& key);
std::string secret_key_file(const SecretKey& key);

// The Base64 line of a public key (56 characters).
std::string public_key_line(const PublicKey& key);

}  // namespace nelta::minisign
