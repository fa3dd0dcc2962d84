// The service's one SQLite file: users, one-time codes, sessions, browser sign-in codes, the
// weekly word meter and the telemetry it receives. Every statement binds its values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/sqlite_db.h"

namespace nelta::server {

struct UserRecord {
    std::string id;
    std::string email;
    std::string password_hash;  // "" when the account has no password
    std::optional<std::string> full_name;
    std::vector<std::string> providers;  // "email", "google"
    std::string plan;                    // "free" or "pro"
    std::optional<std::string> pro_until;
    int64_t created_at = 0;  // seconds since 1970 UTC
    int64_t updated_at = 0;
};

struct CodeRecord {
    std::string user_id;
    std::string code_digest;
    int64_t expires_at = 0;
};

struct AccessRecord {
    std::string user_id;
    std::string session_id;
    int64_t expires_at = 0;
};

struct RefreshRecord {
    std::string user_id;
    std::string session_id;
    std::optional<int64_t> used_at;
    bool revoked = false;
    int64_t created_at = 0;
};

struct AuthCodeRecord {
    std::string user_id;
    std::string challenge;
    int64_t expires_at = 0;
};

struct Charge {
    bool refused = false;  // the allowance was already used up; nothing was charged
    int64_t used = 0;      // words used this week after the charge
};

class Store {
public:
    // Opens or creates the file and its tables.
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);

    Result<std::optional<UserRecord>> user_by_email(const std::string& email);
    Result<std::optional<UserRecord>> user_by_id(const std::string& id);
    Result<UserRecord> create_user(const std::string& email, const std::string& password_hash,
                                   const std::string& provider, int64_t now);
    Status set_password(const std::string& id, const std::string& password_hash, int64_t now);
    Status set_full_name(const std::string& id, const std::string& name, int64_t now);
    Status set_plan(const std::string& id, const std::string& plan,
                    const std::optional<std::string>& pro_until, int64_t now);
    // Fails with "taken" when another account has the address.
    Status set_email(const std::string& id, const std::string& email, int64_t now);
    Status add_provider(const std::string& id, const std::string& provider, int64_t now);
    // Removes the account and everything that belongs to it.
    Status delete_user(const std::string& id);

    // One live code per address and purpose: a new one replaces the old.
    Status put_code(const std::string& email, const std::string& type, const std::string& user_id,
                    const std::string& code_digest, int64_t expires_at);
    Result<std::optional<CodeRecord>> code(const std::string& email, const std::string& type);
    Status delete_code(const std::string& email, const std::string& type);

    Status add_session_tokens(const std::string& user_id, const std::string& session_id,
                              const std::string& access_digest, int64_t access_expires_at,
                              const std::string& refresh_digest, int64_t now);
    Result<std::optional<AccessRecord>> access_token(const std::string& digest);
    Result<std::optional<RefreshRecord>> refresh_token(const std::string& digest);
    Status mark_refresh_used(const std::string& digest, int64_t now);
    Status revoke_session(const std::string& session_id);
    // Ends every session of the user but `kept_session_id` ("" ends them all).
    Status revoke_user_sessions(const std::string& user_id, const std::string& kept_session_id);

    Status put_auth_code(const std::string& digest, const std::string& user_id,
                         const std::string& challenge, int64_t expires_at);
    // Returns and deletes the code: it can be exchanged once, right or wrong.
    Result<std::optional<AuthCodeRecord>> take_auth_code(const std::string& digest);

    Result<int64_t> words_used(const std::string& user_id, int64_t week_start);
    // Charges `words` unless the week's usage already reached `limit`.
    Result<Charge> charge_words(const std::string& user_id, int64_t week_start, int64_t words,
                                int64_t limit);
    // Gives back words charged for speech that was never delivered (never below zero).
    Status refund_words(const std::string& user_id, int64_t week_start, int64_t words);

    Status add_heartbeat(const std::string& body, int64_t now);
    Status add_error_report(const std::string& body, int64_t now);

private:
    explicit Store(SqliteDatabase db) : db_(std::move(db)) {}
    Result<std::optional<UserRecord>> user_where(const char* column, const std::string& value);

    std::mutex mutex_;  // one statement sequence at a time; SQLite itself guards other processes
    SqliteDatabase db_;
};

}  // namespace nelta::server
