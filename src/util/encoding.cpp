/*
 * Converts raw bytes to and from text forms: Base64 in two alphabets, hexadecimal and
 * percent-encoding. The public Base64 functions differ only in the alphabet and padding rule they
 * pass to a shared encoder and decoder. Decoding Base64 is strict and answers nullopt for bad
 * input, while percent-decoding copies through whatever it can't read as an escape.
 */
#include "util/encoding.h"

#include <cstdlib>

namespace nelta {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes make a 24-bit group that is cut into four 6-bit indexes into `alphabet`. The casts
// to uint8_t matter because a plain char may be signed, and a byte from 0x80 up would then smear
// its sign over the whole group.
std::string encode_base64(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of four: 4 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                                    (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 0x3F];
        out += alphabet[(group >> 12) & 0x3F];
        out += alphabet[(group >> 6) & 0x3F];
        out += alphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;

    // One or two bytes are left, and the missing low bits stay zero. "M" (0x4D) gives the indexes
    // 19 and 16, so "TQ" and then "==" if padded; two bytes give three characters and one "=".
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    if (rest == 2) out += alphabet[(group >> 6) & 0x3F];
    if (pad) out.append(rest == 1 ? "==" : "=");
    return out;
}

int sextet(char c, std::string_view alphabet) {
    const auto at = alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Decodes unpadded text; callers strip and check the padding first.
std::optional<std::string> decode_unpadded(std::string_view text, std::string_view alphabet) {
    if (text.size() % 4 == 1) return std::nullopt;  // a lone sextet cannot hold a byte
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    // Holds the sextets read so far, newest lowest. Older bits are shifted out at the top, which
    // does no harm: at most 12 bits are pending at once, and the mask picks out the byte. For "TQ"
    // the 12 bits are 0x4D0, giving the byte 0x4D and four zero bits left over; "TR" leaves 0001
    // and is refused below.
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = sextet(c, alphabet);
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Left-over bits must be zero, otherwise two different texts would decode to the same bytes.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<std::string> decode_base64(std::string_view text, std::string_view alphabet,
                                         bool padding_required) {
    // A trailing "=" brings in the full padding rule even where padding is optional: base64url
    // accepts "TQ" and "TQ==" but not "TQ=". Empty text passes either way and decodes to an empty
    // string.
    const bool padded = !text.empty() && text.back() == '=';
    if (padding_required || padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        std::size_t pad = 0;
        // At most two "=" are stripped. Any further one stays in the text and fails there, as it
        // is in neither alphabet.
        while (pad < 2 && !text.empty() && text.back() == '=') {
            text.remove_suffix(1);
            ++pad;
        }
        // Padding only fills the last group: "=" after 3 sextets, "==" after 2.
        if (pad > 0 && text.size() % 4 != 4 - pad) return std::nullopt;
    }
    return decode_unpadded(text, alphabet);
}

constexpr std::string_view kHexDigitsLower = "0123456789abcdef";
constexpr std::string_view kHexDigitsUpper = "0123456789ABCDEF";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode_base64(bytes, kStandardAlphabet, true);
}
std::optional<std::string> base64_decode(std::string_view text) {
    return decode_base64(text, kStandardAlphabet, true);
}
std::string base64url_encode(std::string_view bytes) {
    return encode_base64(bytes, kUrlAlphabet, false);
}
std::optional<std::string> base64url_decode(std::string_view text) {
    return decode_base64(text, kUrlAlphabet, false);
}

std::string sha256_hex(std::string_view bytes) {
    return to_hex(sha256_bytes(bytes));
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Made unsigned first, since a negative char would give an index outside the digit table.
        const auto byte = static_cast<std::uint8_t>(c);
        out += kHexDigitsLower[byte >> 4];
        out += kHexDigitsLower[byte & 0x0F];
    }
    return out;
}

std::string to_hex(const Sha256Digest& digest) {
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". "%" and "+" are escaped as well, so
// percent_decode returns the original text under either PlusSign.
std::string percent_encode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<std::uint8_t>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHexDigitsUpper[byte >> 4];
            out += kHexDigitsUpper[byte & 0x0F];
        }
    }
    return out;
}

// Makes a single pass and never looks at its own output again: "%2541" becomes "%41", not "A", and
// "%2B" yields a "+" even when a bare "+" means a space.
std::string percent_decode(std::string_view text, PlusSign plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus == PlusSign::Space) {
            // The bound needs both digits inside the text, so a "%4" at the very end is copied as
            // it stands.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace nelta
