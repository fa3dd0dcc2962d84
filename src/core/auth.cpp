#include "core/auth.h"

#include "core/account.h"
#include "core/app.h"
#include "core/backend.h"
#include "core/commands.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/util/encoding.h"
#include "core/util/random.h"
#include "core/util/unicode.h"
#include "core/windows.h"

namespace nelta {
namespace {

constexpr const char* kEnterEmailAndPassword = "Enter your email and password.";
constexpr const char* kWrongPassword =
    "Wrong email or password. You can always sign in with an emailed code instead.";

Result<HttpResponse> post_public(App& app, std::string_view path, const Json& body) {
    return backend_send(app, BackendClient::Account,
                        json_request("POST", backend_url(app, path), public_headers(app), body));
}

// The successful end of a code, password or browser sign-in.
Result<AccountStatus> finish_with_tokens(App& app, const HttpResponse& answer,
                                         const std::string& fallback_email) {
    auto tokens = read_token_response(answer.body);
    if (!tokens) return fail(tokens.error());
    const Session session =
        session_from_tokens(*tokens, fallback_email, app.services.clock.monotonic_now());
    store_refresh_token(app, session.refresh_token);
    return complete_sign_in(app, session);
}

Result<Json> status_result(const Result<AccountStatus>& status) {
    if (!status) return fail(status.error());
    return account_status_to_json(*status);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The code exchange of a browser sign-in; the status it produced, or the failure text.
Result<AccountStatus> exchange_callback(App& app, const DeepLink& link) {
    if (const auto error = link.query.find("error_description");
        error != link.query.end() && !error->second.empty()) {
        return fail(error->second);
    }
    const auto code = link.query.find("code");
    if (code == link.query.end() || code->second.empty()) {
        return fail("No code in the sign-in callback.");
    }
    // Taking the verifier empties the slot, so one verifier is exchanged at most once.
    const auto verifier = app.state().pending_pkce_verifier.with(
        [](std::optional<std::string>& slot) { return std::exchange(slot, std::nullopt); });
    if (!verifier) return fail("Sign-in started in another session. Try again.");

    auto answer = post_public(app, "/auth/v1/token?grant_type=pkce",
                              Json{{"auth_code", code->second}, {"code_verifier", *verifier}});
    if (!answer) return fail(kSigninServicePrefix + answer.error());
    if (!is_success(*answer)) return fail(service_error_text(*answer));
    return finish_with_tokens(app, *answer, "");
}

}  // namespace

std::string normalise_email(std::string_view typed) {
    return to_lower_full(trim_white_space(typed));
}

Status auth_send_code(App& app, const std::string& email) {
    const auto address = checked_email(email);
    if (!address) return fail(kBadEmail);
    auto answer =
        post_public(app, "/auth/v1/otp", Json{{"email", *address}, {"create_user", true}});
    if (!answer) return fail(kSigninServicePrefix + answer.error());
    if (!is_success(*answer)) return fail(service_error_text(*answer));
    return {};
}

Result<AccountStatus> auth_verify(App& app, const std::string& email, const std::string& code) {
    const std::string address = normalise_email(email);
    auto answer =
        post_public(app, "/auth/v1/verify",
                    Json{{"type", "email"}, {"email", address}, {"token", trim_white_space(code)}});
    if (!answer) return fail(kSigninServicePrefix + answer.error());
    if (!is_success(*answer)) {
        std::string text = service_error_text(*answer);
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
    if (address.find('@') == std::string::npos || password.empty()) {
        return fail(kEnterEmailAndPassword);
    }
    // The password goes as typed: spaces at its ends are part of it.
    auto answer = post_public(app, "/auth/v1/token?grant_type=password",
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
    const Sha256Digest digest = sha256_bytes(pair.verifier);
    pair.challenge = base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return pair;
}

std::string authorize_address(const std::string& backend_url, const std::string& landing_page,
                              const std::string& challenge) {
    return backend_url +
           "/auth/v1/authorize?provider=google&redirect_to=" + percent_encode_strict(landing_page) +
           "&code_challenge=" + challenge + "&code_challenge_method=s256";
}

Status auth_google(App& app) {
    PkcePair pair = make_pkce_pair();
    app.state().pending_pkce_verifier.set(std::move(pair.verifier));
    const std::string address =
        authorize_address(app.config.backend_url, app.config.signin_landing, pair.challenge);
    app.log("browser sign-in started");
    return app.services.shell.open_url(address);
}

std::string decode_query_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return to_valid_utf8(out);
}

std::optional<DeepLink> parse_deep_link(std::string_view url) {
    constexpr std::string_view kScheme = "nelta://";
    if (url.size() < kScheme.size()) return std::nullopt;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        if (ascii_lower(url[i]) != kScheme[i]) return std::nullopt;
    }
    std::string_view rest = url.substr(kScheme.size());
    if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) {
        rest = rest.substr(0, fragment);
    }
    DeepLink link;
    const auto host_end = rest.find_first_of("/?");
    for (const char c : rest.substr(0, host_end)) link.host += ascii_lower(c);
    const auto question = rest.find('?');
    if (question == std::string_view::npos) return link;
    std::string_view query = rest.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        std::string key = decode_query_component(pair.substr(0, equals));
        std::string value = equals == std::string_view::npos
                                ? std::string()
                                : decode_query_component(pair.substr(equals + 1));
        link.query.emplace(std::move(key), std::move(value));  // the first of a name wins
    }
    return link;
}

void complete_browser_sign_in(App& app, const std::string& url) {
    const auto link = parse_deep_link(url);
    if (!link || link->host != "auth") return;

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
    const auto account = fetch_account(app, session.access_token);
    const AccountStatus status = signed_in_status(session.email, account);
    (void)save_account_settings(app, session.email, status.plan);
    app.state().session.set(session);
    app.state().account.set(status);
    if (!session.email.empty()) stats_adopt_signed_out(app, session.email);
    app.emit_all("nelta:auth", account_status_to_json(status));
    return status;
}

Status auth_sign_out(App& app) {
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
        app.pool.submit([&app, url] { complete_browser_sign_in(app, url); });
    };
}

}  // namespace nelta
