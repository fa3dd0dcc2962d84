/*
 * Carries out one administrative command on a data directory and returns the process's exit
 * status. run_admin starts the secrets library before any handler runs, then dispatches on the
 * subcommand. Listing codes and publishing an update work on the directory without opening the
 * account database. The account commands share one path, which checks the argument count,
 * normalizes the address and opens the store before calling a handler. Failures from the store and
 * helpers come back as results and end in problem, which prints them and yields status 1.
 */
#include "server/admin.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "server/http_util.h"
#include "server/meter.h"
#include "server/outbox.h"
#include "server/secrets.h"
#include "server/storage.h"
#include "server/updates.h"
#include "util/random.h"

namespace nelta::server {
namespace {

// Wall-clock time rather than a steady clock, because the values go into the store and must keep
// their meaning after this process ends.
int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns the exit status, so a caller can report and leave in one statement.
int problem(const std::string& text) {
    std::cerr << "nelta-server admin: " << text << "\n";
    return 1;
}

// An existing directory is not an error here. The mode is set on every call, so a directory made
// earlier with wider permissions is narrowed to its owner too.
Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return fail("cannot create " + dir.string() + ": " + error.message());
    ::chmod(dir.c_str(), 0700);
    return Store::open(dir / "nelta-server.sqlite");
}

// Empty both when no date was given and when it cannot be parsed; set_plan checks options.until to
// tell the two apart. Parsing and formatting again gives the store one uniform notation.
std::optional<std::string> pro_until_of(const AdminOptions& options) {
    if (!options.until) return std::nullopt;
    const auto parsed = parse_iso_time(*options.until);
    if (!parsed) return std::nullopt;
    return iso_time(*parsed);
}

// Works on new and existing accounts alike. The plan and password are checked and the hash is made
// before the store is touched, so a bad option changes nothing.
int create_user(Store& store, const AdminOptions& options, const std::string& email) {
    const std::string plan = options.plan.value_or("free");
    if (plan != "free" && plan != "pro") return problem("--plan must be free or pro");
    // Stays empty without a password: an existing account then keeps its own, and a new one gets
    // none, which password_grant refuses to sign in.
    std::string hash;
    if (options.password) {
        if (options.password->size() < 8) return problem("the password needs at least 8 characters");
        auto made = hash_password(*options.password);
        if (!made) return problem(made.error());
        hash = made.value();
    }
    const int64_t t = now_seconds();
    auto existing = store.user_by_email(email);
    if (!existing) return problem(existing.error());
    std::string id;
    if (existing.value()) {
        id = existing.value()->id;
        if (!hash.empty()) {
            if (auto s = store.set_password(id, hash, t); !s) return problem(s.error());
        }
        std::cout << "updated " << email << "\n";
    } else {
        auto created = store.create_user(email, hash, "email", t);
        if (!created) return problem(created.error());
        id = created->id;
        std::cout << "created " << email << "\n";
    }
    // A new account gets a plan in any case, "free" by default. An existing one changes only when
    // a plan was named, so setting a password on a pro account does not move it to free.
    if (options.plan || !existing.value()) {
        if (auto s = store.set_plan(id, plan, std::nullopt, t); !s) return problem(s.error());
    }
    return 0;
}

int set_plan(Store& store, const AdminOptions& options, const std::string& email,
             const std::string& plan) {
    if (plan != "free" && plan != "pro") return problem("the plan must be free or pro");
    // Refused before any write; otherwise a mistyped date would reach the store as no end date at
    // all.
    if (options.until && !pro_until_of(options)) return problem("--until needs a date like 2030-01-31");
    auto user = store.user_by_email(email);
    if (!user) return problem(user.error());
    if (!user.value()) return problem("no user " + email);
    if (auto s = store.set_plan(user.value()->id, plan, pro_until_of(options), now_seconds()); !s)
        return problem(s.error());
    std::cout << email << " is on the " << plan << " plan\n";
    return 0;
}

// The printed token is the only plain copy, since the store receives just its digest.
int refresh_token(Store& store, const std::string& email) {
    auto user = store.user_by_email(email);
    if (!user) return problem(user.error());
    if (!user.value()) return problem("no user " + email);
    // A new session whose access token is already spent: the holder starts with a refresh.
    const std::string refresh = random_token();
    const int64_t t = now_seconds();
    // The access token's plain value is dropped at once, so nobody can present it.
    if (auto s = store.add_session_tokens(user.value()->id, uuid_v4(), secret_digest(random_token()),
                                          t, secret_digest(refresh), t);
        !s) {
        return problem(s.error());
    }
    std::cout << refresh << "\n";
    return 0;
}

int outbox(const AdminOptions& options) {
    std::string email;
    if (options.email) {
        // Normalized because send_code records addresses in that form.
        auto normalized = normalize_email(*options.email);
        if (!normalized) return problem("that is not an e-mail address");
        email = *normalized;
    }
    auto entries = latest_codes(options.data_dir / "outbox.jsonl", email);
    if (!entries) return problem(entries.error());
    for (const auto& entry : entries.value())
        std::cout << entry.email << "\t" << entry.type << "\t" << entry.code << "\t" << entry.sent_at << "\n";
    return 0;
}

// Signs and publishes an artefact; the key file's contents never reach a message.
int publish(const AdminOptions& options) {
    if (options.arguments.size() != 1) return problem("publish-update needs FILE");
    if (!options.version) return problem("publish-update needs --version V");
    if (!options.key) return problem("publish-update needs --key KEYFILE (make one with minisign -G -W)");
    auto published = publish_update(options.data_dir, options.arguments[0], *options.version, *options.key);
    if (!published) return problem(published.error());
    std::cout << "published " << published->file_name << " (version " << published->version
              << ", key " << published->key_id << ") at " << kUpdateManifestRoute << "\n";
    return 0;
}

}  // namespace

int run_admin(const AdminOptions& options) {
    if (!init_secrets()) return problem("libsodium could not start");
    const auto& args = options.arguments;
    if (options.subcommand == "outbox") {
        if (!args.empty()) return problem("outbox takes no arguments");
        return outbox(options);
    }
    if (options.subcommand == "publish-update") return publish(options);
    const bool known = options.subcommand == "create-user" || options.subcommand == "set-plan" ||
                       options.subcommand == "refresh-token";
    // Rejected before open_store, so a mistyped subcommand does not create a data directory.
    if (!known) return problem("unknown subcommand " + options.subcommand);
    const size_t wanted = options.subcommand == "set-plan" ? 2 : 1;
    if (args.size() != wanted) return problem(options.subcommand + " needs " +
                                              (wanted == 2 ? "EMAIL and PLAN" : "EMAIL"));
    // The sign-in routes look accounts up by the normalized address, so accounts made here must
    // use it too.
    const auto email = normalize_email(args[0]);
    if (!email) return problem("that is not an e-mail address");
    auto store = open_store(options.data_dir);
    if (!store) return problem(store.error());
    if (options.subcommand == "create-user") return create_user(**store, options, *email);
    if (options.subcommand == "set-plan") return set_plan(**store, options, *email, args[1]);
    // Only refresh-token is left, as the check for known names has ruled out the rest.
    return refresh_token(**store, *email);
}

}  // namespace nelta::server
