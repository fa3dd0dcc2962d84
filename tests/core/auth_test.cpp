// Sign-in by code, password and browser (with its deep-link callback), the completion steps and
// sign-out, against a scripted loopback backend.
#include "core/auth.h"

#include "backend_fixture.h"
#include "core/account.h"
#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/windows.h"
#include "util/encoding.h"

namespace nelta {
namespace {

using testing::BackendApp;
using testing::post;
using testing::read_file;
using testing::Reply;
using testing::ScriptedBackend;
using testing::SeenRequest;
using testing::token_answer;

using backend_routes::kMyAccount;
using backend_routes::kOtp;
using backend_routes::kVerify;
// Each grant type gives a route of its own, so password, browser and renewal calls are scripted
// and counted separately. The strings are built at start-up, which is why they are not constexpr
// like the routes above.
const std::string kPassword = backend_routes::token_grant("password");
const std::string kPkce = backend_routes::token_grant("pkce");
const std::string kLogout = backend_routes::logout_scope("local");
const std::string kRefresh = backend_routes::token_grant("refresh_token");

Json status_json(const AccountStatus& status) {
    return account_status_to_json(status);
}

// What the user typed is cleaned before it is sent, and the request carries only the public key,
// since there is no session yet that could supply a bearer token.
TEST(AuthSendCode, SendsTheNormalisedAddressWithThePublicHeaders) {
    ScriptedBackend backend;
    backend.reply(post(kOtp), 200, "{}");
    BackendApp fake(backend.url());

    // The no-break space U+00A0 in front and the newline at the end are both removed, so trimming
    // goes by Unicode white space and not only by the ASCII space.
    ASSERT_TRUE(auth_send_code(fake.app, " \u00A0Ann.\u0130ZE@EXAMPLE.com\n"));
    const auto seen = backend.requests(kOtp);
    ASSERT_EQ(seen.size(), 1u);
    // Full lower-casing: U+0130 becomes "i" followed by U+0307.
    EXPECT_EQ(seen[0].json(),
              (Json{{"email", "ann.i\u0307ze@example.com"}, {"create_user", true}}));
    EXPECT_EQ(seen[0].header("apikey"), testing::kTestAnonKey);
    EXPECT_FALSE(seen[0].has_header("Authorization"));
}

TEST(AuthSendCode, FailureTexts) {
    ScriptedBackend backend;
    BackendApp fake(backend.url());
    // One address lacks the at sign, one is blank, and one is too long: 250 letters and "@b.com"
    // make 256 characters.
    for (const std::string& bad : {std::string("no-at-sign.example.com"), std::string("   "),
                                   std::string(250, 'a') + "@b.com"}) {
        const auto sent = auth_send_code(fake.app, bad);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), kBadEmail);
    }
    // Bad addresses are refused locally, so the service never hears of them.
    EXPECT_TRUE(backend.requests().empty());

    // For an ordinary refusal the service's own text is passed on. Status 429 below is different:
    // its text "rate" is dropped in favour of kTooManyAttempts.
    backend.reply(post(kOtp), 400, R"({"code":400,"msg":"Signups not allowed for otp"})");
    EXPECT_EQ(auth_send_code(fake.app, "a@b.c").error(), "Signups not allowed for otp");
    backend.reply(post(kOtp), 429, R"({"msg":"rate"})");
    EXPECT_EQ(auth_send_code(fake.app, "a@b.c").error(), kTooManyAttempts);

    BackendApp offline(testing::unreachable_url());
    const auto sent = auth_send_code(offline.app, "a@b.c");
    ASSERT_FALSE(sent);
    // Only the start of the text is fixed; the rest describes the connection error and may differ
    // between systems.
    EXPECT_EQ(sent.error().rfind(kSigninServicePrefix, 0), 0u) << sent.error();
}

