// The speech benchmark against a speech service scripted on loopback, and the scripted bar test on
// a manual clock.
#include "core/tts_benchmark.h"

#include <sstream>

#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/settings.h"
#include "core/windows.h"
#include "speech_fixture.h"

namespace nelta {
namespace {

using testing::kNdjson;
using testing::line;
using testing::piece;
using testing::SeenRequest;
using testing::SpeechApp;
using testing::SpeechReply;
using testing::SpeechServer;
using testing::token_answer;
using testing::unreachable_url;

// The count is padded to three places and both times to four, but larger numbers are printed in
// full, as 1234 and 12345 show. The mode is padded to the width of "buffered". With no server
// timing, the two blanks before ERROR follow directly on "server: ", which makes three in a row.
TEST(SpeechBench, LineFormat) {
    EXPECT_EQ(bench_line(42, false, 310, 1250, "tts=300ms", std::nullopt),
              " 42 chars buffered first audio  310ms  complete 1250ms  server: tts=300ms");
    EXPECT_EQ(bench_line(226, true, 0, 12, "", std::string("voice: down")),
              "226 chars stream   first audio    0ms  complete   12ms  server:   ERROR voice: down");
    EXPECT_EQ(bench_line(1234, true, 12345, 123456, "t", std::nullopt),
              "1234 chars stream   first audio 12345ms  complete 123456ms  server: t");
}

struct BenchRun {
    std::vector<std::string> lines;
    std::vector<SeenRequest> speech;
};

// Runs the benchmark in an app of its own and returns copies, because that app is gone when the
// function ends. A null token stands for a user with nothing stored.
BenchRun run_bench(SpeechServer& server, const BenchOptions& options, const char* stored_token = "r-1") {
    SpeechApp fake(server.url());
    // Removes the session the fixture starts with, so the benchmark has to obtain one by
    // refreshing the stored token.
    fake.app.state().session.set(std::nullopt);
    if (stored_token) {
        EXPECT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, stored_token));
    }
    BenchRun run;
    // Zero is expected from each run, including those that stop early: the benchmark reports its
    // failures as lines and not through its return value.
    EXPECT_EQ(run_tts_bench(fake.app, options, [&](const std::string& l) { run.lines.push_back(l); }), 0);
    for (const auto& r : server.requests()) {
        // The token refresh reaches the same server, so it has to be filtered out before requests
        // are counted or indexed.
        if (r.target == backend_routes::kSpeech) run.speech.push_back(r);
    }
    return run;
}

TEST(SpeechBench, EighteenRequestsBufferedThenStreamedWithErrorsOnTheirLine) {
    SpeechServer server;
    server.script([](const SeenRequest& r) -> SpeechReply {
        // Anything that is not a speech request is taken to be the refresh. Its "a-2" must then
        // turn up as the bearer token of the speech requests.
        if (r.target != backend_routes::kSpeech) return {200, "application/json", {token_answer("a-2", "r-2")}};
        const Json body = r.json();
        // Fails just the streamed passes of the 120-character text, which are runs 9 to 11. The
        // remaining runs must still take place and print their lines.
        if (body["text"].get<std::string>().size() == 120 && body["stream"] == true) {
            return {500, kNdjson, {R"({"error":"voice","message":"Synthesis failed."})"}};
        }
        if (body["stream"] == true) {
            return {200, kNdjson, {line(piece(1)) + line({{"done", true}, {"timing", "tts=5ms"}})}};
        }
        return {200, "application/json", {R"({"audio_base64":"QUJD","timing":"whole=9ms"})"}};
    });
    const BenchRun run = run_bench(server, BenchOptions{});
    // Three texts, two modes and three passes each make 18.
    ASSERT_EQ(run.lines.size(), 18u);
    ASSERT_EQ(run.speech.size(), 18u);
    EXPECT_EQ(run.speech[0].header("Authorization"), "Bearer a-2");
    // With no translation asked for, the body has neither "translateTo" nor "engine", not even as
    // null.
    EXPECT_EQ(run.speech[0].json().dump(),
              R"({"text":"Nelta reads whatever you select, out loud.","voiceId":"EXAVITQu4vr4xnSDxMaL",)"
              R"("modelId":"eleven_flash_v2_5","languageCode":"en","first":true,"stream":false})");
    // Text by text, buffered passes then streamed passes.
    const std::vector<std::pair<size_t, bool>> order = {{42, false}, {42, true}, {120, false},
                                                        {120, true}, {226, false}, {226, true}};
    for (size_t i = 0; i < 18; ++i) {
        // Every entry covers three passes: i = 10 gives 10 / 3 = 3, the streamed 120-character
        // text.
        const auto [chars, streamed] = order[i / 3];
        const Json body = run.speech[i].json();
        EXPECT_EQ(body["text"].get<std::string>().size(), chars) << i;
        EXPECT_EQ(body["stream"], streamed) << i;
        const std::string prefix = (chars == 42 ? " 42" : std::to_string(chars)) + " chars " +
                                   (streamed ? "stream   " : "buffered ") + "first audio ";
        EXPECT_EQ(run.lines[i].rfind(prefix, 0), 0u) << run.lines[i];
    }
    // Both times are 0 because the manual clock does not move during a request. The server's part
    // comes from the answer itself when buffered and from the closing "done" line when streamed.
    EXPECT_EQ(run.lines[0], " 42 chars buffered first audio    0ms  complete    0ms  server: whole=9ms");
    EXPECT_EQ(run.lines[3], " 42 chars stream   first audio    0ms  complete    0ms  server: tts=5ms");
    EXPECT_EQ(run.lines[9],
              "120 chars stream   first audio    0ms  complete    0ms  server:   ERROR voice: Synthesis failed.");
}

