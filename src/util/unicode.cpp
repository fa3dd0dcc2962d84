#include "util/unicode.h"

#include <cstdint>
#include <optional>

namespace nelta {
namespace {

struct Decoded {
    std::optional<char32_t> code_point;  // empty for an ill-formed subsequence
    std::size_t length;                  // bytes consumed, at least 1
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Decodes the sequence starting at pos. On ill-formed input it consumes the maximal subpart
// (lead byte plus the trail bytes that were still acceptable), as the Unicode standard recommends
// for replacement, so counts agree with ICU and the web view.
Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1};

    std::size_t trail_count = 0;
    char32_t value = 0;
    // Bounds of the first trail byte; they exclude overlongs, surrogates and values > U+10FFFF.
    unsigned char first_low = 0x80, first_high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        trail_count = 1;
        value = lead & 0x1F;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        trail_count = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) first_low = 0xA0;
        if (lead == 0xED) first_high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        trail_count = 3;
        value = lead & 0x07;
        if (lead == 0xF0) first_low = 0x90;
        if (lead == 0xF4) first_high = 0x8F;
    } else {
        return {std::nullopt, 1};
    }

    std::size_t length = 1;
    for (std::size_t i = 0; i < trail_count; ++i) {
        if (pos + length >= text.size()) return {std::nullopt, length};
        const auto byte = static_cast<unsigned char>(text[pos + length]);
        const bool ok = i == 0 ? in_range(byte, first_low, first_high) : in_range(byte, 0x80, 0xBF);
        if (!ok) return {std::nullopt, length};
        value = (value << 6) | (byte & 0x3F);
        ++length;
    }
    return {value, length};
}

bool is_trail_byte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        if (!d.code_point || !is_white_space(*d.code_point)) break;
        begin += d.length;
    }

    std::size_t end = text.size();
    while (end > begin) {
        // Every white-space character is well formed and at most 3 bytes long, so it is enough
        // to step back over at most three trail bytes and check that they decode as one whole.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_trail_byte(text[start])) --start;
        const Decoded d = decode_at(text, start);
        if (start + d.length != end || !d.code_point || !is_white_space(*d.code_point)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).length) ++count;
    return count;
}

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        units += (d.code_point && *d.code_point > 0xFFFF) ? 2 : 1;
        pos += d.length;
    }
    return units;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        if (!d.code_point) return false;
        pos += d.length;
    }
    return true;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
    const Decoded d = decode_at(text, pos);
    pos += d.length;
    return d.code_point.value_or(kReplacementCharacter);
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t begin = pos;
        const Decoded d = decode_at(text, pos);
        pos += d.length;
        if (d.code_point) {
            out.append(text.substr(begin, d.length));
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
        }
    }
    return out;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace nelta
