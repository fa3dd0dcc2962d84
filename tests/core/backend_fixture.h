// A scripted backend on loopback (cpp-httplib) and an App over the fakes whose build
// configuration points at it, for the account, sign-in and telemetry tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/read_log.h"
#include "core/settings.h"
#include "test_support.h"
#include "util/time_format.h"

namespace nelta::testing {

// config_for puts this into the build configuration, and the tests compare the apikey header with
// it, so both sides must keep using this one constant.
inline constexpr const char* kTestAnonKey = "anon.key.for-tests";
// The space, question mark and equals sign need percent-encoding once this address is placed
// inside another URL's query.
inline constexpr const char* kTestLanding = "https://nelta.example/signin landing?x=1";

// One request as the backend saw it.
struct SeenRequest {
    std::string method;
    std::string target;  // path and query
    std::string body;
    httplib::Headers headers;

    // An absent header and an empty one both give an empty string; use has_header where the
    // difference matters.
    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    // Parsing runs with exceptions off, so a malformed body gives a discarded value instead of
    // throwing inside a test or handler.
    Json json() const { return Json::parse(body, nullptr, false); }
};

struct Reply {
    int status = 200;
    std::string body = "{}";
};

// Answers "METHOD target" from a script; unscripted requests get 404. Every request is recorded.
class ScriptedBackend {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    ScriptedBackend() {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            SeenRequest seen{req.method, req.target, req.body, req.headers};
            // The handler is copied out under the lock and called after it is dropped. A handler
            // may call hold(), which takes the same non-recursive mutex, and other requests must
            // still get through meanwhile.
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
                // The lookup is exact and includes the query, so a script for "GET /a" does not
                // answer "GET /a?x=1".
                auto found = script_.find(req.method + " " + req.target);
                if (found != script_.end()) handler = found->second;
            }
            const Reply reply = handler ? handler(seen) : Reply{404, R"({"msg":"not scripted"})"};
            res.status = reply.status;
            res.set_content(reply.body, "application/json");
            changed_.notify_all();
        };
        // Only these methods are routed to handle; a DELETE, for instance, would leave no entry in
        // seen_.
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        server_.Put(".*", handle);
        // Binding happens before the thread starts, so the port is already known when url() is
        // first called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits up to about 5 s (1000 rounds of 5 ms) for the server to run, so that a test's
        // first request does not race the listening thread.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~ScriptedBackend() {
        // Handlers blocked in hold() must be let go first, or shutting down would wait for them.
        // The join then ends the thread before the members it uses are destroyed.
        release();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void on(const std::string& method_and_target, Handler handler) {
        std::lock_guard lock(mutex_);
        // A second script for the same key replaces the first and applies to requests that arrive
        // later.
        script_[method_and_target] = std::move(handler);
    }
    void reply(const std::string& method_and_target, int status, std::string body) {
        on(method_and_target, [status, body](const SeenRequest&) { return Reply{status, body}; });
    }

    std::vector<SeenRequest> requests(const std::string& target = {}) const {
        // Returns a copy made under the lock, since server threads may still be appending. The
        // filter compares path and query but not the method.
        std::lock_guard lock(mutex_);
        std::vector<SeenRequest> out;
        for (const auto& r : seen_) {
            if (target.empty() || r.target == target) out.push_back(r);
        }
        return out;
    }

