/*
 * Checks the way from a screen image to text: joining recognised lines, scaling and PNG encoding,
 * then the choice between local engine and cloud. The first tests call the helpers directly; the
 * fixture tests run an app with a scripted OCR engine and a scripted backend. They set up the
 * engine, call recognition, then check the result along with the images, requests or log it left
 * behind. Local text with enough words is kept; otherwise the image goes to the cloud, which needs
 * a session.
 */
#include "core/ocr.h"

#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "core/backend_routes.h"
#include "util/encoding.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::BackendApp;
using testing::post;
using testing::ScriptedBackend;

TEST(OcrLayout, LinesBecomeParagraphsInReadingOrder) {
    struct Case {
        const char* scenario;
        std::vector<OcrLine> lines;
        std::string expected;
    };
    // A line is text, left, top, width, height. The gap runs from the bottom of one kept line to
    // the top of the next: tops 0 and 18 with height 10 give 8, or 0.8 of the median. In the
    // blank-line case it is 24 - 10 = 14 and breaks; measured from the blank line's bottom at 22
    // it would be 2 and join. The \xC3\x9F literals are split before "e", a hex digit that would
    // extend the escape.
    const Case cases[] = {
        {"no lines", {}, ""},
        {"only blank lines", {{" ", 0, 0, 10, 10}, {"\t", 0, 20, 10, 10}}, ""},
        {"regular spacing is one paragraph",
         {{"one", 0, 0, 50, 10}, {" two ", 0, 14, 50, 10}, {"three", 0, 28, 50, 10}},
         "one two three"},
        {"gap of 0.8 x the median joins with a space",
         {{"a", 0, 0, 10, 10}, {"b", 0, 18, 10, 10}},
         "a b"},
        {"gap of 1.0 x the median starts a paragraph",
         {{"a", 0, 0, 10, 10}, {"b", 0, 20, 10, 10}},
         "a\n\nb"},
        {"out of order input is sorted by top, then left",
         {{"second", 0, 40, 50, 10}, {"right", 60, 0, 50, 10}, {"left", 0, 0, 50, 10}},
         "left right\n\nsecond"},
        {"a dropped blank line does not shorten the gap",
         {{"a", 0, 0, 10, 10}, {"  ", 0, 12, 10, 10}, {"b", 0, 24, 10, 10}},
         "a\n\nb"},
        // Heights 10 and 30: the median is the upper middle value (30), so a gap of 20 joins.
        {"median of an even count is the upper middle",
         {{"a", 0, 0, 10, 10}, {"b", 0, 30, 10, 30}},
         "a b"},
        {"tiny lines still need a gap above 0.9 pixels",
         {{"a", 0, 0, 5, 0.2f}, {"b", 0, 1.0f, 5, 0.2f}},
         "a b"},
        {"hyphen before a lower-case letter rejoins",
         {{"an exam-", 0, 0, 50, 10}, {"ple here", 0, 12, 50, 10}},
         "an example here"},
        {"hyphen before an upper-case letter stays",
         {{"North-", 0, 0, 50, 10}, {"East", 0, 12, 50, 10}},
         "North- East"},
        {"hyphen before a non-ASCII lower-case letter rejoins",
         {{"gro-", 0, 0, 50, 10},
          {"\xC3\x9F"
           "e",
           0, 12, 50, 10}},
         "gro\xC3\x9F"
         "e"},
        {"hyphen before a digit stays", {{"page-", 0, 0, 50, 10}, {"2", 0, 12, 50, 10}}, "page- 2"},
        {"hyphen across a paragraph break stays",
         {{"exam-", 0, 0, 50, 10}, {"ple", 0, 40, 50, 10}},
         "exam-\n\nple"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assemble_lines(c.lines), c.expected) << c.scenario;
    }
}

