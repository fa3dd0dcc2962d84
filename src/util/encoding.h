// Byte encodings and digests: Base64 (RFC 4648 sections 4 and 5), SHA-256, percent-encoding
// and decoding. All operate on raw bytes held in std::string.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nelta {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding is required. Anything else (white space, foreign characters,
// misplaced "=", non-zero bits after the last full byte) makes it nullopt.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), without padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet; padding is optional but must be correct when present.
std::optional<std::string> base64url_decode(std::string_view text);

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256_bytes(std::string_view bytes);
// Lower-case hexadecimal, 64 characters.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (downloads).
class Sha256Hasher {
  public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

    void update(std::string_view bytes);
    // Returns the digest of everything fed so far and starts over.
    Sha256Digest finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal of arbitrary bytes.
std::string to_hex(std::string_view bytes);
std::string to_hex(const Sha256Digest& digest);

// ASCII letters, digits and "-", ".", "_", "~" stay; every other byte becomes "%XX" with
// upper-case hex digits. Safe for any part of a URL, a mailto header included.
std::string percent_encode_strict(std::string_view text);

// What a "+" stands for: itself in a URI (file paths), a space in query strings and form
// bodies (application/x-www-form-urlencoded).
enum class PlusSign { Plus, Space };

// "%" and two hex digits (either case) become that byte; a "%" without two hex digits after it
// stays as it is, as does everything else but a "+" read as `plus` says. Never fails; the bytes
// are returned as decoded, so the result need not be UTF-8.
std::string percent_decode(std::string_view text, PlusSign plus);

}  // namespace nelta
