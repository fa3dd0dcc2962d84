// Cloud speech, ElevenLabs synthesis, the speech benchmark and the scripted bar test against a
// speech service scripted on loopback, which can send its answer in chunks of any size.
#include "core/tts.h"

#include <future>
#include <sstream>

#include "backend_fixture.h"
#include "core/backend.h"
#include "core/commands.h"
#include "core/windows.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::SeenRequest;
using testing::TempDir;

constexpr const char* kNdjson = "application/x-ndjson";

struct SpeechReply {
    int status = 200;
    std::string type = kNdjson;
    std::vector<std::string> chunks;  // each sent as a chunk of its own
};

// Split into 1-byte chunks, the worst case for line splitting.
std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> out;
    for (const char c : text) out.emplace_back(1, c);
    return out;
}

// Answers every POST from a script, chunk by chunk; records every request.
class SpeechServer {
public:
    using Script = std::function<SpeechReply(const SeenRequest&)>;
    // Called before chunk i is written; may block to pace the answer.
    std::function<void(size_t)> before_chunk;

    SpeechServer() {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            SeenRequest seen{req.method, req.target, req.body, req.headers};
            Script script;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
                script = script_;
            }
            const SpeechReply reply = script ? script(seen) : SpeechReply{404, "text/plain", {}};
            res.status = reply.status;
            auto chunks = std::make_shared<std::vector<std::string>>(reply.chunks);
            res.set_chunked_content_provider(
                reply.type, [this, chunks](size_t, httplib::DataSink& sink) {
                    for (size_t i = 0; i < chunks->size(); ++i) {
                        if (before_chunk) before_chunk(i);
                        sink.write((*chunks)[i].data(), (*chunks)[i].size());
                    }
                    sink.done();
                    return true;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    ~SpeechServer() {
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void script(Script s) {
        std::lock_guard lock(mutex_);
        script_ = std::move(s);
    }
    void answer(SpeechReply reply) {
        script([reply](const SeenRequest&) { return reply; });
    }
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    Script script_;
    std::vector<SeenRequest> seen_;
};

// A signed-in core whose backend and ElevenLabs host are the scripted server.
struct SpeechApp : FakeServices {
    explicit SpeechApp(const std::string& url)
        : paths(root.path() / "config", root.path() / "data", root.path() / "tmp"),
          app(config(url),
              services(paths, clock),
              2) {
        app.create_state(default_settings(), std::nullopt);
        create_bar_window(app);  // events to the bar are dropped while it does not exist
        app.state().session.set(Session{"access-1", "refresh-1", "me@x.y", clock.monotonic_now() + 1h});
        AccountStatus status;
        status.signedIn = true;
        status.wordsUsed = 7;
        status.wordsLimit = 2000;
        app.state().account.set(status);
        install_tts(app, registry);
    }

    static BuildConfig config(const std::string& url) {
        BuildConfig c = testing::config_for(url);
        c.elevenlabs_api = url;
        return c;
    }

    std::vector<Json> events(const std::string& name = "nelta:auth") const {
        std::vector<Json> out;
        for (const auto& e : shell.events(name)) out.push_back(e["payload"]);
        return out;
    }
    std::string log_text() const { return read_file(root.path() / "config" / "nelta.log"); }

    // Runs a command through the registry; channel messages are collected in `messages`.
    Result<Json> call(const std::string& name, const Json& args) {
        std::promise<Result<Json>> done;
        registry.dispatch(
            app, name, args, "bar",
            [this](const std::string&) {
                return std::make_shared<Channel>([this](const Json& m) { messages.push_back(m); });
            },
            [&done](const Result<Json>& result) { done.set_value(result); });
        return done.get_future().get();
    }

    std::vector<std::string> timing_lines() const {
        std::vector<std::string> out;
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);) {
            if (auto at = line.find("timing: tts stream"); at != std::string::npos) {
                out.push_back(line.substr(at));
            }
        }
        return out;
    }

    TempDir root;
    FixedPaths paths;
    ManualClock clock{std::chrono::system_clock::now()};
    App app;
    CommandRegistry registry;
    std::vector<Json> messages;
};

Json speech_args(const std::string& text = "Hello there.", bool first = true) {
    return {{"text", text},         {"voiceId", "v1"},      {"modelId", "eleven_flash_v2_5"},
            {"languageCode", "en"}, {"translateTo", nullptr}, {"engine", nullptr},
            {"first", first},       {"prevText", nullptr},  {"nextText", nullptr},
            {"onPiece", "channel-1"}};
}

const Json kEnd = {{"end", true}};
Json piece(int n) { return {{"audio_base64", "QUJD"}, {"n", n}}; }
std::string line(const Json& value, const char* ending = "\n") { return value.dump() + ending; }

TEST(SpeechRequest, EveryKeyPresentAbsentOptionalsNullStreamOnlyWhenStreaming) {
    const Json args = {{"text", "t"}, {"voiceId", "v"}, {"modelId", "m"}, {"first", false},
                       {"translateTo", "de"}, {"nextText", "n"}, {"onPiece", 3}};
    EXPECT_EQ(speech_request(args, false).dump(),
              R"({"text":"t","voiceId":"v","modelId":"m","languageCode":null,"translateTo":"de",)"
              R"("engine":null,"first":false,"prevText":null,"nextText":"n"})");
    EXPECT_EQ(speech_request(args, true)["stream"], true);
}

TEST(SpeechStream, PassesTheRequestAndAWholeJsonAnswerAsOnePieceThenTheEnd) {
    SpeechServer server;
    const Json body = {{"audio_base64", "QUJD"}, {"meter", {{"used", 40}, {"limit", 2000}}}};
    server.answer({200, "application/json", {body.dump()}});
    SpeechApp fake(server.url());

    const auto result = fake.call("nelta_tts_stream", speech_args());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, nullptr);
    EXPECT_EQ(fake.messages, (std::vector<Json>{body, kEnd}));
    EXPECT_EQ(fake.app.state().account.get().wordsUsed, 40);
    EXPECT_EQ(fake.events().size(), 1u);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/functions/v1/tts");
    EXPECT_EQ(seen[0].header("apikey"), testing::kTestAnonKey);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].json(), speech_request(speech_args(), true));
}

