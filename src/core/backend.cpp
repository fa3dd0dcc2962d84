/*
 * Builds the program's requests to its backend, sends them and keeps the user signed in. Requests
 * go through backend_send, which picks the HTTP client and its time-out. A token answer is checked
 * field by field and turned into a session with an expiry time, and a refresh also writes the new
 * refresh token to the credential store. Calls on the user's behalf start at access_token, which
 * returns the in-memory session's token while it is fresh and otherwise refreshes first.
 */
#include "core/backend.h"

#include <cstdlib>
#include <exception>

#include "core/app.h"
#include "core/backend_routes.h"
#include "core/settings.h"
#include "util/unicode.h"

namespace nelta {

std::chrono::milliseconds BackendClients::timeout(BackendClient client) const {
    switch (client) {
        case BackendClient::Account:
            return account_timeout;
        case BackendClient::Speech:
            return speech_timeout;
        case BackendClient::Translation:
            return translation_timeout;
        case BackendClient::Recognition:
            return recognition_timeout;
        case BackendClient::Telemetry:
            return telemetry_timeout;
    }
    return account_timeout;
}

const HttpClient& BackendClients::speech() {
    // Concurrent first calls wait here until one of them has built the client, so the dereference
    // below finds it set. If the fallback throws too, the flag stays unset and the next call tries
    // again.
    std::call_once(speech_once_, [this] {
        try {
            speech_.emplace(
                HttpClient::pooled(HttpPoolSettings{.idle_lifetime = std::chrono::seconds(300),
                                                    .tcp_keepalive = std::chrono::seconds(60)}));
        } catch (const std::exception&) {
            speech_.emplace();  // a client with default settings still works, unpooled
        }
    });
    return *speech_;
}

std::string backend_url(const App& app, std::string_view path) {
    return app.config.backend_url + std::string(path);
}

HttpHeaders public_headers(const App& app) {
    return {{"apikey", app.config.anon_key}};
}

HttpHeaders user_headers(const App& app, const std::string& access_token) {
    return {{"apikey", app.config.anon_key}, {"Authorization", "Bearer " + access_token}};
}

HttpHeaders anonymous_headers(const App& app) {
    return {{"apikey", app.config.anon_key}, {"Authorization", "Bearer " + app.config.anon_key}};
}

HttpRequest json_request(std::string method, std::string url, HttpHeaders headers,
                         const Json& body) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.headers.emplace_back("Content-Type", "application/json");
    // Compact output. The replace handler turns invalid UTF-8 in the body's strings into U+FFFD,
    // where the default handler would throw from dump.
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return request;
}

Result<HttpResponse> backend_send(App& app, BackendClient client, HttpRequest request) {
    request.timeout = app.backend.timeout(client);
    if (client == BackendClient::Speech) return app.backend.speech().send(request);
    const HttpClient fresh;  // every other client is made for this one call
    return fresh.send(request);
}

std::string service_error_text(const HttpResponse& response) {
    if (response.status == 429) return kTooManyAttempts;
    std::string body = to_valid_utf8(response.body);
    const Json parsed = parse_json(body);
    if (parsed.is_object()) {
        // {"msg": 5, "message": "expired"} yields the whole body, since "msg" is found first and
        // ends the search.
        for (const char* key : {"msg", "error_description", "message"}) {
            const auto found = parsed.find(key);
            if (found == parsed.end()) continue;
            if (found->is_string()) return found->get<std::string>();
            break;  // the first present key decides, even when it is not a string
        }
    }
    return body;
}

Result<TokenResponse> read_token_response(std::string_view body) {
    const std::string prefix = "The sign-in service sent an unreadable answer: ";
    const Json parsed = parse_json(to_valid_utf8(body));
    if (parsed.is_discarded()) return fail(prefix + "it is not JSON.");
    if (!parsed.is_object()) return fail(prefix + "it is not a JSON object.");

    TokenResponse tokens;
    for (auto [key, target] : {std::pair{"access_token", &tokens.access_token},
                               std::pair{"refresh_token", &tokens.refresh_token}}) {
        const auto found = parsed.find(key);
        if (found == parsed.end()) return fail(prefix + "\"" + key + "\" is missing.");
        if (!found->is_string()) return fail(prefix + "\"" + key + "\" is not a string.");
        *target = found->get<std::string>();
    }
    const auto expires = parsed.find("expires_in");
    if (expires == parsed.end()) return fail(prefix + "\"expires_in\" is missing.");
    // Parsing stores 3600 as unsigned, so the first branch takes it; the second takes a
    // non-negative value held as signed. -5, 3600.0 and "3600" all reach the failure.
    if (expires->is_number_unsigned()) {
        tokens.expires_in = expires->get<uint64_t>();
    } else if (expires->is_number_integer() && expires->get<int64_t>() >= 0) {
        tokens.expires_in = static_cast<uint64_t>(expires->get<int64_t>());
    } else {
        return fail(prefix + "\"expires_in\" is not a whole number of seconds.");
    }
    // A missing or null "user", like a missing or null "email" inside it, is accepted and later
    // makes session_from_tokens use its fallback; a wrong type fails the whole answer.
    if (const auto user = parsed.find("user"); user != parsed.end() && !user->is_null()) {
        if (!user->is_object()) return fail(prefix + "\"user\" is not an object.");
        tokens.user.emplace();
        if (const auto email = user->find("email"); email != user->end() && !email->is_null()) {
            if (!email->is_string()) return fail(prefix + "\"user\".\"email\" is not a string.");
            tokens.user->email = email->get<std::string>();
        }
    }
    return tokens;
}

