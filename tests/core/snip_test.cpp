/*
 * Runs the snip commands through the registry against a fake screen, OCR engine, shell and
 * backend, then reads what those fakes recorded. A capture needs an open overlay: the dragged area
 * is scaled to screen pixels, captured, turned into text and sent to the bar as an event. A
 * capture that fails sends the bar an error event instead, and its message also reaches the log
 * and the caller. Each call waits until the app is idle, so the checks that follow need no
 * polling.
 */
#include "core/snip.h"

#include <gtest/gtest.h>

#include "backend_fixture.h"
#include "core/backend_routes.h"
#include "core/commands.h"
#include "core/windows.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::BackendApp;
using testing::ScriptedBackend;

// Public: the failure table arranges each case through a reference to the fixture.
class SnipFlow : public ::testing::Test {
public:
    void SetUp() override {
        ::testing::internal::CaptureStderr();
        // The bar window has to exist before a snip runs, since events to the bar are dropped
        // while it does not.
        install_snip(fake.app, registry);
        create_bar_window(fake.app);
    }
    void TearDown() override {
        // Work still running may write to standard error, so it has to end before the capture
        // does.
        fake.app.wait_idle();
        ::testing::internal::GetCapturedStderr();
    }

    void sign_in() {
        fake.app.state().session.set(
            Session{"access-1", "refresh-1", "me@x.y", fake.clock.monotonic_now() + 1h});
    }
    // Two monitors, the second left of the primary at 150 %, and the overlay spread over both.
    void open_overlay() {
        const std::vector<MonitorRect> monitors{{0, 0, 1920, 1080, 1.5},
                                                {-1920, 0, 1920, 1080, 1.5}};
        // Shell and screen get the same layout, so that the overlay's position and the captured
        // area refer to the same desktop.
        fake.shell.set_monitors(monitors);
        fake.screen.set_monitors(monitors);
        show_snip_overlay(fake.app);
        fake.shell.clear_records();
    }
    Result<Json> call(const std::string& name, const Json& args = Json::object()) {
        // Filled by the callback through a reference to this local, so the app must be idle before
        // the return. If a command gave no answer, value() would throw and the test would fail.
        std::optional<Result<Json>> answer;
        registry.dispatch(fake.app, name, args, "snip", nullptr,
                          [&](const Result<Json>& r) { answer.emplace(r); });
        fake.app.wait_idle();
        return answer.value();
    }
    std::string log_text() { return testing::read_file(fake.root.path() / "config" / "nelta.log"); }
    // Matches any part of the log, so "snip:" finds every kind of snip line, while a closing "\n"
    // pins the end of a message.
    bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }
    // Every event and window operation, in order, as "event name" or "label op".
    std::vector<std::string> history() {
        std::vector<std::string> out;
        for (const Json& r : fake.shell.records()) {
            if (r.contains("event"))
                out.push_back(r["event"].get<std::string>());
            else if (r.contains("op"))
                out.push_back(r["window"].get<std::string>() + " " + r["op"].get<std::string>());
        }
        return out;
    }
    static Json drag(double x, double y, double w, double h, double scale) {
        return Json{{"x", x}, {"y", y}, {"w", w}, {"h", h}, {"scale", scale}};
    }

    // Declared before the app, whose initialiser needs the server's address: members are built in
    // order of declaration.
    ScriptedBackend backend;
    BackendApp fake{backend.url()};
    CommandRegistry registry;
};

