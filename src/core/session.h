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

// A browser sign-in waiting for its callback: the PKCE verifier to exchange the code with, and the
// value the callback must carry back, so that a link from anywhere else cannot use or spoil it.
struct PendingSignIn {
    std::string verifier;
    std::string state;
};

}  // namespace nelta
