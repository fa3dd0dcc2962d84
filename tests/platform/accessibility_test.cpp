// The selection and its formatting read through AT-SPI2 from a GTK document.
#include "core/capture.h"
#include "core/chord.h"
#include "core/commands.h"
#include "core/hotkeys.h"
#include "platform/linux/atspi_format_source.h"
#include "platform/linux/atspi_selection_source.h"
#include "platform/linux/atspi_session.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_foreground_window.h"
#include "platform/linux/x11_key_state.h"
#include "platform/linux/xtest_input_injector.h"
#include "tests/platform/platform_fixture.h"

namespace nelta::testing {
namespace {

constexpr int kWholeText = 76;  // both paragraphs and the line break between them

TEST(AtspiSource, ReadsTheFocusedDocumentsSelectionAndItsProcess) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(text_app.ready());
    auto session = std::make_shared<atspi::Session>();
    AtspiSelectionSource source(session);
    ASSERT_TRUE(source.warm_up(2s));

    Result<FocusedSelection> selection = fail("not asked");
    // The document's accessible tree appears shortly after its window.
    ASSERT_TRUE(eventually([&] {
        selection = source.selection(16, 2s);
        return selection.ok() && !selection->ranges.empty();
    })) << (selection ? "no ranges" : selection.error());
    EXPECT_EQ(selection->process_id, static_cast<uint32_t>(text_app.pid()));
    EXPECT_EQ(selection->ranges, std::vector<std::string>{"bold word"});
}

// The first question to an application gets only a short wait before it is asked again; one that
// is busy for a moment still answers within the caller's own wait.
TEST(AtspiSource, AnApplicationBusyForAMomentAnswersWithinTheCallersWait) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(text_app.ready());
    auto session = std::make_shared<atspi::Session>();
    AtspiSelectionSource source(session);
    ASSERT_TRUE(eventually([&] {
        auto selection = source.selection(16, 2s);
        return selection.ok() && !selection->ranges.empty();
    }));

    ASSERT_TRUE(text_app.answers("stall 300", "stalling"));
    auto selection = source.selection(16, 2s);
    ASSERT_TRUE(selection) << selection.error();
    EXPECT_EQ(selection->ranges, std::vector<std::string>{"bold word"});

    // A wait shorter than the stall ends in a failure, not in a hang or a stale answer.
    ASSERT_TRUE(text_app.answers("stall 400", "stalling"));
    auto hurried = source.selection(16, 100ms);
    EXPECT_FALSE(hurried);
    ASSERT_TRUE(text_app.answers("ping", "pong"));
}

TEST(AtspiSource, TheCaptureWorkerReadsOtherProcessesButNeverOurOwn) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(text_app.ready());
    auto session = std::make_shared<atspi::Session>();
    AtspiSelectionSource selection(session);
    AtspiFormatSource formats(session);
    TestApp t({.selection = &selection, .formats = &formats});
    const auto reads = make_read_session(t.app);
    ReadSession& workers = *reads;

    std::optional<std::string> text;
    ASSERT_TRUE(eventually([&] { return (text = workers.selection(2s)).has_value(); }));
    EXPECT_EQ(*text, "bold word");
    EXPECT_TRUE(workers.format_runs(2s).has_value());

    // The same document, as if it were one of our own windows.
    t.processes.set_current_process_id(static_cast<uint32_t>(text_app.pid()));
    EXPECT_EQ(workers.selection(2s), std::nullopt);
    EXPECT_EQ(workers.format_runs(2s), std::nullopt);
}

// Activates `to`'s window and waits until the document itself sees it active and `from`'s not;
// then `to` selects `range` in its view again (the toolkit drops a document's selection when
// another document selects, as it gives up the primary selection).
bool switch_to(TextApp& to, uint64_t to_window, TextApp& from, const std::string& range) {
    activate_window(to_window);
    return to.answers("await active", "active") && from.answers("await inactive", "inactive") &&
           to.answers("focus text " + range, "focused");
}

const std::string kBoldRange = std::to_string(kBoldStart) + " " + std::to_string(kBoldEnd);

std::vector<std::string> ranges_of(const Result<FocusedSelection>& read) {
    return read ? read->ranges : std::vector<std::string>{"<" + read.error() + ">"};
}

uint32_t process_of(const Result<FocusedSelection>& read) {
    return read ? read->process_id : 0;
}

// The active window once the window manager names `app`'s: the application may see its focus
// before the manager has published it on the root window, so the first answer can still be the
// window that was active before.
std::optional<ForegroundWindowInfo> window_of(X11ForegroundWindow& foreground, const TextApp& app) {
    std::optional<ForegroundWindowInfo> window;
    eventually([&] {
        window = foreground.foreground();
        return window && window->process_id == static_cast<uint32_t>(app.pid());
    });
    return window && window->process_id == static_cast<uint32_t>(app.pid()) ? window : std::nullopt;
}

