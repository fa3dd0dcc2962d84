// Cloud translation against a scripted loopback backend.
#include "core/translate.h"

#include "backend_fixture.h"
#include "core/backend.h"
#include "core/backend_routes.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::BackendApp;
using testing::post;
using testing::ScriptedBackend;

// Puts a session straight into the app's state, with no sign-in request to the backend. The expiry
// is an hour ahead on the app's own clock, which is the one it has to be measured by, so
// "access-1" is still valid when a test uses it.
void sign_in(BackendApp& fake) {
    fake.app.state().session.set(Session{"access-1", "refresh-1", "me@x.y", fake.clock.monotonic_now() + 1h});
}

TEST(Translate, PostsTextAndTargetWithTheUsersToken) {
    ScriptedBackend backend;
    backend.reply(post(backend_routes::kTranslate), 200, R"({"text":"Hola.","engine":"fast"})");
    BackendApp fake(backend.url());
    sign_in(fake);
    const auto result = nelta_translate(fake.app, "Hello.", "es");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Hola.");
    const auto seen = backend.requests(backend_routes::kTranslate);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].json(), (Json{{"text", "Hello."}, {"target", "es"}}));
    EXPECT_EQ(seen[0].header("apikey"), testing::kTestAnonKey);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST(Translate, AnswersAndFailures) {
    struct Case {
        int status;
        std::string body;
        Result<std::string> expected;
    };
    // An empty string is a valid translation, while a 200 without a text string counts as empty.
    // On an error status, code and message are judged separately: the 402 supplies both, and the
    // 503 has a null code and a list for a message, so both fall back to the defaults, as they do
    // for a body that is not JSON.
    const std::vector<Case> cases = {
        {200, R"({"text":""})", std::string()},
        {200, R"({"text":5})", fail("translate: Translation came back empty.")},
        {200, "not json", fail("translate: Translation came back empty.")},
        {402, R"({"error":"limit","message":"You've used this week's words."})",
         fail("limit: You've used this week's words.")},
        {503, R"({"error":null,"message":["x"]})", fail("translate: Translation failed.")},
        {500, "<html>", fail("translate: Translation failed.")},
    };
    for (const auto& c : cases) {
        ScriptedBackend backend;
        backend.reply(post(backend_routes::kTranslate), c.status, c.body);
        BackendApp fake(backend.url());
        sign_in(fake);
        const auto result = nelta_translate(fake.app, "Hello.", "es");
        // Stops the test on a mismatch, because the branches below read either the value or the
        // error, and each exists only on its own side.
        ASSERT_EQ(result.ok(), c.expected.ok()) << c.body;
        if (result) {
            EXPECT_EQ(*result, *c.expected) << c.body;
        } else {
            EXPECT_EQ(result.error(), c.expected.error()) << c.body;
        }
    }
}

TEST(Translate, WithoutASessionOrAPeer) {
    ScriptedBackend backend;
    BackendApp signed_out(backend.url());
    // The missing session is noticed before anything is sent, so the error is the bare "signin"
    // and the backend sees no request.
    EXPECT_EQ(nelta_translate(signed_out.app, "Hello.", "es").error(), "signin");
    EXPECT_TRUE(backend.requests().empty());

    BackendApp offline(testing::unreachable_url());
    // A session is needed here, otherwise the call would end with "signin" and never try the
    // connection.
    sign_in(offline);
    const auto result = nelta_translate(offline.app, "Hello.", "es");
    ASSERT_FALSE(result);
    // Compares just the prefix, since the rest is the transport's own wording.
    EXPECT_EQ(result.error().rfind("offline: ", 0), 0u) << result.error();
}

TEST(Translate, TargetsAsTheServiceListsThem) {
    struct Case {
        int status;
        std::string body;
        Result<std::vector<std::string>> expected;
    };
    // The list comes from "targets" and keeps the service's order; the 5 is not a string and is
    // left out, giving "es" and "en". When "targets" is missing the call fails, even though the
    // answer was a 200 with "pairs" in it.
    const std::vector<Case> cases = {
        {200, R"({"pairs":[{"from":"en","to":"es"}],"targets":["es","en",5]})", std::vector<std::string>{"es", "en"}},
        {200, R"({"pairs":[]})", fail("translate: The translation service lists no languages.")},
        {401, R"({"error":"signin","message":"Sign in first."})", fail("signin: Sign in first.")},
        {500, "<html>", fail("translate: Translation failed.")},
    };
    for (const auto& c : cases) {
        ScriptedBackend backend;
        // The reply is keyed by method and path. This route is read with GET, so the post helper
        // used for translating does not fit.
        backend.reply("GET " + std::string(backend_routes::kTranslatePairs), c.status, c.body);
        BackendApp fake(backend.url());
        sign_in(fake);
        const auto result = translate_targets(fake.app);
        ASSERT_EQ(result.ok(), c.expected.ok()) << c.body;
        if (result) {
            EXPECT_EQ(*result, *c.expected) << c.body;
        } else {
            EXPECT_EQ(result.error(), c.expected.error()) << c.body;
        }
        const auto seen = backend.requests(backend_routes::kTranslatePairs);
        // Holds for the failing rows too: neither the 401 nor the 500 leads to a second attempt.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
    }
}

}  // namespace
}  // namespace nelta