TEST(SpeechBench, TranslatingSendsThreeMarkedPassesOfTheSecondText) {
    SpeechServer server;
    server.script([](const SeenRequest& r) -> SpeechReply {
        if (r.target != backend_routes::kSpeech) return {200, "application/json", {token_answer("a-2", "r-2")}};
        // An answer with neither audio nor timing still counts as a completed pass, so three lines
        // are expected.
        return {200, "application/json", {"{}"}};
    });
    // The options are given in the order engine, target language, voice, as the expected body
    // below shows.
    const BenchRun run = run_bench(server, BenchOptions{"careful", "de", "voice-9"});
    ASSERT_EQ(run.speech.size(), 3u);
    EXPECT_EQ(run.lines.size(), 3u);
    const std::string sample =
        "The quarterly partner review covers revenue, churn and the three accounts we expect to "
        "renew before the end of the year.";
    for (int pass = 0; pass < 3; ++pass) {
        // The pass number is added to the text, so no two requests carry the same one: the first
        // ends in " Run 0.". The target language fills both "languageCode" and "translateTo".
        const Json expected = {{"text", sample + " Run " + std::to_string(pass) + "."},
                               {"voiceId", "voice-9"},
                               {"modelId", "eleven_flash_v2_5"},
                               {"languageCode", "de"},
                               {"translateTo", "de"},
                               {"engine", "careful"},
                               {"first", true},
                               {"stream", false}};
        EXPECT_EQ(run.speech[pass].json().dump(), expected.dump());
    }
}

TEST(SpeechBench, StopsWithoutASignInOrWhenTheRefreshFails) {
    SpeechServer server;
    // No stored token means there is nothing to refresh, and the run ends after this one line.
    EXPECT_EQ(run_bench(server, {}, nullptr).lines, std::vector<std::string>{"not signed in"});
    server.answer({400, "application/json", {R"({"error_description":"Invalid Refresh Token"})"}});
    // The default token "r-1" is sent and refused with a 400. The reason given by the service is
    // passed on in the printed line, and no speech request follows.
    const BenchRun run = run_bench(server, {});
    EXPECT_EQ(run.lines,
              std::vector<std::string>{"could not refresh the session: session: Invalid Refresh Token"});
    EXPECT_TRUE(run.speech.empty());
}

TEST(SpeakTest, DrivesTheBarThroughItsPassesAndClicksThenEnds) {
    SpeechApp fake(unreachable_url());
    start_speak_test(fake.app);
    fake.app.wait_idle();  // the manual clock makes every wait instant

    std::vector<std::string> sequence;
    for (const auto& r : fake.shell.events()) {
        std::string entry = r["event"].get<std::string>();
        // Only the seeks carry a number, so "nelta:seek 22" can be told from "nelta:seek 2". The
        // other events are compared by name alone.
        if (r["payload"].is_number()) entry += " " + r["payload"].dump();
        EXPECT_EQ(r["target"], "bar") << entry;
        sequence.push_back(entry);
    }
    const std::vector<std::string> head_start = {"nelta:arm", "nelta:speculate", "nelta:read"};
    std::vector<std::string> expected;
    // Three rounds with a head start give nine events. Round 3 has none and sends just its read;
    // one more read comes before the three clicks, which makes fourteen events in all.
    for (int pass = 0; pass < 3; ++pass) expected.insert(expected.end(), head_start.begin(), head_start.end());
    for (const char* e : {"nelta:read", "nelta:read", "nelta:seek 2", "nelta:seek 22", "nelta:seek 5"}) {
        expected.push_back(e);
    }
    EXPECT_EQ(sequence, expected);
    const auto speculations = fake.shell.events("nelta:speculate");
    ASSERT_FALSE(speculations.empty());
    const std::string text = speculations[0]["payload"].get<std::string>();
    EXPECT_EQ(text.size(), 141u);
    // Index 4 is the fifth read: three from the rounds with a head start, one from round 3, then
    // the one the clicks act on. It must carry the same text that was announced for speculation.
    EXPECT_EQ(fake.shell.events("nelta:read").at(4)["payload"], (Json{{"text", text}, {"source", "Nelta"}}));

    std::vector<std::string> steps;
    std::istringstream log(fake.log_text());
    for (std::string l; std::getline(log, l);) {
        // Cuts off whatever the log puts in front of the message, so the steps can be compared
        // without it.
        if (auto at = l.find("speak-test: "); at != std::string::npos) steps.push_back(l.substr(at));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "speak-test: round 0, head start true", "speak-test: round 1, head start true",
                         "speak-test: round 2, head start true", "speak-test: round 3, head start false",
                         "speak-test: click word 2", "speak-test: click word 22", "speak-test: click word 5"}));
    // The speak test quits the app by itself, and does so with a success code.
    EXPECT_EQ(fake.shell.exit_code(), 0);
}

}  // namespace
}  // namespace nelta
