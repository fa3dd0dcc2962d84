#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/encoding.h"

namespace nelta {

std::string secure_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t filled = 0;
    while (filled < n) {
        // Large requests may come back short and any request may be interrupted by a signal.
        const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
            std::fputs("secure random generator unavailable\n", stderr);
            std::abort();
        }
    }
    return out;
}

std::string uuid_v4() {
    std::string bytes = secure_random_bytes(16);
    bytes[6] =
        static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122
    const std::string hex = to_hex(bytes);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

}  // namespace nelta
