// The backend client: failure texts, token answers, sessions, refresh and access tokens against
// a scripted loopback backend.
#include "core/backend.h"

#include <cstdlib>

#include "backend_fixture.h"
#include "core/backend_routes.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::BackendApp;
using testing::post;
using testing::Reply;
using testing::ScriptedBackend;
using testing::SeenRequest;
using testing::token_answer;

// Serves bare as the filter for requests() and, through post(), as the script key, so both refer
// to the same target.
const std::string kRefreshPath = backend_routes::token_grant("refresh_token");

// Sets or clears the developer override for one test and restores it afterwards.
class ScopedOverride {
public:
    // The old value is copied before the variable changes, because setenv and unsetenv may
    // invalidate the pointer from getenv. A null value clears the variable, while an empty string
    // would set it to empty.
    explicit ScopedOverride(const char* value) {
        if (const char* old = std::getenv(kDevRefreshTokenVariable)) previous_ = old;
        if (value != nullptr) {
            ::setenv(kDevRefreshTokenVariable, value, 1);
        } else {
            ::unsetenv(kDevRefreshTokenVariable);
        }
    }
    // Runs also when an ASSERT returns early from the test, so one failure does not leak its
    // override into later tests in the process.
    ~ScopedOverride() {
        if (previous_) {
            ::setenv(kDevRefreshTokenVariable, previous_->c_str(), 1);
        } else {
            ::unsetenv(kDevRefreshTokenVariable);
        }
    }

private:
    // Empty means the variable was not set at all, so the destructor removes it; a variable that
    // was set to "" is restored as "".
    std::optional<std::string> previous_;
};

// The order of preference is msg, error_description, message. The first key present decides: if
// its value is not a string, later keys are not tried and the raw body is the text.
TEST(ServiceErrorText, TakesTheFirstPresentKeyOnlyWhenItIsAString) {
    struct Case {
        long status;
        std::string body;
        std::string expected;
    };
    // Two rows need a closer look. The lone 0xff byte is not valid UTF-8 and comes back as U+FFFD,
    // the three bytes EF BF BD. Status 429 gives the fixed text whatever the body holds, even when
    // msg is a usable string.
    const std::vector<Case> cases = {
        {400, R"({"msg":"A","error_description":"B","message":"C"})", "A"},
        {400, R"({"error_description":"Bad","message":"Other"})", "Bad"},
        {422, R"({"code":422,"message":"M"})", "M"},
        {400, R"({"msg":5,"message":"x"})", R"({"msg":5,"message":"x"})"},
        {400, R"({"msg":null,"message":"x"})", R"({"msg":null,"message":"x"})"},
        {400, R"({"error":"only"})", R"({"error":"only"})"},
        {500, "upstream went away", "upstream went away"},
        {400, "", ""},
        {400, "bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {429, R"({"msg":"slow down"})", kTooManyAttempts},
        {429, "", kTooManyAttempts},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        response.status = c.status;
        response.body = c.body;
        // The body is printed on failure because the loop would otherwise not show which row
        // broke.
        EXPECT_EQ(service_error_text(response), c.expected) << c.body;
    }
}

TEST(TokenResponse, ReadsRequiredKeysAndNeverQuotesTheBody) {
    // The extra key must be ignored, so new fields from the service do not break sign-in.
    const auto good = read_token_response(
        R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{"email":"x@y.z"},"extra":1})");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->access_token, "a");
    EXPECT_EQ(good->refresh_token, "r");
    EXPECT_EQ(good->expires_in, 3600u);
    ASSERT_TRUE(good->user && good->user->email);
    EXPECT_EQ(*good->user->email, "x@y.z");

    // A lifetime of 0 is accepted, and a null email counts as no email while the user itself stays
    // present.
    const auto no_email = read_token_response(
        R"({"access_token":"a","refresh_token":"r","expires_in":0,"user":{"email":null}})");
    ASSERT_TRUE(no_email);
    EXPECT_FALSE(no_email->user->email);

    // Covers a missing expires_in, a missing refresh_token, lifetimes that are negative,
    // fractional or quoted, a numeric access token, truncated JSON, and a body that is not an
    // object.
    for (const std::string body : {
             R"({"access_token":"SECRET-1","refresh_token":"SECRET-2"})",
             R"({"access_token":"SECRET-1","expires_in":5})",
             R"({"access_token":"SECRET-1","refresh_token":"SECRET-2","expires_in":-1})",
             R"({"access_token":"SECRET-1","refresh_token":"SECRET-2","expires_in":1.5})",
             R"({"access_token":"SECRET-1","refresh_token":"SECRET-2","expires_in":"60"})",
             R"({"access_token":7,"refresh_token":"SECRET-2","expires_in":60})",
             R"({"access_token":"SECRET-1","refresh_token":"SECRET-2)",
             R"(["SECRET-1"])",
         }) {
        const auto read = read_token_response(body);
        ASSERT_FALSE(read) << body;
        EXPECT_FALSE(read.error().empty());
        // Error texts can end up in front of a user or in a log, so they must not carry any part
        // of a token, even when the JSON itself fails to parse.
        EXPECT_EQ(read.error().find("SECRET"), std::string::npos) << read.error();
    }
}

