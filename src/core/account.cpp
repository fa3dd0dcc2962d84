/*
 * Reads and changes the user's account at the account service and keeps the app's cached picture
 * of it up to date. An operation that needs the user first gets an access token, then sends one
 * request and turns a missing answer or a refusal into an error text. The cached status lives in
 * the app state, while the address and plan are also saved in the settings for starts without a
 * network. Changes to the status go out as the "nelta:auth" event, and the commands registered at
 * the end expose all this to callers.
 */
#include "core/account.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/app.h"
#include "core/auth.h"
#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/commands.h"
#include "core/settings.h"
#include "core/stats.h"
#include "util/unicode.h"

namespace nelta {
namespace {

// The match is case-sensitive, so the caller lowers the text first.
bool contains_either(const std::string& text, std::string_view a, std::string_view b) {
    return text.find(a) != std::string::npos || text.find(b) != std::string::npos;
}

// The answer is a JSON integer that a signed 64-bit value holds.
std::optional<int64_t> as_int64(const Json& value) {
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and
    // converting a large one directly would give a wrong number. 9223372036854775808, one above
    // the signed maximum, gives nullopt; so does 1.0, which is a floating-point number.
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// A missing key, a null and a value of another type look the same to the caller. read_account does
// its own lookup because it has to tell them apart.
std::optional<std::string> string_or_none(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// PUT the user record (name, e-mail address or password).
Status update_user(App& app, const std::string& token, const Json& body) {
    // The body of a successful answer is dropped, so the cached status does not change here. A
    // request without an answer gets the service prefix, while a refusal carries the service's own
    // text.
    auto answer = backend_send(app, BackendClient::Account,
                               json_request("PUT", backend_url(app, backend_routes::kUser),
                                            user_headers(app, token), body));
    if (!answer) return fail(kAccountServicePrefix + answer.error());
    if (!is_success(*answer)) return fail(service_error_text(*answer));
    return {};
}

// Builds the details leniently: a missing or mistyped text field becomes an empty string, and the
// creation time becomes null. Sign-in providers are gathered from two places in the record, the
// identities and the app metadata, and merged into one list.
Json account_details_from_user(const Json& user) {
    std::vector<std::string> providers;
    if (const auto identities = user.find("identities");
        identities != user.end() && identities->is_array()) {
        for (const auto& identity : *identities) {
            if (!identity.is_object()) continue;
            if (auto provider = string_or_none(identity, "provider"))
                providers.push_back(*provider);
        }
    }
    if (const auto meta = user.find("app_metadata"); meta != user.end() && meta->is_object()) {
        if (const auto listed = meta->find("providers");
            listed != meta->end() && listed->is_array()) {
            for (const auto& provider : *listed) {
                if (!provider.is_string()) continue;
                const auto name = provider.get<std::string>();
                // This search skips names already collected, but the identities above may
                // themselves repeat a provider, which is why duplicates are removed again below.
                if (std::find(providers.begin(), providers.end(), name) == providers.end()) {
                    providers.push_back(name);
                }
            }
        }
    }
    // std::unique drops only neighbouring repeats, so the list must be sorted first. Two "google"
    // identities and a listed "email" end as "email", "google".
    std::sort(providers.begin(), providers.end());  // byte order
    providers.erase(std::unique(providers.begin(), providers.end()), providers.end());

    std::string name;
    if (const auto meta = user.find("user_metadata"); meta != user.end() && meta->is_object()) {
        name = string_or_none(*meta, "full_name").value_or("");
    }
    // The spelling is chosen by presence, not by type: if "created_at" is there but is not a
    // string, the result is null and "createdAt" is not tried.
    std::optional<std::string> created = user.contains("created_at")
                                             ? string_or_none(user, "created_at")
                                             : string_or_none(user, "createdAt");
    return Json{{"email", string_or_none(user, "email").value_or("")},
                {"name", name},
                {"providers", providers},
                {"createdAt", created ? Json(*created) : Json(nullptr)}};
}

Result<Json> status_result(const Result<AccountStatus>& status) {
    if (!status) return fail(status.error());
    return account_status_to_json(*status);
}

}  // namespace

// The plan and its end date may be absent or null and then stay unset, but both word counts must
// be there as integers. One bad field fails the whole answer, so a caller does not get a
// half-filled account.
Result<Account> read_account(std::string_view body) {
    const std::string prefix = "The account service sent an unreadable answer: ";
    const Json parsed = parse_json(to_valid_utf8(body));
    if (!parsed.is_object()) return fail(prefix + "it is not a JSON object.");
    Account account;
    // Each pair joins a key to the field it fills. The elements of a braced list must share one
    // type, so the text fields and the integer fields need separate loops.
    for (auto [key, target] : {std::pair{"effective_plan", &account.effective_plan},
                               std::pair{"pro_until", &account.pro_until}}) {
        const auto found = parsed.find(key);
        if (found == parsed.end() || found->is_null()) continue;
        if (!found->is_string()) return fail(prefix + "\"" + key + "\" is not a string.");
        *target = found->get<std::string>();
    }
    for (auto [key, target] : {std::pair{"words_used", &account.words_used},
                               std::pair{"words_limit", &account.words_limit}}) {
        const auto found = parsed.find(key);
        if (found == parsed.end()) return fail(prefix + "\"" + key + "\" is missing.");
        const auto value = as_int64(*found);
        if (!value) return fail(prefix + "\"" + key + "\" is not an integer.");
        *target = *value;
    }
    return account;
}

// The "offline: " prefix marks a request that got no answer; a refusal by the service is passed on
// in its own words.
Result<Account> fetch_account(App& app, const std::string& access_token) {
    auto answer = backend_send(app, BackendClient::Account,
                               json_request("POST", backend_url(app, backend_routes::kMyAccount),
                                            user_headers(app, access_token), Json::object()));
    if (!answer) return fail("offline: " + answer.error());
    if (!is_success(*answer)) return fail(service_error_text(*answer));
    return read_account(answer->body);
}

// A failed account read does not sign the user out: the status still says signed in, with the
// "free" plan, the fallback word limit and the default count of used words. An account without a
// plan is also shown as "free".
AccountStatus signed_in_status(const std::string& email, const Result<Account>& account) {
    AccountStatus status;
    status.signedIn = true;
    status.offline = false;
    if (!email.empty()) status.email = email;
    if (account) {
        status.plan = account->effective_plan.value_or("free");
        status.proUntil = account->pro_until;
        status.wordsUsed = account->words_used;
        status.wordsLimit = account->words_limit;
    } else {
        status.plan = "free";
        status.wordsLimit = kFallbackWordsLimit;
    }
    return status;
}

// The state is set before the event goes out, so a listener that answers the event by calling
// auth_status already finds the new status.
void publish_status(App& app, const AccountStatus& status) {
    app.state().account.set(status);
    app.emit_all("nelta:auth", account_status_to_json(status));
}

// Both fields are changed before the save, inside the same call, so the file is written from the
// new values. If the save fails, the error is returned with the fields already changed.
Status save_account_settings(App& app, const std::string& email, const std::string& plan) {
    return app.state().settings.with([&](Settings& s) {
        s.accountEmail = email;
        s.cachedPlan = plan;
        return save_settings_file(app.config_dir(), app.services.credentials, s,
                                  [&app](std::string_view line) { app.log(line); });
    });
}

// Signs back in from the stored refresh token. With no token it returns at once, leaving the state
// alone and sending no event. Otherwise the result of the refresh picks one of three branches: a
// fresh status from the service, a status built from the saved settings when offline, or dropping
// the token on any other error.
void restore_account_status(App& app) {
    const auto token = stored_refresh_token(app);
    if (!token) return;

    auto refreshed = refresh_session(app, *token);
    if (refreshed) {
        const auto account = fetch_account(app, refreshed->access_token);
        const AccountStatus status = signed_in_status(refreshed->email, account);
        app.state().account.set(status);
        (void)save_account_settings(app, refreshed->email, status.plan);
        app.state().session.set(*refreshed);
    } else if (refreshed.error().rfind("offline", 0) == 0) {
        // Kept the token: the next call that needs one tries again once the network is back.
        const Settings settings = app.state().settings.get();
        // Only the address and plan are kept in the settings, so the word limit is the fallback
        // and the used count stays at its default. With no saved address the status says signed
        // out, although the token is still kept.
        AccountStatus status;
        status.signedIn = !settings.accountEmail.empty();
        if (status.signedIn) status.email = settings.accountEmail;
        status.plan = settings.cachedPlan;
        status.offline = true;
        status.wordsLimit = kFallbackWordsLimit;
        app.state().account.set(status);
    } else {
        // Reached for any refresh error that does not begin with "offline", so the wording of that
        // prefix decides whether the token survives. The saved address and plan are cleared along
        // with it.
        forget_refresh_token(app);
        (void)save_account_settings(app, "", "free");
    }
    app.emit_all("nelta:auth", account_status_to_json(app.state().account.get()));
}

// Merges a usage report into the cached status. A field that is missing or not an integer keeps
// its old value: with 50 used of 2000, a report of just "used": 120 gives 120 of 2000. The event
// is sent even when nothing changed.
void apply_meter(App& app, const Json& meter) {
    const AccountStatus status = app.state().account.with([&](AccountStatus& s) {
        if (meter.is_object()) {
            if (const auto used = meter.find("used"); used != meter.end()) {
                if (auto value = as_int64(*used)) s.wordsUsed = *value;
            }
            if (const auto limit = meter.find("limit"); limit != meter.end()) {
                if (auto value = as_int64(*limit)) s.wordsLimit = *value;
            }
        }
        // Returns a copy, so the event can be sent after the state is released and still carries
        // the values this call produced.
        return s;
    });
    app.emit_all("nelta:auth", account_status_to_json(status));
}

// A light check after normalising: an "@" somewhere and at most 254 bytes, since size() counts
// bytes and not characters. Both callers' users see the rest decided by the service.
std::optional<std::string> checked_email(std::string_view typed) {
    std::string email = normalise_email(typed);
    if (email.find('@') == std::string::npos || email.size() >= 255) return std::nullopt;
    return email;
}

// Asks the service on each call and leaves the cached status as it is.
Result<Json> account_details(App& app) {
    auto token = access_token(app);
    if (!token) return fail(token.error());
    HttpRequest request;
    request.method = "GET";
    request.url = backend_url(app, backend_routes::kUser);
    request.headers = user_headers(app, *token);
    auto answer = backend_send(app, BackendClient::Account, std::move(request));
    if (!answer) return fail("offline: " + answer.error());
    if (!is_success(*answer)) return fail(service_error_text(*answer));
    const Json user = parse_json(to_valid_utf8(answer->body));
    if (!user.is_object()) {
        return fail("The account service sent an unreadable answer: it is not a JSON object.");
    }
    return account_details_from_user(user);
}

Status account_update_name(App& app, const std::string& name) {
    const std::string trimmed = trim_white_space(name);
    // Counted in Unicode scalars after trimming, not in bytes: 80 letters "é" of two bytes each
    // take 160 bytes and still pass.
    if (scalar_count(trimmed) > 80) return fail("Keep the name under 80 characters.");
    auto token = access_token(app);
    if (!token) return fail(token.error());
    // The name is sent under "data", and account_details_from_user reads it back as "full_name" in
    // "user_metadata".
    return update_user(app, *token, Json{{"data", {{"full_name", trimmed}}}});
}

// Only starts the change. The session, the saved address and the cached status stay on the old
// address until account_confirm_email_change succeeds with the code.
Status account_request_email_change(App& app, const std::string& email) {
    const auto address = checked_email(email);
    if (!address) return fail(kBadEmail);
    auto token = access_token(app);
    if (!token) return fail(token.error());
    if (auto updated = update_user(app, *token, Json{{"email", *address}}); !updated)
        return updated;
    app.log("email change requested");
    return {};
}

// Verifying the code needs no access token, hence the public headers. The answer brings new
// tokens, so a confirmed change runs through the sign-in steps again and returns the resulting
// status.
Result<AccountStatus> account_confirm_email_change(App& app, const std::string& email,
                                                   const std::string& code) {
    const std::string address = normalise_email(email);
    const std::string trimmed_code = trim_white_space(code);
    // Read before complete_sign_in, so it is the address from before the change whatever sign-in
    // saves. The reading statistics are moved from it below.
    const std::string old_address = app.state().settings.get().accountEmail;

    auto answer = backend_send(
        app, BackendClient::Account,
        json_request("POST", backend_url(app, backend_routes::kVerify), public_headers(app),
                     Json{{"type", "email_change"}, {"email", address}, {"token", trimmed_code}}));
    if (!answer) return fail(kAccountServicePrefix + answer.error());
    if (!is_success(*answer)) {
        std::string text = service_error_text(*answer);
        // Lowered first so that "Token has expired" matches as well. These two words give the
        // fixed bad-code message; any other refusal is shown as the service worded it.
        if (contains_either(to_lower_full(text), "expired", "invalid")) return fail(kBadCode);
        return fail(std::move(text));
    }
    auto tokens = read_token_response(answer->body);
    if (!tokens) return fail(tokens.error());
    const Session session =
        session_from_tokens(*tokens, address, app.services.clock.monotonic_now());
    // restore_account_status starts from the stored refresh token, so the new session's token has
    // to be the one in store.
    store_refresh_token(app, session.refresh_token);
    const AccountStatus status = complete_sign_in(app, session);

    // Without an old address there is nothing to move, because an empty one stands for the
    // signed-out reads. If the address is unchanged, the statistics are already in the right
    // place.
    if (!old_address.empty() && old_address != session.email) {
        stats_move_account(app, old_address, session.email);
    }
    app.log("email change confirmed");
    return status;
}

// The password is sent exactly as typed, without trimming, so spaces count towards its length.
// Lengths of 8 to 128 Unicode scalars pass, and the test comes before the token is fetched, so a
// bad length costs no request.
Status account_set_password(App& app, const std::string& password) {
    const auto length = scalar_count(password);
    if (length < 8) return fail("Use at least 8 characters.");
    if (length > 128) return fail("Keep it under 128 characters.");
    auto token = access_token(app);
    if (!token) return fail(token.error());
    if (auto updated = update_user(app, *token, Json{{"password", password}}); !updated) {
        return updated;
    }
    app.log("password set");
    return {};
}

// The service deletes first, and local data is touched only after it reports success. A missing
// answer or a refusal therefore leaves the user signed in with the statistics intact.
Status account_delete(App& app) {
    auto token = access_token(app);
    if (!token) return fail(token.error());
    auto answer =
        backend_send(app, BackendClient::Account,
                     json_request("POST", backend_url(app, backend_routes::kDeleteAccount),
                                  user_headers(app, *token), Json::object()));
    if (!answer) return fail(kAccountServicePrefix + answer.error());
    if (!is_success(*answer)) return fail(service_error_text(*answer));

    forget_refresh_token(app);
    // An empty address would name the signed-out reads, which belong to no deleted account.
    if (const auto account = app.state().settings.get().accountEmail; !account.empty()) {
        (void)stats_delete_account(app, account);
    }
    app.log("account deleted");
    // Sign-out comes last because the step above still needs the address from the settings. Its
    // result becomes the result of the whole call, whereas a failure to delete the statistics is
    // ignored.
    return auth_sign_out(app);
}

// auth_status just reads the cached state and can run inline. The other commands may wait on the
// network, so they run on the pool.
void install_account(App&, CommandRegistry& registry) {
    registry.add("auth_status", Execution::Inline,
                 [](App& app, const CommandCall&) -> Result<Json> {
                     return account_status_to_json(app.state().account.get());
                 });
    // Without a stored token the restore does nothing, and the caller gets the current status back
    // unchanged.
    registry.add("refresh_status", Execution::Pool,
                 [](App& app, const CommandCall&) -> Result<Json> {
                     restore_account_status(app);
                     return account_status_to_json(app.state().account.get());
                 });
    registry.add("account_details", Execution::Pool,
                 [](App& app, const CommandCall&) { return account_details(app); });
    registry.add("account_update_name", Execution::Pool, [](App& app, const CommandCall& call) {
        return null_or_error(account_update_name(app, call.args["name"].get<std::string>()));
    });
    registry.add("account_request_email_change", Execution::Pool,
                 [](App& app, const CommandCall& call) {
                     return null_or_error(
                         account_request_email_change(app, call.args["email"].get<std::string>()));
                 });
    // Returns the new status instead of null, since confirming the address also replaces the
    // session.
    registry.add(
        "account_confirm_email_change", Execution::Pool, [](App& app, const CommandCall& call) {
            return status_result(account_confirm_email_change(
                app, call.args["email"].get<std::string>(), call.args["code"].get<std::string>()));
        });
    registry.add("account_set_password", Execution::Pool, [](App& app, const CommandCall& call) {
        return null_or_error(account_set_password(app, call.args["password"].get<std::string>()));
    });
    registry.add("account_delete", Execution::Pool,
                 [](App& app, const CommandCall&) { return null_or_error(account_delete(app)); });
}

}  // namespace nelta