// Reads made while the focus moves: each must see the window and field focused at that moment,
// never the one the previous read found.
TEST(AtspiSource, EachReadFollowsTheFocusToAnotherDocumentAndBack) {
    ASSERT_NE(desktop(), nullptr);
    X11ForegroundWindow foreground;
    TextApp first({"--title", "First - Text App", "--select", std::to_string(kBoldStart),
                   std::to_string(kBoldEnd)});
    ASSERT_TRUE(first.ready());
    const auto first_window = window_of(foreground, first);
    ASSERT_TRUE(first_window.has_value());
    auto session = std::make_shared<atspi::Session>();
    AtspiSelectionSource source(session);
    AtspiFormatSource formats(session);
    Result<FocusedSelection> read = fail("not asked");
    ASSERT_TRUE(eventually([&] {
        read = source.selection(16, 2s);
        return read.ok() && !read->ranges.empty();
    })) << ranges_of(read)[0];
    EXPECT_EQ(read->ranges, std::vector<std::string>{"bold word"});

    TextApp second({"--title", "Second - Text App", "--select", "0", "5"});
    ASSERT_TRUE(second.ready());
    const auto second_window = window_of(foreground, second);
    ASSERT_TRUE(second_window.has_value());
    ASSERT_TRUE(first.answers("await inactive", "inactive"));
    // Until the new document's tree appears a read may find nothing, but never the first's text.
    bool stale = false;
    ASSERT_TRUE(eventually([&] {
        read = source.selection(16, 2s);
        stale = stale || process_of(read) == static_cast<uint32_t>(first.pid());
        return process_of(read) == static_cast<uint32_t>(second.pid());
    })) << ranges_of(read)[0];
    EXPECT_FALSE(stale);
    EXPECT_EQ(read->ranges, std::vector<std::string>{"Plain"});

    ASSERT_TRUE(switch_to(first, first_window->id, second, kBoldRange));
    read = source.selection(16, 2s);
    EXPECT_EQ(process_of(read), static_cast<uint32_t>(first.pid()));
    EXPECT_EQ(ranges_of(read), std::vector<std::string>{"bold word"});
    // The format source shares what the session remembers; it follows the switch as well.
    auto styled = formats.styled_selection(16, 2000, 900ms);
    ASSERT_TRUE(styled) << styled.error();
    EXPECT_EQ(styled->process_id, static_cast<uint32_t>(first.pid()));

    ASSERT_TRUE(switch_to(second, second_window->id, first, "0 5"));
    styled = formats.styled_selection(16, 2000, 900ms);
    ASSERT_TRUE(styled) << styled.error();
    EXPECT_EQ(styled->process_id, static_cast<uint32_t>(second.pid()));
    read = source.selection(16, 2s);
    EXPECT_EQ(process_of(read), static_cast<uint32_t>(second.pid()));
    EXPECT_EQ(ranges_of(read), std::vector<std::string>{"Plain"});
}

TEST(AtspiSource, EachReadFollowsTheFocusAndTheSelectionWithinTheDocument) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(text_app.ready());
    AtspiSelectionSource source(std::make_shared<atspi::Session>());
    Result<FocusedSelection> read = fail("not asked");
    ASSERT_TRUE(eventually([&] {
        read = source.selection(16, 2s);
        return read.ok() && !read->ranges.empty();
    })) << ranges_of(read)[0];
    EXPECT_EQ(read->ranges, std::vector<std::string>{"bold word"});

    ASSERT_TRUE(text_app.answers("focus entry 3 8", "focused"));  // "an entry line"
    EXPECT_EQ(ranges_of(source.selection(16, 2s)), std::vector<std::string>{"entry"});
    ASSERT_TRUE(text_app.answers("focus entry 0 2", "focused"));
    EXPECT_EQ(ranges_of(source.selection(16, 2s)), std::vector<std::string>{"an"});
    ASSERT_TRUE(text_app.answers("focus text 0 5", "focused"));
    read = source.selection(16, 2s);
    EXPECT_EQ(ranges_of(read), std::vector<std::string>{"Plain"});
    EXPECT_EQ(process_of(read), static_cast<uint32_t>(text_app.pid()));
}