TEST(SpeechStream, ReadsLinesWhateverTheChunkingAndAppliesTheLastDoneMeter) {
    const Json done1 = {{"done", true}, {"meter", {{"used", 50}, {"limit", 2000}}}};
    const Json done2 = {{"done", true}, {"meter", {{"used", 60}, {"limit", 3000}}}};
    struct Case {
        const char* name;
        std::string body;
        std::vector<Json> messages;
        int64_t used, limit;
        bool streamed = true;
    };
    const std::vector<Case> cases = {
        {"crlf, blank and broken lines, last line without newline",
         line(piece(1), "\r\n") + "\n\r\n: keep-alive\n{\"audio\n" + line(piece(2), "\r\n") +
             line(done1) + piece(3).dump(),
         {piece(1), piece(2), piece(3), kEnd}, 50, 2000},
        {"only a done line", line(done1), {kEnd}, 50, 2000},
        {"two done lines: the later wins", line(done1) + line(piece(1)) + line(done2),
         {piece(1), kEnd}, 60, 3000},
        {"a fractional used count leaves it, the limit still applies",
         line({{"done", true}, {"meter", {{"used", 12.5}, {"limit", 4000}}}}), {kEnd}, 7, 4000},
        {"no done line: no meter", line(piece(1)), {piece(1), kEnd}, 7, 2000},
    };
    for (const auto& c : cases) {
        for (const bool one_byte : {false, true}) {
            SpeechServer server;
            server.answer({200, kNdjson, one_byte ? bytewise(c.body) : std::vector{c.body}});
            SpeechApp fake(server.url());
            const auto result = fake.call("nelta_tts_stream", speech_args());
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(fake.messages, c.messages) << c.name << (one_byte ? " (1-byte chunks)" : "");
            const AccountStatus status = fake.app.state().account.get();
            EXPECT_EQ(status.wordsUsed, c.used) << c.name;
            EXPECT_EQ(status.wordsLimit, c.limit) << c.name;
        }
    }
}

TEST(SpeechStream, AnErrorLineRejectsAfterThePiecesBeforeItWithoutAnEndMarker) {
    SpeechServer server;
    server.answer({200, kNdjson,
                   {line(piece(1)) + line(piece(2)),
                    line(piece(3)) + line({{"error", "limit"}, {"message", "Weekly words used."}}) +
                        line(piece(4)) + line({{"done", true}, {"meter", {{"used", 9}}}})}});
    SpeechApp fake(server.url());
    const auto result = fake.call("nelta_tts_stream", speech_args());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "limit: Weekly words used.");
    EXPECT_EQ(fake.messages, (std::vector<Json>{piece(1), piece(2), piece(3)}));
    EXPECT_TRUE(fake.events().empty());
    EXPECT_TRUE(fake.timing_lines().empty());
}