// The text decides, not the status, which is 403 in every case. "expired" or "invalid" in any
// letter case becomes kBadCode, and anything else goes through unchanged.
TEST(AuthVerify, MapsExpiredOrInvalidCodesAndPassesOtherTexts) {
    // The text may stand under msg, error_description or message, and a body that is not JSON is
    // taken as the text itself. The rate limit text passes through as it is, because it comes with
    // status 403 here and not with 429.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"msg":"Token has expired or is invalid"})", kBadCode},
        {R"({"error_description":"OTP EXPIRED"})", kBadCode},
        {R"({"message":"This one is InVaLiD"})", kBadCode},
        {R"({"msg":"Email rate limit exceeded"})", "Email rate limit exceeded"},
        {"Service Unavailable", "Service Unavailable"},
    };
    for (const auto& [body, expected] : cases) {
        ScriptedBackend backend;
        backend.reply(post(kVerify), 403, body);
        BackendApp fake(backend.url());
        const auto verified = auth_verify(fake.app, "a@b.c", "123456");
        ASSERT_FALSE(verified) << body;
        EXPECT_EQ(verified.error(), expected);
        // A failed sign-in changes nothing.
        EXPECT_EQ(fake.app.state().account.get(), AccountStatus{});
        EXPECT_FALSE(fake.app.state().session.get());
        // Nothing may be stored before the code is accepted, otherwise the next start would try to
        // restore an account that never signed in.
        EXPECT_FALSE(fake.stored_token());
        EXPECT_TRUE(fake.events().empty());
    }
}

// Follows one sign-in through all it has to leave behind: the returned status, the published
// event, the session, the stored token, the settings in memory and on disk, and the read log.
TEST(AuthVerify, CompletesTheSignIn) {
    ScriptedBackend backend;
    backend.reply(post(kVerify), 200, token_answer("access-1", "refresh-1", 3600));  // no user
    backend.reply(
        post(kMyAccount), 200,
        R"({"effective_plan":"pro","words_used":120,"words_limit":50000,"pro_until":"2025-01-31","x":1})");
    BackendApp fake(backend.url(), default_settings(), /*with_read_log=*/true);
    // This read was made while signed out and has no account, so it is to be claimed by the
    // account that signs in. The other one already has an owner.
    fake.add_read("");
    fake.add_read("other@x.y");

    const auto status = auth_verify(fake.app, "  Me@Example.COM ", " 123456 ");
    ASSERT_TRUE(status) << status.error();

    // The unknown key "x" in the answer is ignored.
    const Json expected = {{"signedIn", true},   {"email", "me@example.com"},
                           {"plan", "pro"},      {"proUntil", "2025-01-31"},
                           {"offline", false},   {"wordsUsed", 120},
                           {"wordsLimit", 50000}};
    EXPECT_EQ(status_json(*status).dump(), expected.dump());
    EXPECT_EQ(status_json(fake.app.state().account.get()).dump(), expected.dump());
    // The status is published once, although the sign-in changes it in several places.
    EXPECT_EQ(fake.events(), std::vector<Json>{expected});

    // Both typed values are trimmed, and the address is lower-cased as well.
    EXPECT_EQ(backend.requests(kVerify).at(0).json(),
              (Json{{"type", "email"}, {"email", "me@example.com"}, {"token", "123456"}}));
    const auto account_call = backend.requests(kMyAccount).at(0);
    // The account is fetched with the token just received, so the session must be in use before
    // this call is made.
    EXPECT_EQ(account_call.header("Authorization"), "Bearer access-1");
    EXPECT_EQ(account_call.json(), Json::object());

    const auto session = fake.app.state().session.get();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->email, "me@example.com");  // the fallback, as the answer had no user
    EXPECT_EQ(fake.stored_token(), "refresh-1");
    const Settings settings = fake.app.state().settings.get();
    EXPECT_EQ(settings.accountEmail, "me@example.com");
    EXPECT_EQ(settings.cachedPlan, "pro");
    // The settings are also checked on disk, because a restart reads the address from there.
    EXPECT_EQ(parse_settings_file(read_file(fake.config_dir() / "settings.json"))->accountEmail,
              "me@example.com");
    // Only the read without an account has changed its owner.
    EXPECT_EQ(fake.read_accounts(), (std::vector<std::string>{"me@example.com", "other@x.y"}));
}