TEST(SessionFromTokens, ExpiresAMinuteEarlyAndFallsBackForTheEmail) {
    // A made-up time point makes the expected expiry exact, with no dependence on when the test
    // runs.
    const auto now = std::chrono::steady_clock::time_point(1000h);
    TokenResponse tokens{"a", "r", 3600, std::nullopt};
    auto session = session_from_tokens(tokens, "fallback@x.y", now);
    // 3600 s less the 60 s margin leaves 3540 s. The answer has no user, so the fallback email is
    // taken.
    EXPECT_EQ(session.expires_at, now + 3540s);
    EXPECT_EQ(session.email, "fallback@x.y");

    // 30 s is shorter than the margin; the expiry is clamped to now rather than landing 30 s in
    // the past. The email from the answer wins over the fallback.
    tokens.expires_in = 30;
    tokens.user = UserInfo{"user@x.y"};
    session = session_from_tokens(tokens, "fallback@x.y", now);
    EXPECT_EQ(session.expires_at, now);
    EXPECT_EQ(session.email, "user@x.y");

    // A user without an email is treated like no user: the fallback applies, here an empty one.
    tokens.user = UserInfo{std::nullopt};
    EXPECT_EQ(session_from_tokens(tokens, "", now).email, "");
}

TEST(RefreshSession, SendsThePublicHeadersAndStoresTheRotatedToken) {
    ScriptedBackend backend;
    backend.reply(post(kRefreshPath), 200, token_answer("access-2", "refresh-2"));
    BackendApp fake(backend.url());

    const auto session = refresh_session(fake.app, "refresh-1");
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->access_token, "access-2");
    EXPECT_EQ(session->email, "");  // no user in the answer, and a refresh has no fallback
    // The service hands out a new refresh token with each refresh, so the stored one has to be
    // replaced, or the next start would send a used token.
    EXPECT_EQ(fake.stored_token(), "refresh-2");

    const auto seen = backend.requests(kRefreshPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("apikey"), testing::kTestAnonKey);
    // The refresh token in the body identifies the user, so this call goes out with the public
    // headers and no bearer token.
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // Comparing the whole object also catches additional fields in the body.
    EXPECT_EQ(seen[0].json(), (Json{{"refresh_token", "refresh-1"}}));
}

TEST(RefreshSession, FailureShapes) {
    ScriptedBackend backend;
    backend.reply(
        post(kRefreshPath), 400,
        R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})");
    BackendApp refused(backend.url());
    auto result = refresh_session(refused.app, "r");
    ASSERT_FALSE(result);
    // The text comes from error_description; the short code under "error" is not used. The prefix
    // tells a refusal from the "offline: " case below.
    EXPECT_EQ(result.error(), "session: Invalid Refresh Token: Already Used");

    BackendApp offline(testing::unreachable_url());
    result = refresh_session(offline.app, "r");
    ASSERT_FALSE(result);
    // rfind with position 0 tests for a prefix. The next check requires some reason after it,
    // without fixing the wording, which depends on the transport.
    EXPECT_EQ(result.error().rfind("offline: ", 0), 0u) << result.error();
    EXPECT_GT(result.error().size(), std::string("offline: ").size());

    ScriptedBackend garbled;
    // Status 200 alone is not success: this answer lacks refresh_token and expires_in.
    garbled.reply(post(kRefreshPath), 200, R"({"access_token":"a"})");
    BackendApp unreadable(garbled.url());
    result = refresh_session(unreadable.app, "r");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("The sign-in service sent an unreadable answer", 0), 0u);
    // An answer that cannot be read must leave the store untouched.
    EXPECT_FALSE(unreadable.stored_token());
}

TEST(AccessToken, WithoutSessionOrStoredTokenAsksForSignInWithoutARequest) {
    // A developer's own environment may hold the override, which would supply a token and cause a
    // request.
    ScopedOverride no_override(nullptr);
    ScriptedBackend backend;
    BackendApp fake(backend.url());
    const auto token = access_token(fake.app);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "signin");
    // With no target given, requests() returns everything received, so this rules out calls to
    // other routes too.
    EXPECT_TRUE(backend.requests().empty());
}

