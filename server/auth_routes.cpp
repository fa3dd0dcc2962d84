// "/auth/v1/…": one-time codes, verification, token grants, the user record and the browser
// sign-in pages.
#include <optional>
#include <string>

#include "core/backend_routes.h"
#include "server/http_util.h"
#include "server/meter.h"
#include "server/pages.h"
#include "server/secrets.h"
#include "server/service.h"
#include "util/encoding.h"
#include "util/unicode.h"

namespace nelta::server {
namespace {

constexpr const char* kBadEmail = "Unable to validate email address: invalid format";
// One text for a missing, expired or wrong code, so the answer does not tell which it was.
constexpr const char* kBadCode = "Token has expired or is invalid";
// Likewise shared by an unknown address, an account without a password and a wrong password.
constexpr const char* kBadLogin = "Invalid login credentials";
constexpr const char* kTooManyCodes = "Too many codes requested for this address. Try again later.";
constexpr const char* kTooManyAttempts = "Too many sign-in attempts for this address. Try again later.";

// Gives the client a fixed text; the store's own error message is not passed on.
void internal_error(httplib::Response& res) {
    auth_error(res, 500, "unexpected_failure", "The authentication service failed.");
}

// Empty only when the store fails. The provider matters just for a new account; an existing record
// is returned as it is. A new account has an empty password hash, so password_grant refuses it
// until put_user or the admin command sets one.
std::optional<UserRecord> find_or_create_user(Service& service, const std::string& email,
                                              const std::string& provider) {
    auto found = service.store().user_by_email(email);
    if (!found) return std::nullopt;
    if (found.value()) return *found.value();
    auto created = service.store().create_user(email, "", provider, service.now());
    if (created) return created.value();
    // A concurrent request may have created it first.
    auto again = service.store().user_by_email(email);
    if (again && again.value()) return *again.value();
    return std::nullopt;
}

// Stores a fresh code for the address and purpose and delivers it.
bool send_code(Service& service, const std::string& email, const std::string& type,
               const std::string& user_id) {
    // The store gets only the digest, while the outbox entry carries the plain code.
    const std::string code = random_code();
    const int64_t t = service.now();
    // Stored before delivery, so no code goes out that consume_code could not find.
    if (!service.store().put_code(email, type, user_id, secret_digest(code), t + kCodeSeconds))
        return false;
    service.outbox().deliver(OutboxEntry{iso_time(t), email, type, code});
    return true;
}

// Checks and consumes a code; the record's user id on success.
std::optional<std::string> consume_code(Service& service, const std::string& email,
                                        const std::string& type, const std::string& code) {
    // Looked up by address and purpose together, so a sign-in code cannot confirm a change of
    // address, nor the reverse.
    auto record = service.store().code(email, type);
    if (!record || !record.value()) return std::nullopt;
    // The expiry second itself is already too late: with expires_at 1600, a code passes at 1599
    // and fails at 1600.
    if (record.value()->expires_at <= service.now()) return std::nullopt;
    // Trimmed because pasted codes often bring spaces or a line break, which would change the
    // digest.
    if (!secrets_equal(secret_digest(trim_white_space(code)), record.value()->code_digest))
        return std::nullopt;
    // If the deletion fails the code is refused, since accepting it would leave it usable again.
    if (!service.store().delete_code(email, type)) return std::nullopt;
    return record.value()->user_id;
}

// The common last step of verify, password_grant and pkce_grant: the caller has proved who they
// are by now, and this opens the session.
void answer_session(Service& service, const UserRecord& user, httplib::Response& res) {
    auto answer = service.start_session(user);
    if (!answer) return internal_error(res);
    send_json(res, 200, answer.value());
}

// Sends a sign-in code, creating the account on the way unless the client sets create_user to
// false.
void otp(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto body = json_object(req);
    if (!body) return auth_error(res, 400, "bad_json", "The request body must be a JSON object.");
    const auto email = normalize_email(string_field(*body, "email").value_or(""));
    if (!email) return auth_error(res, 400, "validation_failed", kBadEmail);
    bool create = true;
    if (auto it = body->find("create_user"); it != body->end()) {
        if (!it->is_boolean()) return auth_error(res, 400, "bad_json", "create_user must be a boolean.");
        create = it->get<bool>();
    }
    // Counted before the account lookup, so unknown addresses use up the allowance too. put_user
    // and the browser form use the same key, which makes it one limit per address over all three
    // ways of asking for a code.
    if (!service.code_requests().allow("code:" + *email, service.now()))
        return auth_error(res, 429, "over_email_send_rate_limit", kTooManyCodes);
    auto existing = service.store().user_by_email(*email);
    if (!existing) return internal_error(res);
    // Applies only when the client asked not to create an account.
    if (!existing.value() && !create)
        return auth_error(res, 422, "otp_disabled", "Signups not allowed for otp");
    const auto user = find_or_create_user(service, *email, "email");
    if (!user || !send_code(service, *email, "email", user->id)) return internal_error(res);
    send_json(res, 200, Json::object());
}

// Redeems a code from send_code for a session. For "email_change" the address in the body is the
// new one, because put_user filed the code under it.
void verify(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto body = json_object(req);
    if (!body) return auth_error(res, 400, "bad_json", "The request body must be a JSON object.");
    const std::string type = string_field(*body, "type").value_or("");
    if (type != "email" && type != "email_change")
        return auth_error(res, 400, "validation_failed",
                          "Verify requires a verification type of email or email_change");
    const auto email = normalize_email(string_field(*body, "email").value_or(""));
    if (!email) return auth_error(res, 400, "validation_failed", kBadEmail);
    const auto token = string_field(*body, "token");
    if (!token) return auth_error(res, 400, "validation_failed", "Verify requires a token");
    // Each attempt counts before the code is looked at, successful ones included, which bounds
    // guessing. The key is shared with password_grant and the browser form, so switching routes
    // gives no fresh allowance.
    if (!service.sign_in_attempts().allow("signin:" + *email, service.now()))
        return auth_error(res, 429, "over_request_rate_limit", kTooManyAttempts);
    const auto user_id = consume_code(service, *email, type, *token);
    if (!user_id) return auth_error(res, 403, "otp_expired", kBadCode);
    if (type == "email_change") {
        // The address was free when put_user checked it, but another account may have claimed it
        // before the code was entered, so "taken" has its own answer.
        if (auto moved = service.store().set_email(*user_id, *email, service.now()); !moved) {
            if (moved.error() == "taken")
                return auth_error(res, 422, "email_exists",
                                  "A user with this email address has already been registered");
            return internal_error(res);
        }
    }
    // Read after the move, so the session's answer shows the new address.
    auto user = service.store().user_by_id(*user_id);
    // The account may have gone since the code was sent; the caller sees the same answer as for a
    // bad code.
    if (!user || !user.value()) return auth_error(res, 403, "otp_expired", kBadCode);
    answer_session(service, *user.value(), res);
}

// Checks the fields first, so an incomplete request does not use up an attempt.
void password_grant(Service& service, const Json& body, httplib::Response& res) {
    const auto email = normalize_email(string_field(body, "email").value_or(""));
    const auto password = string_field(body, "password");
    if (!email || !password || password->empty())
        return auth_error(res, 400, "validation_failed", "An email address and a password are required.");
    if (!service.sign_in_attempts().allow("signin:" + *email, service.now()))
        return auth_error(res, 429, "over_request_rate_limit", kTooManyAttempts);
    auto user = service.store().user_by_email(*email);
    if (!user) return internal_error(res);
    // An empty hash marks an account that has never had a password, such as one made by a code
    // sign-in. It gets the same reply as an unknown address or a wrong password, so the answer
    // does not show which accounts exist.
    if (!user.value() || user.value()->password_hash.empty()) {
        spend_password_check(*password);
        return auth_error(res, 400, "invalid_credentials", kBadLogin);
    }
    if (!password_matches(user.value()->password_hash, *password))
        return auth_error(res, 400, "invalid_credentials", kBadLogin);
    answer_session(service, *user.value(), res);
}

// Second half of the browser sign-in: trades the code that authorize_submit put in the redirect
// for a session. The verifier shows that the caller is the program that began the sign-in, so an
// intercepted code is not enough.
void pkce_grant(Service& service, const Json& body, httplib::Response& res) {
    const auto code = string_field(body, "auth_code");
    const auto verifier = string_field(body, "code_verifier");
    if (!code || !verifier || code->empty() || verifier->empty())
        return auth_error(res, 400, "validation_failed",
                          "invalid request: both auth code and code verifier should be non-empty");
    // authorize_submit stored the code under this same digest, so the plain code is never compared
    // or kept.
    auto record = service.store().take_auth_code(secret_digest(*code));
    if (!record) return internal_error(res);
    // An unknown code and an expired one get the same answer.
    if (!record.value() || record.value()->expires_at <= service.now())
        return auth_error(res, 404, "flow_state_not_found",
                          "invalid flow state, no valid flow state found");
    // Repeats the client's S256 step: the SHA-256 of the verifier, in base64url. Its 32 bytes make
    // 43 characters without padding, the shortest challenge that read_consent lets through.
    const auto digest = sha256_bytes(*verifier);
    const std::string challenge =
        base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    if (!secrets_equal(challenge, record.value()->challenge))
        return auth_error(res, 400, "bad_code_verifier",
                          "code challenge does not match previously saved code verifier");
    auto user = service.store().user_by_id(record.value()->user_id);
    if (!user || !user.value())
        return auth_error(res, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    answer_session(service, *user.value(), res);
}

// The grant type comes as a request parameter, while the credentials are read from the JSON body.
void token(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto body = json_object(req);
    if (!body) return auth_error(res, 400, "bad_json", "The request body must be a JSON object.");
    const std::string grant = req.get_param_value("grant_type");
    if (grant == "password") return password_grant(service, *body, res);
    if (grant == "pkce") return pkce_grant(service, *body, res);
    if (grant == "refresh_token") {
        const auto refresh = string_field(*body, "refresh_token");
        if (!refresh || refresh->empty())
            return auth_error(res, 400, "validation_failed", "A refresh token is required.");
        // refresh_session is given the response as well, so nothing is sent from here when it
        // returns no answer.
        if (auto answer = service.refresh_session(*refresh, res)) send_json(res, 200, *answer);
        return;
    }
    auth_error(res, 400, "unsupported_grant_type", "unsupported_grant_type");
}

void get_user(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto user = service.require_user(req, res, Family::Auth);
    if (user) send_json(res, 200, service.user_json(*user));
}

// Changes the name, password and address in any combination; absent fields stay as they are. A new
// address is not stored here: a code goes to it, and verify moves the account once that code comes
// back.
void put_user(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto caller = service.require_caller(req, res, Family::Auth);
    if (!caller) return;
    // Points into caller, so it is valid only as long as caller lives.
    const UserRecord* user = &caller->user;
    const auto body = json_object(req);
    if (!body) return auth_error(res, 400, "bad_json", "The request body must be a JSON object.");

    // Check everything before changing anything.
    std::optional<std::string> name;
    if (auto data = body->find("data"); data != body->end()) {
        if (!data->is_object()) return auth_error(res, 400, "bad_json", "data must be an object.");
        if (auto full = data->find("full_name"); full != data->end()) {
            if (!full->is_string()) return auth_error(res, 400, "bad_json", "full_name must be a string.");
            // Trimmed before counting, so surrounding spaces do not use up the limit.
            name = trim_white_space(full->get<std::string>());
            if (scalar_count(*name) > 80)
                return auth_error(res, 422, "validation_failed", "Keep the name under 80 characters.");
        }
    }
    std::optional<std::string> email;
    if (body->contains("email")) {
        email = normalize_email(string_field(*body, "email").value_or(""));
        if (!email) return auth_error(res, 400, "validation_failed", kBadEmail);
        // Asking for the address the account already has is not a change: no code is sent, no
        // allowance is used and the answer has no new_email.
        if (*email == user->email) {
            email.reset();
        } else {
            // Gives an early answer only. The address is not reserved, so verify has to handle a
            // clash again.
            auto taken = service.store().user_by_email(*email);
            if (!taken) return internal_error(res);
            if (taken.value())
                return auth_error(res, 422, "email_exists",
                                  "A user with this email address has already been registered");
        }
    }
    std::optional<std::string> password;
    if (body->contains("password")) {
        password = string_field(*body, "password");
        if (!password) return auth_error(res, 400, "bad_json", "password must be a string.");
        // Counts Unicode scalars, not bytes: eight accented letters that take 16 bytes count as 8.
        if (scalar_count(*password) < 8)
            return auth_error(res, 422, "weak_password", "Password should be at least 8 characters.");
        if (scalar_count(*password) > 128)
            return auth_error(res, 422, "weak_password", "Password should be at most 128 characters.");
    }
    // Placed after the validation, so a malformed request costs no allowance, and before the first
    // write, so a refused one changes nothing.
    if (email && !service.code_requests().allow("code:" + *email, service.now()))
        return auth_error(res, 429, "over_email_send_rate_limit", kTooManyCodes);

    const int64_t t = service.now();
    if (name && !service.store().set_full_name(user->id, *name, t)) return internal_error(res);
    if (password) {
        auto hash = hash_password(*password);
        if (!hash || !service.store().set_password(user->id, hash.value(), t)) return internal_error(res);
        // Whoever knew the old password may hold a session: only the one changing it stays.
        if (!service.store().revoke_user_sessions(user->id, caller->session_id)) return internal_error(res);
    }
    // Filed under the new address, so only someone who can read its mail can finish the change.
    if (email && !send_code(service, *email, "email_change", user->id)) return internal_error(res);
    // Read again because caller still holds the record from before the updates.
    auto updated = service.store().user_by_id(user->id);
    if (!updated || !updated.value()) return internal_error(res);
    Json answer = service.user_json(*updated.value());
    // Tells the client that this address still waits for its code; the record itself shows the old
    // one.
    if (email) answer["new_email"] = *email;
    send_json(res, 200, answer);
}

// Ends the caller's session ("local"), all of the user's ("global", the default) or all but the
// caller's ("others").
void logout(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto caller = service.require_caller(req, res, Family::Auth);
    if (!caller) return;
    // Only an absent scope means "global"; one that is present but empty is refused below.
    const std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    Status ended;
    if (scope == "local") {
        ended = service.store().revoke_session(caller->session_id);
    } else if (scope == "global" || scope == "others") {
        // The second argument names the session to keep, as in put_user; an empty one spares none.
        ended = service.store().revoke_user_sessions(caller->user.id,
                                                     scope == "others" ? caller->session_id : "");
    } else {
        return auth_error(res, 400, "validation_failed",
                          "Parameter scope must be one of global, local, others");
    }
    if (!ended) return internal_error(res);
    res.status = 204;
}

// ---- Browser sign-in ----

std::optional<ConsentForm> read_consent(Service& service, const std::map<std::string, std::string>& fields,
                                        std::string& problem) {
    // A field that was not sent reads as an empty string, which the checks below then judge.
    const auto get = [&](const char* key) {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    };
    // The last two members start empty; authorize_submit fills in the address and the error text.
    ConsentForm form{get("redirect_to"), get("code_challenge"), get("code_challenge_method"), "", ""};
    const std::string method = ascii_lower(form.code_challenge_method);
    // Checked before anything else because redirect_back later sends the browser, and with it the
    // sign-in code, to this address. Both the first page and every submitted form pass through
    // here, since the form's fields come back from the browser and may have changed on the way.
    if (!service.landing_allowed(form.redirect_to)) {
        problem = "This sign-in cannot return to that address.";
        return std::nullopt;
    }
    // The length and alphabet are those PKCE sets for a challenge.
    const bool challenge_ok =
        form.code_challenge.size() >= 43 && form.code_challenge.size() <= 128 &&
        form.code_challenge.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") == std::string::npos;
    // The method may be in either case, but it must be present: a missing one is empty and fails,
    // so a plain challenge is never taken.
    if (!challenge_ok || method != "s256") {
        problem = "The sign-in request is missing its S256 code challenge.";
        return std::nullopt;
    }
    return form;
}

// The pages carry addresses and sign-in codes, so caches must not keep them. Refusing frames stops
// another site from placing the form inside its own page.
void send_html(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(html, "text/html; charset=utf-8");
}

// 303 makes the browser fetch the target with GET after the posted form. The query is appended as
// given, so callers must encode it first: "/cb" with "code=abc" becomes "/cb?code=abc", and
// "/cb?x=1" becomes "/cb?x=1&code=abc".
void redirect_back(httplib::Response& res, const std::string& redirect_to, const std::string& query) {
    res.status = 303;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Location", redirect_to + (redirect_to.find('?') == std::string::npos ? "?" : "&") + query);
}

void authorize_page(Service& service, const httplib::Request& req, httplib::Response& res) {
    std::map<std::string, std::string> fields;
    // emplace keeps the first value when a parameter is repeated.
    for (const auto& [key, value] : req.params) fields.emplace(key, value);
    std::string problem;
    const auto form = read_consent(service, fields, problem);
    if (!form) return send_html(res, 400, error_page(problem));
    send_html(res, 200, consent_email_page(*form));
}

// Handles both forms of the browser sign-in. The "step" field tells them apart: the address form
// leads to a code being sent, the code form to the redirect back. No state is kept between the
// two, so each form must carry the redirect address and the challenge again.
void authorize_submit(Service& service, const httplib::Request& req, httplib::Response& res) {
    const auto fields = form_fields(req.body);
    std::string problem;
    auto form = read_consent(service, fields, problem);
    if (!form) return send_html(res, 400, error_page(problem));
    const auto get = [&](const char* key) {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    };
    // Comes after read_consent, so the redirect target has been checked, and before the address is
    // read, so an empty form can be cancelled.
    if (get("action") == "cancel")
        return redirect_back(res, form->redirect_to,
                             "error_description=" + percent_encode_strict("Sign-in was cancelled."));
    const auto email = normalize_email(get("email"));
    if (!email) {
        // Puts back what was typed, so that it can be corrected instead of entered again.
        form->email = get("email");
        form->error = "That email doesn't look right.";
        return send_html(res, 400, consent_email_page(*form));
    }
    form->email = *email;
    // Any value other than "code", a missing one included, counts as the address form.
    if (get("step") != "code") {
        if (!service.code_requests().allow("code:" + *email, service.now())) {
            form->error = kTooManyCodes;
            return send_html(res, 429, consent_email_page(*form));
        }
        const auto user = find_or_create_user(service, *email, "google");
        if (!user || !send_code(service, *email, "email", user->id))
            return send_html(res, 500, error_page("The sign-in service failed."));
        return send_html(res, 200, consent_code_page(*form));
    }
    // The same key as in verify and password_grant, so all three draw on one allowance.
    if (!service.sign_in_attempts().allow("signin:" + *email, service.now())) {
        form->error = kTooManyAttempts;
        return send_html(res, 429, consent_code_page(*form));
    }
    // Uses the purpose "email", like otp, so the same kind of code serves both sign-ins.
    const auto user_id = consume_code(service, *email, "email", get("code"));
    if (!user_id) {
        form->error = "That code isn't right or has expired.";
        return send_html(res, 400, consent_code_page(*form));
    }
    // The plain code travels only in the redirect. The store keeps its digest with the user and
    // the challenge, which is what pkce_grant needs to check the verifier.
    const std::string code = random_token();
    if (!service.store().add_provider(*user_id, "google", service.now()) ||
        !service.store().put_auth_code(secret_digest(code), *user_id, form->code_challenge,
                                       service.now() + kAuthCodeSeconds)) {
        return send_html(res, 500, error_page("The sign-in service failed."));
    }
    redirect_back(res, form->redirect_to, "code=" + code);
}

// Turns the browser's callback into a link that opens the program. It judges nothing itself: the
// code is passed on as received and proves its worth in pkce_grant. If both a code and an error
// arrive, the code wins; if neither does, a fixed text takes the error's place.
void landing(const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.get_param_value("code");
    std::string target;
    if (!code.empty()) {
        // Encoded again because get_param_value returns the decoded text, in which a character
        // such as "&" would split the link.
        target = "nelta://auth?code=" + percent_encode_strict(code);
    } else {
        std::string description = req.get_param_value("error_description");
        if (description.empty()) description = "No code in the sign-in callback.";
        target = "nelta://auth?error_description=" + percent_encode_strict(description);
    }
    // The program's own value, returned so that it can tell its sign-in's callback from others.
    if (const std::string state = req.get_param_value("state"); !state.empty())
        target += "&state=" + percent_encode_strict(state);
    // The flag tells the page whether a code arrived, not whether it is valid.
    send_html(res, 200, landing_page(target, !code.empty()));
}

}  // namespace

// The handlers keep a plain pointer to the service and run long after this function returns, so
// the service must outlive the server.
void install_auth_routes(Service& service, GuardedServer& server) {
    Service* s = &service;
    using namespace backend_routes;
    server.post(kOtp, [s](const auto& req, auto& res) { otp(*s, req, res); });
    server.post(kVerify, [s](const auto& req, auto& res) { verify(*s, req, res); });
    server.post(kToken, [s](const auto& req, auto& res) { token(*s, req, res); });
    server.post(kLogout, [s](const auto& req, auto& res) { logout(*s, req, res); });
    server.get(kUser, [s](const auto& req, auto& res) { get_user(*s, req, res); });
    server.put(kUser, [s](const auto& req, auto& res) { put_user(*s, req, res); });
    server.get(kAuthorize, [s](const auto& req, auto& res) { authorize_page(*s, req, res); });
    server.post(kAuthorize, [s](const auto& req, auto& res) { authorize_submit(*s, req, res); });
    server.get(kLandingPath, [](const auto& req, auto& res) { landing(req, res); });
}

}  // namespace nelta::server