    // For handlers that must not answer until the test lets them (time-outs).
    void hold() {
        std::unique_lock lock(mutex_);
        // The flag is never reset, so a hold() after release() returns at once. The 10 s cap keeps
        // a forgotten release() from hanging the run.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    // Guards script_, seen_ and released_; mutable so that requests() can lock it while const.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::map<std::string, Handler> script_;
    std::vector<SeenRequest> seen_;
};

// A loopback address where nothing listens: every call gets no answer.
inline std::string unreachable_url() {
    // Binding to port 0 makes the system pick a free port, getsockname reads which one, and
    // closing the socket leaves it without a listener.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

inline BuildConfig config_for(const std::string& backend_url) {
    BuildConfig config = default_build_config();
    config.backend_url = backend_url;
    config.anon_key = kTestAnonKey;
    config.signin_landing = kTestLanding;
    return config;
}

// The core over fakes, talking to `backend_url`, with its state created from `settings`.
struct BackendApp : FakeServices {
    explicit BackendApp(const std::string& backend_url, Settings settings = default_settings(),
                        bool with_read_log = false)
        : paths(root.path() / "config", root.path() / "data", root.path() / "tmp"),
          app(config_for(backend_url),
              services(paths, clock),
              2) {
        // A fixed id gives tests a known value unless they pass their own.
        if (settings.installId.empty()) settings.installId = "install-1";
        std::optional<SqliteDatabase> read_log;
        if (with_read_log) {
            auto opened = open_read_log(root.path() / "config");
            // EXPECT is used because ASSERT contains a return statement that a constructor cannot
            // compile.
            EXPECT_TRUE(opened) << opened.error();
            if (opened) read_log.emplace(std::move(opened).value());
        }
        app.create_state(std::move(settings), std::move(read_log));
    }

    // Adds a read of today to the read log under `account`.
    void add_read(const std::string& account) {
        // Needs with_read_log = true, because db is dereferenced without a check. A failed ASSERT
        // leaves only the lambda, not the calling test.
        app.state().stats.with([&](std::optional<SqliteDatabase>& db) {
            auto insert =
                db->prepare("INSERT INTO reads (started_at, day, account) VALUES (?1, ?2, ?3)");
            ASSERT_TRUE(insert);
            const auto now = std::chrono::system_clock::now();
            insert->bind(1, int64_t{1})
                .bind(2, format_local_time(now, "%Y-%m-%d"))
                .bind(3, account);
            insert->step();
        });
    }

    // Accounts of the read log's rows, one entry per row, in row order.
    std::vector<std::string> read_accounts() {
        std::vector<std::string> accounts;
        app.state().stats.with([&](std::optional<SqliteDatabase>& db) {
            auto query = db->prepare("SELECT account FROM reads ORDER BY id");
            ASSERT_TRUE(query);
            while (query->step()) accounts.push_back(query->column_text(0).value_or("<null>"));
        });
        return accounts;
    }

    std::string log_text() const { return read_file(config_dir() / "nelta.log"); }

    std::filesystem::path config_dir() const { return root.path() / "config"; }

    std::optional<std::string> stored_token() {
        // Reads the fake store directly, so the developer override that stored_refresh_token
        // prefers has no effect here.
        return credentials.read(kCredentialService, "supabase-refresh-token");
    }

    // Payloads of "nelta:auth" (or another event) in order.
    std::vector<Json> events(const std::string& name = "nelta:auth") const {
        std::vector<Json> out;
        for (const auto& e : shell.events(name)) out.push_back(e["payload"]);
        return out;
    }

    // Declaration order matters: paths is built from root, and app from paths and clock.
    // Destruction runs in reverse, so app goes before the directory it works in.
    TempDir root;
    FixedPaths paths;
    ManualClock clock{std::chrono::system_clock::now()};
    App app;
};

// A request line as the scripted backend records it: "POST /auth/v1/otp".
inline std::string post(std::string_view path) {
    // The single space matches the key that ScriptedBackend builds from method and target.
    return "POST " + std::string(path);
}

// A token answer as the authentication service sends it.
inline std::string token_answer(const std::string& access, const std::string& refresh,
                                int64_t expires_in = 3600,
                                const std::optional<std::string>& email = std::nullopt) {
    Json body = {{"access_token", access},
                 {"refresh_token", refresh},
                 {"expires_in", expires_in},
                 {"token_type", "bearer"}};
    // Without an email the whole user object is left out, which lets tests cover answers that
    // carry no user.
    if (email) body["user"] = {{"email", *email}, {"id", "u-1"}};
    return body.dump();
}

}  // namespace nelta::testing