// The code has been used up once it is accepted, so a failed account fetch must not undo the
// sign-in. The user gets the figures of the free plan instead.
TEST(AuthVerify, AccountFetchFailureGivesTheFallbackFigures) {
    // The fetch fails in two ways: by its status, and by a 200 answer whose words_used is a string
    // and cannot be read as a count.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {500, R"({"message":"boom"})"}, {200, R"({"words_used":"many"})"}}) {
        ScriptedBackend backend;
        backend.reply(post(kVerify), 200, token_answer("a", "r", 3600, "server@x.y"));
        backend.reply(post(kMyAccount), status, body);
        BackendApp fake(backend.url());
        const auto signed_in = auth_verify(fake.app, "typed@x.y", "1");
        ASSERT_TRUE(signed_in) << signed_in.error();
        EXPECT_EQ(signed_in->email, "server@x.y");  // the service's address wins over the typed one
        EXPECT_EQ(signed_in->plan, "free");
        EXPECT_EQ(signed_in->wordsUsed, 0);
        EXPECT_EQ(signed_in->wordsLimit, 2000);
        EXPECT_FALSE(signed_in->proUntil);
    }
}

// Both tokens are there but nothing says how long they last, so no session can be built from the
// answer.
TEST(AuthVerify, UnreadableTokenAnswerChangesNothing) {
    ScriptedBackend backend;
    backend.reply(post(kVerify), 200, R"({"access_token":"a","refresh_token":"r"})");
    BackendApp fake(backend.url());
    const auto verified = auth_verify(fake.app, "a@b.c", "1");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().rfind("The sign-in service sent an unreadable answer", 0), 0u);
    EXPECT_FALSE(fake.stored_token());
    // The answer is read in full before the account is fetched or a token stored, so a bad one
    // leaves no trace.
    EXPECT_TRUE(backend.requests(kMyAccount).empty());
}

// One backend serves the whole test, so the requests of the refused sign-ins are still in its list
// when the accepted one is checked.
TEST(AuthPassword, ChecksMapsAndSendsThePasswordAsTyped) {
    ScriptedBackend backend;
    BackendApp fake(backend.url());
    // A bad address and an empty password give the same text, and neither causes a request.
    for (const auto& [email, password] : std::vector<std::pair<std::string, std::string>>{
             {"no-at", "secret"}, {"a@b.c", ""}, {"", ""}}) {
        EXPECT_EQ(auth_password(fake.app, email, password).error(),
                  "Enter your email and password.");
    }
    EXPECT_TRUE(backend.requests().empty());

    // "Invalid login" in any letter case is replaced by a text that points to the emailed code.
    // Other refusals keep the service's words, as they may tell the user what to do.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {R"({"error":"invalid_grant","error_description":"Invalid login credentials"})",
         "Wrong email or password. You can always sign in with an emailed code instead."},
        {R"({"msg":"INVALID LOGIN"})",
         "Wrong email or password. You can always sign in with an emailed code instead."},
        {R"({"msg":"Email not confirmed"})", "Email not confirmed"},
    };
    for (const auto& [body, expected] : refusals) {
        backend.reply(post(kPassword), 400, body);
        EXPECT_EQ(auth_password(fake.app, "a@b.c", "pw").error(), expected);
    }

    backend.reply(post(kPassword), 200, token_answer("a", "r", 3600, "a@b.c"));
    backend.reply(post(kMyAccount), 200,
                  R"({"effective_plan":null,"words_used":5,"words_limit":2000,"pro_until":null})");
    // The address is normalised, but the spaces around and inside the password are kept: they may
    // be part of it, and changing them would make a correct password fail.
    const auto status = auth_password(fake.app, " A@B.C ", "  pass word  ");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->plan, "free");
    EXPECT_EQ(status->wordsUsed, 5);
    // Uses the last request, since the three refused sign-ins above went to the same route.
    EXPECT_EQ(backend.requests(kPassword).back().json(),
              (Json{{"email", "a@b.c"}, {"password", "  pass word  "}}));
}

