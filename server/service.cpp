/*
 * Assembles the service and keeps its sessions. create opens each part in turn and installs the
 * routes last; bind must then succeed before run serves requests. Requests outside the browser,
 * model and update paths must carry the API key, and require_user or require_caller turns a bearer
 * token into an account. issue_tokens makes a pair of access and refresh tokens and stores their
 * digests; refresh_session replaces a pair under a lock and remembers recent answers, so that a
 * repeated request gets the same one.
 */
#include "server/service.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "core/backend_routes.h"
#include "server/http_util.h"
#include "server/meter.h"
#include "server/secrets.h"
#include "server/updates.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/time_format.h"

namespace nelta::server {
namespace {

// Set by the pre-routing handler and read by the logger on the thread that serves the request, so
// parallel requests do not overwrite each other's start time.
thread_local std::chrono::steady_clock::time_point request_started;

// Pages a browser opens by itself, where it cannot be made to add the apikey header.
bool browser_path(const std::string& path) {
    return path == backend_routes::kAuthorize || path == kLandingPath;
}

}  // namespace

// config_ has to be declared before outbox_ and server_ in the class, because their initialisers
// read it and members are built in declaration order.
Service::Service(ServiceConfig config)
    : config_(std::move(config)),
      outbox_(config_.data_dir / "outbox.jsonl"),
      server_(config_.limits) {}

Result<std::unique_ptr<Service>> Service::create(ServiceConfig config) {
    if (!init_secrets()) return fail("libsodium could not start");
    std::error_code error;
    // An existing directory is not an error here, so a restart passes this step.
    std::filesystem::create_directories(config.data_dir, error);
    if (error) return fail("cannot create " + config.data_dir.string() + ": " + error.message());
    ::chmod(config.data_dir.c_str(), 0700);
    // config is moved from here on; the steps below must read service->config_ instead.
    std::unique_ptr<Service> service(new Service(std::move(config)));
    auto store = Store::open(service->config_.data_dir / "nelta-server.sqlite");
    if (!store) return fail("cannot open the database: " + store.error());
    service->store_ = std::move(store).value();
    auto speech = Synthesizer::create();
    if (!speech) return fail(speech.error());
    service->speech_ = std::move(speech).value();
    service->translator_ =
        std::make_unique<Translator>(TranslatorConfig{.modes = service->config_.apertium_modes});
    service->log("translation: " + std::to_string(service->translator_->pairs().size()) +
                 " language pairs from " + service->config_.apertium_modes.string());
    // The default has to be filled in before the catalog is built from it.
    if (service->config_.models_dir.empty())
        service->config_.models_dir = service->config_.data_dir / "models";
    service->models_ = std::make_unique<ModelCatalog>(service->config_.models_dir);
    service->log("offline models: served from " + service->config_.models_dir.string());
    // Comes last because it dereferences models_, which must exist by then.
    service->install_routes();
    return service;
}

// Uses the wall clock, not the steady one, because these seconds are stored and compared again
// after a restart.
int64_t Service::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Service::log(const std::string& line) {
    // Composed before the lock is taken, so that threads wait for one another only during the
    // write.
    const std::string stamped =
        format_local_timestamp(std::chrono::system_clock::now()) + " " + line + "\n";
    std::lock_guard lock(log_mutex_);
    std::fputs(stamped.c_str(), stderr);
    std::fflush(stderr);
}

void Service::install_routes() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Set before any early answer, so that refused requests are logged with their own time as
        // well.
        request_started = std::chrono::steady_clock::now();
        // No route takes multipart bodies, and the bounded body reader cannot parse them.
        if (req.is_multipart_form_data()) {
            GuardedServer::close_connection_after_answer(res);
            send_json(res, 415, Json{{"message", "Multipart bodies are not accepted."}});
            return httplib::Server::HandlerResponse::Handled;
        }
        // These paths skip the API key check below; the multipart check above still applies to
        // them.
        if (browser_path(req.path) || is_model_path(req.path) || is_update_path(req.path))
            return httplib::Server::HandlerResponse::Unhandled;
        const std::string key = req.get_header_value("apikey");
        if (key.empty()) {
            send_json(res, 401, Json{{"message", "No API key found in request"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!secrets_equal(key, config_.anon_key)) {
            send_json(res, 401, Json{{"message", "Invalid API key"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
        // A route that has already written its own error body keeps it; only bare failures get the
        // general message.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const char* message = res.status == 404   ? "No such endpoint."
                              : res.status == 413 ? "The request body is too large."
                              : res.status == 400 ? "The request could not be read."
                                                  : "The request failed.";
        send_json(res, res.status, Json{{"message", message}});
        return httplib::Server::HandlerResponse::Handled;
    }));
    server_.set_exception_handler(
        [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
            // The exception's text may quote the request; only the path goes to the log.
            log("internal error in " + req.method + " " + req.path);
            send_json(res, 500, Json{{"message", "Internal error."}});
        });
    server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        const int64_t took = whole_milliseconds(std::chrono::steady_clock::now() - request_started);
        // The path only: query strings can hold sign-in codes.
        log(req.method + " " + req.path + " " + std::to_string(res.status) + " " +
            std::to_string(took) + "ms");
    });

    // Routes are installed after the handlers above and before finish_routes closes the set-up.
    install_auth_routes(*this, server_);
    install_rest_routes(*this, server_);
    install_function_routes(*this, server_);
    install_model_routes(*models_, server_);
    install_update_routes(updates_folder(config_.data_dir), server_);
    server_.finish_routes();
}

// Listens on the loopback address only, and returns the port in use. With port 0 the system picks
// one, so the caller must take the number from the result.
Result<int> Service::bind(int port) {
    if (port == 0) {
        port_ = server_.bind_any_port("127.0.0.1");
        if (port_ <= 0) return fail("cannot listen on 127.0.0.1");
        return port_;
    }
    if (!server_.bind_port("127.0.0.1", port)) {
        return fail("cannot listen on 127.0.0.1:" + std::to_string(port) +
                    " (is another service using the port?)");
    }
    // Kept because landing_allowed builds this service's own addresses from it.
    port_ = port;
    return port_;
}

void Service::run() { server_.listen_after_bind(); }

void Service::stop() { server_.stop(); }

bool Service::running() const { return server_.is_running(); }

// Gives the account in the shape that clients receive along with their tokens. Every provider
// yields one identity with the same address and creation time; an account without providers
// reports "email" as its provider and an empty identity list.
Json Service::user_json(const UserRecord& user) const {
    Json metadata = Json::object();
    if (user.full_name) metadata["full_name"] = *user.full_name;
    metadata["email"] = user.email;
    Json identities = Json::array();
    for (const auto& provider : user.providers) {
        identities.push_back(Json{{"provider", provider},
                                  {"user_id", user.id},
                                  {"identity_data", {{"email", user.email}}},
                                  {"created_at", iso_time(user.created_at)}});
    }
    return Json{{"id", user.id},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", user.email},
                {"email_confirmed_at", iso_time(user.created_at)},
                {"phone", ""},
                {"created_at", iso_time(user.created_at)},
                {"updated_at", iso_time(user.updated_at)},
                {"app_metadata",
                 {{"provider", user.providers.empty() ? "email" : user.providers.front()},
                  {"providers", user.providers}}},
                {"user_metadata", metadata},
                {"identities", identities}};
}

// The plain tokens go only into the returned answer; the store receives their digests. Both are
// recorded before the answer is built, so a client is not handed a pair the store has refused.
Result<Json> Service::issue_tokens(const UserRecord& user, const std::string& session_id) {
    const std::string access = random_token();
    const std::string refresh = random_token();
    const int64_t t = now();
    if (auto stored = store_->add_session_tokens(user.id, session_id, secret_digest(access),
                                                 t + kAccessTokenSeconds, secret_digest(refresh), t);
        !stored) {
        return fail(stored.error());
    }
    // The lifetime is given both as a duration and as a point in time; both come from the same t
    // and therefore agree.
    return Json{{"access_token", access},
                {"token_type", "bearer"},
                {"expires_in", kAccessTokenSeconds},
                {"expires_at", t + kAccessTokenSeconds},
                {"refresh_token", refresh},
                {"user", user_json(user)}};
}

// A fresh id opens a new session, whereas refresh_session passes on the old id so that its tokens
// stay in one session.
Result<Json> Service::start_session(const UserRecord& user) { return issue_tokens(user, uuid_v4()); }

// Trades a refresh token for a new pair. On failure the error is already in res and the result is
// empty, so the caller only has to return.
std::optional<Json> Service::refresh_session(const std::string& refresh_token,
                                             httplib::Response& res) {
    const std::string digest = secret_digest(refresh_token);
    const int64_t t = now();
    // One rotation at a time, so that a token cannot be rotated twice by a race.
    std::lock_guard lock(refresh_mutex_);
    // Pruning is also what ends the grace interval, since the lookup below does not check the age
    // again. With an interval of 10 seconds, an answer made at 100 is still there at 110 and gone
    // at 111.
    std::erase_if(recent_refreshes_,
                  [t](const auto& entry) { return entry.second.first < t - kRefreshReuseSeconds; });
    auto record = store_->refresh_token(digest);
    // An error from the store is a 500, whereas a successful lookup that found nothing is an
    // unknown token and gets the 400 below.
    if (!record) {
        auth_error(res, 500, "unexpected_failure", "The session could not be refreshed.");
        return std::nullopt;
    }
    if (!record.value() || record.value()->revoked) {
        auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        return std::nullopt;
    }
    const RefreshRecord& found = *record.value();
    // A token is refused from the very second it reaches its full age, and its session is revoked
    // with it.
    if (t - found.created_at >= kRefreshTokenSeconds) {
        (void)store_->revoke_session(found.session_id);
        auth_error(res, 400, "session_expired", "Invalid Refresh Token: Session Expired");
        return std::nullopt;
    }
    if (found.used_at) {
        // A client that lost the first answer or sent the request twice gets the same pair again,
        // not a second one.
        if (auto recent = recent_refreshes_.find(digest); recent != recent_refreshes_.end())
            return recent->second.second;
        // Reuse after the grace interval: someone else may hold a copy; end the whole session.
        (void)store_->revoke_session(found.session_id);
        auth_error(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        return std::nullopt;
    }
    auto user = store_->user_by_id(found.user_id);
    if (!user || !user.value()) {
        auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        return std::nullopt;
    }
    auto answer = issue_tokens(*user.value(), found.session_id);
    // The old token is marked used only once its successor is stored. If either step fails,
    // nothing is remembered and the client gets a 500.
    if (!answer || !store_->mark_refresh_used(digest, t)) {
        auth_error(res, 500, "unexpected_failure", "The session could not be refreshed.");
        return std::nullopt;
    }
    recent_refreshes_[digest] = {t, answer.value()};
    return answer.value();
}

// For routes that need the account but not the session it was reached through.
std::optional<UserRecord> Service::require_user(const httplib::Request& req, httplib::Response& res,
                                                Family family) {
    auto caller = require_caller(req, res, family);
    if (!caller) return std::nullopt;
    return std::move(caller->user);
}

// Resolves the bearer token to an account and its session. An empty result means that the answer
// is already written.
std::optional<Caller> Service::require_caller(const httplib::Request& req, httplib::Response& res,
                                              Family family) {
    // Every refusal is a 401; the family only selects the error format that the route's clients
    // expect.
    const auto refuse = [&](const std::string& message) {
        switch (family) {
            case Family::Auth: auth_error(res, 401, "bad_jwt", message); break;
            case Family::Rest: rest_error(res, 401, "PGRST301", message); break;
            case Family::Function: function_error(res, 401, "signin", message); break;
        }
    };
    const std::string token = bearer_token(req);
    if (token.empty()) {
        refuse("Sign in to continue.");
        return std::nullopt;
    }
    auto access = store_->access_token(secret_digest(token));
    if (!access) {
        send_json(res, 500, Json{{"message", "Internal error."}});
        return std::nullopt;
    }
    // Expiry counts from the exact second: a token with expires_at 500 works at 499 and is refused
    // at 500.
    if (!access.value() || access.value()->expires_at <= now()) {
        refuse("Your session has expired. Sign in again.");
        return std::nullopt;
    }
    // The account is read anew for each request, so a token whose account no longer exists is
    // refused.
    auto user = store_->user_by_id(access.value()->user_id);
    if (!user || !user.value()) {
        refuse("Your session has expired. Sign in again.");
        return std::nullopt;
    }
    return Caller{std::move(*user.value()), access.value()->session_id};
}

// Decides whether a sign-in may send the browser to redirect_to: it must be one of the known
// pages, either exactly or with further query parameters.
bool Service::landing_allowed(const std::string& redirect_to) const {
    // Parameters added behind a # would belong to the fragment and not to the query.
    if (redirect_to.find('#') != std::string::npos) return false;
    const auto is_page = [&redirect_to](const std::string& page) {
        // An unset landing is empty and would be a prefix of every address, so it must match
        // nothing.
        if (page.empty() || redirect_to.rfind(page, 0) != 0) return false;
        if (redirect_to.size() == page.size()) return true;
        // The next character must begin or extend the query. For a page ending in "/done",
        // "/done?x=1" passes while "/done2" and "/done/x" fail; for one ending in "/done?a=1",
        // only "&" may follow.
        return redirect_to[page.size()] == (page.find('?') == std::string::npos ? '?' : '&');
    };
    // The port that bind recorded, so the check also holds when the system picked it.
    const std::string port = std::to_string(port_);
    return is_page(config_.landing) || is_page("http://127.0.0.1:" + port + kLandingPath) ||
           is_page("http://localhost:" + port + kLandingPath);
}

}  // namespace nelta::server