TEST(SpeechStream, FailedAnswersGiveTheServiceErrorText) {
    struct Case {
        SpeechReply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{500, kNdjson, {R"({"error":"signin","message":"Sign in to keep listening."})"}},
         "signin: Sign in to keep listening."},
        {{402, "application/json", {R"({"error":7,"message":null})"}},
         "voice: The voice service returned an error."},
        {{503, "text/html", {"<html>down</html>"}}, "voice: The voice service returned an error."},
        {{200, kNdjson, {line({{"error", "voice"}})}}, "voice: The voice service returned an error."},
    };
    for (const auto& c : cases) {
        SpeechServer server;
        server.answer(c.reply);
        SpeechApp fake(server.url());
        const auto result = fake.call("nelta_tts_stream", speech_args());
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(fake.messages.empty()) << c.error;
    }
}

TEST(SpeechStream, StreamsOnlyForAVisibleAsciiNdjsonType) {
    const std::string body = line(piece(1)) + line(piece(2));
    for (const std::string type : {"text/plain", "application/x-ndjson; q=\xe9"}) {
        SpeechServer server;
        server.answer({200, type, {body}});
        SpeechApp fake(server.url());
        ASSERT_TRUE(fake.call("nelta_tts_stream", speech_args()));
        // Read whole, two lines are no JSON value: one null piece.
        EXPECT_EQ(fake.messages, (std::vector<Json>{nullptr, kEnd})) << type;
    }
}

TEST(SpeechStream, ForwardsEachPieceBeforeTheNextLineIsSent) {
    SpeechServer server;
    std::mutex mutex;
    std::condition_variable changed;
    size_t delivered = 0;
    bool in_order = true;
    // The service holds each further line until the previous piece has reached the view.
    server.before_chunk = [&](size_t i) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 10s, [&] { return delivered >= i; })) in_order = false;
    };
    server.answer({200, kNdjson, {line(piece(1)), line(piece(2)), line(piece(3))}});
    SpeechApp fake(server.url());
    std::promise<Result<Json>> done;
    fake.registry.dispatch(
        fake.app, "nelta_tts_stream", speech_args(), "bar",
        [&](const std::string&) {
            return std::make_shared<Channel>([&](const Json&) {
                std::lock_guard lock(mutex);
                ++delivered;
                changed.notify_all();
            });
        },
        [&](const Result<Json>& result) { done.set_value(result); });
    EXPECT_TRUE(done.get_future().get());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(delivered, 4u);
}

TEST(SpeechStream, TimingLineOnlyForTheFirstPieceOfARead) {
    SpeechServer server;
    server.answer({200, kNdjson, {line({{"done", true}})}});
    SpeechApp fake(server.url());
    ASSERT_TRUE(fake.call("nelta_tts_stream", speech_args("Ça va, 東京?", false)));
    EXPECT_TRUE(fake.timing_lines().empty());
    // The manual clock stands still, so both times are 0; the count is of characters, not bytes.
    ASSERT_TRUE(fake.call("nelta_tts_stream", speech_args("Ça va, 東京?", true)));
    EXPECT_EQ(fake.timing_lines(),
              std::vector<std::string>{"timing: tts stream first piece 0ms, done 0ms, 10 chars"});
}

TEST(SpeechCommands, FailWithTheSessionOrTransportText) {
    {
        SpeechApp fake(testing::unreachable_url());
        for (const char* name : {"nelta_tts", "nelta_tts_stream"}) {
            const auto result = fake.call(name, speech_args());
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().rfind("offline: ", 0), 0u) << result.error();
        }
        EXPECT_EQ(fake.call("nelta_bill", {{"words", 3}}).error().rfind("offline: ", 0), 0u);
    }
    SpeechServer server;
    SpeechApp fake(server.url());
    fake.app.state().session.set(std::nullopt);
    EXPECT_EQ(fake.call("nelta_tts_stream", speech_args()).error(), "signin");
    EXPECT_EQ(fake.call("nelta_direct_token", Json::object()).error(), "signin");
    EXPECT_TRUE(server.requests().empty());
}

