// The account status (plan and usage) and the commands that show and change the account: its
// restore at start, the account fetch, the speech meter, details, name, e-mail address,
// password and deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/account_status.h"
#include "util/json.h"
#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;

inline constexpr int64_t kFallbackWordsLimit = 2000;
inline constexpr const char* kBadEmail = "That email doesn't look right.";
inline constexpr const char* kBadCode = "That code isn't right or has expired. Request a new one.";

// The answer of my_account.
struct Account {
    std::optional<std::string> effective_plan;
    int64_t words_used = 0;
    int64_t words_limit = 0;
    std::optional<std::string> pro_until;
};

// Reads my_account's answer; fails with a description of what is wrong.
Result<Account> read_account(std::string_view body);

// POST my_account with the user's access token. Fails with "offline: " + the transport error,
// the service's text, or the reader's.
Result<Account> fetch_account(App& app, const std::string& access_token);

// Signed in and online with the account's figures, or the fallback ones (plan "free", 0 of
// 2000) when the fetch failed.
AccountStatus signed_in_status(const std::string& email, const Result<Account>& account);

// Replaces the status and tells every view ("nelta:auth"), with the lock released first.
void publish_status(App& app, const AccountStatus& status);

// Sets `accountEmail` and `cachedPlan` and saves the settings; fails with the store's text.
Status save_account_settings(App& app, const std::string& email, const std::string& plan);

// Rebuilds the status from the stored refresh token: online with the account's figures, offline
// from the cached settings, or, when the service refuses the token, forgets it. Makes no
// request and leaves the status as it is when no token is stored.
void restore_account_status(App& app);

// Takes "used" and "limit" of a speech answer's meter when they are 64-bit integers; always
// publishes the status afterwards.
void apply_meter(App& app, const Json& meter);

// Trimmed and lower-cased; none unless it holds "@" and is shorter than 255 bytes.
std::optional<std::string> checked_email(std::string_view typed);

Result<Json> account_details(App& app);
Status account_update_name(App& app, const std::string& name);
Status account_request_email_change(App& app, const std::string& email);
Result<AccountStatus> account_confirm_email_change(App& app, const std::string& email,
                                                   const std::string& code);
Status account_set_password(App& app, const std::string& password);
Status account_delete(App& app);

void install_account(App& app, CommandRegistry& registry);

}  // namespace nelta
