// The backend client: where the backend is, the header sets, the HTTP clients and their
// time-outs, failure texts, and the user's session (obtained, refreshed, kept in memory, with
// its refresh token in the credential store).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/session.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/result.h"
#include "util/unicode.h"  // to_valid_utf8, for the answers' bodies

namespace nelta {

class App;

inline constexpr const char* kRefreshTokenUser = "supabase-refresh-token";
inline constexpr const char* kDevRefreshTokenVariable = "NELTA_DEV_REFRESH_TOKEN";
inline constexpr const char* kTooManyAttempts = "Too many attempts. Wait a minute and try again.";
inline constexpr const char* kSigninServicePrefix = "Couldn't reach the sign-in service: ";
inline constexpr const char* kAccountServicePrefix = "Couldn't reach the account service: ";

// The kinds of HTTP client the backend calls use; each has its own time-out for the whole
// request. Speech shares one pooled client for the life of the process; the others are made
// per call.
enum class BackendClient { Account, Speech, Translation, Recognition, Telemetry };

// The App's backend clients: the pooled speech client and each kind's time-out (tests shorten
// them to exercise time-outs quickly). A zero time-out means none.
class BackendClients {
public:
    std::chrono::milliseconds account_timeout{15000};
    std::chrono::milliseconds speech_timeout{60000};
    std::chrono::milliseconds translation_timeout{60000};
    std::chrono::milliseconds recognition_timeout{30000};
    std::chrono::milliseconds telemetry_timeout{0};

    std::chrono::milliseconds timeout(BackendClient client) const;
    // The speech client, made on first use (idle connections kept 300 s, TCP keep-alive 60 s),
    // or a default client when that cannot be built.
    const HttpClient& speech();

private:
    std::once_flag speech_once_;
    std::optional<HttpClient> speech_;
};

// The base URL followed directly by `path` (which begins with "/").
std::string backend_url(const App& app, std::string_view path);

// "apikey" only: token grants, otp, verify.
HttpHeaders public_headers(const App& app);
// "apikey" and the user's bearer token: server functions, my_account, the user record.
HttpHeaders user_headers(const App& app, const std::string& access_token);
// "apikey" and the anonymous key as bearer token: telemetry.
HttpHeaders anonymous_headers(const App& app);

// A JSON POST (or another method with a JSON body) with the "Content-Type" header added.
HttpRequest json_request(std::string method, std::string url, HttpHeaders headers,
                         const Json& body);

// Sends the request on a client of the given kind, with that kind's time-out. Only a transport
// failure is an error; its text is the HTTP client's description.
Result<HttpResponse> backend_send(App& app, BackendClient client, HttpRequest request);

inline bool is_success(const HttpResponse& response) {
    return response.status >= 200 && response.status <= 299;
}


// The message the authentication service put in a failed answer: the first present of "msg",
// "error_description", "message" when it is a string, else the whole body; the fixed text for 429.
std::string service_error_text(const HttpResponse& response);

struct UserInfo {
    std::optional<std::string> email;
};

// The answer to every token grant.
struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    uint64_t expires_in = 0;
    std::optional<UserInfo> user;
};

// Reads a token answer; fails with a description of what is wrong that never quotes the body
// (it holds tokens).
Result<TokenResponse> read_token_response(std::string_view body);

// Expires `expires_in` − 60 seconds after `now` (at `now` when below 60); the e-mail from the
// answer's user, else the fallback.
Session session_from_tokens(const TokenResponse& tokens, const std::string& fallback_email,
                            std::chrono::steady_clock::time_point now);

// The developer override when set and not blank after trimming, else the credential's secret.
std::optional<std::string> stored_refresh_token(App& app);
// Credential-store errors are ignored: the in-memory session still works for this run.
void store_refresh_token(App& app, const std::string& token);
void forget_refresh_token(App& app);

// Exchanges a refresh token for a new session and stores its refresh token. Fails with
// "offline: " + the transport error, "session: " + the service's text, or the token reader's.
Result<Session> refresh_session(App& app, const std::string& refresh_token);

// The access token for a call on the user's behalf, refreshed when expired. Fails with exactly
// "signin" or "offline"; a failed refresh clears nothing.
Result<std::string> access_token(App& app);

}  // namespace nelta
