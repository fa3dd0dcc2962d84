/*
 * Runs account, sign-in and word-meter operations as prepared SQLite statements on one shared
 * connection. Store::open configures the connection and applies the schema before it hands out a
 * Store, so the methods can count on the tables. A method locks mutex_, prepares, binds, then
 * steps or runs, and copies columns into a plain record; user_by_email and user_by_id leave the
 * locking to user_where. Look-ups keep three outcomes apart: an error, a successful empty optional
 * for no row, and a filled record. Expiry, use and revocation are returned as data, and no look-up
 * here compares them with the clock.
 */
#include "server/storage.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "util/json.h"
#include "util/random.h"

namespace nelta::server {
namespace {

// Run in full at each open. SQLite keeps foreign_keys per connection, not in the file, so without
// the first line the ON DELETE CASCADE clauses would do nothing. IF NOT EXISTS makes a second run
// harmless, but it also means that editing a column here does not change a table that already
// exists in a file. heartbeats and error_reports have no user_id, so they are not tied to an
// account.
constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL DEFAULT '',
  full_name TEXT,
  providers TEXT NOT NULL DEFAULT '["email"]',
  plan TEXT NOT NULL DEFAULT 'free',
  pro_until TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS codes (
  email TEXT NOT NULL,
  type TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  code_digest TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (email, type));
CREATE TABLE IF NOT EXISTS access_tokens (
  digest TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  digest TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  used_at INTEGER,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS refresh_tokens_session ON refresh_tokens(session_id);
CREATE INDEX IF NOT EXISTS access_tokens_session ON access_tokens(session_id);
CREATE TABLE IF NOT EXISTS auth_codes (
  digest TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  challenge TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS usage (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  week_start INTEGER NOT NULL,
  words INTEGER NOT NULL,
  PRIMARY KEY (user_id, week_start));
CREATE TABLE IF NOT EXISTS heartbeats (
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS error_reports (
  id INTEGER PRIMARY KEY,
  received_at INTEGER NOT NULL,
  body TEXT NOT NULL);
)sql";

// Reads the JSON array kept in users.providers. The final false turns parse exceptions off:
// malformed text gives a value that is not an array, and the result is an empty list. NULL is read
// as "[]", and elements that are not strings are skipped, so ["email", 3] gives just "email".
std::vector<std::string> parse_providers(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    const Json parsed = Json::parse(text.value_or("[]"), nullptr, false);
    if (parsed.is_array()) {
        for (const auto& item : parsed)
            if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

// The steps depend on their order: the busy timeout comes first so that later statements wait for
// a lock, then the switch to WAL, then the schema. A failure at any step returns the error and no
// Store.
Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& file) {
    auto db = SqliteDatabase::open(file);
    if (!db) return fail(db.error());
    db->set_busy_timeout(5000);
    // Switching a new file to WAL needs it to itself and does not wait on the busy handler, so
    // a second process opening the same fresh data directory (an admin command beside the
    // starting service) retries for a while instead of failing.
    Status wal = db->exec("PRAGMA journal_mode = WAL;");
    // One try has been made already; up to 50 more follow, 100 ms apart, so the sleeps add up to
    // about five seconds. The loop does not look at the reason, so a lasting error is also retried
    // that long before it is returned.
    for (int attempt = 0; !wal && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wal = db->exec("PRAGMA journal_mode = WAL;");
    }
    if (!wal) return fail(wal.error());
    if (auto made = db->exec(kSchema); !made) return fail(made.error());
    // The constructor is private, so std::make_unique could not call it; the new object goes
    // straight into its unique_ptr.
    return std::unique_ptr<Store>(new Store(std::move(db).value()));
}

// Shared look-up behind user_by_email and user_by_id. A column name cannot be a bound parameter,
// so it is joined into the SQL; pass only literals from this code, never request data. Both
// columns in use are unique (PRIMARY KEY and UNIQUE), so one step is enough to get the only
// possible row. It locks mutex_ itself, and a caller that already holds the mutex would deadlock.
Result<std::optional<UserRecord>> Store::user_where(const char* column, const std::string& value) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare(std::string("SELECT id, email, password_hash, full_name, providers, plan, "
                                      "pro_until, created_at, updated_at FROM users WHERE ") +
                          column + " = ?1");
    if (!st) return fail(st.error());
    st->bind(1, value);
    // A false step means either no row or a failure, and the status tells which. No row is a
    // success with an empty optional.
    if (!st->step()) {
        if (auto s = st->status(); !s) return fail(s.error());
        return std::optional<UserRecord>();
    }
    // The column numbers follow the order of the SELECT list above, so a column added there in the
    // middle shifts the ones after it. full_name and pro_until stay optional, which keeps NULL
    // distinct from an empty string.
    UserRecord user;
    user.id = st->column_text(0).value_or("");
    user.email = st->column_text(1).value_or("");
    user.password_hash = st->column_text(2).value_or("");
    user.full_name = st->column_text(3);
    user.providers = parse_providers(st->column_text(4));
    user.plan = st->column_text(5).value_or("free");
    user.pro_until = st->column_text(6);
    user.created_at = st->column_int(7);
    user.updated_at = st->column_int(8);
    return std::optional<UserRecord>(std::move(user));
}

Result<std::optional<UserRecord>> Store::user_by_email(const std::string& email) {
    return user_where("email", email);
}

Result<std::optional<UserRecord>> Store::user_by_id(const std::string& id) {
    return user_where("id", id);
}

// Inserts the row and then reads it back, so the returned record carries the defaults the schema
// filled in: plan 'free', and NULL for full_name and pro_until. An address that is already
// registered breaks the UNIQUE constraint and comes back as an error.
Result<UserRecord> Store::create_user(const std::string& email, const std::string& password_hash,
                                      const std::string& provider, int64_t now) {
    const std::string id = uuid_v4();
    {
        // The lock ends with this block because user_by_id below takes the same non-recursive
        // mutex.
        std::lock_guard lock(mutex_);
        auto st = db_.prepare(
            "INSERT INTO users (id, email, password_hash, providers, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
        if (!st) return fail(st.error());
        // ?5 appears twice in the VALUES list, so a new account starts with equal created_at and
        // updated_at. The provider is stored as a one-element JSON array, the form parse_providers
        // reads.
        st->bind(1, id).bind(2, email).bind(3, password_hash).bind(4, Json::array({provider}).dump())
            .bind(5, now);
        if (auto s = st->run(); !s) return fail(s.error());
    }
    auto user = user_by_id(id);
    if (!user) return fail(user.error());
    // The mutex is free between the insert and the read, so another call could delete the row in
    // that gap.
    if (!user.value()) return fail("user vanished");
    return std::move(*user.value());
}

namespace {

// Shared by the setters that update one users row. The numbering is fixed: ?1 is the id, ?2 and ?3
// are the values a and b with nullopt bound as NULL, and ?4 is the time. It does not lock, so the
// caller must hold the Store's mutex. An id that matches no row is not an error to SQLite; nothing
// changes.
Status run_update(SqliteDatabase& db, const char* sql, const std::string& id,
                  const std::optional<std::string>& a, const std::optional<std::string>& b,
                  int64_t now) {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, id).bind(4, now);
    if (a) st->bind(2, *a); else st->bind_null(2);
    if (b) st->bind(3, *b); else st->bind_null(3);
    return st->run();
}

}  // namespace

Status Store::set_password(const std::string& id, const std::string& password_hash, int64_t now) {
    std::lock_guard lock(mutex_);
    // This statement has one value to set, so ?3 is bound to NULL, the extra condition holds and
    // the id alone picks the row. The other one-value setters below use the same form.
    return run_update(db_, "UPDATE users SET password_hash = ?2, updated_at = ?4 WHERE id = ?1 "
                           "AND ?3 IS NULL", id, password_hash, std::nullopt, now);
}

Status Store::set_full_name(const std::string& id, const std::string& name, int64_t now) {
    std::lock_guard lock(mutex_);
    return run_update(db_, "UPDATE users SET full_name = ?2, updated_at = ?4 WHERE id = ?1 "
                           "AND ?3 IS NULL", id, name, std::nullopt, now);
}

// Plan and end date are written together in one statement, so no reader sees a new plan with the
// old date. Passing nullopt for pro_until clears the stored date instead of keeping it.
Status Store::set_plan(const std::string& id, const std::string& plan,
                       const std::optional<std::string>& pro_until, int64_t now) {
    std::lock_guard lock(mutex_);
    return run_update(db_, "UPDATE users SET plan = ?2, pro_until = ?3, updated_at = ?4 WHERE id = ?1",
                      id, plan, pro_until, now);
}

// Looks for another owner of the address before updating, which gives callers the recognisable
// error "taken" rather than SQLite's constraint text. The condition id <> ?2 leaves the account
// itself out, so setting its present address again is accepted.
Status Store::set_email(const std::string& id, const std::string& email, int64_t now) {
    std::lock_guard lock(mutex_);
    auto taken = db_.prepare("SELECT 1 FROM users WHERE email = ?1 AND id <> ?2");
    if (!taken) return fail(taken.error());
    taken->bind(1, email).bind(2, id);
    if (taken->step()) return fail("taken");
    return run_update(db_, "UPDATE users SET email = ?2, updated_at = ?4 WHERE id = ?1 AND ?3 IS NULL",
                      id, email, std::nullopt, now);
}

// Reads the list, appends to it and writes the whole array back. An unknown user and a provider
// already in the list both return success without a write, so updated_at does not move in those
// cases.
Status Store::add_provider(const std::string& id, const std::string& provider, int64_t now) {
    auto user = user_by_id(id);
    if (!user) return fail(user.error());
    if (!user.value()) return {};
    auto providers = user.value()->providers;
    if (std::find(providers.begin(), providers.end(), provider) != providers.end()) return {};
    providers.push_back(provider);
    // Taken only here, after user_by_id has released the mutex; taking it at the top would
    // deadlock in user_where.
    std::lock_guard lock(mutex_);
    return run_update(db_, "UPDATE users SET providers = ?2, updated_at = ?4 WHERE id = ?1 AND ?3 IS NULL",
                      id, Json(providers).dump(), std::nullopt, now);
}

// The cascade works because kSchema turned foreign_keys on for this very connection. Deleting an
// id that does not exist succeeds and changes nothing.
Status Store::delete_user(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare("DELETE FROM users WHERE id = ?1");
    if (!st) return fail(st.error());
    st->bind(1, id);
    return st->run();  // the other tables follow through ON DELETE CASCADE
}

// The primary key is (email, type), so OR REPLACE drops the earlier row, its digest and expiry
// included. Codes of different types for one address live side by side. user_id must name an
// existing user or the foreign key rejects the row.
Status Store::put_code(const std::string& email, const std::string& type, const std::string& user_id,
                       const std::string& code_digest, int64_t expires_at) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare(
        "INSERT OR REPLACE INTO codes (email, type, user_id, code_digest, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return fail(st.error());
    st->bind(1, email).bind(2, type).bind(3, user_id).bind(4, code_digest).bind(5, expires_at);
    return st->run();
}

// Returns the row even when expires_at has passed, and leaves it in place. Comparing the digest,
// checking the expiry and calling delete_code are up to the caller.
Result<std::optional<CodeRecord>> Store::code(const std::string& email, const std::string& type) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare(
        "SELECT user_id, code_digest, expires_at FROM codes WHERE email = ?1 AND type = ?2");
    if (!st) return fail(st.error());
    st->bind(1, email).bind(2, type);
    if (!st->step()) {
        if (auto s = st->status(); !s) return fail(s.error());
        return std::optional<CodeRecord>();
    }
    return std::optional<CodeRecord>(CodeRecord{st->column_text(0).value_or(""),
                                                st->column_text(1).value_or(""), st->column_int(2)});
}

Status Store::delete_code(const std::string& email, const std::string& type) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare("DELETE FROM codes WHERE email = ?1 AND type = ?2");
    if (!st) return fail(st.error());
    st->bind(1, email).bind(2, type);
    return st->run();
}

// Stores the access and refresh digests under one session_id, which is what later lets
// revoke_session find both. A digest that is already present breaks the primary key and is
// returned as an error. The refresh row starts with used_at NULL and revoked 0.
Status Store::add_session_tokens(const std::string& user_id, const std::string& session_id,
                                 const std::string& access_digest, int64_t access_expires_at,
                                 const std::string& refresh_digest, int64_t now) {
    std::lock_guard lock(mutex_);
    auto access = db_.prepare(
        "INSERT INTO access_tokens (digest, user_id, session_id, expires_at) VALUES (?1, ?2, ?3, ?4)");
    if (!access) return fail(access.error());
    access->bind(1, access_digest).bind(2, user_id).bind(3, session_id).bind(4, access_expires_at);
    if (auto s = access->run(); !s) return s;
    auto refresh = db_.prepare(
        "INSERT INTO refresh_tokens (digest, user_id, session_id, created_at) VALUES (?1, ?2, ?3, ?4)");
    if (!refresh) return fail(refresh.error());
    refresh->bind(1, refresh_digest).bind(2, user_id).bind(3, session_id).bind(4, now);
    if (auto s = refresh->run(); !s) return s;
    // Expired access tokens are of no use to anyone; keep the table small.
    auto sweep = db_.prepare("DELETE FROM access_tokens WHERE expires_at < ?1");
    // The result is dropped on purpose: the new tokens are stored by now, and a failed clean-up
    // should not fail the sign-in. The comparison is strict, so a token that expires exactly at
    // now stays until a later sweep.
    if (sweep) (void)sweep->bind(1, now).run();
    return {};
}

// Revoking deletes access rows, so a revoked token looks the same here as one that never existed:
// an empty optional. A row that has expired but has not been swept is still returned, with its
// expires_at.
Result<std::optional<AccessRecord>> Store::access_token(const std::string& digest) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare("SELECT user_id, session_id, expires_at FROM access_tokens WHERE digest = ?1");
    if (!st) return fail(st.error());
    st->bind(1, digest);
    if (!st->step()) {
        if (auto s = st->status(); !s) return fail(s.error());
        return std::optional<AccessRecord>();
    }
    return std::optional<AccessRecord>(AccessRecord{
        st->column_text(0).value_or(""), st->column_text(1).value_or(""), st->column_int(2)});
}

// Used and revoked tokens are returned as well, with both marks in the record, so the caller can
// tell a spent token from an unknown one.
Result<std::optional<RefreshRecord>> Store::refresh_token(const std::string& digest) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare(
        "SELECT user_id, session_id, used_at, revoked, created_at FROM refresh_tokens WHERE digest = ?1");
    if (!st) return fail(st.error());
    st->bind(1, digest);
    if (!st->step()) {
        if (auto s = st->status(); !s) return fail(s.error());
        return std::optional<RefreshRecord>();
    }
    RefreshRecord record{st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                         std::nullopt, st->column_int(3) != 0, st->column_int(4)};
    // SQLite reads NULL as the integer 0, so the null check has to come first, or an unused token
    // would seem to have been used at time 0.
    if (!st->column_is_null(2)) record.used_at = st->column_int(2);
    return std::optional<RefreshRecord>(std::move(record));
}