// No scripted backend is needed, because starting a browser sign-in only stores a secret and hands
// a URL to the shell, and the fake shell records it.
TEST(AuthGoogle, StoresAVerifierAndOpensTheAuthorizePage) {
    BackendApp fake("https://backend.example");
    ASSERT_TRUE(auth_google(fake.app));

    const auto pending = fake.app.state().pending_sign_in.get();
    ASSERT_TRUE(pending);
    // A copy, kept for comparison with the verifier of the second sign-in at the end.
    const std::optional<std::string> verifier = pending->verifier;
    EXPECT_EQ(verifier->size(), 64u);
    // No character outside the base64url alphabet was found, so the verifier needs no escaping
    // wherever it is sent.
    EXPECT_EQ(verifier->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The challenge is computed again from the stored verifier. This proves that the URL carries
    // the hash and that the stored verifier is the one which will match it at the exchange.
    const auto digest = sha256_bytes(*verifier);
    const std::string challenge = base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    // SHA-256 gives 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters, so the
    // encoding must leave out the padding sign.
    ASSERT_EQ(challenge.size(), 43u);

    const auto opened = fake.shell.records();
    ASSERT_FALSE(opened.empty());
    // The state travels inside redirect_to, so it is escaped along with it: "%26state%3D" is
    // "&state=". It is joined with an ampersand because the landing address already has a query,
    // "x=1". The challenge stands outside, as a parameter of the authorize page itself.
    EXPECT_EQ(opened.back()["open"],
              "https://backend.example/auth/v1/authorize?provider=google&redirect_to="
              "https%3A%2F%2Fnelta.example%2Fsignin%20landing%3Fx%3D1%26state%3D" +
                  pending->state + "&code_challenge=" + challenge + "&code_challenge_method=s256");
    EXPECT_EQ(pending->state.size(), 32u);
    EXPECT_NE(fake.log_text().find("browser sign-in started"), std::string::npos);

    // A second click starts over with a new verifier and a new state, so the callback of the first
    // one no longer fits.
    ASSERT_TRUE(auth_google(fake.app));
    // Replaced, never reused.
    EXPECT_NE(fake.app.state().pending_sign_in.get()->verifier, verifier);
    EXPECT_NE(fake.app.state().pending_sign_in.get()->state, pending->state);
}

// Links come from outside the program, so broken escapes and bytes that are not UTF-8 must still
// give a result. Only a foreign scheme gives none.
TEST(DeepLink, ParsesHostAndDecodesQueryComponents) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
        std::map<std::string, std::string> query;
    };
    // In the second case scheme and host are matched without regard to case, "%2B" becomes a plus
    // sign and a bare plus becomes a space. Of two equal keys the first wins, and the fragment is
    // dropped. In the fifth case "%zz" and "%4" are no valid escapes and stay as they are, the
    // byte FF becomes U+FFFD, and a key without an equals sign has an empty value.
    const std::vector<Case> cases = {
        {"nelta://auth?code=abc", "auth", {{"code", "abc"}}},
        {"NELTA://Auth/?code=a%2Bb+c%2fd", "auth", {{"code", "a+b c/d"}}},
        {"nelta://auth?error=access_denied&error_description=Sign+in+was+cancelled%21",
         "auth",
         {{"error", "access_denied"}, {"error_description", "Sign in was cancelled!"}}},
        {"nelta://auth?code=first&code=second#code=frag", "auth", {{"code", "first"}}},
        {"nelta://auth?bad=%zz%4&utf=%C3%A9%FF&flag",
         "auth",
         {{"bad", "%zz%4"}, {"utf", "\u00E9\uFFFD"}, {"flag", ""}}},
        {"nelta://settings", "settings", {}},
        {"https://auth?code=x", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto link = parse_deep_link(c.url);
        // Stops the test if only one of the two has a value; the line after it skips the links
        // that are meant to be rejected.
        ASSERT_EQ(link.has_value(), c.host.has_value()) << c.url;
        if (!link) continue;
        EXPECT_EQ(link->host, *c.host) << c.url;
        EXPECT_EQ(link->query, c.query) << c.url;
    }
}

