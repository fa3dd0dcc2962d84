// Speech over HTTP: MP3 that decodes to the length the timings give, timings that cover the
// text, streamed pieces, and the answer for what this service does not offer.
#include <algorithm>
#include <regex>
#include <thread>

#include "core/backend_routes.h"
#include "server_fixture.h"
#include "speech_checks.h"
#include "util/encoding.h"
#include "util/unicode.h"

namespace nelta::server::testing {
namespace {

class SpeechTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        token = signed_in("reader@example.com");
    }
    Json request(const std::string& text, bool stream, bool first = true) {
        return Json{{"text", text}, {"voiceId", "EXAVITQu4vr4xnSDxMaL"}, {"modelId", "eleven_flash_v2_5"},
                    {"languageCode", "en"}, {"translateTo", nullptr}, {"engine", nullptr},
                    {"first", first}, {"prevText", nullptr}, {"nextText", nullptr}, {"stream", stream}};
    }
    std::string token;
};

TEST_F(SpeechTest, WholeAnswerDecodesAndItsTimingsCoverTheText) {
    const std::string text = "Héllo wörld, 2,400 e.g. naïve — test.  Second sentence!";
    const auto response = server->post(backend_routes::kSpeech, request(text, false), token);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.header("Content-Type").value_or("").rfind("application/json", 0), 0u);
    const Json body = body_json(response);
    EXPECT_EQ(check_piece(body).characters, text);
    // The dash is not a word, "2,400" and "e.g." are one each.
    EXPECT_EQ(body["meter"], (Json{{"used", 8}, {"limit", 2000}}));
}

TEST_F(SpeechTest, TheFirstPieceOfAReadSoundsAtOnceAndLaterOnesKeepTheirPause) {
    const std::string text = "Plain start with a bold word.";
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first piece" : "later piece");
        const auto response = server->post(backend_routes::kSpeech, request(text, false, first), token);
        ASSERT_EQ(response.status, 200) << response.body;
        const Json body = body_json(response);
        check_piece(body);
        const auto samples = decode_mp3(base64_decode(body.value("audio_base64", "")).value_or(""));
        const double onset = sound_onset(samples);
        if (first) {
            // The codec's delay and a few milliseconds of lead-in, not the synthesiser's pause.
            EXPECT_LT(onset, kCodecDelay + 0.015);
        } else {
            EXPECT_GT(onset, kCodecDelay + 0.03);
        }
        // The first word lights when its sound starts.
        const double first_word = body["alignment"]["character_start_times_seconds"][0].get<double>();
        EXPECT_NEAR(first_word, onset, 0.02);
    }
}

TEST_F(SpeechTest, OtherLanguagesAndUnknownVoicesSpeak) {
    for (const auto& [language, voice] : {std::pair{"de", "unknown-voice"}, {"es", "google:es-ES-A"},
                                          {"xx", "EXAVITQu4vr4xnSDxMaL"}}) {
        Json body = request("Guten Tag, wie geht es dir heute?", false);
        body["languageCode"] = language;
        body["voiceId"] = voice;
        const auto response = server->post(backend_routes::kSpeech, body, token);
        ASSERT_EQ(response.status, 200) << language;
        check_piece(body_json(response));
    }
}

