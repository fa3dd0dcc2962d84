/*
 * Runs the program against a local HTTP server that plays the backend, and follows one speech
 * command from its request to the lines the program prints. The program finds the server through a
 * build config file, trades a refresh token for an access token there, and then asks for speech.
 * The server must be listening before the run starts; the requests it recorded are compared
 * afterwards, together with the printed lines and the log.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "headless_fixture.h"
#include "core/backend_routes.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAnonKey = "anon-key-for-the-speech-harness";

// Token grants and a streamed speech answer sent line by line.
class SpeechService {
public:
    // The lines are sent exactly as given, so each must bring its own line ending.
    explicit SpeechService(std::vector<std::string> lines) : lines_(std::move(lines)) {
        server_.Post(backend_routes::kToken, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(Json{{"access_token", "ACCESS-SECRET"},
                                 {"refresh_token", "REFRESH-SECRET-2"},
                                 {"expires_in", 3600}}
                                .dump(),
                            "application/json");
        });
        server_.Post(backend_routes::kSpeech, [this](const httplib::Request& req, httplib::Response& res) {
            {
                // Handlers run on the server's threads while the test reads from its own. One lock
                // covers both lists, so entries at the same index belong to the same request.
                std::lock_guard lock(mutex_);
                speech_bodies_.push_back(req.body);
                authorizations_.push_back(req.get_header_value("Authorization"));
            }
            // The provider runs after this handler has returned, so it may use members such as
            // lines_ but no locals of the handler.
            res.set_chunked_content_provider(
                "application/x-ndjson", [this](size_t, httplib::DataSink& sink) {
                    for (const auto& l : lines_) sink.write(l.data(), l.size());
                    // Ends the chunked body; without it the provider would be called again and the
                    // lines would repeat.
                    sink.done();
                    return true;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits for the listening thread, but not forever: 1000 rounds of 5 ms are about 5
        // seconds.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    ~SpeechService() {
        // stop() makes listen_after_bind() return; joining first would wait on a thread that never
        // ends.
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> speech_bodies() const {
        std::lock_guard lock(mutex_);
        return speech_bodies_;
    }
    std::vector<std::string> authorizations() const {
        std::lock_guard lock(mutex_);
        return authorizations_;
    }

private:
    std::vector<std::string> lines_;
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> speech_bodies_;
    std::vector<std::string> authorizations_;
};

TEST_F(HeadlessTest, StreamedSpeechReachesTheViewPieceByPieceThenTheEndAndTheMeter) {
    const Json piece1 = {{"audio_base64", "QUJD"}, {"alignment", {{"characters", {"H", "i"}}}}};
    const Json piece2 = {{"audio_base64", "REVG"}, {"text", "Hola"}};
    // The framing varies on purpose of the check below: a CRLF ending, a blank line, a plain LF,
    // and a last line with no ending at all. Only the two pieces and the end may come out of it.
    SpeechService service({piece1.dump() + "\r\n", "\n", piece2.dump() + "\n",
                           R"({"done":true,"meter":{"used":321,"limit":2000},"timing":"t"})"});
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program reads it.
    std::ofstream(root_ / "build.json") << Json{{"backendUrl", service.url()}, {"anonKey", kAnonKey}}.dump();

    // The developer override stands in for a stored sign-in.
    ::setenv("NELTA_DEV_REFRESH_TOKEN", "REFRESH-SECRET-1", 1);
    const auto lines = run({{{"id", 1},
                             {"cmd", "nelta_tts_stream"},
                             {"caller", "bar"},
                             {"args",
                              {{"text", "Hi there"},
                               {"voiceId", "v1"},
                               {"modelId", "eleven_flash_v2_5"},
                               {"languageCode", "en"},
                               {"translateTo", "es"},
                               {"engine", "fast"},
                               {"first", true},
                               {"prevText", nullptr},
                               {"nextText", nullptr},
                               {"onPiece", "channel"}}}}},
                           {}, "--build-config '" + (root_ / "build.json").string() + "'");
    ::unsetenv("NELTA_DEV_REFRESH_TOKEN");
    // Asserted only after the variable is unset, since a fatal assertion returns at once and would
    // leave it set for later tests.
    ASSERT_EQ(exit_code_, 0) << read_text(root_ / "stderr.txt");

    std::vector<Json> channel;
    std::optional<size_t> end_at, result_at, auth_at;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Json& l = lines[i];
        if (l.contains("channel")) {
            channel.push_back(l["channel"]);
            if (l["channel"] == Json{{"end", true}}) end_at = i;
        }
        if (l.value("id", Json()) == 1 && l.contains("ok")) result_at = i;
        // Takes the first auth event after the end; one printed earlier, before the meter arrived,
        // is passed over.
        if (end_at && !auth_at && l.value("event", "") == "nelta:auth") auth_at = i;
    }
    EXPECT_EQ(channel, (std::vector<Json>{piece1, piece2, {{"end", true}}}));
    ASSERT_TRUE(end_at && result_at && auth_at);
    EXPECT_LT(*end_at, *result_at);
    EXPECT_EQ(lines[*auth_at]["payload"]["wordsUsed"], 321);
    EXPECT_EQ(lines[*auth_at]["payload"]["wordsLimit"], 2000);
    EXPECT_EQ(answer(lines, 1).value()["ok"], nullptr);

    const auto bodies = service.speech_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(Json::parse(bodies[0]).value("stream", false), true);
    EXPECT_EQ(service.authorizations(), std::vector<std::string>{"Bearer ACCESS-SECRET"});

    const std::string log = read_text(root_ / "config" / "nelta.log");
    EXPECT_NE(log.find("timing: tts stream first piece "), std::string::npos);
    // "Hi there" is 2 + 1 + 5 = 8 characters, the length of the text sent, not of the translation.
    EXPECT_NE(log.find("ms, 8 chars"), std::string::npos);
    // Both refresh tokens and the access token contain this word, so one search per output covers
    // all three.
    for (const auto& where : {log, read_text(root_ / "stderr.txt"), read_text(root_ / "output.jsonl")}) {
        EXPECT_EQ(where.find("SECRET"), std::string::npos);
    }
}

}  // namespace
}  // namespace nelta
