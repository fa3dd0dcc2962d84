/*
 * Shapes 16 random bytes into UUID text, overwriting the six fixed version and variant bits and
 * leaving 122 random.
 */
#include "util/random.h"

#include "util/encoding.h"

namespace nelta {

std::string uuid_v4() {
    std::string bytes = secure_random_bytes(16);
    bytes[6] =
        static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
    // 0xFF becomes 0xBF: the fourth group starts with 8, 9, a or b.
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122
    const std::string hex = to_hex(bytes);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

}  // namespace nelta
