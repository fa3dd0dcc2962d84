// The Linux screen capture against a real X server, and local recognition with the real
// Tesseract engine on images of known text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app.h"
#include "core/ocr.h"
#include "core/settings.h"
#include "core/test_support.h"
#include "platform/linux/tesseract_ocr_engine.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_screen.h"
#include "text_image.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Captures windows of known colours through X11Screen, checks which languages TesseractOcrEngine
// picks from made-up data directories, and runs rendered text through recognize_snip_text with the
// real engine inside an App. The capture tests read single pixels as four bytes in red, green,
// blue, alpha order, at (y * width + x) * 4; x and y must lie inside the image, as nothing checks
// them here. The recognition tests share a fixture that captures standard error, and they read the
// App's log to tell whether the local engine supplied the answer.
std::array<uint8_t, 4> pixel(const RgbaImage& image, uint32_t x, uint32_t y) {
    const size_t at = (size_t{y} * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// A borderless window the window manager leaves alone, filled with one colour.
Window show_block(Display* display, int x, int y, unsigned width, unsigned height,
                  unsigned long rgb) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    // The colour is used directly as a pixel value, without a colormap lookup, which is why the
    // test first insists on a default depth of 24.
    attributes.background_pixel = rgb;
    const Window window =
        XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, window);
    // Xlib queues requests on the client's side. XSync sends them and waits until the server has
    // handled them; otherwise the window might not exist yet when the capture is taken.
    XSync(display, False);
    return window;
}

TEST(X11Screen, ListsTheMonitorAndCapturesExactPixels) {
    auto connection = x11::Connection::open();
    ASSERT_TRUE(connection) << connection.error();
    Display* display = (*connection)->display();
    ASSERT_EQ(DefaultDepth(display, DefaultScreen(display)), 24);

    X11Screen screen;
    const auto monitors = screen.monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].x, 0);
    EXPECT_EQ((*monitors)[0].y, 0);
    EXPECT_EQ((*monitors)[0].width, 1920u);
    EXPECT_EQ((*monitors)[0].height, 1080u);

    // The blocks meet at x = 500 (300 + 200). The capture starts at x = 450 and is 100 wide, so
    // its columns 0 to 49 are blue and 50 to 99 orange, and its rows 250 to 269 lie inside both.
    show_block(display, 300, 200, 200, 100, 0x3366CC);
    show_block(display, 500, 200, 200, 100, 0xCC6633);
    // Each colour is the other with red and blue exchanged, so a capture with the wrong channel
    // order would show the two blocks swapped.
    const std::array<uint8_t, 4> blue{0x33, 0x66, 0xCC, 255}, orange{0xCC, 0x66, 0x33, 255};
    // The server paints the backgrounds on its own time: wait until they are there.
    Result<RgbaImage> image = fail("not captured");
    // At most 100 tries 20 ms apart, about two seconds. Orange is the block shown last, so its
    // pixel is the one waited for. If it never appears, the last capture goes on to the checks
    // below and fails there.
    for (int attempt = 0; attempt < 100; ++attempt) {
        image = screen.capture(ScreenArea{450, 250, 100, 20});
        if (image && pixel(*image, 60, 10) == orange) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 100u);
    EXPECT_EQ(image->height, 20u);
    ASSERT_EQ(image->pixels.size(), 100u * 20 * 4);
    // The corners together with both sides of the seam: a shift of a single column would change
    // column 49 or column 50.
    EXPECT_EQ(pixel(*image, 0, 0), blue);
    EXPECT_EQ(pixel(*image, 49, 19), blue);
    EXPECT_EQ(pixel(*image, 50, 0), orange);
    EXPECT_EQ(pixel(*image, 99, 19), orange);
}

TEST(X11Screen, AreasOffTheScreenFail) {
    X11Screen screen;
    // On a 1920x1080 screen these pass the right edge (1900 + 40 = 1940), start left of it, pass
    // the bottom (1075 + 10 = 1085) and have no width. An area that is only partly outside fails
    // as a whole instead of being clipped.
    for (const ScreenArea area : {ScreenArea{1900, 0, 40, 10}, ScreenArea{-5, 0, 10, 10},
                                  ScreenArea{0, 1075, 10, 10}, ScreenArea{0, 0, 0, 10}}) {
        EXPECT_FALSE(screen.capture(area))
            << area.x << "," << area.y << " " << area.width << "x" << area.height;
    }
    // Ends exactly at 1920 and 1080, so the far edges themselves are still allowed.
    EXPECT_TRUE(screen.capture(ScreenArea{1910, 1070, 10, 10}));
}