Session session_from_tokens(const TokenResponse& tokens, const std::string& fallback_email,
                            std::chrono::steady_clock::time_point now) {
    // An expires_in of 3600 gives now + 3540 s. Values under 60 are caught before the subtraction
    // because the field is unsigned: 30 - 60 would wrap to a huge number. Such a short-lived token
    // expires at now, so the next access_token call refreshes again.
    Session session;
    session.access_token = tokens.access_token;
    session.refresh_token = tokens.refresh_token;
    session.email = (tokens.user && tokens.user->email) ? *tokens.user->email : fallback_email;
    // Treated as expired a minute early, so a token never runs out in the middle of a call.
    session.expires_at =
        tokens.expires_in < 60 ? now : now + std::chrono::seconds(tokens.expires_in - 60);
    return session;
}

std::optional<std::string> stored_refresh_token(App& app) {
    if (const char* overridden = std::getenv(kDevRefreshTokenVariable)) {
        std::string trimmed = trim_white_space(overridden);
        if (!trimmed.empty()) return trimmed;
    }
    auto secret = app.services.credentials.read(kCredentialService, kRefreshTokenUser);
    // An empty secret counts as no token, so access_token answers "signin" without sending a grant
    // that has nothing to exchange.
    if (secret && secret->empty()) return std::nullopt;
    return secret;
}

void store_refresh_token(App& app, const std::string& token) {
    (void)app.services.credentials.write(kCredentialService, kRefreshTokenUser, token);
}

void forget_refresh_token(App& app) {
    (void)app.services.credentials.remove(kCredentialService, kRefreshTokenUser);
}

Result<Session> refresh_session(App& app, const std::string& refresh_token) {
    auto answer = backend_send(
        app, BackendClient::Account,
        json_request("POST", backend_url(app, backend_routes::token_grant("refresh_token")),
                     public_headers(app), Json{{"refresh_token", refresh_token}}));
    // access_token tells failures apart by this prefix: keep "offline" at the start of transport
    // errors and of no other error returned here.
    if (!answer) return fail("offline: " + answer.error());
    if (!is_success(*answer)) return fail("session: " + service_error_text(*answer));
    auto tokens = read_token_response(answer->body);
    if (!tokens) return fail(tokens.error());
    Session session = session_from_tokens(*tokens, "", app.services.clock.monotonic_now());
    store_refresh_token(app, session.refresh_token);
    return session;
}

Result<std::string> access_token(App& app) {
    // One copy serves the whole call, so the expiry checked and the token returned belong to the
    // same session even if another thread replaces it meanwhile.
    const std::optional<Session> current = app.state().session.get();
    if (current && app.services.clock.monotonic_now() < current->expires_at) {
        return current->access_token;
    }
    // An expired session still supplies its own refresh token; the developer override and the
    // credential store are consulted only when no session is in memory.
    std::optional<std::string> refresh_token =
        current ? std::optional(current->refresh_token) : stored_refresh_token(app);
    if (!refresh_token) return fail("signin");

    // The slot's lock is not held here: concurrent callers may both refresh, and the session
    // stored last wins.
    auto refreshed = refresh_session(app, *refresh_token);
    // rfind at position 0 tests the prefix only: "offline: timed out" becomes "offline", while a
    // refused grant or an unreadable answer becomes "signin".
    if (!refreshed) return fail(refreshed.error().rfind("offline", 0) == 0 ? "offline" : "signin");
    app.state().session.set(*refreshed);
    return refreshed->access_token;
}

}  // namespace nelta
