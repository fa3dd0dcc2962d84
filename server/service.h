// The service: its HTTP server on 127.0.0.1, the shared parts the routes use, sessions.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>

#include "server/guarded_server.h"
#include "server/models.h"
#include "server/ocr.h"
#include "server/outbox.h"
#include "server/rate_limit.h"
#include "server/speech.h"
#include "server/storage.h"
#include "server/translator.h"
#include "util/json.h"
#include "util/result.h"

namespace nelta::server {

inline constexpr int64_t kAccessTokenSeconds = 3600;
inline constexpr int64_t kCodeSeconds = 600;
inline constexpr int64_t kAuthCodeSeconds = 300;
// However often it is rotated, a refresh token is good for this long after it was issued; the
// program uses its token within the hour, so only an abandoned or stolen one runs out.
inline constexpr int64_t kRefreshTokenSeconds = 30 * 24 * 3600;
// A refresh token presented again this soon after its first use answers the session it already
// produced: the program's concurrent calls may all find the access token expired at once.
inline constexpr int64_t kRefreshReuseSeconds = 10;
inline constexpr const char* kLandingPath = "/auth/landing";

struct ServiceConfig {
    std::string anon_key;
    std::filesystem::path data_dir;
    // A landing page the operator configured; browser sign-ins may return to it or to this
    // service's own.
    std::string landing;
    ConnectionLimits limits;
    // Where the installed Apertium pairs are described; none there, no translation.
    std::filesystem::path apertium_modes = kDefaultApertiumModes;
    // The offline translation models served as a registry; empty: "models" in the data directory.
    std::filesystem::path models_dir;
};

enum class Family { Auth, Rest, Function };

// Who made a request: the user and the session its access token belongs to.
struct Caller {
    UserRecord user;
    std::string session_id;
};

class Service {
public:
    // Opens the data directory (created, owner-only) and its database, starts the speech engine.
    static Result<std::unique_ptr<Service>> create(ServiceConfig config);

    // Binds 127.0.0.1 on `port` (0: any free port); returns the port.
    Result<int> bind(int port);
    // Serves until stop().
    void run();
    // Ends run(); a call before run() has started listening does nothing.
    void stop();
    bool running() const;

    Store& store() { return *store_; }
    Synthesizer& speech() { return *speech_; }
    Translator& translator() { return *translator_; }
    ModelCatalog& models() { return *models_; }
    Outbox& outbox() { return outbox_; }
    RateLimiter& code_requests() { return code_requests_; }
    RateLimiter& sign_in_attempts() { return sign_in_attempts_; }
    std::counting_semaphore<>& recognition_slots() { return recognition_slots_; }
    const ServiceConfig& config() const { return config_; }
    int port() const { return port_; }
    int64_t now() const;

    // One line to standard error with a timestamp. Callers never pass secrets.
    void log(const std::string& line);

    // A new session for the user, as a token answer.
    Result<Json> start_session(const UserRecord& user);
    // Rotates a refresh token; failures are filled into `res` in the authentication shape.
    std::optional<Json> refresh_session(const std::string& refresh_token, httplib::Response& res);
    // The user of the request's bearer token, or nullopt after filling `res` with a 401 (or a 500)
    // in the family's shape.
    std::optional<UserRecord> require_user(const httplib::Request& req, httplib::Response& res,
                                           Family family);
    std::optional<Caller> require_caller(const httplib::Request& req, httplib::Response& res,
                                         Family family);
    Json user_json(const UserRecord& user) const;

    // Whether the browser may be sent to `redirect_to` with a sign-in code: this service's own
    // landing page or the configured one, with a query of the program's own (its state) or none.
    bool landing_allowed(const std::string& redirect_to) const;

private:
    explicit Service(ServiceConfig config);
    Result<Json> issue_tokens(const UserRecord& user, const std::string& session_id);
    void install_routes();

    ServiceConfig config_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Synthesizer> speech_;
    std::unique_ptr<Translator> translator_;
    std::unique_ptr<ModelCatalog> models_;
    Outbox outbox_;
    RateLimiter code_requests_{5, 600};
    RateLimiter sign_in_attempts_{10, 600};
    std::counting_semaphore<> recognition_slots_{kConcurrentRecognitions};
    std::mutex log_mutex_;
    std::mutex refresh_mutex_;
    // Digest of a used refresh token -> when it was used and the answer it produced.
    std::map<std::string, std::pair<int64_t, Json>> recent_refreshes_;
    GuardedServer server_;
    int port_ = 0;
};

void install_auth_routes(Service& service, GuardedServer& server);
void install_rest_routes(Service& service, GuardedServer& server);
void install_function_routes(Service& service, GuardedServer& server);

}  // namespace nelta::server
