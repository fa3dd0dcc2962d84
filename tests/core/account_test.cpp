// The account status (restore, meter) and the account management commands against a scripted
// loopback backend.
#include "core/account.h"

#include "backend_fixture.h"
#include "core/auth.h"
#include "core/backend.h"
#include "core/backend_routes.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::BackendApp;
using testing::post;
using testing::read_file;
using testing::Reply;
using testing::ScriptedBackend;
using testing::SeenRequest;
using testing::token_answer;

using backend_routes::kMyAccount;
using backend_routes::kUser;
using backend_routes::kVerify;
// The other routes keep their own names through using declarations; this one is renamed, so it
// needs a pointer of its own to the route's text.
constexpr const char* kDelete = backend_routes::kDeleteAccount;
// The route is put together for one grant type, so a test can script the renewal of a token and
// count it apart from the other token calls.
const std::string kRefresh = backend_routes::token_grant("refresh_token");

// These are default settings apart from the two fields that remember the account between runs.
// They go into the BackendApp constructor, so they are in place before the call under test, as
// after a restart.
Settings account_settings(const std::string& email, const std::string& plan) {
    Settings s = default_settings();
    s.accountEmail = email;
    s.cachedPlan = plan;
    return s;
}

// A signed-in state as the completion steps leave it, with a valid access token.
void sign_in(BackendApp& fake, const std::string& email) {
    // The access token is good for one more hour on the fake clock, so calls go out with access-1
    // directly. Tests that use this helper script no reply for kRefresh and would break if the
    // expiry lay in the past.
    fake.app.state().session.set(
        Session{"access-1", "refresh-1", email, fake.clock.monotonic_now() + 1h});
    // A fatal assertion in a helper ends only the helper. If this write fails, the test body still
    // runs, with the session set but the settings and the status untouched.
    ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "refresh-1"));
    fake.app.state().settings.with([&](Settings& s) {
        s.accountEmail = email;
        s.cachedPlan = "pro";
    });
    // The figures differ from those of a signed-out status, so that a reset by the code under test
    // shows: the limit of 50000 has to become 0 after a deletion.
    AccountStatus status;
    status.signedIn = true;
    status.email = email;
    status.plan = "pro";
    status.wordsLimit = 50000;
    fake.app.state().account.set(status);
}

// The stored refresh token decides whether there is an account to restore. The cached address and
// plan do not count without it: no request goes out, no event is published and the status keeps
// its default value.
TEST(RestoreAccountStatus, WithoutAStoredTokenNothingHappens) {
    ScriptedBackend backend;
    BackendApp fake(backend.url(), account_settings("old@x.y", "pro"));
    restore_account_status(fake.app);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(fake.app.state().account.get(), AccountStatus{});
    EXPECT_TRUE(fake.events().empty());
}

// The cached address decides signedIn here, so the loop runs once with an address and once
// without. The unreachable URL makes the token renewal fail without an answer, which must not be
// taken for a refusal.
TEST(RestoreAccountStatus, OfflineBuildsTheStatusFromTheCachedSettingsAndKeepsTheToken) {
    for (const std::string email : {"me@x.y", ""}) {
        BackendApp fake(testing::unreachable_url(), account_settings(email, "pro"));
        ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "stored"));
        restore_account_status(fake.app);

        const Json expected = {{"signedIn", !email.empty()},
                               {"email", email.empty() ? Json(nullptr) : Json(email)},
                               {"plan", "pro"},
                               {"proUntil", nullptr},
                               {"offline", true},
                               {"wordsUsed", 0},
                               {"wordsLimit", 2000}};
        EXPECT_EQ(fake.events(), std::vector<Json>{expected}) << email;
        // The token has to survive a failed connection, or one start without a network would sign
        // the user out for good.
        EXPECT_EQ(fake.stored_token(), "stored");
        // No access token was obtained, so there is no session even when the status says signed
        // in.
        EXPECT_FALSE(fake.app.state().session.get());
    }
}