// The used_at IS NULL condition keeps the first time of use. A token marked at 100 and marked
// again at 160 stays at 100, and the second call changes no row.
Status Store::mark_refresh_used(const std::string& digest, int64_t now) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare("UPDATE refresh_tokens SET used_at = ?2 WHERE digest = ?1 AND used_at IS NULL");
    if (!st) return fail(st.error());
    st->bind(1, digest).bind(2, now);
    return st->run();
}

// Refresh rows are flagged rather than deleted, so refresh_token can still report them as revoked.
// Access rows are deleted, which makes access_token miss them at once. The refresh tokens go
// first, because they are what a session is renewed with.
Status Store::revoke_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto refresh = db_.prepare("UPDATE refresh_tokens SET revoked = 1 WHERE session_id = ?1");
    if (!refresh) return fail(refresh.error());
    refresh->bind(1, session_id);
    if (auto s = refresh->run(); !s) return s;
    auto access = db_.prepare("DELETE FROM access_tokens WHERE session_id = ?1");
    if (!access) return fail(access.error());
    access->bind(1, session_id);
    return access->run();
}

// Both statements use the same condition, so a session loses its refresh and access tokens
// together or keeps both. Other users' sessions are left alone by the user_id test.
Status Store::revoke_user_sessions(const std::string& user_id, const std::string& kept_session_id) {
    std::lock_guard lock(mutex_);
    auto refresh = db_.prepare(
        "UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ?1 AND session_id != ?2");
    if (!refresh) return fail(refresh.error());
    refresh->bind(1, user_id).bind(2, kept_session_id);
    if (auto s = refresh->run(); !s) return s;
    auto access = db_.prepare("DELETE FROM access_tokens WHERE user_id = ?1 AND session_id != ?2");
    if (!access) return fail(access.error());
    access->bind(1, user_id).bind(2, kept_session_id);
    return access->run();
}