TEST(SpeechCommands, WholeAnswersOfTtsBillAndDirectToken) {
    struct Case {
        const char* command;
        Json args;
        SpeechReply reply;
        std::optional<Json> result;  // none: fails with `error`
        std::string error;
        size_t auth_events;
    };
    const Json piece_with_null_meter = {{"audio_base64", "QUJD"}, {"meter", nullptr}};
    const std::vector<Case> cases = {
        {"nelta_tts", speech_args(), {200, "application/json", {piece_with_null_meter.dump()}},
         piece_with_null_meter, "", 1},
        {"nelta_tts", speech_args(), {200, "application/json", {"not json"}}, Json(nullptr), "", 0},
        {"nelta_tts", speech_args(), {429, "application/json", {R"({"error":"limit","message":"Slow down."})"}},
         std::nullopt, "limit: Slow down.", 0},
        {"nelta_bill", {{"words", 12}}, {200, "application/json", {R"({"meter":{"used":19,"limit":2000},"x":1})"}},
         Json(nullptr), "", 1},
        {"nelta_bill", {{"words", 12}}, {200, "application/json", {"garbage"}}, Json(nullptr), "", 0},
        {"nelta_bill", {{"words", 12}}, {500, "application/json", {R"({"message":"Billing is down."})"}},
         std::nullopt, "voice: Billing is down.", 0},
        {"nelta_direct_token", Json::object(), {200, "application/json", {R"({"token":"sut-1"})"}},
         Json("sut-1"), "", 0},
        {"nelta_direct_token", Json::object(), {200, "application/json", {R"({"token":5})"}},
         std::nullopt, "voice: no token", 0},
        {"nelta_direct_token", Json::object(), {200, "application/json", {"<html>"}}, std::nullopt,
         "voice: no token", 0},
    };
    for (const auto& c : cases) {
        SpeechServer server;
        server.answer(c.reply);
        SpeechApp fake(server.url());
        const auto result = fake.call(c.command, c.args);
        const std::string label = std::string(c.command) + " " + c.reply.chunks[0];
        if (c.result) {
            ASSERT_TRUE(result) << label << ": " << result.error();
            EXPECT_EQ(*result, *c.result) << label;
        } else {
            ASSERT_FALSE(result) << label;
            EXPECT_EQ(result.error(), c.error) << label;
        }
        EXPECT_EQ(fake.events().size(), c.auth_events) << label;
    }
}