// A 400 answer is a verdict on the token, unlike the missing answer in the offline test, so
// everything remembered about the account has to go.
TEST(RestoreAccountStatus, RefusedTokenIsForgottenAndTheSettingsReset) {
    ScriptedBackend backend;
    backend.reply(post(kRefresh), 400, R"({"error_description":"Invalid Refresh Token"})");
    BackendApp fake(backend.url(), account_settings("me@x.y", "pro"));
    ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "stored"));

    restore_account_status(fake.app);
    EXPECT_FALSE(fake.stored_token());
    // The file is read back instead of the settings in memory, which shows that the reset was
    // saved and that the next start will not find the old address.
    const Settings saved = *parse_settings_file(read_file(fake.config_dir() / "settings.json"));
    EXPECT_EQ(saved.accountEmail, "");
    EXPECT_EQ(saved.cachedPlan, "free");
    EXPECT_EQ(fake.app.state().account.get(), AccountStatus{});
    // One signed-out status is published here, while a start without any stored token publishes
    // nothing.
    EXPECT_EQ(fake.events(), std::vector<Json>{account_status_to_json(AccountStatus{})});
}

// The cached address is empty and the cached plan is "pro", and the answers contradict both. The
// test can therefore tell values that came from the service from values left over in the settings.
TEST(RestoreAccountStatus, SuccessFetchesTheAccount) {
    ScriptedBackend backend;
    backend.reply(post(kRefresh), 200, token_answer("access-2", "refresh-2", 3600, "me@x.y"));
    backend.reply(
        post(kMyAccount), 200,
        R"({"effective_plan":null,"words_used":120,"words_limit":2000,"pro_until":null})");
    BackendApp fake(backend.url(), account_settings("", "pro"));
    ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "stored"));

    restore_account_status(fake.app);
    // A null effective_plan is read as "free". The address comes from the token answer, since the
    // account answer carries none.
    const Json expected = {{"signedIn", true},    {"email", "me@x.y"}, {"plan", "free"},
                           {"proUntil", nullptr}, {"offline", false},  {"wordsUsed", 120},
                           {"wordsLimit", 2000}};
    EXPECT_EQ(fake.events(), std::vector<Json>{expected});
    // The renewal hands out a new refresh token, which must replace "stored"; keeping the old one
    // would leave the next start with a token already used.
    EXPECT_EQ(fake.stored_token(), "refresh-2");
    EXPECT_EQ(fake.app.state().session.get()->access_token, "access-2");
    // The account is asked for with the new access token, so the renewal has to be finished before
    // this request is built.
    EXPECT_EQ(backend.requests(kMyAccount).at(0).header("Authorization"), "Bearer access-2");
    const Settings settings = fake.app.state().settings.get();
    EXPECT_EQ(settings.accountEmail, "me@x.y");
    EXPECT_EQ(settings.cachedPlan, "free");
}

// All cases run on the same app, so each row starts from the figures the row before left behind.
// Reordering, adding or removing a row changes what the later ones must expect.
TEST(ApplyMeter, OnlySixtyFourBitIntegersChangeTheFigures) {
    BackendApp fake(testing::unreachable_url());
    struct Case {
        std::string meter;
        int64_t used, limit;
    };
    // A field is taken only if it is an integer that fits int64_t, and each field is judged alone.
    // In the fourth row 18446744073709551615 is too large, so used stays 12, while
    // 9223372036854775807 is the largest value that fits and becomes the limit. Negative numbers
    // pass, as -3 shows. Fractions, strings, nulls and missing keys leave the old figure, and so
    // does a meter that is not an object.
    const std::vector<Case> cases = {
        {R"({"used":10,"limit":3000})", 10, 3000},
        {R"({"used":12})", 12, 3000},
        {R"({"used":1.5,"limit":"9"})", 12, 3000},
        {R"({"used":18446744073709551615,"limit":9223372036854775807})", 12, 9223372036854775807},
        {R"({"used":-3,"limit":null})", -3, 9223372036854775807},
        {R"([1,2])", -3, 9223372036854775807},
        {R"(null)", -3, 9223372036854775807},
    };
    for (const auto& c : cases) {
        apply_meter(fake.app, Json::parse(c.meter));
        const AccountStatus status = fake.app.state().account.get();
        EXPECT_EQ(status.wordsUsed, c.used) << c.meter;
        EXPECT_EQ(status.wordsLimit, c.limit) << c.meter;
        // Published every time, changed or not.
        EXPECT_EQ(fake.events().back(), account_status_to_json(status)) << c.meter;
    }
    // Seven calls give exactly seven events, so none is published twice.
    EXPECT_EQ(fake.events().size(), cases.size());
}

