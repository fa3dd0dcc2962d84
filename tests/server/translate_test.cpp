// Translation over HTTP with the Apertium pairs installed on the machine: every pair, the source
// told from the text, refusals, long and hostile texts, many requests at once, and speech read in
// the target language.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "core/backend_routes.h"
#include "server/meter.h"
#include "server_fixture.h"
#include "speech_checks.h"

namespace nelta::server::testing {
namespace {

// A sentence in each source language the service may offer.
const std::map<std::string, std::string> kSentences = {
    {"en", "The children are reading a book in the garden."},
    {"es", "Los niños leen un libro en el jardín de la casa."},
    {"ca", "Els nens llegeixen un llibre al jardí de la casa."},
    {"gl", "Os nenos len un libro no xardín da casa."},
    {"eu", "Haurrek liburu bat irakurtzen dute lorategian."},
    {"is", "Börnin lesa bók í garðinum."},
    {"mk", "Децата читаат книга во градината."},
    {"sr", "Djeca čitaju knjigu u vrtu kuće."},
    {"hr", "Djeca čitaju knjigu u vrtu kuće."},
    {"bs", "Djeca čitaju knjigu u vrtu kuće."},
};

class TranslateTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        token = signed_in("translator@example.com");
    }
    HttpResponse translate(const Json& body) const { return server->post(backend_routes::kTranslate, body, token); }
    // The translation; a failed request fails the test.
    std::string translated(const std::string& text, const std::string& target, const std::string& source = "") {
        Json body = {{"text", text}, {"target", target}};
        if (!source.empty()) body["source"] = source;
        const auto response = translate(body);
        EXPECT_EQ(response.status, 200) << source << ">" << target << ": " << response.body;
        return body_json(response).value("text", "");
    }
    int64_t words_used() const {
        return body_json(server->post(backend_routes::kMyAccount, Json::object(), token)).value("words_used", -1);
    }
    Json speech_request(const std::string& text, const std::string& target, bool stream) const {
        return Json{{"text", text}, {"voiceId", "EXAVITQu4vr4xnSDxMaL"}, {"modelId", "eleven_flash_v2_5"},
                    {"languageCode", target}, {"translateTo", target}, {"engine", nullptr},
                    {"first", true}, {"prevText", nullptr}, {"nextText", nullptr}, {"stream", stream}};
    }
    std::string token;
};

TEST_F(TranslateTest, EveryInstalledPairTranslatesASentence) {
    const auto listed = server->get(backend_routes::kTranslatePairs, token);
    ASSERT_EQ(listed.status, 200) << listed.body;
    const Json pairs = body_json(listed)["pairs"];
    ASSERT_FALSE(pairs.empty());
    const Json targets = body_json(listed)["targets"];
    EXPECT_NE(std::find(targets.begin(), targets.end(), "en"), targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(), "es"), targets.end());
    for (const Json& pair : pairs) {
        const std::string from = pair.value("from", ""), to = pair.value("to", "");
        ASSERT_TRUE(kSentences.contains(from)) << "no sentence in " << from;
        const std::string& sentence = kSentences.at(from);
        const std::string translation = translated(sentence, to, from);
        EXPECT_FALSE(translation.empty()) << from << ">" << to;
        EXPECT_NE(translation, sentence) << from << ">" << to;
    }
    // Translating alone is not charged.
    EXPECT_EQ(words_used(), 0);
}

TEST_F(TranslateTest, TheSourceIsToldFromTheText) {
    for (const char* source : {"es", "ca"}) {
        const std::string& sentence = kSentences.at(source);
        EXPECT_EQ(translated(sentence, "en"), translated(sentence, "en", source)) << source;
    }
    // Already in the target: unchanged.
    EXPECT_EQ(translated(kSentences.at("en"), "en"), kSentences.at("en"));
}