TEST_F(SpeechTest, StreamedPiecesJoinIntoOneRecordingThatTheirTimesDescribe) {
    const std::string text =
        "The first sentence is short. The second one follows it! Does a third come? Yes, and a "
        "fourth too.\nA new paragraph ends it.";
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first piece of a read" : "later piece");
        HttpRequest req = make_request("POST", server->url(backend_routes::kSpeech),
                                       request(text, true, first).dump());
        req.headers = {{"apikey", server->anon_key()}, {"Authorization", "Bearer " + token},
                       {"Content-Type", "application/json"}};
        auto [head, lines] = stream_lines(req);
        ASSERT_TRUE(head) << head.error();
        EXPECT_EQ(head->status, 200);
        EXPECT_NE(head->header("Content-Type").value_or("").find("ndjson"), std::string::npos);
        ASSERT_GE(lines.size(), 3u);

        const std::vector<Json> pieces(lines.begin(), lines.end() - 1);
        for (const Json& piece : pieces) ASSERT_TRUE(piece.contains("alignment")) << piece.dump();
        // Times run on across the pieces, and the joined audio is as long as they say: no piece
        // starts its own clock or brings its own codec delay.
        const Json recording = joined_recording(pieces);
        EXPECT_EQ(check_piece(recording).characters, text);
        const auto samples = decode_mp3(base64_decode(recording.value("audio_base64", "")).value_or(""));
        const double first_word = recording["alignment"]["character_start_times_seconds"][0].get<double>();
        EXPECT_NEAR(first_word, sound_onset(samples), 0.02);

        // The first words of a read go out on their own, before the first sentence is done.
        std::string first_characters;
        for (const auto& c : pieces[0]["alignment"]["characters"]) first_characters += c.get<std::string>();
        if (first) {
            EXPECT_LT(first_characters.size(), std::string("The first sentence is short. ").size());
            EXPECT_EQ(text.rfind(first_characters, 0), 0u);
        } else {
            EXPECT_EQ(first_characters, "The first sentence is short. ");
        }

        const Json& done = lines.back();
        EXPECT_EQ(done["done"], true);
        EXPECT_EQ(done["meter"]["limit"], 2000);
        // The service's own account: the first piece went out before the last one was made.
        std::smatch m;
        const std::string timing = done.value("timing", "");
        ASSERT_TRUE(std::regex_search(timing, m, std::regex(R"(first (\d+)ms, total (\d+)ms, (\d+) pieces)")))
            << timing;
        EXPECT_EQ(std::stoul(m[3]), pieces.size());
        EXPECT_LT(std::stol(m[1]), std::stol(m[2]));
    }
}

TEST_F(SpeechTest, AStreamLeftEarlyStopsSynthesising) {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "This is sentence number " + std::to_string(i) + " of a long text. ";
    HttpRequest req = make_request("POST", server->url(backend_routes::kSpeech), request(text, true).dump());
    req.headers = {{"apikey", server->anon_key()}, {"Authorization", "Bearer " + token},
                   {"Content-Type", "application/json"}};
    std::string buffer;
    auto result = HttpClient().send_streaming(req, [&](std::string_view chunk) {
        buffer.append(chunk);
        return buffer.find('\n') == std::string::npos;  // leave after the first line
    });
    EXPECT_FALSE(result);
    ASSERT_NE(buffer.find("audio_base64"), std::string::npos);
    std::string log;
    for (int i = 0; i < 200 && (log = server->log()).find("tts stream: the client left") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(client left after (\d+) of (\d+) pieces)"))) << log;
    EXPECT_LT(std::stoi(m[1]), std::stoi(m[2]));
}

TEST_F(SpeechTest, ServicesThisServerDoesNotOfferAnswerTheirErrorShapes) {
    const auto direct = server->post(backend_routes::kSpeech, {{"directToken", true}}, token);
    EXPECT_EQ(direct.status, 501);
    EXPECT_EQ(body_json(direct)["error"], "unavailable");
    EXPECT_FALSE(body_json(direct).contains("token"));

    // Nothing was charged.
    EXPECT_EQ(body_json(server->post(backend_routes::kMyAccount, Json::object(), token))["words_used"], 0);
}

TEST_F(SpeechTest, BadSpeechRequestsAnswer4xxWithTheVoiceShape) {
    const std::string cases[] = {
        "{oops",
        "[]",
        R"({"voiceId": "x"})",
        R"({"text": 12})",
        R"({"text": "Hi", "languageCode": 5})",
        R"({"text": "Hi", "stream": "yes"})",
        R"({"text": "   "})",
        R"({"bill": -1})",
        R"({"bill": 1.5})",
        R"({"text": ")" + std::string(6000, 'a') + R"("})",
    };
    for (const auto& body : cases) {
        const auto response = server->post_raw(backend_routes::kSpeech, body, token);
        EXPECT_GE(response.status, 400) << body.substr(0, 60);
        EXPECT_LT(response.status, 500) << body.substr(0, 60);
        EXPECT_EQ(body_json(response)["error"], "voice") << response.body;
    }
    // A body over the service's size limit is refused before it is read.
    const auto huge = server->post_raw(backend_routes::kSpeech, std::string(30 * 1024 * 1024, ' '), token);
    EXPECT_EQ(huge.status, 413);
    // The service is still there.
    EXPECT_EQ(server->post(backend_routes::kSpeech, request("Still here.", false), token).status, 200);
}

}  // namespace
}  // namespace nelta::server::testing