// The details are put together from several optional parts of the user answer. A part that is
// null, missing or of the wrong type must give an empty value, not an error.
TEST(AccountDetails, BuildsSortedProvidersAndReadsEitherCreatedKey) {
    struct Case {
        std::string user;
        std::string expected;
    };
    // Providers are gathered from app_metadata and identities, then sorted without duplicates: in
    // the first case "email" occurs three times and is listed once. Sorting goes by byte, so "Zed"
    // comes before "apple", and the number 3 is skipped. A full_name of 7 gives an empty name. The
    // creation time is found under created_at or createdAt, and is null when neither is there.
    const std::vector<Case> cases = {
        {R"({"email":"me@x.y","created_at":"2024-01-02T03:04:05Z","user_metadata":{"full_name":"Me"},
            "app_metadata":{"provider":"email","providers":["email"]},
            "identities":[{"provider":"google"},{"provider":"email"}]})",
         R"({"email":"me@x.y","name":"Me","providers":["email","google"],"createdAt":"2024-01-02T03:04:05Z"})"},
        {R"({"email":null,"createdAt":"2023","user_metadata":{"full_name":7},"app_metadata":{"providers":["Zed","apple",3,"Zed"]}})",
         R"({"email":"","name":"","providers":["Zed","apple"],"createdAt":"2023"})"},
        {R"({"user_metadata":null,"identities":null})",
         R"({"email":"","name":"","providers":[],"createdAt":null})"},
    };
    for (const auto& c : cases) {
        // Each case has a backend and an app of its own, so the request at index 0 further down
        // belongs to this case.
        ScriptedBackend backend;
        backend.reply("GET " + std::string(kUser), 200, c.user);
        BackendApp fake(backend.url());
        sign_in(fake, "me@x.y");
        const auto details = account_details(fake.app);
        ASSERT_TRUE(details) << details.error();
        // The expected text is parsed and dumped again, so the spacing used in the table does not
        // matter.
        EXPECT_EQ(details->dump(), Json::parse(c.expected).dump());
        const auto seen = backend.requests(kUser).at(0);
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.header("apikey"), testing::kTestAnonKey);
        EXPECT_EQ(seen.header("Authorization"), "Bearer access-1");
    }
}

// Three apps give the three kinds of failure: no session, no connection, and a refusal by the
// service.
TEST(AccountDetails, FailureTexts) {
    ScriptedBackend backend;
    BackendApp signed_out(backend.url());
    // This app points at a working backend, so the empty request list proves that the missing
    // session was noticed before anything was sent.
    EXPECT_EQ(account_details(signed_out.app).error(), "signin");
    EXPECT_TRUE(backend.requests().empty());

    BackendApp offline(testing::unreachable_url());
    sign_in(offline, "me@x.y");
    // A result of 0 from rfind with position 0 means that the text starts with the prefix. What
    // follows it depends on the connection error and is left open.
    EXPECT_EQ(account_details(offline.app).error().rfind("offline: ", 0), 0u);

    backend.reply("GET " + std::string(kUser), 401, R"({"msg":"JWT expired"})");
    BackendApp refused(backend.url());
    sign_in(refused, "me@x.y");
    EXPECT_EQ(account_details(refused.app).error(), "JWT expired");
}