TEST(SpeechCommands, BillSendsTheWordsAndRefusesCountsOutsideThirtyTwoBits) {
    SpeechServer server;
    server.answer({200, "application/json", {"{}"}});
    SpeechApp fake(server.url());
    ASSERT_TRUE(fake.call("nelta_bill", {{"words", 4294967295LL}}));
    ASSERT_TRUE(fake.call("nelta_direct_token", Json::object()).error() == "voice: no token");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].json(), (Json{{"bill", 4294967295LL}}));
    EXPECT_EQ(seen[1].json(), (Json{{"directToken", true}}));
    for (const long long words : {-1LL, 4294967296LL}) {
        EXPECT_FALSE(fake.call("nelta_bill", {{"words", words}})) << words;
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ElevenLabs, PostsTheTextWithTheUsersKeyAndReturnsTheAnswerUnchanged) {
    SpeechServer server;
    const Json answer = {{"audio_base64", "QUJD"}, {"alignment", {{"characters", {"H"}}}}, {"extra", 1}};
    server.answer({200, "application/json", {answer.dump()}});
    SpeechApp fake(server.url());
    fake.app.state().settings.with([](Settings& s) { s.elevenApiKey = "xi-KEY-1"; });

    const auto result = fake.call(
        "elevenlabs_tts", {{"text", "Hi."}, {"voiceId", "EXAVITQu4vr4xnSDxMaL"}, {"modelId", "m2"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, answer);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target,
              "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL/with-timestamps?output_format=mp3_44100_128");
    EXPECT_EQ(seen[0].header("xi-api-key"), "xi-KEY-1");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_EQ(seen[0].json(), (Json{{"text", "Hi."}, {"model_id", "m2"}}));
}

TEST(ElevenLabs, FailureTexts) {
    struct Case {
        std::string key;
        SpeechReply reply;
        std::string error;  // whole text, or a prefix when it ends with ": "
    };
    const std::vector<Case> cases = {
        {"", {200, "application/json", {"{}"}}, "Add your ElevenLabs API key in Settings."},
        {"k", {401, "application/json", {R"({"detail":{"status":"invalid_api_key","message":"Invalid API key"}})"}},
         "ElevenLabs 401 Unauthorized: Invalid API key"},
        {"k", {429, "application/json", {R"({"detail":"quota_exceeded"})"}},
         R"(ElevenLabs 429 Too Many Requests: {"detail":"quota_exceeded"})"},
        {"k", {500, "text/plain", {"upstream \xff broke"}},
         "ElevenLabs 500 Internal Server Error: upstream \xef\xbf\xbd broke"},
        {"k", {200, "application/json", {"<html>"}}, "ElevenLabs response error: "},
    };
    for (const auto& c : cases) {
        SpeechServer server;
        server.answer(c.reply);
        SpeechApp fake(server.url());
        fake.app.state().settings.with([&](Settings& s) { s.elevenApiKey = c.key; });
        const auto result = elevenlabs_tts(fake.app, "Hi.", "v", "m");
        ASSERT_FALSE(result) << c.error;
        if (c.error.ends_with(": ")) {
            EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
            EXPECT_GT(result.error().size(), c.error.size());
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_EQ(server.requests().size(), c.key.empty() ? 0u : 1u);
    }
    SpeechApp fake(testing::unreachable_url());
    fake.app.state().settings.with([](Settings& s) { s.elevenApiKey = "k"; });
    EXPECT_EQ(elevenlabs_tts(fake.app, "Hi.", "v", "m").error().rfind("ElevenLabs request failed: ", 0), 0u);
}

TEST(ElevenLabs, AVoiceIdCannotLeaveItsPathSegment) {
    SpeechServer server;
    server.answer({200, "application/json", {"{}"}});
    SpeechApp fake(server.url());
    fake.app.state().settings.with([](Settings& s) { s.elevenApiKey = "k"; });
    ASSERT_TRUE(elevenlabs_tts(fake.app, "Hi.", "../../v2/x?y=1", "m"));
    EXPECT_EQ(server.requests().at(0).target,
              "/v1/text-to-speech/..%2F..%2Fv2%2Fx%3Fy%3D1/with-timestamps?output_format=mp3_44100_128");
}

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

BenchRun run_bench(SpeechServer& server, const BenchOptions& options, const char* stored_token = "r-1") {
    SpeechApp fake(server.url());
    fake.app.state().session.set(std::nullopt);
    if (stored_token) {
        EXPECT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, stored_token));
    }
    BenchRun run;
    EXPECT_EQ(run_tts_bench(fake.app, options, [&](const std::string& l) { run.lines.push_back(l); }), 0);
    for (const auto& r : server.requests()) {
        if (r.target == kSpeechPath) run.speech.push_back(r);
    }
    return run;
}

TEST(SpeechBench, EighteenRequestsBufferedThenStreamedWithErrorsOnTheirLine) {
    SpeechServer server;
    server.script([](const SeenRequest& r) -> SpeechReply {
        if (r.target != kSpeechPath) return {200, "application/json", {testing::token_answer("a-2", "r-2")}};
        const Json body = r.json();
        if (body["text"].get<std::string>().size() == 120 && body["stream"] == true) {
            return {500, kNdjson, {R"({"error":"voice","message":"Synthesis failed."})"}};
        }
        if (body["stream"] == true) {
            return {200, kNdjson, {line(piece(1)) + line({{"done", true}, {"timing", "tts=5ms"}})}};
        }
        return {200, "application/json", {R"({"audio_base64":"QUJD","timing":"whole=9ms"})"}};
    });
    const BenchRun run = run_bench(server, BenchOptions{});
    ASSERT_EQ(run.lines.size(), 18u);
    ASSERT_EQ(run.speech.size(), 18u);
    EXPECT_EQ(run.speech[0].header("Authorization"), "Bearer a-2");
    EXPECT_EQ(run.speech[0].json().dump(),
              R"({"text":"Nelta reads whatever you select, out loud.","voiceId":"EXAVITQu4vr4xnSDxMaL",)"
              R"("modelId":"eleven_flash_v2_5","languageCode":"en","first":true,"stream":false})");
    // Text by text, buffered passes then streamed passes.
    const std::vector<std::pair<size_t, bool>> order = {{42, false}, {42, true}, {120, false},
                                                        {120, true}, {226, false}, {226, true}};
    for (size_t i = 0; i < 18; ++i) {
        const auto [chars, streamed] = order[i / 3];
        const Json body = run.speech[i].json();
        EXPECT_EQ(body["text"].get<std::string>().size(), chars) << i;
        EXPECT_EQ(body["stream"], streamed) << i;
        const std::string prefix = (chars == 42 ? " 42" : std::to_string(chars)) + " chars " +
                                   (streamed ? "stream   " : "buffered ") + "first audio ";
        EXPECT_EQ(run.lines[i].rfind(prefix, 0), 0u) << run.lines[i];
    }
    EXPECT_EQ(run.lines[0], " 42 chars buffered first audio    0ms  complete    0ms  server: whole=9ms");
    EXPECT_EQ(run.lines[3], " 42 chars stream   first audio    0ms  complete    0ms  server: tts=5ms");
    EXPECT_EQ(run.lines[9],
              "120 chars stream   first audio    0ms  complete    0ms  server:   ERROR voice: Synthesis failed.");
}

