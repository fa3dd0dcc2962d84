// The secure generator of util/random.h on Windows: the system's preferred BCrypt generator.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "util/random.h"

namespace nelta {

// BCryptGenRandom counts bytes in a 32-bit ULONG, so the string is filled in pieces of at most 1
// GiB: 2.5 GiB takes three calls, and n of 0 takes none.
std::string secure_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t filled = 0; filled < n;) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(n - filled, 1u << 30));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + filled),
                                              chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            std::fputs("secure random generator unavailable\n", stderr);
            // Returning here would hand the caller predictable zero bytes as if they were random.
            std::abort();
        }
        filled += chunk;
    }
    return out;
}

}  // namespace nelta