// The refused calls all come first, so one look at the empty request list covers them. The
// accepted calls then use the longest or shortest value that is still allowed.
TEST(AccountUpdates, CheckLengthsBeforeAnyRequestAndSendTheBodies) {
    ScriptedBackend backend;
    backend.reply("PUT " + std::string(kUser), 200, R"({"id":"u"})");
    BackendApp fake(backend.url());
    sign_in(fake, "me@x.y");

    // This letter takes two bytes in UTF-8 but is one character, so it shows that limits do not
    // count bytes: 80 of them are 160 bytes and still a valid name. It is also a single UTF-16
    // unit, so it cannot tell a count of scalar values from a count of UTF-16 units.
    const std::string two_byte = "\u00E9";
    auto repeat = [](const std::string& unit, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    // One character over the limit of 80. The password calls below do the same around theirs, with
    // 7 below the minimum of 8 and 129 above the maximum of 128.
    EXPECT_EQ(account_update_name(fake.app, repeat(two_byte, 81)).error(),
              "Keep the name under 80 characters.");
    EXPECT_EQ(account_set_password(fake.app, repeat("p", 7)).error(), "Use at least 8 characters.");
    EXPECT_EQ(account_set_password(fake.app, repeat(two_byte, 129)).error(),
              "Keep it under 128 characters.");
    EXPECT_EQ(account_request_email_change(fake.app, "nobody").error(), kBadEmail);
    EXPECT_TRUE(backend.requests().empty());

    // With its three spaces this name has 83 characters, so it passes only if it is trimmed before
    // it is counted.
    ASSERT_TRUE(account_update_name(fake.app, "  " + repeat(two_byte, 80) + " "));
    // A blank name is no error. It is trimmed to nothing and sent as "", which clears the name.
    ASSERT_TRUE(account_update_name(fake.app, "   "));
    ASSERT_TRUE(account_set_password(fake.app, repeat(two_byte, 128)));
    // The leading space belongs to the password and counts: the text has exactly 8 characters, and
    // trimming it would leave 7 and a refusal.
    ASSERT_TRUE(account_set_password(fake.app, " 8 chars"));
    ASSERT_TRUE(account_request_email_change(fake.app, " New@X.Y "));

    std::vector<Json> bodies;
    for (const auto& r : backend.requests(kUser)) {
        EXPECT_EQ(r.method, "PUT");
        EXPECT_EQ(r.header("Authorization"), "Bearer access-1");
        bodies.push_back(r.json());
    }
    // The bodies are in the order of the five calls above. The vector stands in parentheses
    // because the commas between its braces would otherwise split it into several macro arguments.
    EXPECT_EQ(bodies, (std::vector<Json>{{{"data", {{"full_name", repeat(two_byte, 80)}}}},
                                         {{"data", {{"full_name", ""}}}},
                                         {{"password", repeat(two_byte, 128)}},
                                         {{"password", " 8 chars"}},
                                         {{"email", "new@x.y"}}}));
    const std::string log = fake.log_text();
    EXPECT_NE(log.find("password set"), std::string::npos);
    EXPECT_NE(log.find("email change requested"), std::string::npos);
    // The log may say that a password was set, but never which one.
    EXPECT_EQ(log.find("8 chars"), std::string::npos);
}

TEST(AccountUpdates, FailureTexts) {
    BackendApp signed_out(testing::unreachable_url());
    // The backend cannot be reached either, yet the answer is "signin", so the session is checked
    // before a connection is tried.
    EXPECT_EQ(account_update_name(signed_out.app, "x").error(), "signin");

    BackendApp offline(testing::unreachable_url());
    sign_in(offline, "me@x.y");
    EXPECT_EQ(
        account_set_password(offline.app, "long enough").error().rfind(kAccountServicePrefix, 0),
        0u);

    ScriptedBackend backend;
    backend.reply(
        "PUT " + std::string(kUser), 422,
        R"({"code":422,"error_code":"same_password","msg":"New password should be different from the old password."})");
    BackendApp refused(backend.url());
    sign_in(refused, "me@x.y");
    // The service's own msg reaches the user unchanged, without the prefix that marks a failed
    // connection.
    EXPECT_EQ(account_set_password(refused.app, "long enough").error(),
              "New password should be different from the old password.");
    // The success line must not be written before the answer has been judged.
    EXPECT_EQ(refused.log_text().find("password set"), std::string::npos);
}

// The reads are filed under an account address, so a changed address has to take them along. The
// old address is known only from the settings, hence the round with an empty one.
TEST(AccountConfirmEmailChange, CompletesAndMovesTheOldAddressesReads) {
    for (const std::string old_email : {"old@x.y", ""}) {
        ScriptedBackend backend;
        backend.reply(post(kVerify), 200, token_answer("access-n", "refresh-n", 3600, "new@x.y"));
        backend.reply(
            post(kMyAccount), 200,
            R"({"effective_plan":"pro","words_used":3,"words_limit":50000,"pro_until":"2030"})");
        BackendApp fake(backend.url(), account_settings(old_email, "pro"), /*with_read_log=*/true);
        fake.add_read("old@x.y");
        fake.add_read("someone@x.y");

        // No one is signed in here: the code itself earns the new session. Address and code are
        // both cleaned up first, as the request body shows.
        const auto status = account_confirm_email_change(fake.app, " NEW@x.y", " 654321 ");
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->email, "new@x.y");
        EXPECT_EQ(backend.requests(kVerify).at(0).json(),
                  (Json{{"type", "email_change"}, {"email", "new@x.y"}, {"token", "654321"}}));
        EXPECT_FALSE(backend.requests(kVerify).at(0).has_header("Authorization"));
        EXPECT_EQ(fake.stored_token(), "refresh-n");
        EXPECT_EQ(fake.app.state().settings.get().accountEmail, "new@x.y");
        EXPECT_EQ(fake.events().back(), account_status_to_json(*status));
        EXPECT_NE(fake.log_text().find("email change confirmed"), std::string::npos);
        const std::vector<std::string> expected_reads =
            old_email.empty() ? std::vector<std::string>{"old@x.y", "someone@x.y"}
                              : std::vector<std::string>{"new@x.y", "someone@x.y"};
        EXPECT_EQ(fake.read_accounts(), expected_reads) << old_email;
    }
}