// A plain INSERT, unlike put_code: a repeated digest is an error rather than a replacement. One
// user may have several codes outstanding, since the digest is the only key.
Status Store::put_auth_code(const std::string& digest, const std::string& user_id,
                            const std::string& challenge, int64_t expires_at) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare(
        "INSERT INTO auth_codes (digest, user_id, challenge, expires_at) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return fail(st.error());
    st->bind(1, digest).bind(2, user_id).bind(3, challenge).bind(4, expires_at);
    return st->run();
}

// The select and the delete share one hold of the mutex, so two threads using this Store cannot
// both take the same code. An expired code is deleted and returned like any other; the caller must
// check expires_at and the challenge.
Result<std::optional<AuthCodeRecord>> Store::take_auth_code(const std::string& digest) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare("SELECT user_id, challenge, expires_at FROM auth_codes WHERE digest = ?1");
    if (!st) return fail(st.error());
    st->bind(1, digest);
    if (!st->step()) {
        if (auto s = st->status(); !s) return fail(s.error());
        return std::optional<AuthCodeRecord>();
    }
    AuthCodeRecord record{st->column_text(0).value_or(""), st->column_text(1).value_or(""),
                          st->column_int(2)};
    auto del = db_.prepare("DELETE FROM auth_codes WHERE digest = ?1");
    if (!del) return fail(del.error());
    del->bind(1, digest);
    // If the delete fails, the record is withheld and the error returned, so a code that is still
    // in the table is not handed out.
    if (auto s = del->run(); !s) return fail(s.error());
    return std::optional<AuthCodeRecord>(std::move(record));
}