TEST(SpeechBench, TranslatingSendsThreeMarkedPassesOfTheSecondText) {
    SpeechServer server;
    server.script([](const SeenRequest& r) -> SpeechReply {
        if (r.target != kSpeechPath) return {200, "application/json", {testing::token_answer("a-2", "r-2")}};
        return {200, "application/json", {"{}"}};
    });
    const BenchRun run = run_bench(server, BenchOptions{"careful", "de", "voice-9"});
    ASSERT_EQ(run.speech.size(), 3u);
    EXPECT_EQ(run.lines.size(), 3u);
    const std::string sample =
        "The quarterly partner review covers revenue, churn and the three accounts we expect to "
        "renew before the end of the year.";
    for (int pass = 0; pass < 3; ++pass) {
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
    EXPECT_EQ(run_bench(server, {}, nullptr).lines, std::vector<std::string>{"not signed in"});
    server.answer({400, "application/json", {R"({"error_description":"Invalid Refresh Token"})"}});
    const BenchRun run = run_bench(server, {});
    EXPECT_EQ(run.lines,
              std::vector<std::string>{"could not refresh the session: session: Invalid Refresh Token"});
    EXPECT_TRUE(run.speech.empty());
}

TEST(TestRead, ShowsTheBarAndReadsEvenAnEmptyTextFromNelta) {
    SpeechApp fake(testing::unreachable_url());
    ASSERT_TRUE(fake.call("test_read", {{"text", ""}}));
    EXPECT_FALSE(fake.shell.window_ops("bar").empty());
    const auto reads = fake.shell.events("nelta:read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["target"], "bar");
    EXPECT_EQ(reads[0]["payload"], (Json{{"text", ""}, {"source", "Nelta"}}));
}

TEST(SpeakTest, DrivesTheBarThroughItsPassesAndClicksThenEnds) {
    SpeechApp fake(testing::unreachable_url());
    start_speak_test(fake.app);
    fake.app.wait_idle();  // the manual clock makes every wait instant

    std::vector<std::string> sequence;
    for (const auto& r : fake.shell.events()) {
        std::string entry = r["event"].get<std::string>();
        if (r["payload"].is_number()) entry += " " + r["payload"].dump();
        EXPECT_EQ(r["target"], "bar") << entry;
        sequence.push_back(entry);
    }
    const std::vector<std::string> head_start = {"nelta:arm", "nelta:speculate", "nelta:read"};
    std::vector<std::string> expected;
    for (int pass = 0; pass < 3; ++pass) expected.insert(expected.end(), head_start.begin(), head_start.end());
    for (const char* e : {"nelta:read", "nelta:read", "nelta:seek 2", "nelta:seek 22", "nelta:seek 5"}) {
        expected.push_back(e);
    }
    EXPECT_EQ(sequence, expected);
    const auto speculations = fake.shell.events("nelta:speculate");
    ASSERT_FALSE(speculations.empty());
    const std::string text = speculations[0]["payload"].get<std::string>();
    EXPECT_EQ(text.size(), 141u);
    EXPECT_EQ(fake.shell.events("nelta:read").at(4)["payload"], (Json{{"text", text}, {"source", "Nelta"}}));

    std::vector<std::string> steps;
    std::istringstream log(fake.log_text());
    for (std::string l; std::getline(log, l);) {
        if (auto at = l.find("speak-test: "); at != std::string::npos) steps.push_back(l.substr(at));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "speak-test: round 0, head start true", "speak-test: round 1, head start true",
                         "speak-test: round 2, head start true", "speak-test: round 3, head start false",
                         "speak-test: click word 2", "speak-test: click word 22", "speak-test: click word 5"}));
    EXPECT_EQ(fake.shell.exit_code(), 0);
}

}  // namespace
}  // namespace nelta