TEST(AccountConfirmEmailChange, FailureTexts) {
    ScriptedBackend backend;
    BackendApp fake(backend.url(), account_settings("old@x.y", "pro"));
    backend.reply(post(kVerify), 403, R"({"msg":"Token has expired or is invalid"})");
    EXPECT_EQ(account_confirm_email_change(fake.app, "n@x.y", "1").error(), kBadCode);
    // Status 429 is enough for this text; the body says nothing.
    backend.reply(post(kVerify), 429, "{}");
    EXPECT_EQ(account_confirm_email_change(fake.app, "n@x.y", "1").error(), kTooManyAttempts);
    BackendApp offline(testing::unreachable_url());
    EXPECT_EQ(account_confirm_email_change(offline.app, "n@x.y", "1")
                  .error()
                  .rfind(kAccountServicePrefix, 0),
              0u);
    // After all these failures the app must be as before: no status was published and the old
    // address is still in the settings.
    EXPECT_TRUE(fake.events().empty());
    EXPECT_EQ(fake.app.state().settings.get().accountEmail, "old@x.y");
}

// The read log holds two reads of the account around one that belongs to no account, so the test
// shows that all reads of the account go and the other one stays.
TEST(AccountDelete, RemovesTheAccountsReadsAndSignsOut) {
    ScriptedBackend backend;
    backend.reply(post(kDelete), 200, R"({"ok":true})");
    BackendApp fake(backend.url(), default_settings(), /*with_read_log=*/true);
    sign_in(fake, "me@x.y");
    fake.add_read("me@x.y");
    fake.add_read("");
    fake.add_read("me@x.y");

    ASSERT_TRUE(account_delete(fake.app));
    const auto seen = backend.requests(kDelete).at(0);
    EXPECT_EQ(seen.header("Authorization"), "Bearer access-1");
    EXPECT_EQ(seen.json(), Json::object());
    EXPECT_EQ(fake.read_accounts(), std::vector<std::string>{""});
    EXPECT_FALSE(fake.stored_token());
    EXPECT_FALSE(fake.app.state().session.get());
    const AccountStatus status = fake.app.state().account.get();
    EXPECT_FALSE(status.signedIn);
    // The status goes back to its default with an empty plan, while the cached plan in the
    // settings becomes "free". The two are different on purpose here and should not be compared
    // with each other.
    EXPECT_EQ(status.plan, "");
    EXPECT_EQ(status.wordsLimit, 0);
    EXPECT_EQ(fake.app.state().settings.get().cachedPlan, "free");
    EXPECT_NE(fake.log_text().find("account deleted"), std::string::npos);
}

// The first half has everything a deletion would remove, so that a refusal can be seen to leave
// reads, token and status alone. Local data may only go once the service has agreed.
TEST(AccountDelete, RefusalChangesNothingAndAMissingReadLogDoesNotStopIt) {
    ScriptedBackend backend;
    backend.reply(post(kDelete), 403, R"({"message":"Cancel your subscription first."})");
    BackendApp refused(backend.url(), default_settings(), /*with_read_log=*/true);
    sign_in(refused, "me@x.y");
    refused.add_read("me@x.y");
    EXPECT_EQ(account_delete(refused.app).error(), "Cancel your subscription first.");
    EXPECT_EQ(refused.read_accounts(), std::vector<std::string>{"me@x.y"});
    EXPECT_EQ(refused.stored_token(), "refresh-1");
    EXPECT_TRUE(refused.app.state().account.get().signedIn);

    ScriptedBackend accepting;
    // A 204 answer without a body counts as success just like the 200 with JSON in the test
    // before.
    accepting.reply(post(kDelete), 204, "");
    // Built without a read log, so there are no reads to remove; the sign-out has to follow all
    // the same.
    BackendApp no_read_log(accepting.url());
    sign_in(no_read_log, "me@x.y");
    ASSERT_TRUE(account_delete(no_read_log.app));
    EXPECT_FALSE(no_read_log.app.state().account.get().signedIn);
}

}  // namespace
}  // namespace nelta
