// The secure generator of util/random.h on Linux: getrandom(2).
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/random.h"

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

}  // namespace nelta