TEST_F(SnipFlow, ReadsTheRecognisedTextOfTheDraggedArea) {
    open_overlay();
    // Three words from the local engine are enough: nobody is signed in here, and the read still
    // succeeds.
    fake.ocr.set_lines({{"Snipped words here", 0, 0, 300, 40}});

    ASSERT_TRUE(call("snip_capture", drag(100, 50, 200, 40, 1.5)));

    // The overlay's top-left is the west monitor's (-1920, 0); the drag is 150, 75, 300 x 60 in.
    ASSERT_EQ(fake.screen.captures().size(), 1u);
    EXPECT_EQ(fake.screen.captures()[0], (ScreenArea{-1770, 75, 300, 60}));
    const auto& images = fake.ocr.images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].height, 180u);  // below 300 pixels high: enlarged three times
    const std::vector<std::string> expected{"snip hide", "nelta:read", "bar show"};
    const auto seen = history();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 3), expected);
    const Json read = fake.shell.events("nelta:read").at(0)["payload"];
    EXPECT_EQ(read, (Json{{"text", "Snipped words here"}, {"source", "Screen snip"}}));
    EXPECT_TRUE(logged("snip: region 100.0,50.0 200.0x40.0 @1.5"));
    EXPECT_TRUE(logged("snip: captured 300x60"));
    EXPECT_TRUE(logged("snip: local OCR 18 chars"));
    EXPECT_FALSE(fake.shell.window("snip")->visible);
}

TEST_F(SnipFlow, FailuresReachTheBarTheLogAndTheCaller) {
    struct Case {
        const char* scenario;
        std::function<void(SnipFlow&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"screen unreadable", [](SnipFlow& t) { t.fake.screen.fail_with("display gone"); },
         "screen capture: display gone"},
        {"engine finds only blanks and the cloud returns no text",
         [](SnipFlow& t) {
             // Blank on both sides: the engine finds only spaces, and the cloud, reached with a
             // session, answers with white space, which counts as no text.
             t.fake.ocr.set_lines({{"   ", 0, 0, 10, 10}});
             t.sign_in();
             t.backend.reply(testing::post(backend_routes::kRecognition), 200, R"({"text":" \n "})");
         },
         "No text found in that area."},
        {"one local word and signed out",
         [](SnipFlow& t) {
             // One word is not accepted as the result by itself, and without a session the snip
             // ends in "signin".
             t.fake.ocr.set_lines({{"Alone", 0, 0, 10, 10}});
         },
         "signin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // This also clears the shell's records, so the single error event expected below belongs
        // to this case alone.
        open_overlay();
        c.arrange(*this);
        const auto answer = call("snip_capture", drag(10, 10, 100, 30, 1));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.message);
        EXPECT_TRUE(logged("snip: failed: " + c.message + "\n"));
        const auto errors = fake.shell.events("nelta:read-error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["payload"], c.message);
        EXPECT_TRUE(fake.shell.events("nelta:read").empty());
        EXPECT_TRUE(fake.shell.window("bar")->visible);
        EXPECT_FALSE(fake.shell.window("snip")->visible);
        // The cases share one fixture, so the screen is made to work again and the session
        // dropped. The bar is hidden so that finding it visible in the next case proves that case
        // showed it.
        fake.screen.fail_with(std::nullopt);
        fake.app.state().session.set(std::nullopt);
        hide_bar(fake.app);
    }
}

TEST_F(SnipFlow, WithoutTheOverlayNothingHappens) {
    const auto answer = call("snip_capture", drag(10, 10, 100, 30, 1));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "no overlay");
    EXPECT_TRUE(fake.screen.captures().empty());
    EXPECT_TRUE(fake.shell.events().empty());
    // The refusal leaves no line in the log, unlike a capture that fails with the overlay open.
    EXPECT_FALSE(logged("snip:"));
    EXPECT_TRUE(call("snip_cancel"));  // no window to hide is still a success
}

TEST_F(SnipFlow, CancelHidesTheOverlayWithoutCaptureOrEvent) {
    open_overlay();
    ASSERT_TRUE(fake.shell.window("snip")->visible);
    ASSERT_TRUE(call("snip_cancel"));
    EXPECT_FALSE(fake.shell.window("snip")->visible);
    EXPECT_TRUE(fake.screen.captures().empty());
    EXPECT_TRUE(fake.shell.events().empty());
    EXPECT_FALSE(logged("snip: region"));

    // A cancelled overlay can be opened again by command, and it then takes the focus.
    ASSERT_TRUE(call("snip_open"));
    EXPECT_TRUE(fake.shell.window("snip")->visible);
    EXPECT_TRUE(fake.shell.window("snip")->focused);
}

}  // namespace
}  // namespace nelta
