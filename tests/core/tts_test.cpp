// Cloud speech and ElevenLabs synthesis against a speech service scripted on loopback, which can
// send its answer in chunks of any size.
#include "core/tts.h"

#include <future>
#include <sstream>

#include "backend_fixture.h"
#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/commands.h"
#include "core/windows.h"
#include "speech_fixture.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::kNdjson;
using testing::line;
using testing::piece;
using testing::SeenRequest;
using testing::SpeechApp;
using testing::SpeechReply;
using testing::SpeechServer;

// Split into 1-byte chunks, the worst case for line splitting.
std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> out;
    for (const char c : text) out.emplace_back(1, c);
    return out;
}

// A complete set of arguments with the optional ones null, so a test changes only the text and the
// first-piece flag. "onPiece" names the channel for the view and is not part of what the service
// receives.
Json speech_args(const std::string& text = "Hello there.", bool first = true) {
    return {{"text", text},         {"voiceId", "v1"},      {"modelId", "eleven_flash_v2_5"},
            {"languageCode", "en"}, {"translateTo", nullptr}, {"engine", nullptr},
            {"first", first},       {"prevText", nullptr},  {"nextText", nullptr},
            {"onPiece", "channel-1"}};
}

// The message that closes a successful stream on the channel. It is also sent when no piece came
// before it, and it is left out when the call fails.
const Json kEnd = {{"end", true}};

TEST(SpeechRequest, EveryKeyPresentAbsentOptionalsNullStreamOnlyWhenStreaming) {
    // Leaves out "languageCode", "engine" and "prevText", which must come back as null and not
    // disappear. "onPiece" must not be passed on, and "stream" appears only when it is true, so
    // the first dump ends with "nextText".
    const Json args = {{"text", "t"}, {"voiceId", "v"}, {"modelId", "m"}, {"first", false},
                       {"translateTo", "de"}, {"nextText", "n"}, {"onPiece", 3}};
    EXPECT_EQ(speech_request(args, false).dump(),
              R"({"text":"t","voiceId":"v","modelId":"m","languageCode":null,"translateTo":"de",)"
              R"("engine":null,"first":false,"prevText":null,"nextText":"n"})");
    EXPECT_EQ(speech_request(args, true)["stream"], true);
}

TEST(SpeechStream, PassesTheRequestAndAWholeJsonAnswerAsOnePieceThenTheEnd) {
    SpeechServer server;
    // The whole body goes to the view unchanged, meter included, and the app also reads the meter
    // from it.
    const Json body = {{"audio_base64", "QUJD"}, {"meter", {{"used", 40}, {"limit", 2000}}}};
    server.answer({200, "application/json", {body.dump()}});
    SpeechApp fake(server.url());

    const auto result = fake.call("nelta_tts_stream", speech_args());
    ASSERT_TRUE(result) << result.error();
    // The command's own result is null; the audio travels over the channel alone.
    EXPECT_EQ(*result, nullptr);
    EXPECT_EQ(fake.messages, (std::vector<Json>{body, kEnd}));
    EXPECT_EQ(fake.app.state().account.get().wordsUsed, 40);
    // The new meter is announced once to the views.
    EXPECT_EQ(fake.events().size(), 1u);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, backend_routes::kSpeech);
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
        // The account's numbers expected after the call. A fresh app starts at 7 used of 2000, so
        // those values mean the meter was left alone.
        int64_t used, limit;
        bool streamed = true;
    };
    // Blank lines, the keep-alive line and the broken JSON are skipped without ending the stream,
    // and a last line without a newline still counts. A "done" line is not forwarded and does not
    // end the reading: in the third case a piece after it is still delivered and the later meter
    // wins. A used count of 12.5 is not a whole number, so 7 stays while the limit becomes 4000.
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
            // Each case runs with the body in one chunk and again byte by byte, where even "\r\n"
            // arrives in two parts. The expected messages are the same both times, because lines
            // must be put together across chunks.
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
    // Piece 3 shares a chunk with the error and must still be delivered. What follows the error in
    // that same chunk is ignored: piece 4, the "done" line and its meter.
    server.answer({200, kNdjson,
                   {line(piece(1)) + line(piece(2)),
                    line(piece(3)) + line({{"error", "limit"}, {"message", "Weekly words used."}}) +
                        line(piece(4)) + line({{"done", true}, {"meter", {{"used", 9}}}})}});
    SpeechApp fake(server.url());
    const auto result = fake.call("nelta_tts_stream", speech_args());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "limit: Weekly words used.");
    EXPECT_EQ(fake.messages, (std::vector<Json>{piece(1), piece(2), piece(3)}));
    // No account event shows that the meter after the error was not applied. A failed read leaves
    // no timing line either.
    EXPECT_TRUE(fake.events().empty());
    EXPECT_TRUE(fake.timing_lines().empty());
}

