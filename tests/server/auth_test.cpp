// Sign-in by code, password, refresh and browser (PKCE); the user record; rate limits.
#include <regex>

#include "core/backend_routes.h"
#include "server_fixture.h"
#include "util/encoding.h"
#include "util/sqlite_db.h"

namespace nelta::server::testing {
namespace {

// Adds nothing to the server fixture; it gives these tests a suite name of their own.
class AuthTest : public ServerTest {};

TEST_F(AuthTest, CodeSignInNormalisesTheAddressAndAnswersATokenResponse) {
    // Spaces and capitals are sent on purpose: the code is then looked up under the trimmed,
    // lower-case address, which works only if the server normalises before it stores.
    ASSERT_EQ(server->post(backend_routes::kOtp, {{"email", "  Ann@Example.COM "}, {"create_user", true}}).status, 200);
    const std::string code = secret(server->next_code("ann@example.com"));
    ASSERT_EQ(code.size(), 6u);

    // The outbox holds the same code for the admin command.
    const auto outbox = server->admin({"outbox", "--email", "ann@example.com"});
    ASSERT_TRUE(outbox);
    // An outbox line holds address, kind and code separated by tabs.
    EXPECT_NE(outbox->find("ann@example.com\temail\t" + code), std::string::npos);

    // The wrong guess must differ from the real code, so 111111 stands in when the code happens to
    // be 000000. The failed attempt must not use the code up, as the next request still signs in
    // with it.
    const auto wrong = server->post(backend_routes::kVerify,
                                    {{"type", "email"}, {"email", "ann@example.com"},
                                     {"token", code == "000000" ? "111111" : "000000"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(body_json(wrong)["msg"], "Token has expired or is invalid");

    const auto verified = server->post(backend_routes::kVerify,
                                       {{"type", "email"}, {"email", "ann@example.com"}, {"token", code}});
    ASSERT_EQ(verified.status, 200) << verified.body;
    const Json tokens = body_json(verified);
    secret(tokens["access_token"]);
    secret(tokens["refresh_token"]);
    EXPECT_TRUE(tokens["access_token"].is_string());
    EXPECT_TRUE(tokens["refresh_token"].is_string());
    EXPECT_EQ(tokens["expires_in"], 3600);
    EXPECT_EQ(tokens["user"]["email"], "ann@example.com");

    // Single use.
    const auto again = server->post(backend_routes::kVerify,
                                    {{"type", "email"}, {"email", "ann@example.com"}, {"token", code}});
    // A spent code gets the same 403 as a wrong one.
    EXPECT_EQ(again.status, 403);

    const auto user = server->get(backend_routes::kUser, tokens["access_token"]);
    ASSERT_EQ(user.status, 200);
    EXPECT_EQ(body_json(user)["email"], "ann@example.com");
}

TEST_F(AuthTest, PasswordGrant) {
    const std::string password = secret("correct horse battery");
    ASSERT_TRUE(server->admin({"create-user", "bob@example.com", "--password", password}));

    // The account was created in lower case and signs in with a capital letter, so the password
    // route has to normalise the address as well.
    const auto good = server->post(backend_routes::token_grant("password"),
                                   {{"email", "Bob@example.com"}, {"password", password}});
    ASSERT_EQ(good.status, 200) << good.body;
    secret(body_json(good)["access_token"]);
    secret(body_json(good)["refresh_token"]);
    EXPECT_EQ(body_json(good)["user"]["email"], "bob@example.com");

    // A wrong password and an unknown address must get the same status and message, so that the
    // answer does not tell whether an account exists.
    for (const Json& body : {Json{{"email", "bob@example.com"}, {"password", "wrong password"}},
                             Json{{"email", "nobody@example.com"}, {"password", password}}}) {
        const auto refused = server->post(backend_routes::token_grant("password"), body);
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(body_json(refused)["msg"], "Invalid login credentials");
    }
}

// Follows one session through a rotation, a repeated use of the old token, and a token made by the
// admin command.
TEST_F(AuthTest, RefreshTokensRotateWithAShortReuseInterval) {
    const Json first = server->sign_in("carol@example.com");
    const std::string refresh = secret(first["refresh_token"]);
    secret(first["access_token"]);

    const auto rotated = server->post(backend_routes::token_grant("refresh_token"), {{"refresh_token", refresh}});
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const Json second = body_json(rotated);
    secret(second["access_token"]);
    secret(second["refresh_token"]);
    // Rotation replaces both tokens, not only the refresh token.
    EXPECT_NE(second["refresh_token"], refresh);
    EXPECT_NE(second["access_token"], first["access_token"]);

    // Presented again at once (concurrent refreshes of the program): the same session.
    const auto reused = server->post(backend_routes::token_grant("refresh_token"), {{"refresh_token", refresh}});
    ASSERT_EQ(reused.status, 200);
    // The repeat must return the pair already issued, not a third one; otherwise two refreshes
    // racing each other would end up with different tokens.
    EXPECT_EQ(body_json(reused)["refresh_token"], second["refresh_token"]);
    EXPECT_EQ(body_json(reused)["access_token"], second["access_token"]);

    // The new access token works, an unknown refresh token does not.
    EXPECT_EQ(server->get(backend_routes::kUser, second["access_token"]).status, 200);
    const auto unknown = server->post(backend_routes::token_grant("refresh_token"), {{"refresh_token", "nope"}});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_TRUE(body_json(unknown)["msg"].is_string());

    // A token minted by the admin command is a working refresh token.
    const auto minted = server->admin({"refresh-token", "carol@example.com"});
    ASSERT_TRUE(minted);
    // The token is the first line of the command's output, so everything from the newline on is
    // cut off.
    const std::string token = secret(minted->substr(0, minted->find('\n')));
    const auto from_admin = server->post(backend_routes::token_grant("refresh_token"), {{"refresh_token", token}});
    ASSERT_EQ(from_admin.status, 200);
    secret(body_json(from_admin)["access_token"]);
    secret(body_json(from_admin)["refresh_token"]);
    EXPECT_EQ(body_json(from_admin)["user"]["email"], "carol@example.com");
}

// The two halves of a PKCE exchange: the challenge goes out when sign-in starts, and the verifier
// is shown only when the code is exchanged for tokens.
struct Pkce {
    std::string verifier;
    std::string challenge;
};

// The same seed gives the same pair, so a test can get a mismatch simply by using another seed.
// The 48 hex characters become 64 in base64url, within the 43 to 128 that PKCE allows for a
// verifier.
Pkce make_pkce(const std::string& seed) {
    Pkce pkce;
    pkce.verifier = base64url_encode(sha256_hex(seed).substr(0, 48));
    const auto digest = sha256_bytes(pkce.verifier);
    // The S256 challenge encodes the raw digest bytes, not their hex text.
    pkce.challenge = base64url_encode(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return pkce;
}

// The browser's part: consent page, address, code; returns the landing address it is sent to.
std::string browser_sign_in(ServerProcess& server, const Pkce& pkce, const std::string& email,
                            std::string& code_seen) {
    // The return address lies on the test server itself, the one place that is accepted without
    // further configuration.
    const std::string landing = server.url("/auth/landing");
    const std::string query = "?provider=google&redirect_to=" + percent_encode_strict(landing) +
                              "&code_challenge=" + pkce.challenge + "&code_challenge_method=s256";
    const auto page = server.get(backend_routes::kAuthorize + query, "", false);
    // Checks in this helper are EXPECTs because a gtest ASSERT needs a function returning void.
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<form"), std::string::npos);

    // The form posts repeat the return address and the challenge from the query, so each step
    // carries all it needs.
    const std::string fields = "redirect_to=" + percent_encode_strict(landing) +
                               "&code_challenge=" + pkce.challenge + "&code_challenge_method=s256";
    HttpRequest step1 = make_request("POST", server.url(backend_routes::kAuthorize),
                      fields + "&step=email&action=continue&email=" + percent_encode_strict(email));
    step1.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto asked = HttpClient().send(step1);
    EXPECT_TRUE(asked && asked->status == 200);
    // The code can be fetched only after the first post, which is what makes the server issue it.
    code_seen = server.next_code(email);
    // The copy keeps the address and the form content type; only the body differs between the
    // steps.
    HttpRequest step2 = step1;
    step2.body = fields + "&step=code&action=continue&email=" + percent_encode_strict(email) + "&code=" + code_seen;
    auto done = HttpClient().send(step2);
    EXPECT_TRUE(done && done->status == 303);
    // With no answer or no Location header this returns an empty string, which then fails the
    // caller's prefix check.
    return done ? done->header("Location").value_or("") : "";
}

TEST_F(AuthTest, BrowserSignInWithPkce) {
    const Pkce pkce = make_pkce("one");
    std::string code_seen;
    const std::string location = browser_sign_in(*server, pkce, "dora@example.com", code_seen);
    secret(code_seen);
    const std::string prefix = server->url("/auth/landing") + "?code=";
    // rfind with position 0 is a starts-with test. It must be an ASSERT, since substr below would
    // throw on a location shorter than the prefix.
    ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
    const std::string code = secret(location.substr(prefix.size()));

    // The landing page forwards to the program's deep link.
    const auto landing = server->get("/auth/landing?code=" + code, "", false);
    EXPECT_EQ(landing.status, 200);
    EXPECT_NE(landing.body.find("nelta://auth?code=" + percent_encode_strict(code)), std::string::npos);
    const auto cancelled = server->get("/auth/landing?error_description=Sign-in%20was%20cancelled.", "", false);
    // The error text reaches the deep link still percent-encoded, as it came in.
    EXPECT_NE(cancelled.body.find("nelta://auth?error_description=Sign-in%20was%20cancelled."), std::string::npos);

    // A wrong verifier is refused, and the code is spent by the attempt.
    const auto wrong = server->post(backend_routes::token_grant("pkce"),
                                    {{"auth_code", code}, {"code_verifier", make_pkce("two").verifier}});
    // The verifier from seed "two" is well formed but belongs to another challenge, so only the
    // comparison can fail.
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(body_json(wrong)["msg"], "code challenge does not match previously saved code verifier");
    const auto late = server->post(backend_routes::token_grant("pkce"),
                                   {{"auth_code", code}, {"code_verifier", pkce.verifier}});
    // This verifier is the right one, yet the code is gone: 404 marks a code that no longer
    // exists, apart from the 400 for a mismatch.
    EXPECT_EQ(late.status, 404);

    // A fresh sign-in with the right verifier succeeds.
    const std::string location2 = browser_sign_in(*server, pkce, "dora@example.com", code_seen);
    secret(code_seen);
    // The prefix can be reused because both sign-ins return to the same landing address.
    const std::string code2 = secret(location2.substr(prefix.size()));
    const auto good = server->post(backend_routes::token_grant("pkce"),
                                   {{"auth_code", code2}, {"code_verifier", pkce.verifier}});
    ASSERT_EQ(good.status, 200) << good.body;
    secret(body_json(good)["access_token"]);
    secret(body_json(good)["refresh_token"]);
    EXPECT_EQ(body_json(good)["user"]["email"], "dora@example.com");
    const Json providers = body_json(good)["user"]["app_metadata"]["providers"];
    // The provider named in the authorize query has to appear in the user record, although the
    // sign-in itself went by an e-mailed code.
    EXPECT_NE(std::find(providers.begin(), providers.end(), "google"), providers.end());
}

TEST_F(AuthTest, BrowserSignInRefusesForeignReturnAddressesAndPlainChallenges) {
    const Pkce pkce = make_pkce("x");
    const std::string own = percent_encode_strict(server->url("/auth/landing"));
    // Builds a query that is correct except, perhaps, for its landing address, so a refusal can
    // only be about that address.
    const auto with_challenge = [&](const std::string& landing) {
        return "?redirect_to=" + percent_encode_strict(landing) + "&code_challenge=" + pkce.challenge +
               "&code_challenge_method=s256";
    };
    // Each entry breaks one rule: a foreign host, a path that merely begins with the right one, a
    // fragment, the plain method, and a missing challenge. The second would pass if the server
    // compared prefixes only.
    std::vector<std::string> refused = {
        with_challenge("https://evil.example/steal"),
        with_challenge(server->url("/auth/landing") + ".evil.example/"),
        with_challenge(server->url("/auth/landing") + "#fragment"),
        "?redirect_to=" + own + "&code_challenge=" + pkce.challenge + "&code_challenge_method=plain",
        "?redirect_to=" + own + "&code_challenge_method=s256"};
    // The default landing address of a build belongs to whatever serves that port, not to us.
    if (server->port() != 54321) refused.push_back(with_challenge("http://127.0.0.1:54321/auth/landing"));
    for (const std::string& query : refused)
        EXPECT_EQ(server->get(backend_routes::kAuthorize + query, "", false).status, 400) << query;
    // Its own page with the program's state in the query is where sign-ins return.
    EXPECT_EQ(server->get(backend_routes::kAuthorize + with_challenge(server->url("/auth/landing?state=s1")),
                          "", false)
                  .status,
              200);
}

// An operator's own landing page (behind a proxy, say) is accepted when configured, and the
// program's state travels through the sign-in to the deep link.
TEST(AuthLanding, AConfiguredLandingPageAndTheStateTravelThrough) {
    // This test starts its own server, because the landing option has to be given on the command
    // line; hence TEST and not the shared fixture.
    ServerProcess server(NELTA_SERVER_PATH, "test-anon-key",
                         {"--landing", "https://nelta.example.org/auth/landing"});
    const Pkce pkce = make_pkce("proxy");
    const std::string landing = "https://nelta.example.org/auth/landing?state=s-42";
    // The landing address has a query of its own, so it must be encoded, or its state would be
    // read as a parameter of the outer request.
    const std::string fields = "redirect_to=" + percent_encode_strict(landing) + "&code_challenge=" +
                               pkce.challenge + "&code_challenge_method=s256";
    EXPECT_EQ(server.get(std::string(backend_routes::kAuthorize) + "?" + fields, "", false).status, 200);
    // Cancelling needs neither a step nor an address, only the return address and the challenge.
    HttpRequest cancel = make_request("POST", server.url(backend_routes::kAuthorize), fields + "&action=cancel");
    cancel.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    const auto cancelled = HttpClient().send(cancel);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 303);
    // The address already has a query, so the error is joined with "&"; a second "?" would become
    // part of the state value.
    EXPECT_EQ(cancelled->header("Location").value_or(""),
              landing + "&error_description=Sign-in%20was%20cancelled.");

    const auto forwarded = server.get("/auth/landing?state=s-42&code=abc", "", false);
    // The link stands inside HTML, so its "&" is written as an entity. The code comes first there,
    // whatever the order in the request.
    EXPECT_NE(forwarded.body.find("nelta://auth?code=abc&amp;state=s-42"), std::string::npos)
        << forwarded.body;
}

// Every change uses the token from the start, so the session has to survive a new name, a new
// password and a new address.
TEST_F(AuthTest, UserUpdatesNamePasswordAndEmail) {
    const std::string token = signed_in("erin@example.com");

    auto named = server->put(backend_routes::kUser, {{"data", {{"full_name", "Erin Example"}}}}, token);
    ASSERT_EQ(named.status, 200);
    EXPECT_EQ(body_json(named)["user_metadata"]["full_name"], "Erin Example");
    // A name of 81 characters is too long and gets 422, as does the short password below.
    EXPECT_EQ(server->put(backend_routes::kUser, {{"data", {{"full_name", std::string(81, 'x')}}}}, token).status, 422);

    EXPECT_EQ(server->put(backend_routes::kUser, {{"password", "short"}}, token).status, 422);
    const std::string password = secret("a new password");
    ASSERT_EQ(server->put(backend_routes::kUser, {{"password", password}}, token).status, 200);
    // Signing in proves that the new password was stored; the 200 from the update alone would not.
    const auto by_password = server->post(backend_routes::token_grant("password"),
                                          {{"email", "erin@example.com"}, {"password", password}});
    EXPECT_EQ(by_password.status, 200);
    // value() with a default gives an empty string if the token is absent from the answer.
    secret(body_json(by_password).value("access_token", ""));
    secret(body_json(by_password).value("refresh_token", ""));

    // E-mail change: a code to the new address, confirmed with type email_change.
    ASSERT_EQ(server->put(backend_routes::kUser, {{"email", "Erin.New@example.com"}}, token).status, 200);
    // The change was asked for with capitals, and the code is filed under the lower-case form.
    const std::string code = secret(server->next_code("erin.new@example.com"));
    const auto confirmed = server->post(backend_routes::kVerify, {{"type", "email_change"},
                                                            {"email", "erin.new@example.com"},
                                                            {"token", code}});
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    secret(body_json(confirmed)["access_token"]);
    secret(body_json(confirmed)["refresh_token"]);
    EXPECT_EQ(body_json(confirmed)["user"]["email"], "erin.new@example.com");
    // The old access token now reports the new address: a session belongs to the account, not to
    // the e-mail it was opened with.
    EXPECT_EQ(body_json(server->get(backend_routes::kUser, token))["email"], "erin.new@example.com");
}

TEST_F(AuthTest, HeaderChecks) {
    const std::string token = signed_in("fay@example.com");
    const auto no_key = server->get(backend_routes::kUser, token, false);
    EXPECT_EQ(no_key.status, 401);
    EXPECT_TRUE(body_json(no_key)["message"].is_string());

    HttpRequest wrong_key = make_request("GET", server->url(backend_routes::kUser));
    // The bearer token is valid here, so the 401 comes from the key alone.
    wrong_key.headers = {{"apikey", "not-the-key"}, {"Authorization", "Bearer " + token}};
    EXPECT_EQ(HttpClient().send(wrong_key)->status, 401);

    // No token and an unknown token have to be refused alike on each of the three routes.
    for (const std::string& bearer : {std::string(), std::string("forged-token")}) {
        EXPECT_EQ(server->get(backend_routes::kUser, bearer).status, 401);
        const auto tts = server->post(backend_routes::kSpeech, {{"text", "Hi"}}, bearer);
        EXPECT_EQ(tts.status, 401);
        // The speech route names the reason in its error field, "signin" here, where a used-up
        // allowance gives "limit".
        EXPECT_EQ(body_json(tts)["error"], "signin");
        EXPECT_EQ(server->post(backend_routes::kMyAccount, Json::object(), bearer).status, 401);
    }
}

TEST_F(AuthTest, TooManyCodeRequestsOrSignInAttemptsPerAddress) {
    int status = 0;
    // Only the last status is kept, so the check is that the sixth request in a row is refused;
    // the earlier five are not looked at.
    for (int i = 0; i < 6; ++i) status = server->post(backend_routes::kOtp, {{"email", "gus@example.com"}}).status;
    EXPECT_EQ(status, 429);
    // Another address is not affected.
    EXPECT_EQ(server->post(backend_routes::kOtp, {{"email", "hal@example.com"}}).status, 200);

    // The eleventh attempt is the one checked. The code request above came first, so a real code
    // is waiting for this address while the guesses run.
    for (int i = 0; i < 11; ++i) {
        status = server->post(backend_routes::kVerify,
                              {{"type", "email"}, {"email", "hal@example.com"}, {"token", "123456"}}).status;
    }
    EXPECT_EQ(status, 429);
    // Even the right code is refused now: guessing cannot go on.
    const std::string code = secret(server->next_code("hal@example.com"));
    // The answer is 429 and not 200, so the limit counts attempts on the address before the code
    // can matter.
    EXPECT_EQ(server->post(backend_routes::kVerify, {{"type", "email"}, {"email", "hal@example.com"}, {"token", code}}).status,
              429);
}

TEST_F(AuthTest, MalformedAuthRequestsAnswer4xx) {
    struct Case {
        std::string path;
        std::string body;
    };
    // The cases go from broken JSON and a body that is no object to fields of the wrong type,
    // missing fields and unknown kinds. The "magic" grant comes with a valid body, so only its
    // name can be refused.
    const Case cases[] = {
        {backend_routes::kOtp, "{not json"},
        {backend_routes::kOtp, "[1,2]"},
        {backend_routes::kOtp, R"({"email": 5})"},
        {backend_routes::kOtp, R"({"email": "no-at-sign"})"},
        {backend_routes::kOtp, R"({"email": "a@b.c", "create_user": "yes"})"},
        {backend_routes::kVerify, R"({"type": "sms", "email": "a@b.c", "token": "1"})"},
        {backend_routes::kVerify, R"({"type": "email", "email": "a@b.c"})"},
        {backend_routes::token_grant("password"), R"({"email": "a@b.c"})"},
        {backend_routes::token_grant("pkce"), R"({"auth_code": ""})"},
        {backend_routes::token_grant("magic"), "{}"},
        {backend_routes::token_grant("refresh_token"), R"({"refresh_token": null})"},
    };
    for (const auto& c : cases) {
        const auto response = server->post_raw(c.path, c.body);
        EXPECT_GE(response.status, 400) << c.path << " " << c.body;
        // The upper bound matters as much as the lower: bad input must not surface as a server
        // error.
        EXPECT_LT(response.status, 500) << c.path << " " << c.body;
        EXPECT_TRUE(body_json(response)["msg"].is_string()) << response.body;
    }
}

// Sessions end on the service: by signing out (this session, all, or all others), when a refresh
// token grows too old however often it was rotated, and for every other device on a new password.
TEST_F(AuthTest, SessionsEnd) {
    // Returns the whole response, since the steps below look at both status and body.
    const auto refresh = [&](const std::string& token) {
        return server->post(backend_routes::token_grant("refresh_token"), {{"refresh_token", token}});
    };
    // Each call signs in afresh, so two calls with one address give two separate sessions of the
    // same account.
    const auto session = [&](const std::string& email) {
        const Json tokens = server->sign_in(email);
        secret(tokens.value("access_token", ""));
        secret(tokens.value("refresh_token", ""));
        return tokens;
    };

    const Json laptop = session("gil@example.com");
    const Json phone = session("gil@example.com");
    const auto logged_out = server->post(backend_routes::logout_scope("local"), Json::object(), laptop["access_token"]);
    EXPECT_EQ(logged_out.status, 204) << logged_out.body;
    EXPECT_EQ(server->get(backend_routes::kUser, laptop["access_token"]).status, 401);
    // Signing out ends both tokens; if the refresh token lived on, it could bring the session
    // back.
    EXPECT_EQ(refresh(laptop["refresh_token"]).status, 400);
    EXPECT_EQ(server->get(backend_routes::kUser, phone["access_token"]).status, 200) << "another session";
    // An unknown scope is refused and must end nothing: the phone session is still there for the
    // next step to end.
    EXPECT_EQ(server->post(backend_routes::logout_scope("everywhere"), Json::object(), phone["access_token"]).status, 400);

    const Json tablet = session("gil@example.com");
    // Asked for by the tablet, "others" ends the phone session and spares the one that asked.
    EXPECT_EQ(server->post(backend_routes::logout_scope("others"), Json::object(), tablet["access_token"]).status, 204);
    EXPECT_EQ(server->get(backend_routes::kUser, phone["access_token"]).status, 401);
    EXPECT_EQ(server->get(backend_routes::kUser, tablet["access_token"]).status, 200);
    // Without a scope, the caller's own session ends too.
    EXPECT_EQ(server->post(backend_routes::kLogout, Json::object(), tablet["access_token"]).status, 204);
    EXPECT_EQ(server->get(backend_routes::kUser, tablet["access_token"]).status, 401);

    // A password change keeps only the session that made it.
    const Json first = session("hal@example.com");
    const Json second = session("hal@example.com");
    // Made with the second session, so the first is the one that has to go, with both its tokens.
    ASSERT_EQ(server->put(backend_routes::kUser, {{"password", secret("a changed password")}}, second["access_token"]).status, 200);
    EXPECT_EQ(server->get(backend_routes::kUser, first["access_token"]).status, 401);
    EXPECT_EQ(refresh(first["refresh_token"]).status, 400);
    EXPECT_EQ(server->get(backend_routes::kUser, second["access_token"]).status, 200);

    // A refresh token issued 30 days ago is refused, and ends its session.
    const Json old = session("ida@example.com");
    {
        // The age is faked by editing the server's database file directly while it runs. The inner
        // block ends the handle's lifetime before the server is asked again.
        auto db = SqliteDatabase::open(server->data_dir() / "nelta-server.sqlite");
        ASSERT_TRUE(db);
        // 30 * 86400 is 2592000 seconds, exactly 30 days, so the limit has to include the
        // thirtieth day itself. There is no WHERE, so every refresh token in the file is aged.
        auto backdate = db->prepare("UPDATE refresh_tokens SET created_at = created_at - 30 * 86400");
        ASSERT_TRUE(backdate);
        ASSERT_TRUE(backdate->run());
    }
    const auto expired = refresh(old["refresh_token"]);
    EXPECT_EQ(expired.status, 400);
    EXPECT_EQ(body_json(expired)["error_code"], "session_expired");
    // The access token was issued moments ago and is refused all the same, because the failed
    // refresh ended the whole session.
    EXPECT_EQ(server->get(backend_routes::kUser, old["access_token"]).status, 401);
}

}  // namespace
}  // namespace nelta::server::testing