// With one source colour, filter weights that add up to one must return that colour in each pixel,
// borders included, so a slip in channel order or edge handling shows.
TEST(OcrImages, ResizeKeepsFlatColourAndPngHasTheImageSize) {
    RgbaImage image{4, 2, {}};
    for (int i = 0; i < 8; ++i) image.pixels.insert(image.pixels.end(), {200, 100, 50, 255});
    for (auto filter : {ResizeFilter::CatmullRom, ResizeFilter::Triangle}) {
        const RgbaImage big = resize_image(image, 12, 6, filter);
        ASSERT_EQ(big.pixels.size(), 12u * 6 * 4);
        for (size_t i = 0; i < big.pixels.size(); i += 4) {
            ASSERT_EQ((std::vector<uint8_t>(big.pixels.begin() + i, big.pixels.begin() + i + 4)),
                      (std::vector<uint8_t>{200, 100, 50, 255}));
        }
    }
    const auto png = encode_png(image);
    ASSERT_TRUE(png) << png.error();
    // Guards the substr calls below: 8 signature bytes, 4 length bytes and 4 type bytes put the
    // width at offset 16 and the height at 20, ending at 24.
    ASSERT_GT(png->size(), 24u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x04\0\0\0\x02", 8));  // IHDR width, height
    EXPECT_FALSE(encode_png(RgbaImage{}));
}

// A grey image of the given size.
RgbaImage blank(uint32_t width, uint32_t height) {
    return RgbaImage{width, height, std::vector<uint8_t>(size_t{width} * height * 4, 128)};
}

class Recognition : public ::testing::Test {
protected:
    // Holds back what is printed to stderr during a test. GoogleTest allows one capture at a time,
    // so TearDown has to end it even though the text is dropped.
    void SetUp() override { ::testing::internal::CaptureStderr(); }
    void TearDown() override { ::testing::internal::GetCapturedStderr(); }

    void sign_in(BackendApp& app) {
        app.app.state().session.set(
            Session{"access-1", "refresh-1", "me@x.y", app.clock.monotonic_now() + 1h});
    }
    static std::string log_text(BackendApp& app) {
        return testing::read_file(app.root.path() / "config" / "nelta.log");
    }

    // Declared before the app because members are built in this order and the app takes the
    // backend's URL; they are destroyed in reverse.
    ScriptedBackend backend;
    BackendApp fake{backend.url()};
};

TEST_F(Recognition, LocalTextOfTwoWordsNeedsNoCloud) {
    fake.ocr.set_lines({{"Hello", 0, 0, 50, 10}, {"world", 0, 12, 50, 10}});
    // Snip height and the height the engine must see: 200 is tripled, 500 doubled, 800 left alone.
    // The width follows by the same factor, so 100 wide at height 200 becomes 100 * 600 / 200 =
    // 300.
    const std::pair<uint32_t, uint32_t> heights[] = {{200, 600}, {500, 1000}, {800, 800}};
    for (auto [height, engine_height] : heights) {
        const auto text = recognize_snip_text(fake.app, blank(100, height));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, "Hello world");
        EXPECT_EQ(fake.ocr.images().back().height, engine_height);
        EXPECT_EQ(fake.ocr.images().back().width, 100 * engine_height / height);
    }
    EXPECT_NE(log_text(fake).find("snip: local OCR 11 chars"), std::string::npos);
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(Recognition, ImagesAboveTheEngineLimitAreScaledDown) {
    fake.ocr.set_max_image_dimension(1000);
    fake.ocr.set_lines({{"two words", 0, 0, 50, 10}});
    // Calls the local step directly, so no cloud fallback can hide a failure. The width of 2000 is
    // over the limit, and halving both sides gives 1000 x 250.
    ASSERT_TRUE(recognize_local(fake.app, blank(2000, 500)));
    EXPECT_EQ(fake.ocr.images().back().width, 1000u);
    EXPECT_EQ(fake.ocr.images().back().height, 250u);
}

TEST_F(Recognition, FewWordsOrNoEngineGoToTheCloud) {
    sign_in(fake);
    backend.reply(post(backend_routes::kRecognition), 200, R"({"text":"From the cloud"})");

    fake.ocr.set_lines({{"Alone", 0, 0, 50, 10}});
    const auto single = recognize_snip_text(fake.app, blank(40, 100));
    ASSERT_TRUE(single) << single.error();
    EXPECT_EQ(*single, "From the cloud");
    // One word is too few, but the engine did run, so the log must not call it unavailable.
    EXPECT_EQ(log_text(fake).find("local OCR unavailable"), std::string::npos);

    // With no language installed the local step fails, which is the second way to the cloud; this
    // time the reason is logged.
    fake.ocr.set_languages({});
    const auto without_engine = recognize_snip_text(fake.app, blank(40, 100));
    ASSERT_TRUE(without_engine) << without_engine.error();
    const std::string log = log_text(fake);
    EXPECT_NE(
        log.find("snip: local OCR unavailable (no recognition language installed), trying cloud"),
        std::string::npos);
    EXPECT_NE(log.find("snip: cloud OCR 14 chars"), std::string::npos);

    const auto requests = backend.requests(backend_routes::kRecognition);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(requests[0].header("apikey"), testing::kTestAnonKey);
    // The enlarged image (100 high: three times) travels as padded Base64 PNG.
    const Json body = requests[0].json();
    ASSERT_TRUE(body["image"].is_string());
    const auto png = base64_decode(body["image"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(16, 8), std::string("\0\0\0\x78\0\0\x01\x2c", 8));  // 120 x 300
}

// A 200 counts as success whatever the body holds, and without a usable string in "text" the
// result is empty. The other statuses fail with the body's "message" if there is one, else with a
// fixed sentence.
TEST_F(Recognition, CloudAnswersAndFailures) {
    struct Case {
        const char* scenario;
        int status;
        std::string body;
        std::optional<std::string> text;  // none: fails with `error`
        std::string error;
    };
    const Case cases[] = {
        {"200 with text", 200, R"({"text":"Read me"})", "Read me", ""},
        {"200 without text", 200, R"({"lines":[]})", "", ""},
        {"200 with a non-string text", 200, R"({"text":5})", "", ""},
        {"200 that is not JSON", 200, "<html>", "", ""},
        {"error with a message", 402, R"({"message":"Recognition is a Pro feature."})",
         std::nullopt, "Recognition is a Pro feature."},
        {"error without a message", 500, R"({"error":"boom"})", std::nullopt,
         "Text recognition failed."},
        {"error that is not JSON", 502, "Bad gateway", std::nullopt, "Text recognition failed."},
    };
    sign_in(fake);
    // Takes the local engine out, so each case reaches the scripted reply.
    fake.ocr.set_languages({});
    for (const auto& c : cases) {
        backend.reply(post(backend_routes::kRecognition), c.status, c.body);
        const auto result = recognize_snip_text(fake.app, blank(10, 10));
        if (c.text) {
            ASSERT_TRUE(result) << c.scenario << ": " << result.error();
            EXPECT_EQ(*result, *c.text) << c.scenario;
        } else {
            ASSERT_FALSE(result) << c.scenario;
            EXPECT_EQ(result.error(), c.error) << c.scenario;
        }
    }
}

TEST_F(Recognition, NoAnswerIsOfflineAndSignedOutIsSignin) {
    BackendApp unreachable(testing::unreachable_url());
    unreachable.ocr.set_languages({});
    // The missing session is reported although the server cannot be reached either, so the sign-in
    // check comes before the network.
    EXPECT_EQ(recognize_snip_text(unreachable.app, blank(10, 10)).error(), "signin");

    sign_in(unreachable);
    const auto offline = recognize_snip_text(unreachable.app, blank(10, 10));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().rfind("offline: ", 0), 0u) << offline.error();
    EXPECT_EQ(log_text(unreachable).find("access-1"), std::string::npos);
}

}  // namespace
}  // namespace nelta