TEST(AtspiSource, AfterTheDocumentLastReadClosesTheNextReadFindsTheOneStillOpen) {
    ASSERT_NE(desktop(), nullptr);
    X11ForegroundWindow foreground;
    TextApp first({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(first.ready());
    const auto first_window = window_of(foreground, first);
    ASSERT_TRUE(first_window.has_value());
    auto second = std::make_unique<TextApp>(std::vector<std::string>{"--select", "0", "5"});
    ASSERT_TRUE(second->ready());
    AtspiSelectionSource source(std::make_shared<atspi::Session>());
    Result<FocusedSelection> read = fail("not asked");
    ASSERT_TRUE(eventually([&] {
        read = source.selection(16, 2s);
        return process_of(read) == static_cast<uint32_t>(second->pid());
    })) << ranges_of(read)[0];

    second.reset();
    activate_window(first_window->id);
    ASSERT_TRUE(first.answers("await active", "active"));
    ASSERT_TRUE(first.answers("focus text " + kBoldRange, "focused"));
    read = source.selection(16, 2s);
    EXPECT_EQ(process_of(read), static_cast<uint32_t>(first.pid()));
    EXPECT_EQ(ranges_of(read), std::vector<std::string>{"bold word"});
}

const StyledRun* run_with(const std::vector<StyledRun>& runs, const std::string& text) {
    for (const auto& run : runs) {
        if (run.text.find(text) != std::string::npos) return &run;
    }
    return nullptr;
}

TEST(AtspiSource, FormattingRunsShowTheBoldWordTheItalicWordAndTheLargerLine) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--select", "0", std::to_string(kWholeText)});
    ASSERT_TRUE(text_app.ready());
    auto session = std::make_shared<atspi::Session>();
    AtspiFormatSource source(session);

    Result<StyledSelection> styled = fail("not asked");
    ASSERT_TRUE(eventually([&] {
        styled = source.styled_selection(16, 2000, 900ms);
        return styled.ok() && styled->ranges.size() == 1 && !styled->ranges[0].empty();
    })) << (styled ? "no runs" : styled.error());
    EXPECT_EQ(styled->process_id, static_cast<uint32_t>(text_app.pid()));
    const auto& runs = styled->ranges[0];
    std::string joined;
    for (const auto& run : runs) joined += run.text;
    EXPECT_EQ(joined,
              "Plain start with a bold word and an italic word.\nA larger line follows here.");

    const StyledRun* plain = run_with(runs, "Plain start");
    const StyledRun* bold = run_with(runs, "bold word");
    const StyledRun* italic = run_with(runs, "italic word");
    const StyledRun* larger = run_with(runs, "A larger line");
    ASSERT_TRUE(plain && bold && italic && larger);
    EXPECT_EQ(bold->text, "bold word");
    EXPECT_TRUE(bold->bold);
    EXPECT_FALSE(bold->italic);
    EXPECT_EQ(italic->text, "italic word");
    EXPECT_TRUE(italic->italic);
    EXPECT_FALSE(italic->bold);
    EXPECT_FALSE(plain->bold || plain->italic);
    EXPECT_GT(plain->size, 0.0f);
    EXPECT_FLOAT_EQ(larger->size,
                    20.0f);  // in points, though the toolkit reports a tag's size in its own units
    EXPECT_EQ(larger->heading, 0);

    // The walk stops once the run limit is reached, keeping the runs of the beginning.
    auto cut = source.styled_selection(16, 2, 900ms);
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->ranges.size(), 1u);
    ASSERT_EQ(cut->ranges[0].size(), 2u);
    EXPECT_EQ(cut->ranges[0][0], runs[0]);
}

}  // namespace
}  // namespace nelta::testing

namespace nelta::testing {
namespace {

// The whole read path on real services: the chord through XTest, the poller and detector, the
// capture pipeline, the accessibility route and the formatting that follows.
TEST(AtspiSource, CtrlAltOverTheDocumentCapturesItsSelectionThroughAccessibility) {
    ASSERT_NE(desktop(), nullptr);
    TextApp text_app({"--select", std::to_string(kBoldStart), std::to_string(kBoldEnd)});
    ASSERT_TRUE(text_app.ready());
    X11KeyState keys;
    XTestInputInjector input;
    X11ForegroundWindow foreground;
    X11Clipboard clipboard;
    auto session = new_accessibility_session();
    AtspiSelectionSource selection(session);
    AtspiFormatSource formats(session);
    TestApp t({.keys = &keys,
               .input = &input,
               .foreground = &foreground,
               .clipboard = &clipboard,
               .selection = &selection,
               .formats = &formats});
    t.app.state().chords->set_chord(HotkeyKind::Read, (1u << 0) | (1u << 1));
    t.app.reads = make_read_session(t.app);
    t.app.reads->start();
    ASSERT_TRUE(t.log_contains("key poller started"));

    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    ASSERT_TRUE(t.log_contains("modifier down #2: Alt"));
    key(XK_Alt_L, false);
    key(XK_Control_L, false);

    ASSERT_TRUE(t.log_contains("captured 9 chars from Some(\"Text App\")", 10s)) << t.log();
    EXPECT_TRUE(t.log_contains(", via ")) << t.log();
    const std::string log = t.log();
    // The speculative capture armed by the chord may already hold the text; either way it came
    // from the accessibility service, never from a copy keystroke.
    EXPECT_TRUE(log.find("via Uia") != std::string::npos ||
                log.find("via Speculative") != std::string::npos)
        << log;
    EXPECT_TRUE(t.log_contains("format: ")) << t.log();
}

}  // namespace
}  // namespace nelta::testing
