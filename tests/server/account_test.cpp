// The weekly meter, plans, billing, the limit, account deletion and telemetry.
#include <sqlite3.h>

#include <thread>

#include "server_fixture.h"
#include "core/backend_routes.h"

namespace nelta::server::testing {
namespace {

// Adds one shortcut to the server fixture: the parsed account record of whoever holds the token.
class AccountTest : public ServerTest {
protected:
    // Only the body is returned, so a refused request shows up as a mismatch in the fields a test
    // compares, not as a status.
    Json account(const std::string& token) {
        return body_json(server->post(backend_routes::kMyAccount, Json::object(), token));
    }
};

TEST_F(AccountTest, MeterFollowsBillingUntilTheLimit) {
    const std::string token = signed_in("meter@example.com");
    EXPECT_EQ(account(token), (Json{{"effective_plan", "free"}, {"words_used", 0}, {"words_limit", 2000},
                                    {"pro_until", nullptr}}));

    // A bill charges a stated number of words without any text to speak; it leaves 10 words of the
    // 2000 here.
    const auto billed = server->post(backend_routes::kSpeech, {{"bill", 1990}}, token);
    ASSERT_EQ(billed.status, 200);
    EXPECT_EQ(body_json(billed)["meter"], (Json{{"used", 1990}, {"limit", 2000}}));

    // Within the allowance a request is served whole, even if it passes the limit.
    const auto spoken = server->post(backend_routes::kSpeech, {{"text", "one two three four five six seven eight nine ten eleven twelve"}}, token);
    ASSERT_EQ(spoken.status, 200);
    // The text has 12 words, so the meter goes from 1990 to 2002 and is reported above the limit,
    // not capped at it.
    EXPECT_EQ(body_json(spoken)["meter"], (Json{{"used", 2002}, {"limit", 2000}}));

    // Used up: speech, streams and bills are refused with the limit shape, and nothing is charged.
    for (const Json& body : {Json{{"text", "More words please."}},
                             Json{{"text", "More words please."}, {"stream", true}}, Json{{"bill", 3}}}) {
        const auto refused = server->post(backend_routes::kSpeech, body, token);
        EXPECT_EQ(refused.status, 402);
        EXPECT_EQ(body_json(refused)["error"], "limit");
        EXPECT_TRUE(body_json(refused)["message"].is_string());
    }
    // Still 2002 after three refusals; had the first of them been charged, its three words would
    // show as 2005.
    EXPECT_EQ(account(token)["words_used"], 2002);
}

// One token is used throughout, so each plan change has to take effect on a session that already
// exists.
TEST_F(AccountTest, AdminPlansChangeTheAllowance) {
    ASSERT_TRUE(server->admin({"create-user", "pro@example.com", "--plan", "pro"}));
    const std::string token = signed_in("pro@example.com");
    EXPECT_EQ(account(token)["effective_plan"], "pro");
    EXPECT_EQ(account(token)["words_limit"], 50000);

    ASSERT_TRUE(server->admin({"set-plan", "pro@example.com", "pro", "--until", "2001-01-01"}));
    EXPECT_EQ(account(token)["effective_plan"], "free");  // the paid period is over
    // A bare date is stored as midnight UTC at its start, and it stays visible after the plan has
    // lapsed.
    EXPECT_EQ(account(token)["pro_until"], "2001-01-01T00:00:00Z");

    ASSERT_TRUE(server->admin({"set-plan", "pro@example.com", "pro", "--until", "2999-12-31"}));
    EXPECT_EQ(account(token)["words_limit"], 50000);
    // The admin command reports failure both for an address without an account and for a plan name
    // it does not know.
    EXPECT_FALSE(server->admin({"set-plan", "nobody@example.com", "pro"}));
    EXPECT_FALSE(server->admin({"set-plan", "pro@example.com", "gold"}));
}

TEST_F(AccountTest, DeletingTheAccountEndsItsSessions) {
    const Json tokens = server->sign_in("gone@example.com");
    const std::string access = secret(tokens["access_token"]);
    const std::string refresh = secret(tokens["refresh_token"]);
    ASSERT_EQ(server->post(backend_routes::kDeleteAccount, Json::object(), access).status, 200);
    EXPECT_EQ(server->get(backend_routes::kUser, access).status, 401);
    // The refresh token dies with the account too; the token route answers 400 where the user
    // route answers 401.
    EXPECT_EQ(server->post(backend_routes::token_grant("refresh_token"), {{"refresh_token", refresh}}).status, 400);
    // Signing in again makes a new, empty account.
    const std::string again = signed_in("gone@example.com");
    EXPECT_EQ(account(again)["words_used"], 0);
}

TEST_F(AccountTest, TelemetryIsStored) {
    const Json heartbeat{{"p_install", "id-1"}, {"p_version", "0.3.18"}, {"p_os", "linux x86_64"},
                         {"p_reads", 3}, {"p_errors", 0}};
    const Json report{{"p_install", "id-1"}, {"p_version", "0.3.18"}, {"p_os", "linux x86_64"},
                      {"p_kind", "js:bar"}, {"p_message", "boom"}, {"p_stack", ""}, {"p_at", 1700000000000}};
    // Built by hand so that the anonymous key is both the apikey and the bearer: telemetry has to
    // work with nobody signed in.
    HttpRequest anonymous = make_request("POST", server->url(backend_routes::kHeartbeat), heartbeat.dump());
    anonymous.headers = {{"apikey", server->anon_key()}, {"Authorization", "Bearer " + server->anon_key()},
                         {"Content-Type", "application/json"}};
    EXPECT_EQ(HttpClient().send(anonymous)->status / 100, 2);
    anonymous.url = server->url(backend_routes::kReportError);
    anonymous.body = report.dump();
    EXPECT_EQ(HttpClient().send(anonymous)->status / 100, 2);

    // The same report with text where the time in milliseconds belongs, so p_at alone causes the
    // refusal.
    Json bad = report;
    bad["p_at"] = "yesterday";
    EXPECT_EQ(server->post(backend_routes::kReportError, bad).status, 400);
    EXPECT_EQ(server->post_raw(backend_routes::kHeartbeat, "nope").status, 400);

    // Reads the rows from the server's own database file, opened read-only beside the running
    // server.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((server->data_dir() / "nelta-server.sqlite").c_str(), &db,
                              SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> bodies;
    // The order of the queries fixes the order of bodies: the heartbeat first, the error report
    // second.
    for (const char* sql : {"SELECT body FROM heartbeats", "SELECT body FROM error_reports"}) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW)
            bodies.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    // Exactly two rows also prove that the two refused requests stored nothing. It is an ASSERT
    // because the next lines index the vector.
    ASSERT_EQ(bodies.size(), 2u);
    // Comparing parsed values leaves key order and spacing of the stored text out of it.
    EXPECT_EQ(Json::parse(bodies[0]), heartbeat);
    EXPECT_EQ(Json::parse(bodies[1]), report);
}

TEST_F(AccountTest, ConcurrentRequestsAreAllServed) {
    const std::string token = signed_in("busy@example.com");
    std::vector<std::thread> threads;
    // Sized before the threads start, so the elements never move and each thread writes its own
    // without a lock.
    std::vector<long> statuses(12, 0);
    for (size_t i = 0; i < statuses.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            const auto response = i % 2 ? server->post(backend_routes::kMyAccount, Json::object(), token)
                                        : server->post(backend_routes::kSpeech, {{"text", "Two words."}}, token);
            statuses[i] = response.status;
        });
    }
    // Joining comes before the statuses are read, and before the locals captured by reference go
    // away.
    for (auto& t : threads) t.join();
    for (long status : statuses) EXPECT_EQ(status, 200);
    // The six even indexes each speak two words, 6 * 2 = 12; a lost update between requests would
    // leave fewer.
    EXPECT_EQ(account(token)["words_used"], 12);
}

TEST_F(AccountTest, UnknownPathsAnswer404) {
    for (const char* path : {"/", "/rest/v1/rpc/nope", "/functions/v1/nope", "/auth/v1/nope"}) {
        const auto response = server->post(path, Json::object());
        EXPECT_EQ(response.status, 404) << path;
        // An unknown path still has to answer with a JSON object, whichever group of routes it
        // falls under.
        EXPECT_TRUE(body_json(response).is_object()) << path;
    }
}

}  // namespace
}  // namespace nelta::server::testing
