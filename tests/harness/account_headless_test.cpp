/*
 * Runs the headless program as a child process against a local scripted HTTP server and walks it
 * through a whole account session. ScriptedBackend plays the account service and keeps the request
 * bodies, while AccountHeadlessTest writes the build config, feeds JSON lines to the program's
 * standard input and polls its output file. Each step waits for its predecessor's result, because
 * later commands depend on tokens and state from earlier ones. Once the program has exited, the
 * test checks answers, events, queued reports and that no secret reached the output, log or
 * settings.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "headless_fixture.h"
#include "core/backend_routes.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Goes into the build config and is later searched for in everything the program wrote, so it must
// be a text that would not turn up there by chance.
constexpr const char* kAnonKey = "anon-key-for-the-harness";

// Answers "METHOD target" from a script and records every request body by target.
class ScriptedBackend {
public:
    using Handler = std::function<std::pair<int, std::string>(const httplib::Request&)>;

    // Every GET, POST and PUT goes through one handler, which records the body even when the
    // script has no entry; such requests get a 404 with an empty object.
    explicit ScriptedBackend(std::map<std::string, Handler> script) : script_(std::move(script)) {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Handler handler;
            {
                // The lock covers only the record and the lookup. The handler is copied out and
                // called after the lock is released, so a slow one does not hold up other requests
                // or bodies().
                std::lock_guard lock(mutex_);
                bodies_[req.target].push_back(req.body);
                // The target includes the query string, so script keys must carry it too, and
                // grants that differ only there can have separate entries.
                auto found = script_.find(req.method + " " + req.target);
                if (found != script_.end()) handler = found->second;
            }
            const auto [status, body] = handler ? handler(req) : std::pair{404, std::string("{}")};
            res.status = status;
            res.set_content(body, "application/json");
        };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        server_.Put(".*", handle);
        // Binding happens before the thread starts, so the port is known to url() as soon as the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits at most 1000 * 5 ms = 5 seconds for the server to start accepting requests.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    // Stopping makes the listen call return so that the thread can be joined; destroying a
    // joinable std::thread would terminate the test program.
    ~ScriptedBackend() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, as server threads may still be adding bodies. A target
    // that was never requested gives an empty list.
    std::vector<std::string> bodies(const std::string& target) const {
        std::lock_guard lock(mutex_);
        auto found = bodies_.find(target);
        return found == bodies_.end() ? std::vector<std::string>{} : found->second;
    }

private:
    std::map<std::string, Handler> script_;
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> bodies_;
};

std::string tokens(const std::string& access, const std::string& refresh, int expires_in) {
    return Json{{"access_token", access},
                {"refresh_token", refresh},
                {"expires_in", expires_in},
                {"user", {{"email", "user@example.com"}}}}
        .dump();
}

// Runs the harness with its input fed one line at a time, each after the output shows that the
// previous one has done its work, for flows whose steps depend on each other.
class AccountHeadlessTest : public HeadlessTest {
protected:
    // One input line and the test for its completion. The predicate gets all output so far, not
    // just what is new since the step began.
    struct Step {
        Json line;
        std::function<bool(const std::vector<Json>&)> done;
        // When set, makes the line from the output so far instead.
        std::function<Json(const std::vector<Json>&)> line_from_output = nullptr;
    };

    std::vector<Json> run_steps(const std::string& backend_url, const std::vector<Step>& steps) {
        // The temporary stream is closed at the end of this statement, so the config is fully on
        // disk before the program starts.
        std::ofstream(root_ / "build.json") << Json{
            {"backendUrl", backend_url},
            {"anonKey", kAnonKey},
            {"signinLanding",
             "https://nelta.example/landing"}}.dump();
        const std::string command =
            std::string(NELTA_HEADLESS_PATH) + " --config-dir '" + (root_ / "config").string() +
            "' --data-dir '" + (root_ / "data").string() + "' --build-config '" +
            (root_ / "build.json").string() + "' > '" + (root_ / "output.jsonl").string() +
            "' 2> '" + (root_ / "stderr.txt").string() + "'";
        // popen gives a pipe in one direction only, here to the program's input. Output and errors
        // are therefore redirected to files, which the steps read back.
        FILE* input = ::popen(command.c_str(), "w");
        if (input == nullptr) {
            ADD_FAILURE() << "cannot start the harness";
            return {};
        }
        for (const auto& step : steps) {
            const Json line =
                step.line_from_output ? step.line_from_output(read_lines(root_ / "output.jsonl")) : step.line;
            // The newline ends the command and the flush pushes it through the stdio buffer.
            // Without the flush the program would not see the line and the wait below would run
            // out.
            const std::string text = line.dump() + "\n";
            std::fwrite(text.data(), 1, text.size(), input);
            std::fflush(input);
            // A generous bound: reaching it means the step never finished.
            const auto give_up = std::chrono::steady_clock::now() + 20s;
            // On timeout the failure is recorded and only this wait ends; the remaining steps are
            // still sent.
            while (!step.done(read_lines(root_ / "output.jsonl"))) {
                if (std::chrono::steady_clock::now() > give_up) {
                    ADD_FAILURE() << "no result for " << step.line.dump();
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        // pclose ends the program's input and waits for it to exit, so the output read afterwards
        // is complete. An abnormal end gives -1, which no expected exit code matches.
        const int status = ::pclose(input);
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return read_lines(root_ / "output.jsonl");
    }

    // The step is done once an answer with this id appears, so ids must be unique within a run; a
    // reused one would count as done at once. The id is captured by value because the predicate
    // outlives this call.
    static Step call(int id, const char* cmd, const Json& args = Json::object()) {
        return {{{"id", id}, {"cmd", cmd}, {"args", args}},
                [id](const std::vector<Json>& lines) { return answer(lines, id).has_value(); }};
    }

    static std::vector<Json> events(const std::vector<Json>& lines, const std::string& name) {
        std::vector<Json> out;
        for (const auto& line : lines) {
            if (line.value("event", "") == name) out.push_back(line["payload"]);
        }
        return out;
    }
};

// The order of steps matters: a refused password, a code sign-in with a short-lived token, calls
// that need its refresh, a browser sign-in, a report the backend refuses, then sign-out.
TEST_F(AccountHeadlessTest, SignInAccountAndSignOutWithoutLeakingSecrets) {
    ScriptedBackend backend({
        {"POST " + std::string(backend_routes::kOtp),
         [](const httplib::Request&) {
             return std::pair{200, std::string("{}")};
         }},
        {"POST " + backend_routes::token_grant("password"),
         [](const httplib::Request&) {
             return std::pair{400,
                              std::string(R"({"error_description":"Invalid login credentials"})")};
         }},
        // Expires at once, so the next call refreshes it.
        {"POST " + std::string(backend_routes::kVerify),
         [](const httplib::Request&) {
             return std::pair{200, tokens("ACCESS-SECRET-1", "REFRESH-SECRET-1", 30)};
         }},
        {"POST " + backend_routes::token_grant("refresh_token"),
         [](const httplib::Request&) {
             return std::pair{200, tokens("ACCESS-SECRET-2", "REFRESH-SECRET-2", 3600)};
         }},
        {"POST " + backend_routes::token_grant("pkce"),
         [](const httplib::Request&) {
             return std::pair{200, tokens("ACCESS-SECRET-3", "REFRESH-SECRET-3", 3600)};
         }},
        {"POST " + std::string(backend_routes::kMyAccount),
         [](const httplib::Request&) {
             return std::pair{
                 200,
                 std::string(
                     R"({"effective_plan":"pro","words_used":42,"words_limit":50000,"pro_until":"2030-01-01"})")};
         }},
        {"GET " + std::string(backend_routes::kUser),
         [](const httplib::Request& req) {
             // Only the refreshed token is good by now.
             if (req.get_header_value("Authorization") != "Bearer ACCESS-SECRET-2") {
                 // A request still carrying ACCESS-SECRET-1 ends here, so the account details can
                 // only come back after the refresh.
                 return std::pair{401, std::string(R"({"msg":"bad token"})")};
             }
             return std::pair{200,
                              std::string(R"({"email":"user@example.com","created_at":"2024-05-01",
                 "user_metadata":{"full_name":"Una User"},"identities":[{"provider":"email"}]})")};
         }},
        {"POST " + std::string(backend_routes::kReportError),
         [](const httplib::Request&) {
             return std::pair{503, std::string("{}")};
         }},
    });

    // Counts events over the whole run. The browser step waits for two, because the code sign-in
    // has already sent the first.
    const auto auth_events_reach = [](size_t count) {
        return [count](const std::vector<Json>& lines) {
            return events(lines, "nelta:auth").size() >= count;
        };
    };
    const auto lines = run_steps(
        backend.url(),
        {
            call(1, "auth_send_code", {{"email", " User@Example.com "}}),
            call(2, "auth_password",
                 {{"email", "user@example.com"}, {"password", "Password-Secret-1"}}),
            call(3, "auth_verify", {{"email", "user@example.com"}, {"code", "CODE-SECRET-1"}}),
            call(4, "auth_status"),
            call(5, "account_details"),
            call(6, "auth_google"),
            // The callback carries the state the program put in the landing address.
            {{}, auth_events_reach(2),
             [](const std::vector<Json>& so_far) {
                 std::string state;
                 for (const auto& line : so_far) {
                     if (!line.contains("open")) continue;
                     const std::string opened = line["open"];
                     // The landing address is nested in the opened one, so its "=" appears as %3D.
                     // "state%3D" is 8 characters long: from "state%3Dabc&x" the value taken is
                     // "abc". With no "&" after it, substr simply runs to the end of the text.
                     const auto at = opened.find("state%3D");
                     if (at != std::string::npos)
                         state = opened.substr(at + 8, opened.find('&', at) - at - 8);
                 }
                 return Json{{"id", 7},
                             {"launch", Json::array({"nelta://auth?code=PKCE-CODE-SECRET&state=" + state})}};
             }},
            call(8, "report_error", {{"kind", "js:hub"}, {"message", "boom"}}),
            call(9, "auth_sign_out"),
        });
    ASSERT_EQ(exit_code_, 0);

    EXPECT_EQ(answer(lines, 1).value()["ok"], nullptr);
    EXPECT_EQ(answer(lines, 2).value()["err"],
              "Wrong email or password. You can always sign in with an emailed code instead.");
    // Plan, word counts and end date come from the scripted account reply, where they are named
    // effective_plan, words_used, words_limit and pro_until.
    const Json signed_in = Json::parse(R"({"signedIn":true,"email":"user@example.com","plan":"pro",
        "proUntil":"2030-01-01","offline":false,"wordsUsed":42,"wordsLimit":50000})");
    EXPECT_EQ(answer(lines, 3).value()["ok"].dump(), signed_in.dump());
    EXPECT_EQ(answer(lines, 4).value()["ok"].dump(), signed_in.dump());
    EXPECT_EQ(
        answer(lines, 5).value()["ok"],
        Json::parse(
            R"({"email":"user@example.com","name":"Una User","providers":["email"],"createdAt":"2024-05-01"})"));
    EXPECT_EQ(answer(lines, 6).value()["ok"], nullptr);
    EXPECT_EQ(answer(lines, 9).value()["ok"], nullptr);

    const Json signed_out = Json::parse(R"({"signedIn":false,"email":null,"plan":"","proUntil":null,
        "offline":false,"wordsUsed":0,"wordsLimit":0})");
    const auto auth = events(lines, "nelta:auth");
    // Exactly three: neither the refused password nor the token refresh may announce a change.
    ASSERT_EQ(auth.size(), 3u);
    EXPECT_EQ(auth[0].dump(), signed_in.dump());  // code sign-in
    EXPECT_EQ(auth[1].dump(), signed_in.dump());  // browser sign-in
    EXPECT_EQ(auth[2].dump(), signed_out.dump());
    EXPECT_TRUE(events(lines, "nelta:auth-error").empty());

    // The report stays queued, as the backend refused it.
    const auto queued = read_lines(root_ / "config" / "pending_errors.jsonl");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["kind"], "js:hub");
    EXPECT_EQ(queued[0]["message"], "boom");
    // Shows that sending was really tried, so the report is not in the queue merely for want of an
    // attempt.
    EXPECT_FALSE(backend.bodies(backend_routes::kReportError).empty());

    const std::string log = read_text(root_ / "config" / "nelta.log");
    // Finding these lines also proves that the log was written and read, without which the search
    // for secrets in it would pass on nothing.
    EXPECT_NE(log.find("browser sign-in started"), std::string::npos);
    EXPECT_NE(log.find("browser sign-in completed"), std::string::npos);

    const auto pkce = backend.bodies(backend_routes::token_grant("pkce"));
    ASSERT_EQ(pkce.size(), 1u);
    const std::string verifier = Json::parse(pkce[0])["code_verifier"];
    // The length check also guards the loop below: an empty verifier would be found at position 0
    // of any text.
    ASSERT_EQ(verifier.size(), 64u);
    const std::string stderr_text = read_text(root_ / "stderr.txt");
    const std::string output = read_text(root_ / "output.jsonl");
    // The token entries are prefixes, so "ACCESS-SECRET" catches all three access tokens, numbered
    // 1 to 3, and "REFRESH-SECRET" their refresh tokens.
    for (const std::string& secret :
         {std::string("Password-Secret-1"), std::string("CODE-SECRET-1"),
          std::string("ACCESS-SECRET"), std::string("REFRESH-SECRET"),
          std::string("PKCE-CODE-SECRET"), verifier, std::string(kAnonKey)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
        EXPECT_EQ(stderr_text.find(secret), std::string::npos) << secret << " on standard error";
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in the output";
        EXPECT_EQ(read_text(root_ / "config" / "settings.json").find(secret), std::string::npos)
            << secret;
    }
}

}  // namespace
}  // namespace nelta
