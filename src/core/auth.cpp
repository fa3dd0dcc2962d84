/*
 * Signs a user in by emailed code, password or browser, turns the service's tokens into a session,
 * and signs out again. The three ways in meet in finish_with_tokens, which stores the refresh
 * token and hands the session to complete_sign_in to fill the shared state and tell the views. The
 * browser way is split in two: auth_google leaves a verifier and state in the pending slot, and a
 * later deep link must bring that state back before its code is exchanged. Requests block the
 * calling thread, so the commands and deep-link callbacks run on the task pool.
 */
#include "core/auth.h"

#include "core/account.h"
#include "core/app.h"
#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/commands.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/windows.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/unicode.h"

namespace nelta {
namespace {

constexpr const char* kEnterEmailAndPassword = "Enter your email and password.";
constexpr const char* kWrongPassword =
    "Wrong email or password. You can always sign in with an emailed code instead.";

// The result fails only when backend_send does; a refusal by the service still arrives as an
// HttpResponse. Callers therefore check twice: first the result, then is_success on the answer.
Result<HttpResponse> post_public(App& app, std::string_view path, const Json& body) {
    return backend_send(app, BackendClient::Account,
                        json_request("POST", backend_url(app, path), public_headers(app), body));
}

// The successful end of a code, password or browser sign-in.
Result<AccountStatus> finish_with_tokens(App& app, const HttpResponse& answer,
                                         const std::string& fallback_email) {
    auto tokens = read_token_response(answer.body);
    if (!tokens) return fail(tokens.error());
    // The session's expiry is reckoned from the monotonic clock, the same one
    // end_session_on_service compares it with, so changing the wall clock neither shortens nor
    // extends it.
    const Session session =
        session_from_tokens(*tokens, fallback_email, app.services.clock.monotonic_now());
    // The token is stored before complete_sign_in makes its account request, so a program that
    // ends during that request can still restore the sign-in from the stored token.
    store_refresh_token(app, session.refresh_token);
    return complete_sign_in(app, session);
}

Result<Json> status_result(const Result<AccountStatus>& status) {
    if (!status) return fail(status.error());
    return account_status_to_json(*status);
}

// A missing parameter and an empty one both give "", so callers treat empty as absent.
std::string query_value(const DeepLink& link, const char* name) {
    const auto found = link.query.find(name);
    return found == link.query.end() ? std::string() : found->second;
}

// A callback belongs to the sign-in under way when it carries that sign-in's state. With none under
// way every callback is answered (the program may have restarted since the browser was opened).
bool belongs_to_pending_sign_in(App& app, const DeepLink& link) {
    // With state "abc" pending, a link without a state yields "" and does not belong. This only
    // peeks at a copy; the slot is emptied later, in exchange_callback.
    const auto pending = app.state().pending_sign_in.get();
    return !pending || query_value(link, "state") == pending->state;
}

// The code exchange of a browser sign-in; the status it produced, or the failure text.
Result<AccountStatus> exchange_callback(App& app, const DeepLink& link) {
    // A refusal reported in the link is returned before the slot is touched, so the pending
    // verifier stays in place.
    if (const std::string error = query_value(link, "error_description"); !error.empty()) {
        return fail(error);
    }
    const std::string code = query_value(link, "code");
    if (code.empty()) return fail("No code in the sign-in callback.");
    // Taking the pending sign-in empties the slot, so one verifier is exchanged at most once; a
    // sign-in started again since the check is not taken.
    const std::string state = query_value(link, "state");
    // The comparison and the emptying happen in one call under the slot's guard, so two callbacks
    // running at once cannot both get the verifier. The slot is already empty when the request
    // goes out: if the exchange then fails, the user has to start a new browser sign-in.
    const auto verifier = app.state().pending_sign_in.with(
        [&state](std::optional<PendingSignIn>& slot) -> std::optional<std::string> {
            if (!slot || state != slot->state) return std::nullopt;
            return std::exchange(slot, std::nullopt)->verifier;
        });
    if (!verifier) return fail("Sign-in started in another session. Try again.");

    auto answer = post_public(app, backend_routes::token_grant("pkce"),
                              Json{{"auth_code", code}, {"code_verifier", *verifier}});
    if (!answer) return fail(kSigninServicePrefix + answer.error());
    if (!is_success(*answer)) return fail(service_error_text(*answer));
    // No address was typed in this flow, so there is none to fall back on; complete_sign_in copes
    // with a session whose email is empty.
    return finish_with_tokens(app, *answer, "");
}

// The session ends on the service too, in the background: the local sign-out never waits on it,
// and when it fails the session still ends when its tokens expire. An expired access token is
// renewed for the call; the renewed tokens are not kept.
void end_session_on_service(App& app, std::optional<Session> session, std::string refresh_token) {
    // The task owns copies of the session and token, because auth_sign_out clears the shared ones
    // right after submitting it. Holding app by reference works because App's destructor waits for
    // the pool.
    app.pool.submit([&app, session = std::move(session), refresh_token = std::move(refresh_token)] {
        constexpr const char* kNotEnded =
            "sign-out: the service could not end the session; it ends when its tokens expire";
        std::string access;
        // Without a session, as after an offline restore, or once the access token has expired,
        // the refresh token is first traded for a new access token.
        if (session && app.services.clock.monotonic_now() < session->expires_at) {
            access = session->access_token;
        } else {
            auto renewed = post_public(app, backend_routes::token_grant("refresh_token"),
                                       Json{{"refresh_token", refresh_token}});
            // The && keeps renewed->body from being read when the request failed. The text
            // "refused" goes nowhere: either kind of failure logs kNotEnded.
            auto tokens = renewed && is_success(*renewed) ? read_token_response(renewed->body)
                                                          : Result<TokenResponse>(fail("refused"));
            if (!tokens) return app.log(kNotEnded);
            access = tokens->access_token;
        }
        auto answer = backend_send(
            app, BackendClient::Account,
            json_request("POST", backend_url(app, backend_routes::logout_scope("local")),
                         user_headers(app, access), Json::object()));
        if (!answer || !is_success(*answer)) app.log(kNotEnded);
    });
}

}  // namespace

std::string normalise_email(std::string_view typed) {
    return to_lower_full(trim_white_space(typed));
}

Status auth_send_code(App& app, const std::string& email) {
    const auto address = checked_email(email);
    if (!address) return fail(kBadEmail);
    auto answer =
        post_public(app, backend_routes::kOtp, Json{{"email", *address}, {"create_user", true}});
    if (!answer) return fail(kSigninServicePrefix + answer.error());
    if (!is_success(*answer)) return fail(service_error_text(*answer));
    return {};
}

Result<AccountStatus> auth_verify(App& app, const std::string& email, const std::string& code) {
    // Normalised the same way as in auth_send_code, so the address matches the one the code was
    // sent to even if it is typed with other capitals or spaces.
    const std::string address = normalise_email(email);
    auto answer =
        post_public(app, backend_routes::kVerify,
                    Json{{"type", "email"}, {"email", address}, {"token", trim_white_space(code)}});
    if (!answer) return fail(kSigninServicePrefix + answer.error());
    if (!is_success(*answer)) {
        std::string text = service_error_text(*answer);
        // The service's wording is matched in lower case, so "Token has expired" becomes kBadCode,
        // while a text with neither word is passed on unchanged.
        const std::string lower = to_lower_full(text);
        if (lower.find("expired") != std::string::npos ||
            lower.find("invalid") != std::string::npos) {
            return fail(kBadCode);
        }
        return fail(std::move(text));
    }
    return finish_with_tokens(app, *answer, address);
}

Result<AccountStatus> auth_password(App& app, const std::string& email,
                                    const std::string& password) {
    const std::string address = normalise_email(email);
    // Obviously incomplete input is turned down here without a request.
    if (address.find('@') == std::string::npos || password.empty()) {
        return fail(kEnterEmailAndPassword);
    }
    // The password goes as typed: spaces at its ends are part of it.
    auto answer = post_public(app, backend_routes::token_grant("password"),
                              Json{{"email", address}, {"password", password}});
    if (!answer) return fail(kSigninServicePrefix + answer.error());
    if (!is_success(*answer)) {
        std::string text = service_error_text(*answer);
        if (to_lower_full(text).find("invalid login") != std::string::npos) {
            return fail(kWrongPassword);
        }
        return fail(std::move(text));
    }
    return finish_with_tokens(app, *answer, address);
}

PkcePair make_pkce_pair() {
    PkcePair pair;
    pair.verifier = base64url_encode(secure_random_bytes(48));
    // The digest is taken over the 64-character encoded verifier, not the 48 raw bytes, because
    // the encoded text is what the exchange later sends for the service to hash and compare.
    const Sha256Digest digest = sha256_bytes(pair.verifier);
    pair.challenge = base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return pair;
}

std::string authorize_address(const std::string& backend_url, const std::string& landing_page,
                              const std::string& challenge) {
    // The landing page is percent-encoded as a whole because it carries its own query: a bare "&"
    // in it would end redirect_to early. The challenge needs no encoding, as base64url uses only
    // letters, digits, "-" and "_".
    return backend_url + backend_routes::kAuthorize +
           "?provider=google&redirect_to=" + percent_encode_strict(landing_page) +
           "&code_challenge=" + challenge + "&code_challenge_method=s256";
}

std::string landing_with_state(const std::string& landing_page, const std::string& state) {
    // "page" becomes "page?state=s", and "page?x=1" becomes "page?x=1&state=s".
    const char separator = landing_page.find('?') == std::string::npos ? '?' : '&';
    return landing_page + separator + "state=" + state;
}

Status auth_google(App& app) {
    PkcePair pair = make_pkce_pair();
    const std::string state = base64url_encode(secure_random_bytes(24));
    // Set before the browser opens, so that even a quick callback finds it. Starting again
    // replaces the earlier entry, and a callback carrying the earlier state is then ignored. Only
    // the verifier is moved out of the pair; the challenge is still needed below.
    app.state().pending_sign_in.set(PendingSignIn{std::move(pair.verifier), state});
    const std::string address = authorize_address(
        app.config.backend_url, landing_with_state(app.config.signin_landing, state), pair.challenge);
    app.log("browser sign-in started");
    return app.services.shell.open_url(address);
}

// Decoding comes first because it can itself produce bad bytes: "%FF" is plain ASCII until it is
// decoded.
std::string decode_query_component(std::string_view text) {
    // The parts of a link go on into views and logs as text, so they must be UTF-8.
    return to_valid_utf8(percent_decode(text, PlusSign::Space));
}

std::optional<DeepLink> parse_deep_link(std::string_view url) {
    constexpr std::string_view kScheme = "nelta://";
    if (!equals_ignoring_ascii_case(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    // The fragment is cut off first, so a "?" or "&" inside it is never taken for part of the
    // query. For example, "auth/callback?code=a+b&code=c#top" gives host "auth" and a code of "a
    // b"; the path is dropped.
    if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) {
        rest = rest.substr(0, fragment);
    }
    DeepLink link;
    const auto host_end = rest.find_first_of("/?");
    link.host = ascii_lower(rest.substr(0, host_end));
    const auto question = rest.find('?');
    if (question == std::string_view::npos) return link;
    std::string_view query = rest.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The query advances before the empty-pair check, so "a=1&&b=2" skips the gap instead of
        // looping on it. Splitting comes before decoding, so an encoded "&" or "=" stays inside
        // its value.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        std::string key = decode_query_component(pair.substr(0, equals));
        // A name without "=" is kept with an empty value.
        std::string value = equals == std::string_view::npos
                                ? std::string()
                                : decode_query_component(pair.substr(equals + 1));
        link.query.emplace(std::move(key), std::move(value));  // the first of a name wins
    }
    return link;
}

bool is_deep_link(std::string_view argument) { return parse_deep_link(argument).has_value(); }

void complete_browser_sign_in(App& app, const std::string& url) {
    const auto link = parse_deep_link(url);
    if (!link || link->host != "auth") return;
    if (!belongs_to_pending_sign_in(app, *link)) {
        // Left alone: the sign-in under way still waits for its own callback.
        app.log("browser sign-in: a callback that does not belong to the sign-in under way was ignored");
        return;
    }

    // Both outcomes bring a window forward, since the user is still in the browser. Success
    // returns to the onboarding window if one exists and otherwise opens the hub; failure also
    // sends its text to the views.
    const auto outcome = exchange_callback(app, *link);
    if (outcome) {
        app.log("browser sign-in completed");
        if (app.services.shell.window_exists(kOnboardingLabel)) {
            (void)app.services.shell.focus_window(kOnboardingLabel);
        } else {
            open_hub(app, "stats");
        }
        return;
    }
    app.log("browser sign-in failed: " + outcome.error());
    app.emit_all("nelta:auth-error", Json(outcome.error()));
    open_hub(app, "stats");
}

AccountStatus complete_sign_in(App& app, const Session& session) {
    // A failed fetch does not undo the sign-in: signed_in_status then supplies the fallback
    // figures, and the plan saved below is "free".
    const auto account = fetch_account(app, session.access_token);
    const AccountStatus status = signed_in_status(session.email, account);
    (void)save_account_settings(app, session.email, status.plan);
    // Session and status are both in place before the event goes out, so a view that reacts by
    // calling back finds the new account. The two slots have separate guards, so another thread
    // can briefly see the new session beside the old status.
    app.state().session.set(session);
    app.state().account.set(status);
    // Without an address there is no account to assign the signed-out reads to, so they stay as
    // they are.
    if (!session.email.empty()) stats_adopt_signed_out(app, session.email);
    app.emit_all("nelta:auth", account_status_to_json(status));
    return status;
}

Status auth_sign_out(App& app) {
    const std::optional<Session> session = app.state().session.get();
    // The token is read before forget_refresh_token erases it. A status restored offline may have
    // no session in memory, and the stored token then lets the service's side be ended too.
    const std::optional<std::string> refresh_token =
        session ? std::optional(session->refresh_token) : stored_refresh_token(app);
    if (refresh_token) end_session_on_service(app, session, *refresh_token);
    forget_refresh_token(app);
    app.state().session.set(std::nullopt);
    const AccountStatus signed_out;
    app.state().account.set(signed_out);
    const Status saved = save_account_settings(app, "", "free");
    // Published even when the save failed: the session is gone either way, and the views must
    // not go on showing an account.
    app.emit_all("nelta:auth", account_status_to_json(signed_out));
    return saved;
}

void install_auth(App& app, CommandRegistry& registry) {
    registry.add("auth_send_code", Execution::Pool, [](App& a, const CommandCall& call) {
        return null_or_error(auth_send_code(a, call.args["email"].get<std::string>()));
    });
    registry.add("auth_verify", Execution::Pool, [](App& a, const CommandCall& call) {
        return status_result(auth_verify(a, call.args["email"].get<std::string>(),
                                         call.args["code"].get<std::string>()));
    });
    registry.add("auth_password", Execution::Pool, [](App& a, const CommandCall& call) {
        return status_result(auth_password(a, call.args["email"].get<std::string>(),
                                           call.args["password"].get<std::string>()));
    });
    registry.add("auth_google", Execution::Pool,
                 [](App& a, const CommandCall&) { return null_or_error(auth_google(a)); });
    registry.add("auth_sign_out", Execution::Pool,
                 [](App& a, const CommandCall&) { return null_or_error(auth_sign_out(a)); });
    // Each callback runs as its own task: the shell hands it over from its event loop.
    app.complete_deep_link = [&app](const std::string& url) {
        // The url is copied into the task because the reference is only good for the duration of
        // the shell's call.
        app.pool.submit([&app, url] { complete_browser_sign_in(app, url); });
    };
}

}  // namespace nelta
