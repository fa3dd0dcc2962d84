// Randomness from the operating system's secure generator.
#pragma once

#include <cstddef>
#include <string>

namespace nelta {

// n bytes from the system's generator (getrandom(2); BCrypt on Windows). The process aborts if
// the system cannot supply them: every caller (PKCE verifiers, install ids) would otherwise be
// handed guessable values.
std::string secure_random_bytes(std::size_t n);

// A random version-4 UUID: 36 lower-case characters, for example
// "1b4e28ba-2fa1-4d2e-883f-0016d3cca427".
std::string uuid_v4();

}  // namespace nelta