// A week without a row counts as zero words; a row appears only once charge_words has accepted a
// charge. week_start must be the same value that was used when charging, as it is half of the key.
Result<int64_t> Store::words_used(const std::string& user_id, int64_t week_start) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare("SELECT words FROM usage WHERE user_id = ?1 AND week_start = ?2");
    if (!st) return fail(st.error());
    st->bind(1, user_id).bind(2, week_start);
    if (st->step()) return st->column_int(0);
    if (auto s = st->status(); !s) return fail(s.error());
    return int64_t{0};
}

// Reads the count, decides, and adds, all under one hold of the mutex, so charges from other
// threads cannot slip in between.
Result<Charge> Store::charge_words(const std::string& user_id, int64_t week_start, int64_t words,
                                   int64_t limit) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare("SELECT words FROM usage WHERE user_id = ?1 AND week_start = ?2");
    if (!st) return fail(st.error());
    st->bind(1, user_id).bind(2, week_start);
    int64_t used = st->step() ? st->column_int(0) : 0;
    // The line above turns both a missing row and a failed step into 0, so the status has to be
    // checked before that 0 is believed.
    if (auto s = st->status(); !s) return fail(s.error());
    // The test looks at past usage only, so the last accepted charge may pass the limit. With a
    // limit of 2000, 1990 used and 50 asked, the charge goes through and the total is 2040; the
    // next call is refused with used at 2040.
    if (used >= limit) return Charge{true, used};
    // The first charge of a week inserts the row; later ones hit the key conflict and add to it.
    // There, words is the stored count and excluded.words the amount being charged.
    auto add = db_.prepare(
        "INSERT INTO usage (user_id, week_start, words) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (user_id, week_start) DO UPDATE SET words = words + excluded.words");
    if (!add) return fail(add.error());
    add->bind(1, user_id).bind(2, week_start).bind(3, words);
    if (auto s = add->run(); !s) return fail(s.error());
    return Charge{false, used + words};
}

