// The signed-in user's tokens, held in memory only.
#pragma once

#include <chrono>
#include <string>

namespace nelta {

struct Session {
    std::string access_token;
    std::string refresh_token;
    std::string email;  // empty when the authentication service reported none
    std::chrono::steady_clock::time_point expires_at;
};

}  // namespace nelta
