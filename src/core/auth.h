// Signing in (e-mailed code, password, browser with PKCE and its deep-link callback), the
// completion steps every sign-in shares, and signing out.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/account_status.h"
#include "core/session.h"
#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;

// Trimmed, then fully lower-cased.
std::string normalise_email(std::string_view typed);

Status auth_send_code(App& app, const std::string& email);
Result<AccountStatus> auth_verify(App& app, const std::string& email, const std::string& code);
Result<AccountStatus> auth_password(App& app, const std::string& email,
                                    const std::string& password);

struct PkcePair {
    std::string verifier;   // base64url of 48 random bytes: 64 characters
    std::string challenge;  // base64url of the verifier's SHA-256: 43 characters
};
PkcePair make_pkce_pair();

// The authorize page's address for the browser.
std::string authorize_address(const std::string& backend_url, const std::string& landing_page,
                              const std::string& challenge);

// The landing page with the sign-in's state value in its query, so that it comes back with the
// code.
std::string landing_with_state(const std::string& landing_page, const std::string& state);

// Stores a new pending sign-in (verifier and state) and asks the shell to open the authorize
// page; fails with the opener's text.
Status auth_google(App& app);

// Percent-decoding of a query component, "+" standing for a space; a "%" without two hex
// digits stays as it is. The result is valid UTF-8.
std::string decode_query_component(std::string_view text);

// A "nelta://" address split into its host and query parameters (the first of each name).
struct DeepLink {
    std::string host;
    std::map<std::string, std::string> query;
};
std::optional<DeepLink> parse_deep_link(std::string_view url);
// Whether a command-line argument is a "nelta://" address (the scheme in any case).
bool is_deep_link(std::string_view argument);

// The browser sign-in's return: exchanges the code for a session, or reports the failure on
// "nelta:auth-error". Addresses with another host than "auth" are ignored.
void complete_browser_sign_in(App& app, const std::string& url);

// After a verified sign-in: account fetch, settings, session slot, status, adoption of the
// signed-out reads, "nelta:auth". Returns the new status.
AccountStatus complete_sign_in(App& app, const Session& session);

// Forgets the session and its stored token, resets the status and the account settings, and
// publishes the signed-out status. Fails only with the settings store's text.
Status auth_sign_out(App& app);

void install_auth(App& app, CommandRegistry& registry);

}  // namespace nelta