// The backend here checks the verifier as the real exchange does. A test that sends the wrong one
// therefore fails with a refusal instead of passing by accident.
class BrowserCallback : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler looks at accepted_verifier when a request arrives, so a test can start
        // another sign-in later and the backend follows without being scripted again.
        backend.on(post(kPkce), [this](const SeenRequest& request) {
            // The service accepts only the verifier the test names as current.
            if (request.json()["code_verifier"] != accepted_verifier) {
                return Reply{
                    400,
                    R"({"error":"invalid_grant","error_description":"code challenge does not match previously saved code verifier"})"};
            }
            return Reply{200, token_answer("access-g", "refresh-g", 3600, "g@x.y")};
        });
        backend.reply(
            post(kMyAccount), 200,
            R"({"effective_plan":"free","words_used":0,"words_limit":2000,"pro_until":null})");
    }

    // Only events of this name are returned, so published account statuses do not get in the way.
    std::vector<Json> auth_errors() { return fake.events("nelta:auth-error"); }
    // Starts a browser sign-in; the service will accept only its verifier.
    void start_sign_in() {
        ASSERT_TRUE(auth_google(fake.app));
        accepted_verifier = fake.app.state().pending_sign_in.get()->verifier;
    }
    // The callback link of the sign-in under way, with `query` and its state.
    std::string callback(const std::string& query) {
        // There must be a sign-in under way, as the state is read from it. Call start_sign_in
        // first and build the link before completing, because completing takes the pending sign-in
        // away.
        return "nelta://auth?" + query + "&state=" + fake.app.state().pending_sign_in.get()->state;
    }
    // False when the hub is not open at all, as well as when it shows another tab.
    bool hub_opened_on_stats() {
        const auto hub = fake.shell.window(kHubLabel);
        return hub && hub->options.url.find("tab=stats") != std::string::npos;
    }

    // The backend has to be declared before the app, which takes its URL from it: members are
    // initialised in the order of declaration.
    ScriptedBackend backend;
    BackendApp fake{backend.url()};
    std::string accepted_verifier;
};