TEST(TesseractLanguages, FromTheLocaleWhereDataIsInstalled) {
    // Entries are split at colons and lose their region and encoding. \"C\" names no language, and
    // \"de_AT\" adds nothing because \"de\" is already in the list.
    EXPECT_EQ(locale_languages({"de_DE.UTF-8:fr:en_GB", "C", "de_AT"}),
              (std::vector<std::string>{"de", "fr", "en"}));
    EXPECT_EQ(locale_languages({"POSIX", "C.UTF-8", ""}), std::vector<std::string>{});
    EXPECT_EQ(tesseract_language("de"), "deu");
    EXPECT_EQ(tesseract_language("tlh"), std::nullopt);

    struct Case {
        const char* scenario;
        std::vector<std::string> installed;
        std::vector<std::string> locale;
        std::vector<std::string> languages;
    };
    // The order follows the locale, not the installed files. English stands in only when its own
    // data is there: with French alone installed, a German locale ends up with no language at all.
    const Case cases[] = {
        {"locale languages with data, in order",
         {"eng", "deu", "fra"},
         {"fr_FR.UTF-8:de"},
         {"fr", "de"}},
        {"English when no locale language has data", {"eng"}, {"de_DE.UTF-8"}, {"en"}},
        {"nothing installed", {}, {"en_US.UTF-8"}, {}},
        {"only other languages installed", {"fra"}, {"de_DE.UTF-8"}, {}},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so the files of one case do not count as installed in the
        // next.
        testing::TempDir dir;
        for (const auto& name : c.installed)
            testing::write_file(dir.path() / (name + ".traineddata"), "");
        // The data files are empty, which is enough here: the languages follow from which files
        // exist, and recognition is tried only where none was found.
        TesseractOcrEngine engine(dir.path(), c.locale);
        EXPECT_EQ(engine.languages(), c.languages) << c.scenario;
        if (c.languages.empty()) {
            // A valid image of one white pixel, so the failure comes from the missing languages
            // and not from the input.
            const auto lines = engine.recognize(RgbaImage{1, 1, {255, 255, 255, 255}});
            ASSERT_FALSE(lines) << c.scenario;
            EXPECT_EQ(lines.error(), "no recognition language installed");
        }
    }
}

// The core over fakes, except for the real recogniser; signed out, so the cloud answers "signin".
struct RecognitionApp : FakeServices {
    RecognitionApp()
        : paths(root.path() / "config", root.path() / "data", root.path() / "tmp"),
          app(default_build_config(),
              services(paths, clock, screen, engine),
              1) {
        app.create_state(default_settings(), std::nullopt);
    }
    // Reads from the same config directory that the constructor hands to the paths.
    std::string log_text() const {
        return testing::read_file(root.path() / "config" / "nelta.log");
    }

    // Members are built in this order and destroyed in reverse: the directory comes first because
    // the paths are made from it, and the app last because it is built on all the others.
    testing::TempDir root;
    TesseractOcrEngine engine{installed_data_dir(), {"en_US.UTF-8"}};
    FixedPaths paths;
    SystemClock clock;
    App app;
};

class LocalRecognition : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(recognizer.engine.languages(), std::vector<std::string>{"en"})
            << "English recognition data is not installed";
        ::testing::internal::CaptureStderr();
    }
    // Ends the capture and drops its text. GoogleTest allows one capture of standard error at a
    // time, so a test that reads it midway must start another before it returns.
    void TearDown() override { ::testing::internal::GetCapturedStderr(); }

    RecognitionApp recognizer;
};

TEST_F(LocalRecognition, TwoParagraphsKeepTheirBreak) {
    const RgbaImage page = testing::render_text(
        {"The quick brown fox jumps", "over the lazy dog.", "", "A second paragraph follows."}, 22);
    const auto text = recognize_snip_text(recognizer.app, page);
    ASSERT_TRUE(text) << text.error();
    // The line break inside the first paragraph becomes a space, while the empty line survives as
    // a paragraph break.
    EXPECT_EQ(*text, "The quick brown fox jumps over the lazy dog.\n\nA second paragraph follows.");
    // 44 characters, two line breaks and 27 characters make 73.
    EXPECT_NE(recognizer.log_text().find("snip: local OCR 73 chars"), std::string::npos);
}

TEST_F(LocalRecognition, WordBrokenAcrossLinesIsRejoined) {
    const RgbaImage page =
        testing::render_text({"This sentence is an exam-", "ple of a broken word."}, 22);
    const auto text = recognize_snip_text(recognizer.app, page);
    ASSERT_TRUE(text) << text.error();
    // The hyphen at the line's end goes, and \"exam\" and \"ple\" are joined without a space.
    EXPECT_EQ(*text, "This sentence is an example of a broken word.");
}

TEST_F(LocalRecognition, SingleWordGoesToTheCloud) {
    const auto text = recognize_snip_text(recognizer.app, testing::render_text({"Hello"}, 22));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "signin");  // signed out: the cloud could not be asked
    // The log has no local result either, so the single word was not accepted from the engine
    // before the cloud was tried.
    EXPECT_EQ(recognizer.log_text().find("local OCR"), std::string::npos);
}

// The capture begun in SetUp is exchanged for a fresh one, so that `chatter` holds only what the
// three recognitions write; the one started afterwards is for TearDown to end.
TEST_F(LocalRecognition, EngineIsSilentOnStandardError) {
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    // A blank page, a speck and a page of text: Tesseract comments on such pages unless silenced.
    const RgbaImage blank{64, 64, std::vector<uint8_t>(64 * 64 * 4, 255)};
    const auto nothing = recognizer.engine.recognize(blank);
    RgbaImage speck{3, 40, std::vector<uint8_t>(3 * 40 * 4, 255)};
    // A step of 8 bytes is every second pixel. Clearing red and green turns it pure blue, and
    // since the rows are 3 pixels wide the result is a checkerboard.
    for (size_t i = 0; i < speck.pixels.size(); i += 8) speck.pixels[i] = speck.pixels[i + 1] = 0;
    (void)recognizer.engine.recognize(speck);
    const auto words = recognizer.engine.recognize(testing::render_text({"Quiet please"}, 40));
    const std::string chatter = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(nothing) << nothing.error();
    // A page without text is a success with an empty list, not an error.
    EXPECT_TRUE(nothing->empty());
    ASSERT_TRUE(words) << words.error();
    // The engine returns lines, so the two words come back as one entry.
    ASSERT_EQ(words->size(), 1u);
    EXPECT_EQ((*words)[0].text, "Quiet please");
    EXPECT_GT((*words)[0].width, 100.f);
    EXPECT_EQ(chatter, "");
}

}  // namespace
}  // namespace nelta