TEST_F(TranslateTest, RefusalsAnswerTheTranslateShape) {
    struct Case {
        Json body;
        long status;
        std::string message;  // "" when any message will do
    };
    const Case cases[] = {
        {{{"text", "Hello there, my friend."}, {"target", "de"}}, 422,
         "Translation from English to German isn't available on this service."},
        {{{"text", "Hello there."}, {"target", "eu"}, {"source", "en"}}, 422,
         "Translation from English to Basque isn't available on this service."},
        {{{"text", ""}, {"target", "es"}}, 400, ""},
        {{{"text", " \n\t"}, {"target", "es"}}, 400, ""},
        {{{"target", "es"}}, 400, ""},
        {{{"text", "Hello"}, {"target", "$(touch x)"}}, 400, ""},
        {{{"text", "Hello"}, {"target", "es"}, {"source", 3}}, 400, ""},
        {{{"text", std::string(5001, 'a')}, {"target", "es"}}, 413, ""},
    };
    for (const auto& c : cases) {
        const auto response = translate(c.body);
        const std::string shown = c.body.dump().substr(0, 80);
        EXPECT_EQ(response.status, c.status) << shown << ": " << response.body;
        EXPECT_EQ(body_json(response)["error"], "translate") << shown;
        if (!c.message.empty()) {
            EXPECT_EQ(body_json(response)["message"], c.message) << shown;
        }
    }
    EXPECT_EQ(server->post(backend_routes::kTranslate, {{"text", "Hello"}, {"target", "es"}}).status, 401);
    EXPECT_EQ(server->get(backend_routes::kTranslatePairs).status, 401);

    // A speech request whose translation fails answers the same way and charges nothing.
    const auto spoken = server->post(backend_routes::kSpeech, speech_request("Hello there, friend.", "de", false), token);
    EXPECT_EQ(spoken.status, 422);
    EXPECT_EQ(body_json(spoken)["error"], "translate");
    EXPECT_EQ(words_used(), 0);
}

TEST_F(TranslateTest, AFiveThousandCharacterTextTranslates) {
    std::string text;
    for (int i = 0; text.size() < 4990; ++i)
        text += "The weather in the north was cold on day " + std::to_string(i) + ", so we stayed inside. ";
    text.resize(5000);
    const auto started = std::chrono::steady_clock::now();
    const std::string translation = translated(text, "es", "en");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "5,000 characters translated in " << took.count() << " ms\n";
    RecordProperty("translate_5000_ms", std::to_string(took.count()));
    EXPECT_GT(translation.size(), text.size() / 2);
}

TEST_F(TranslateTest, HostileTextRunsNothingAndLeavesTheServiceWorking) {
    const auto marker = std::filesystem::temp_directory_path() / ("nelta-translate-marker-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    const std::string m = marker.string();
    const std::string hostile = "Hello $(touch " + m + ") `touch " + m + "`; touch " + m + " | tee " + m +
                                " && ^word$ [b] {c} <d> \\ @ * / ~ #" + std::string(1, '\0') +
                                "\x01\x07\x1b[31m the end.\n'\"";
    for (const char* target : {"es", "en"}) {
        const auto response = translate({{"text", hostile}, {"target", target}});
        EXPECT_EQ(response.status, 200) << target << ": " << response.body;
        EXPECT_FALSE(body_json(response).value("text", "").empty()) << target;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(translated(kSentences.at("en"), "es").empty());
}

TEST_F(TranslateTest, TwentyRequestsAtOnceAreAllAnswered) {
    std::vector<long> statuses(20, 0);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < statuses.size(); ++i)
        clients.emplace_back([&, i] {
            statuses[i] = translate({{"text", kSentences.at(i % 2 ? "en" : "es")}, {"target", i % 2 ? "es" : "en"}}).status;
        });
    for (auto& client : clients) client.join();
    for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << "request " << i;
}

TEST_F(TranslateTest, TranslatedSpeechIsSpokenAndShownInTheTarget) {
    const std::string text = "The house is very big. My friend reads a book in the garden.";
    const std::string expected = translated(text, "es");
    ASSERT_FALSE(expected.empty());
    const int64_t words = count_words(text);

    const auto whole = server->post(backend_routes::kSpeech, speech_request(text, "es", false), token);
    ASSERT_EQ(whole.status, 200) << whole.body;
    const Json piece = body_json(whole);
    EXPECT_EQ(piece["text"], expected);
    EXPECT_EQ(check_piece(piece).characters, expected);
    EXPECT_EQ(piece["meter"]["used"], words);

    HttpRequest req = make_request("POST", server->url(backend_routes::kSpeech), speech_request(text, "es", true).dump());
    req.headers = {{"apikey", server->anon_key()}, {"Authorization", "Bearer " + token},
                   {"Content-Type", "application/json"}};
    auto [head, lines] = stream_lines(req);
    ASSERT_TRUE(head) << head.error();
    ASSERT_EQ(head->status, 200);
    ASSERT_GE(lines.size(), 2u);
    const std::vector<Json> pieces(lines.begin(), lines.end() - 1);
    for (const Json& p : pieces) EXPECT_EQ(p["text"], expected) << p.dump().substr(0, 200);
    EXPECT_EQ(check_piece(joined_recording(pieces)).characters, expected);
    EXPECT_EQ(lines.back()["done"], true);
    EXPECT_EQ(lines.back()["meter"]["used"], 2 * words);
    std::cout << "translated stream: " << lines.back().value("timing", "") << "\n";
    RecordProperty("translated_stream_timing", lines.back().value("timing", ""));
}

}  // namespace
}  // namespace nelta::server::testing