// Onboarding is opened first, so the successful sign-in has a window to return to and should not
// open the hub.
TEST_F(BrowserCallback, CompletesOnceAndFocusesOnboardingWhenItIsOpen) {
    open_onboarding(fake.app);
    start_sign_in();
    // Built once and kept, since the state can no longer be read from the pending sign-in when the
    // link is used again.
    const std::string link = callback("code=the-code");

    complete_browser_sign_in(fake.app, link);
    EXPECT_EQ(backend.requests(kPkce).at(0).json(),
              (Json{{"auth_code", "the-code"}, {"code_verifier", accepted_verifier}}));
    EXPECT_TRUE(fake.app.state().account.get().signedIn);
    EXPECT_EQ(fake.app.state().account.get().email, "g@x.y");
    EXPECT_EQ(fake.stored_token(), "refresh-g");
    EXPECT_TRUE(auth_errors().empty());
    EXPECT_TRUE(fake.shell.window(kOnboardingLabel)->focused);
    EXPECT_FALSE(fake.shell.window(kHubLabel));

    // The verifier was taken: the same link again cannot be exchanged.
    complete_browser_sign_in(fake.app, link);
    // With nothing pending, the second call is answered with an error, not ignored like a callback
    // with the wrong state.
    EXPECT_EQ(auth_errors(), std::vector<Json>{"Sign-in started in another session. Try again."});
    // Still one request: the replay is stopped before the exchange, so the service never sees the
    // code twice.
    EXPECT_EQ(backend.requests(kPkce).size(), 1u);
    // Unlike the success above, the failure brings up the hub on its stats tab.
    EXPECT_TRUE(hub_opened_on_stats());

    const std::string log = fake.log_text();
    EXPECT_NE(log.find("browser sign-in completed"), std::string::npos);
    EXPECT_NE(log.find("browser sign-in failed: Sign-in started in another session. Try again."),
              std::string::npos);
    // The code, the verifier and both tokens could each help someone into the account, so none of
    // them may appear in the log, whether the sign-in worked or failed.
    for (const std::string& secret : {std::string("the-code"), accepted_verifier,
                                      std::string("access-g"), std::string("refresh-g")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log";
    }
}

// Only the callback of the sign-in under way is taken. A link from anywhere else (another
// program, a page, an older sign-in) neither spends the verifier nor shows an error, and the real
// callback still completes; the scheme's case does not matter.
TEST_F(BrowserCallback, CallbacksOfOtherSignInsAreIgnored) {
    start_sign_in();
    // Saved before the second sign-in replaces it. It is a genuine state, only out of date, and
    // must be refused like a guessed one.
    const std::string earlier_state = fake.app.state().pending_sign_in.get()->state;
    start_sign_in();  // the user clicked again: the earlier sign-in is replaced
    // The four links carry no state, a made-up state, the replaced state, and an error text
    // without a state. The last one matters because its text would otherwise be shown to the user
    // as if it came from the sign-in.
    for (const std::string& foreign :
         std::vector<std::string>{"nelta://auth?code=hostile", "nelta://auth?code=hostile&state=guess",
          "nelta://auth?code=earlier&state=" + earlier_state,
          "nelta://auth?error_description=Call+this+number"}) {
        // Cleared in every round, so an error event found below can only come from this link.
        fake.shell.clear_records();
        complete_browser_sign_in(fake.app, foreign);
        EXPECT_TRUE(backend.requests(kPkce).empty()) << foreign;
        EXPECT_TRUE(auth_errors().empty()) << foreign;
        // The verifier must still be the current one, or a foreign link could spoil a sign-in that
        // the user is about to finish.
        EXPECT_EQ(fake.app.state().pending_sign_in.get()->verifier, accepted_verifier) << foreign;
    }
    EXPECT_NE(fake.log_text().find("browser sign-in: a callback that does not belong to the sign-in "
                                   "under way was ignored"),
              std::string::npos);

    const std::string state = fake.app.state().pending_sign_in.get()->state;
    complete_browser_sign_in(fake.app, "NELTA://Auth?code=the-code&state=" + state);
    // The first exchange request of the whole test is this one, which confirms again that the four
    // foreign links caused none.
    EXPECT_EQ(backend.requests(kPkce).at(0).json()["code_verifier"], accepted_verifier);
    EXPECT_TRUE(fake.app.state().account.get().signedIn);
}

TEST_F(BrowserCallback, FailuresBeforeTheExchange) {
    // All of these carry the right state, so they are answered and not ignored. The description of
    // an error is shown decoded, and an empty code is treated like a missing one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"error=access_denied&error_description=The+user+denied+access%2E", "The user denied access."},
        {"x=1", "No code in the sign-in callback."},
        {"code=", "No code in the sign-in callback."},
    };
    for (const auto& [query, expected] : cases) {
        start_sign_in();
        // Clearing comes after the start, because opening the authorize page is recorded too.
        fake.shell.clear_records();
        complete_browser_sign_in(fake.app, callback(query));
        EXPECT_EQ(auth_errors(), std::vector<Json>{expected}) << query;
        // The pending sign-in is still there for the real callback.
        EXPECT_TRUE(fake.app.state().pending_sign_in.get()) << query;
    }
    // A restart loses the pending sign-in: any callback is then answered, none is exchanged.
    fake.app.state().pending_sign_in.set(std::nullopt);
    fake.shell.clear_records();
    // Without a pending sign-in there is no state to compare with, so the user is told to try
    // again.
    complete_browser_sign_in(fake.app, "nelta://auth?code=after-restart&state=old");
    EXPECT_EQ(auth_errors(), std::vector<Json>{"Sign-in started in another session. Try again."});
    EXPECT_TRUE(backend.requests(kPkce).empty());

    // Other hosts are not sign-in callbacks.
    fake.shell.clear_records();
    complete_browser_sign_in(fake.app, "nelta://open?code=x");
    // Not even a window or an event: a link to another host leaves no record in the shell.
    EXPECT_TRUE(fake.shell.records().empty());
}