// max with two arguments is SQLite's per-row maximum: refunding 80 from a count of 50 leaves 0,
// not -30. If the week has no row, nothing is updated or created.
Status Store::refund_words(const std::string& user_id, int64_t week_start, int64_t words) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare(
        "UPDATE usage SET words = max(0, words - ?3) WHERE user_id = ?1 AND week_start = ?2");
    if (!st) return fail(st.error());
    st->bind(1, user_id).bind(2, week_start).bind(3, words);
    return st->run();
}

// The body is stored as it arrives, without parsing. The id is left out of the insert because
// SQLite assigns an INTEGER PRIMARY KEY itself.
Status Store::add_heartbeat(const std::string& body, int64_t now) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare("INSERT INTO heartbeats (received_at, body) VALUES (?1, ?2)");
    if (!st) return fail(st.error());
    st->bind(1, now).bind(2, body);
    return st->run();
}

// Same shape as add_heartbeat, but in a table of its own.
Status Store::add_error_report(const std::string& body, int64_t now) {
    std::lock_guard lock(mutex_);
    auto st = db_.prepare("INSERT INTO error_reports (received_at, body) VALUES (?1, ?2)");
    if (!st) return fail(st.error());
    st->bind(1, now).bind(2, body);
    return st->run();
}

}  // namespace nelta::server