TEST(SpeechStream, FailedAnswersGiveTheServiceErrorText) {
    struct Case {
        SpeechReply reply;
        std::string error;
    };
    // The first row has the streaming type but a status of 500, so its body is read as an error
    // and not as pieces. A code of 7 is not text and becomes "voice"; a null message, or none,
    // becomes the general sentence. In the last row the failure arrives inside a 200 stream and
    // leads to the same kind of text.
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
    // The second type names NDJSON but contains the byte 0xE9, which is not ASCII. The header is
    // then not accepted as a streaming type, and the answer is read whole like the plain text one.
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
        // Chunk 0 goes out at once, since 0 pieces are enough for it; chunk 1 waits for the first
        // piece, chunk 2 for the second. A client that collected the whole answer first would run
        // into the ten seconds and clear the flag, so the test fails instead of hanging.
        if (!changed.wait_for(lock, 10s, [&] { return delivered >= i; })) in_order = false;
    };
    server.answer({200, kNdjson, {line(piece(1)), line(piece(2)), line(piece(3))}});
    SpeechApp fake(server.url());
    std::promise<Result<Json>> done;
    // Dispatches by hand to supply a channel of its own, which has to wake the waiting server the
    // moment a message is delivered.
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
    // Waits for the command to finish, so the count below is final.
    EXPECT_TRUE(done.get_future().get());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(in_order);
    // Three pieces and the end marker.
    EXPECT_EQ(delivered, 4u);
}

TEST(SpeechStream, TimingLineOnlyForTheFirstPieceOfARead) {
    SpeechServer server;
    server.answer({200, kNdjson, {line({{"done", true}})}});
    SpeechApp fake(server.url());
    // Not the first piece of a read, so nothing is logged. The same call with the flag set writes
    // the line checked below.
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
        // Billing reports a dead connection in the same way as the two speech commands.
        EXPECT_EQ(fake.call("nelta_bill", {{"words", 3}}).error().rfind("offline: ", 0), 0u);
    }
    SpeechServer server;
    SpeechApp fake(server.url());
    // Without a session the commands stop before any request, although the server here could be
    // reached.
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
    // An unreadable body has different effects. Speech passes it on as null and billing ignores
    // it, both successfully, but a direct token is the whole point of its call, so without a token
    // string that call fails. A null "meter" still causes one account event, while an answer
    // without the key causes none.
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
        // The body is part of the label because the same command appears in several rows.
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
    // The largest value that fits in 32 unsigned bits, 2^32 - 1, must arrive without being cut or
    // turned negative.
    ASSERT_TRUE(fake.call("nelta_bill", {{"words", 4294967295LL}}));
    // The answer "{}" holds no token, so this call has to fail. It is made for the sake of the
    // request body checked below.
    ASSERT_TRUE(fake.call("nelta_direct_token", Json::object()).error() == "voice: no token");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].json(), (Json{{"bill", 4294967295LL}}));
    EXPECT_EQ(seen[1].json(), (Json{{"directToken", true}}));
    // One step outside the range at either end. Both are refused before sending, which is why the
    // request count stays at 2.
    for (const long long words : {-1LL, 4294967296LL}) {
        EXPECT_FALSE(fake.call("nelta_bill", {{"words", words}})) << words;
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ElevenLabs, PostsTheTextWithTheUsersKeyAndReturnsTheAnswerUnchanged) {
    SpeechServer server;
    // The "extra" field is unknown to the app and has to come through untouched.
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
    // This request goes to ElevenLabs with the user's own key, so the token of the Nelta session
    // must not be sent along.
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    // The voice appears only in the path, and "modelId" is renamed to "model_id" in the body.
    EXPECT_EQ(seen[0].json(), (Json{{"text", "Hi."}, {"model_id", "m2"}}));
}

TEST(ElevenLabs, FailureTexts) {
    struct Case {
        std::string key;
        SpeechReply reply;
        std::string error;  // whole text, or a prefix when it ends with ": "
    };
    // With an empty key nothing is sent. If "detail" is an object its message is shown; if it is a
    // plain string, as in the 429, the raw body is shown instead. The byte 0xFF is not valid UTF-8
    // and is replaced by U+FFFD, whose three bytes are EF BF BD. A 200 that is not JSON also
    // fails, with the parser's own text after the prefix.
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
        // An expected text ending in ": " is only the fixed beginning. The size check makes sure
        // that some detail follows it.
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
    // With no peer there is no status to report, so the text has its own prefix, without a number.
    EXPECT_EQ(elevenlabs_tts(fake.app, "Hi.", "v", "m").error().rfind("ElevenLabs request failed: ", 0), 0u);
}

TEST(ElevenLabs, AVoiceIdCannotLeaveItsPathSegment) {
    SpeechServer server;
    server.answer({200, "application/json", {"{}"}});
    SpeechApp fake(server.url());
    fake.app.state().settings.with([](Settings& s) { s.elevenApiKey = "k"; });
    ASSERT_TRUE(elevenlabs_tts(fake.app, "Hi.", "../../v2/x?y=1", "m"));
    // The slashes become %2F, the question mark %3F and the equals sign %3D. The whole id thus
    // stays one segment between "text-to-speech" and "with-timestamps", and the query remains the
    // app's own. The dots are not encoded.
    EXPECT_EQ(server.requests().at(0).target,
              "/v1/text-to-speech/..%2F..%2Fv2%2Fx%3Fy%3D1/with-timestamps?output_format=mp3_44100_128");
}

TEST(TestRead, ShowsTheBarAndReadsEvenAnEmptyTextFromNelta) {
    // No server is reachable, which shows that the command itself needs no answer from the
    // backend: it shows the bar and sends it the text.
    SpeechApp fake(testing::unreachable_url());
    ASSERT_TRUE(fake.call("test_read", {{"text", ""}}));
    EXPECT_FALSE(fake.shell.window_ops("bar").empty());
    const auto reads = fake.shell.events("nelta:read");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0]["target"], "bar");
    // The empty text is passed on as it is, neither refused nor replaced.
    EXPECT_EQ(reads[0]["payload"], (Json{{"text", ""}, {"source", "Nelta"}}));
}

}  // namespace
}  // namespace nelta