// Signing in through auth_verify first gives the sign-out real data to remove in the session, the
// token store, the settings and the status.
TEST(AuthSignOut, ForgetsEverythingAndPublishesTheSignedOutStatus) {
    ScriptedBackend backend;
    backend.reply(post(kVerify), 200, token_answer("a", "r", 3600, "me@x.y"));
    backend.reply(
        post(kMyAccount), 200,
        R"({"effective_plan":"pro","words_used":1,"words_limit":50000,"pro_until":null})");
    BackendApp fake(backend.url());
    ASSERT_TRUE(auth_verify(fake.app, "me@x.y", "1"));

    ASSERT_TRUE(auth_sign_out(fake.app));
    // Checked before waiting for the background work, so the local session is gone as soon as the
    // call returns.
    EXPECT_FALSE(fake.app.state().session.get());
    // The service is told to end this session, in the background.
    fake.app.wait_idle();
    ASSERT_EQ(backend.requests(kLogout).size(), 1u);
    // The background call still has the token "a", though the app has forgotten it by then, so the
    // session must be handed over before it is cleared.
    EXPECT_EQ(backend.requests(kLogout).at(0).header("Authorization"), "Bearer a");
    EXPECT_FALSE(fake.stored_token());
    const AccountStatus out = fake.app.state().account.get();
    // The empty plan and the limit of 0 are the defaults of a signed-out status; the settings fall
    // back to "free" instead.
    EXPECT_EQ(out, AccountStatus{});
    EXPECT_EQ(out.plan, "");
    EXPECT_EQ(out.wordsLimit, 0);
    EXPECT_EQ(fake.events().back(), status_json(AccountStatus{}));
    const Settings settings = fake.app.state().settings.get();
    EXPECT_EQ(settings.accountEmail, "");
    EXPECT_EQ(settings.cachedPlan, "free");
    EXPECT_EQ(parse_settings_file(read_file(fake.config_dir() / "settings.json"))->cachedPlan,
              "free");
}

// With the access token expired, it is renewed for the call and the renewed tokens are not kept;
// when the service cannot be reached the sign-out is still complete, and says so in the log.
TEST(AuthSignOut, EndsAnExpiredSessionOnTheServiceAndNeverWaitsForIt) {
    ScriptedBackend backend;
    backend.reply(post(kVerify), 200, token_answer("a", "r", 3600, "me@x.y"));
    backend.reply(post(kMyAccount), 200,
                  R"({"effective_plan":"free","words_used":1,"words_limit":2000,"pro_until":null})");
    backend.reply(post(kRefresh), 200, token_answer("a2", "r2", 3600, "me@x.y"));
    BackendApp fake(backend.url());
    ASSERT_TRUE(auth_verify(fake.app, "me@x.y", "1"));
    // The token was given for 3600 seconds, so two hours later it has run out and the logout
    // cannot use it as it is.
    fake.clock.advance(std::chrono::hours(2));

    ASSERT_TRUE(auth_sign_out(fake.app));
    fake.app.wait_idle();
    ASSERT_EQ(backend.requests(kLogout).size(), 1u);
    // The renewal uses the refresh token of the session that is ending, and the logout then
    // carries the new access token "a2".
    EXPECT_EQ(backend.requests(kRefresh).at(0).json(), (Json{{"refresh_token", "r"}}));
    EXPECT_EQ(backend.requests(kLogout).at(0).header("Authorization"), "Bearer a2");
    // The renewal also returned "r2". Storing it would bring the account back at the next start,
    // so the store must still be empty after the background work is done.
    EXPECT_FALSE(fake.stored_token());

    BackendApp offline(testing::unreachable_url());
    // The session is set by hand, as no sign-in is possible without a service. It is still valid,
    // so the logout call itself fails, not a renewal before it.
    offline.app.state().session.set(Session{"a", "r", "me@x.y", offline.clock.monotonic_now() + std::chrono::hours(1)});
    ASSERT_TRUE(auth_sign_out(offline.app));
    EXPECT_FALSE(offline.app.state().session.get());
    // The log line is written by the background work, so it can be looked for only after that has
    // finished.
    offline.app.wait_idle();
    EXPECT_NE(offline.log_text().find("sign-out: the service could not end the session; it ends "
                                      "when its tokens expire"),
              std::string::npos);
}

}  // namespace
}  // namespace nelta