TEST(AccessToken, RefreshesFromTheStoreThenOnlyWhenExpired) {
    ScopedOverride no_override(nullptr);
    ScriptedBackend backend;
    int refreshes = 0;
    // Call n answers with access-n and refresh-(n+1), so the values show which refresh produced a
    // token and which token the next one must send.
    backend.on(post(kRefreshPath), [&](const SeenRequest&) {
        ++refreshes;
        // The first session is already expired (30 s is within the minute's margin).
        return Reply{200, token_answer("access-" + std::to_string(refreshes),
                                       "refresh-" + std::to_string(refreshes + 1),
                                       refreshes == 1 ? 30 : 3600)};
    });
    BackendApp fake(backend.url());
    // Only the store is filled and the session slot is left empty, so the first call has to start
    // from the stored token.
    ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "refresh-1"));

    EXPECT_EQ(access_token(fake.app).value(), "access-1");
    EXPECT_EQ(access_token(fake.app).value(), "access-2");  // expired at once: refreshed again
    EXPECT_EQ(access_token(fake.app).value(), "access-2");  // valid: no request
    // The second session lasts 3600 - 60 = 3540 s. At 3539 s it is still used; one second later
    // now equals the expiry, which already counts as expired.
    fake.clock.advance(3539s);
    EXPECT_EQ(access_token(fake.app).value(), "access-2");
    fake.clock.advance(1s);
    EXPECT_EQ(access_token(fake.app).value(), "access-3");

    // Each refresh used the token the previous one handed out.
    std::vector<std::string> sent;
    for (const auto& r : backend.requests(kRefreshPath)) sent.push_back(r.json()["refresh_token"]);
    EXPECT_EQ(sent, (std::vector<std::string>{"refresh-1", "refresh-2", "refresh-3"}));
    EXPECT_EQ(fake.stored_token(), "refresh-4");
    // Slot and store must hold the same rotated token, since a refresh takes it from the slot
    // while a new start takes it from the store.
    EXPECT_EQ(fake.app.state().session.get()->refresh_token, "refresh-4");
}

TEST(AccessToken, FailedRefreshMapsToOfflineOrSigninAndClearsNothing) {
    ScopedOverride no_override(nullptr);
    struct Case {
        std::string name;
        std::function<void(ScriptedBackend&)> script;
        bool reachable;
        std::string expected;
    };
    // Only a missing answer or a time-out means "offline". Once the service has answered, whether
    // with 401, 429 or an unreadable 200, the result is "signin".
    const std::vector<Case> cases = {
        {"no answer", {}, false, "offline"},
        {"time-out",
         [](ScriptedBackend& b) {
             // The reply after hold() is a valid one, so the case ends as "offline" only because
             // the client gave up first.
             b.on(post(kRefreshPath), [&b](const SeenRequest&) {
                 b.hold();
                 return Reply{200, token_answer("late", "late")};
             });
         },
         true, "offline"},
        {"refused",
         [](ScriptedBackend& b) {
             b.reply(post(kRefreshPath), 401, R"({"msg":"no"})");
         },
         true, "signin"},
        {"too many",
         [](ScriptedBackend& b) { b.reply(post(kRefreshPath), 429, "{}"); }, true,
         "signin"},
        {"unreadable",
         [](ScriptedBackend& b) { b.reply(post(kRefreshPath), 200, "<html>"); },
         true, "signin"},
    };
    for (const auto& c : cases) {
        ScriptedBackend backend;
        // The "no answer" row has an empty function, and calling that would throw.
        if (c.script) c.script(backend);
        BackendApp fake(c.reachable ? backend.url() : testing::unreachable_url());
        // Keeps the time-out row quick. It must stay well below the 10 s cap in hold(), or the
        // held handler would answer 200 in time.
        fake.app.backend.account_timeout = 300ms;
        ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "stored"));
        // An expired session in the slot is refreshed with its own token and must survive.
        const Session expired{"old-access", "slot-refresh", "me@x.y", fake.clock.monotonic_now()};
        fake.app.state().session.set(expired);

        const auto token = access_token(fake.app);
        // Called only after access_token has returned, so the late answer cannot turn the time-out
        // into a success.
        backend.release();
        ASSERT_FALSE(token) << c.name;
        EXPECT_EQ(token.error(), c.expected) << c.name;
        // A failed refresh may be temporary, so neither the stored token nor the session is
        // dropped and a later call can try again.
        EXPECT_EQ(fake.stored_token(), "stored") << c.name;
        const auto slot = fake.app.state().session.get();
        ASSERT_TRUE(slot) << c.name;
        EXPECT_EQ(slot->refresh_token, "slot-refresh") << c.name;
        // The unreachable row never contacts this backend, so at(0) would throw there. For the
        // others, the token sent shows that the slot is preferred over the store.
        if (c.reachable) {
            EXPECT_EQ(backend.requests(kRefreshPath).at(0).json()["refresh_token"], "slot-refresh");
        }
    }
}

TEST(AccessToken, TwoCallersRefreshAtOnceWithoutWaitingForEachOther) {
    ScopedOverride no_override(nullptr);
    ScriptedBackend backend;
    std::mutex mutex;
    std::condition_variable both_arrived;
    int arrived = 0;
    bool overlapped = false;
    backend.on(post(kRefreshPath), [&](const SeenRequest&) {
        // Two server threads run this handler at once. Waiting on the condition variable releases
        // the mutex, which lets the second request come in and count itself.
        std::unique_lock lock(mutex);
        const int mine = ++arrived;
        both_arrived.notify_all();
        // Both requests are in flight together only if no lock is held across the call.
        overlapped = both_arrived.wait_for(lock, 5s, [&] { return arrived == 2; }) || overlapped;
        return Reply{
            200, token_answer("access-" + std::to_string(mine), "refresh-" + std::to_string(mine))};
    });
    BackendApp fake(backend.url());
    ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "stored"));

    // Each thread fills its own result and both are read only after the joins, so they need no
    // lock.
    std::optional<Result<std::string>> first, second;
    std::thread a([&] { first.emplace(access_token(fake.app)); });
    std::thread b([&] { second.emplace(access_token(fake.app)); });
    a.join();
    b.join();

    EXPECT_TRUE(overlapped);
    ASSERT_TRUE(first->ok() && second->ok());
    EXPECT_NE(first->value(), second->value());
    const auto slot = fake.app.state().session.get();
    ASSERT_TRUE(slot);
    // Which caller writes last is not fixed, so either token is accepted. Slot and store are
    // checked separately and need not come from the same caller.
    EXPECT_TRUE(slot->access_token == first->value() || slot->access_token == second->value());
    const auto stored = fake.stored_token();
    EXPECT_TRUE(stored == "refresh-1" || stored == "refresh-2");
}

TEST(StoredRefreshToken, DeveloperOverrideIsTrimmedAndBlankMeansTheStore) {
    // Reading, storing and forgetting the token work on the credential store alone, so no backend
    // is needed.
    BackendApp fake(testing::unreachable_url());
    ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "from-store"));
    {
        ScopedOverride set(" \tdev-token\n");
        EXPECT_EQ(stored_refresh_token(fake.app), "dev-token");
        // Writes still go to the store; reads keep preferring the override.
        store_refresh_token(fake.app, "rotated");
        EXPECT_EQ(fake.stored_token(), "rotated");
        EXPECT_EQ(stored_refresh_token(fake.app), "dev-token");
    }
    {
        // A value that is empty after trimming counts as unset, and the read falls through to the
        // token rotated above.
        ScopedOverride blank("   ");
        EXPECT_EQ(stored_refresh_token(fake.app), "rotated");
    }
    {
        // The variable must be absent here, or reads would return the override and hide what
        // happens in the store.
        ScopedOverride none(nullptr);
        forget_refresh_token(fake.app);
        EXPECT_EQ(stored_refresh_token(fake.app), std::nullopt);
        forget_refresh_token(fake.app);  // deleting what is not there is no error
        // With the store out of reach, writing does not fail the caller and reading looks the same
        // as having no token.
        fake.credentials.set_unreachable(true);
        store_refresh_token(fake.app, "lost");  // ignored
        EXPECT_EQ(stored_refresh_token(fake.app), std::nullopt);
    }
}

TEST(BackendClients, HeaderSetsAndOnePooledSpeechClient) {
    // The test sends no request, so this address only has to show up in the joined URL.
    BackendApp fake("https://backend.example");
    EXPECT_EQ(backend_url(fake.app, "/rest/v1/rpc/heartbeat"),
              "https://backend.example/rest/v1/rpc/heartbeat");
    EXPECT_EQ(public_headers(fake.app), (HttpHeaders{{"apikey", testing::kTestAnonKey}}));
    // The three sets differ in Authorization alone: none for public, the user's token for user,
    // and the anon key as bearer for anonymous.
    EXPECT_EQ(user_headers(fake.app, "tok"),
              (HttpHeaders{{"apikey", testing::kTestAnonKey}, {"Authorization", "Bearer tok"}}));
    EXPECT_EQ(anonymous_headers(fake.app),
              (HttpHeaders{{"apikey", testing::kTestAnonKey},
                           {"Authorization", std::string("Bearer ") + testing::kTestAnonKey}}));

    // Both threads may be the first to ask for the speech client, so this covers its creation
    // under a race: they must end up with the same object.
    const HttpClient* seen[2] = {};
    std::thread a([&] { seen[0] = &fake.app.backend.speech(); });
    std::thread b([&] { seen[1] = &fake.app.backend.speech(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_TRUE(seen[0]->is_pooled());
    EXPECT_EQ(fake.app.backend.timeout(BackendClient::Account), 15s);
    EXPECT_EQ(fake.app.backend.timeout(BackendClient::Telemetry), 0ms);
}

}  // namespace
}  // namespace nelta
