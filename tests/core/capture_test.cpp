/*
 * Drives text capture against a fake application and checks where the text came from, which events
 * reached the bar and what the clipboard held afterwards. The fixture's tests script the
 * selection, clipboard, key and clock fakes, trigger a read, wait until the session is idle, and
 * then look at the recorded events and the log file. The other tests call lower pieces directly:
 * the selection worker, the clipboard copy, console detection, title labels and the flattening of
 * format runs. Scripting has to come before the trigger, because a read takes whatever the fakes
 * hold at that moment.
 */
#include "core/capture.h"

#include "core/commands.h"
#include "core/hotkeys.h"
#include "core/windows.h"
#include "test_support.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;

constexpr uint32_t kOwnPid = 1000;  // the fake process tree's own id
// Belongs to editor_window(), so a selection set under this id comes from the foreground process.
constexpr uint32_t kEditorPid = 4242;

// Each of these helpers fills at most one format and leaves the rest empty. Comparing a whole
// Formats value with one of them therefore also shows that no other format was left behind.
FakeClipboard::Formats holding_text(std::string text) { return {std::move(text), std::nullopt, {}, {}}; }
FakeClipboard::Formats holding_image(std::vector<uint8_t> png) { return {std::nullopt, std::move(png), {}, {}}; }
FakeClipboard::Formats holding_files(std::vector<std::string> files) { return {std::nullopt, std::nullopt, std::move(files), {}}; }
FakeClipboard::Formats holding_nothing() { return {std::nullopt, std::nullopt, {}, {}}; }

// Neither the class nor the executable counts as a console, so a copy from this window goes
// through Ctrl+C. The last piece of the title, "Editor", is what reads report as their source.
ForegroundWindowInfo editor_window(std::string title = "Report - Editor") {
    return {.id = 7, .title = std::move(title), .class_name = "Gedit", .process_id = kEditorPid,
            .executable_path = "/usr/bin/gedit"};
}

class CaptureTest : public ::testing::Test {
protected:
    // Stderr is captured for the whole test and handed back in TearDown; googletest allows one
    // stderr capture at a time, so the two must stay paired.
    void SetUp() override {
        ::testing::internal::CaptureStderr();
        fake.app.create_state(default_settings(), std::nullopt);
        install_capture(registry);
        // The session is stored in the app itself, and fire() and finished_speculation() reach it
        // there.
        fake.app.reads = make_read_session(fake.app);
        create_bar_window(fake.app);
        fake.foreground.set(editor_window());
    }
    void TearDown() override {
        // Background work has to end while stderr is still captured and the fakes are still alive.
        fake.app.wait_idle();
        ::testing::internal::GetCapturedStderr();
    }

    // A read trigger from a chord (armed) or a plain hotkey, run to its end.
    void fire(bool armed) {
        fake.app.reads->trigger(/*from_chord=*/armed);
        // Without this wait the tests would look at events, clipboard and log while the read is
        // still running.
        fake.app.reads->wait_idle();
    }
    std::string log_text() { return testing::read_file(fake.config_dir() / "nelta.log"); }
    // Finds a substring anywhere in the log, so it also matches lines from earlier reads in the
    // same test and says nothing about their order.
    bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }
    // The events sent to the bar, by name, in order.
    std::vector<std::string> bar_events() {
        std::vector<std::string> names;
        for (const auto& e : fake.shell.events()) names.push_back(e["event"]);
        return names;
    }
    // At least one event of that name must have been sent, since back() on an empty list is
    // undefined.
    Json last_event(const std::string& name) { return fake.shell.events(name).back()["payload"]; }
    // Fills the slot as a completed early capture would, without running one. The finish time is
    // stamped before the clock advances, so the result is exactly `age` old when the next read
    // looks at it.
    void finished_speculation(std::string text, std::chrono::milliseconds age) {
        fake.app.reads->speculation().with([&](SpeculationSlot& slot) {
            slot.text = std::move(text);
            slot.source = "Editor";
            slot.finished_at = fake.clock.monotonic_now();
        });
        fake.clock.advance(age);
    }

    FakeApp fake;
    CommandRegistry registry;
};


TEST_F(CaptureTest, FreshSpeculationIsReusedAndStaleOrEmptyOnesAreDropped) {
    struct Case {
        const char* text;
        std::chrono::milliseconds age;
        bool reused;
    };
    // A result 2900 ms old is still used, one of exactly 3000 ms is not, so 3000 ms already counts
    // as stale. An empty result is passed over even at 100 ms, because it would hide the live
    // selection.
    for (const Case c : {Case{"spoken early", 2900ms, true}, Case{"spoken early", 3000ms, false},
                         Case{"", 100ms, false}}) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.age.count()));
        // Drops the previous round's events; otherwise last_event() could return an old read.
        fake.shell.clear_records();
        fake.selection.set_selection(kEditorPid, {"live text"});
        finished_speculation(c.text, c.age);
        fire(/*armed=*/true);
        const Json read = last_event("nelta:read");
        EXPECT_EQ(read["text"], c.reused ? "spoken early" : "live text");
        // A read from a chord sends no disarm, unlike one from a plain hotkey.
        EXPECT_TRUE(fake.shell.events("nelta:disarm").empty());
    }
    // The log spans all three rounds, so both routes must appear in it.
    EXPECT_TRUE(logged("via Speculative"));
    EXPECT_TRUE(logged("via Uia"));
}

TEST_F(CaptureTest, APendingSpeculationIsAbandonedAfter60msAndItsLateResultDropped) {
    fake.selection.set_selection(kEditorPid, {"live text"});
    // Marks a capture as running although none is, so nothing will ever complete it and the read
    // has to give up by itself. The generation is taken under the same access and later stands for
    // that abandoned capture.
    const uint64_t generation = fake.app.reads->speculation().with([](SpeculationSlot& slot) {
        slot.pending = true;
        return slot.generation;
    });
    const auto before = fake.clock.monotonic_now();
    fire(/*armed=*/true);
    // Measured on the fake clock, so the read's waiting must itself move that clock forward.
    EXPECT_GE(fake.clock.monotonic_now() - before, 60ms);
    EXPECT_EQ(last_event("nelta:read")["text"], "live text");

    // The next disarm resets the slot, so the late result of the abandoned capture is not stored.
    fake.app.reads->disarm();
    // The selection fake still holds "live text", so a result accepted under the old generation
    // would show up as text in the slot.
    fake.app.reads->speculative_capture(generation);
    EXPECT_EQ(fake.app.reads->speculation().get().text, "");
    EXPECT_FALSE(fake.app.reads->speculation().get().finished_at);
}

TEST_F(CaptureTest, PlainHotkeyDisarmsFirstAndFormattingFollowsTheRead) {
    // The surrounding white space is trimmed before the text is sent, which leaves 5 + 1 + 5 = 11
    // characters, the count expected in the log below.
    fake.selection.set_selection(kEditorPid, {"  Hello world \n"});
    fake.formats.set_answer(StyledSelection{kEditorPid, {{{"Hello ", 11, false, false, 0}, {"world", 11, true, false, 0}}}});
    fire(/*armed=*/false);
    // The text goes out before its formatting, so the bar can show it without waiting for the
    // runs.
    EXPECT_EQ(bar_events(), (std::vector<std::string>{"nelta:disarm", "nelta:read", "nelta:format"}));
    EXPECT_EQ(last_event("nelta:read"), (Json{{"text", "Hello world"}, {"source", "Editor"}}));
    const Json format = last_event("nelta:format");
    EXPECT_EQ(format["text"], "Hello world");
    // Comparing the dumped string pins the order of the keys as well as the values, and shows the
    // size written as a float, 11.0.
    EXPECT_EQ(format["runs"][1].dump(), R"({"text":"world","bold":true,"italic":false,"size":11.0,"heading":0})");
    EXPECT_TRUE(logged("captured 11 chars from Some(\"Editor\")"));
    EXPECT_TRUE(logged("format: 2 runs in "));
    EXPECT_TRUE(fake.shell.window("bar")->visible);
}

TEST_F(CaptureTest, WhiteSpaceOnlyTextShowsTheBarEmpty) {
    fake.selection.set_selection(kEditorPid, {" \n\t "});
    // The copy is scripted with white space too; otherwise falling back from the selection to the
    // clipboard could still find text.
    fake.input.copy_text_into(fake.clipboard, "  \r\n ");
    fire(/*armed=*/false);
    EXPECT_EQ(last_event("nelta:empty"),
              (Json{{"needsPermission", false}, {"translocated", false}, {"lostPermission", false}}));
    EXPECT_TRUE(fake.shell.events("nelta:read").empty());
    EXPECT_TRUE(fake.shell.window("bar")->visible);
    // The source is logged even when nothing was captured.
    EXPECT_TRUE(logged("captured 0 chars from Some(\"Editor\")"));
    EXPECT_TRUE(logged("timing: show_bar "));
}

TEST_F(CaptureTest, OwnWindowReadsTheOwnSelection) {
    fake.foreground.set(ForegroundWindowInfo{.id = 1, .title = "Welcome to Nelta", .class_name = "",
                                             .process_id = kOwnPid, .executable_path = ""});
    // The window's process id is the app's own, so the text is taken from this state value and not
    // asked of the selection fake.
    fake.app.state().own_selection.set("from the tour");
    fire(/*armed=*/false);
    EXPECT_EQ(last_event("nelta:read")["text"], "from the tour");
    // Recorded under the product's name, not as an application called "Welcome to Nelta".
    EXPECT_EQ(last_event("nelta:read")["source"], "Nelta");
    // Zero times and no route show that neither the selection worker nor the copy was tried.
    EXPECT_TRUE(logged("uia 0ms, guard 0ms, copy 0ms, via None,"));
    EXPECT_TRUE(fake.selection.requests().empty());
    EXPECT_TRUE(fake.shell.events("nelta:format").empty());
}

TEST(SourceLabel, LastPieceOfTheTitle) {
    // The label is the trimmed text after the last " - ". "a-b" has no spaces around its dash and
    // stays whole, while "Trailing - " ends in an empty piece and gives no label instead of
    // falling back to "Trailing".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Inbox - Mail - Client", "Client"}, {"Report - Editor", "Editor"}, {"  Plain title ", "Plain title"},
        {"", std::nullopt},                   {"Trailing - ", std::nullopt}, {"a-b", "a-b"}};
    for (const auto& [title, label] : cases) EXPECT_EQ(source_label_from_title(title), label) << title;
}

TEST_F(CaptureTest, ClipboardCopyRestoresTheUsersTextEvenWhenEqualToTheSelection) {
    // The clipboard already holds the text about to be copied, so comparing before and after could
    // not tell whether the copy happened. The sentinel written in between makes it visible.
    fake.clipboard.app_copies_text("same words");
    fake.input.copy_text_into(fake.clipboard, "same words");
    // The user still holds the hotkey, before the copy and after it.
    fake.keys.set_resting(FakeKeyState::keys().ctrl().shift());
    fake.keys.set_physical(FakeKeyState::keys().ctrl().shift());
    fire(/*armed=*/false);
    EXPECT_EQ(last_event("nelta:read")["text"], "same words");
    EXPECT_TRUE(logged("via Clipboard,"));
    // Shift and Ctrl released before Ctrl, C, and pressed again after it.
    const std::vector<InjectedKey> expected = {
        {InjectKey::Ctrl, false}, {InjectKey::Shift, false}, {InjectKey::Ctrl, true},
        {InjectKey::C, true},     {InjectKey::C, false},     {InjectKey::Ctrl, false},
        {InjectKey::Ctrl, true},  {InjectKey::Shift, true}};
    // A Shift still down would turn the injected Ctrl+C into Ctrl+Shift+C. The last two presses
    // give back the modifiers that the user is still physically holding.
    EXPECT_EQ(fake.input.events(), expected);
    const auto writes = fake.clipboard.writes();
    // The application's own copies are not among these writes: the first is the sentinel, the
    // second puts the user's text back. The assertion guards the indexing below.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].text, kCaptureSentinel);
    EXPECT_EQ(writes[1].text, "same words");
    EXPECT_EQ(fake.clipboard.formats(), holding_text("same words"));
}

TEST_F(CaptureTest, ClipboardCopyCases) {
    struct Case {
        const char* name;
        FakeClipboard::Formats before;
        ForegroundWindowInfo window;
        std::optional<std::string> app_copies;  // what the application's copy puts there
        std::optional<std::string> primary;
        std::optional<std::string> text;
        // Names the route that was tried, not its success: a copy that times out still reports
        // Clipboard, with no text.
        CaptureVia via;
        bool keys_sent;
        // The entire clipboard content expected afterwards, so a leftover sentinel or a lost
        // format fails the case.
        FakeClipboard::Formats after;
    };
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G'};
    ForegroundWindowInfo terminal{.id = 9, .title = "bash", .class_name = "xterm", .process_id = 77,
                                  .executable_path = "/usr/bin/xterm"};
    // Has no window class, so only the file name after the last backslash can identify it, and
    // only if case is ignored.
    ForegroundWindowInfo console_exe{.id = 9, .title = "shell", .class_name = "", .process_id = 77,
                                     .executable_path = "C:\\Windows\\System32\\CMD.EXE"};
    // Where no keys may be sent, the application is scripted to copy "x", which is expected
    // nowhere, so a stray Ctrl+C would show. In a terminal that key commonly interrupts the
    // running program, hence the primary selection there.
    const Case cases[] = {
        {"files are never copied over", holding_files({"/home/u/a.pdf"}), editor_window(), "x", std::nullopt,
         std::nullopt, CaptureVia::None, false, holding_files({"/home/u/a.pdf"})},
        {"an image goes back as an image", holding_image(png), editor_window(), "copied", std::nullopt, "copied",
         CaptureVia::Clipboard, true, holding_image(png)},
        {"nothing copied within 220 ms", holding_text("mine"), editor_window(), std::nullopt, std::nullopt,
         std::nullopt, CaptureVia::Clipboard, true, holding_text("mine")},
        {"an empty clipboard is left empty", holding_nothing(), editor_window(), "copied", std::nullopt, "copied",
         CaptureVia::Clipboard, true, holding_nothing()},
        {"a terminal is read from the primary selection", holding_text("mine"), terminal, "x", "ls -la",
         "ls -la", CaptureVia::ClipboardConsole, false, holding_text("mine")},
        {"console executables match without case", holding_text("mine"), console_exe, "x", "dir", "dir",
         CaptureVia::ClipboardConsole, false, holding_text("mine")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate app for each case keeps injected keys and clipboard contents from leaking
        // into the next one.
        FakeApp local;
        local.foreground.set(c.window);
        local.clipboard.app_copies(c.before);
        local.clipboard.set_primary(c.primary);
        if (c.app_copies) local.input.copy_text_into(local.clipboard, *c.app_copies);
        const auto start = local.clock.monotonic_now();
        const CopyResult result = clipboard_copy(local.app);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.via, c.via);
        EXPECT_EQ(!local.input.events().empty(), c.keys_sent);
        EXPECT_EQ(local.clipboard.formats(), c.after);
        // Only the case in which nothing arrives runs into the full wait; the reported copy time
        // has to include it.
        if (c.via == CaptureVia::Clipboard && !c.text) {
            EXPECT_GE(local.clock.monotonic_now() - start, 220ms);
            EXPECT_GE(result.copy_ms, 220u);
        }
    }
}

TEST(ConsoleDetection, ClassesAndExecutables) {
    // Either the class or the executable name is enough, both without regard to case, and the path
    // may use forward slashes.
    EXPECT_TRUE(is_console_window("consolewindowclass", ""));
    EXPECT_TRUE(is_console_window("CASCADIA_HOSTING_WINDOW_CLASS", ""));
    EXPECT_TRUE(is_console_window("", "/usr/bin/gnome-terminal-server"));
    EXPECT_TRUE(is_console_window("", "C:/Program Files/WindowsApps/WindowsTerminal.exe"));
    EXPECT_FALSE(is_console_window("Gedit", "/usr/bin/gedit"));
    EXPECT_FALSE(is_console_window("", "/usr/bin/stx"));
}

TEST(SelectionWorker, BusyAnswersNoneAtOnceAndTheLateAnswerClearsTheFlag) {
    FakeApp fake;
    fake.app.create_state(default_settings(), std::nullopt);
    const auto session = make_read_session(fake.app);
    ReadSession& workers = *session;
    // Each piece is trimmed, empty ones are dropped and the rest joined with a line break, so
    // three pieces give "first\nsecond".
    fake.selection.set_selection(kEditorPid, {" first ", "", "second\n"});
    EXPECT_EQ(workers.selection(2000ms), "first\nsecond");

    fake.selection.gate().hold();
    EXPECT_EQ(workers.selection(20ms), std::nullopt);  // deadline passes while the call hangs
    // The first call and the hanging one make two entries. Waiting for the second proves that the
    // worker is stuck inside the call before the busy answer is tested.
    ASSERT_TRUE(fake.selection.gate().wait_until_entered(2, 2000ms));
    EXPECT_EQ(workers.selection(2000ms), std::nullopt);  // busy: none without queueing
    // The refused request never reached the fake, so the count stays at two.
    EXPECT_EQ(fake.selection.requests().size(), 2u);
    fake.selection.gate().release();
    // Once the hung call returns its answer is dropped and the worker takes requests again.
    std::optional<std::string> answer;
    // Release only lets the hanging call go on; the worker needs a moment to become free, and
    // until then it answers none at once. 200 rounds of 5 ms allow about a second of pauses.
    for (int i = 0; i < 200 && !answer; ++i) {
        answer = workers.selection(2000ms);
        if (!answer) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(answer, "first\nsecond");

    // A selection owned by the app's own process is ignored, even though it has text.
    fake.selection.set_selection(kOwnPid, {"ours"});
    EXPECT_EQ(workers.selection(2000ms), std::nullopt);
    fake.selection.set_selection(kEditorPid, {" \n "});
    EXPECT_EQ(workers.selection(2000ms), std::nullopt);
}

TEST(FormatRuns, SeparatorsLimitsAndSizes) {
    // A separator goes between neighbouring ranges, even next to an empty one: three ranges give
    // two "\n" runs and four runs in all. Separators have size 0 and no styling.
    StyledSelection two_ranges{kEditorPid,
                               {{{"Title", 20.5f, true, false, 1}}, {}, {{"body", 0.1f, false, true, 0}}}};
    const auto runs = flatten_format_runs(two_ranges);
    ASSERT_TRUE(runs);
    // The size 0.1f must come out as 0.1, not as its longer double expansion.
    EXPECT_EQ(format_payload("t", *runs).dump(),
              R"({"text":"t","runs":[{"text":"Title","bold":true,"italic":false,"size":20.5,"heading":1},)"
              R"({"text":"\n","bold":false,"italic":false,"size":0.0,"heading":0},)"
              R"({"text":"\n","bold":false,"italic":false,"size":0.0,"heading":0},)"
              R"({"text":"body","bold":false,"italic":true,"size":0.1,"heading":0}]})");

    // Runs holding nothing but white space give no result at all, rather than an empty list.
    EXPECT_FALSE(flatten_format_runs(StyledSelection{kEditorPid, {{{" \n", 11, false, false, 0}}}}));
    // JSON has no infinity, so a size that is not finite becomes null.
    EXPECT_EQ(format_run_to_json(FormatRun{"x", std::numeric_limits<float>::infinity(), false, false, 0})["size"],
              nullptr);

    // Uncapped this would be 1500 + 1 + 1500 = 3001 runs. Index 1500 is the separator right after
    // the first range, which shows that separators count towards the cap and that it cuts in the
    // second range.
    std::vector<FormatRun> many(1500, FormatRun{"w", 11, false, false, 0});
    const auto capped = flatten_format_runs(StyledSelection{kEditorPid, {many, many}});
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), kMaxFormatRuns);
    EXPECT_EQ((*capped)[1500].text, "\n");
}

TEST_F(CaptureTest, ReadClipboardAndReadText) {
    struct Case {
        FakeClipboard::Formats clipboard;
        Json expected_read;  // null: "nelta:empty" with a null payload
    };
    const std::vector<uint8_t> png = {1, 2};
    const Case cases[] = {{holding_text("  clip text \n"), Json{{"text", "clip text"}, {"source", "clipboard"}}},
                          {holding_text(" \n "), nullptr},
                          {holding_image(png), nullptr},
                          {holding_nothing(), nullptr}};
    for (const auto& c : cases) {
        fake.shell.clear_records();
        fake.clipboard.app_copies(c.clipboard);
        read_clipboard(fake.app);
        if (c.expected_read.is_null()) {
            // Exactly one event, with a null payload instead of the permission flags that an empty
            // capture sends.
            ASSERT_EQ(fake.shell.events("nelta:empty").size(), 1u);
            EXPECT_EQ(last_event("nelta:empty"), nullptr);
        } else {
            EXPECT_EQ(last_event("nelta:read"), c.expected_read);
        }
    }
    fake.shell.clear_records();
    std::optional<Result<Json>> answer;
    // Text handed over by command is sent as a read even when empty, with a null source, where an
    // empty clipboard would give "nelta:empty".
    registry.dispatch(fake.app, "read_text", {{"text", ""}}, "settings", {},
                      [&](const Result<Json>& r) { answer.emplace(r); });
    // The outer optional shows that the callback ran, the inner result that the command succeeded.
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(last_event("nelta:read"), (Json{{"text", ""}, {"source", nullptr}}));
    EXPECT_TRUE(fake.shell.window("bar")->visible);
}

TEST(CaptureDiagnostic, WritesTextViaAndRuns) {
    FakeApp fake;
    fake.foreground.set(editor_window());
    fake.selection.set_selection(kEditorPid, {"Hello"});
    fake.formats.set_answer(StyledSelection{kEditorPid, {{{"Hello", 10.5f, false, false, 2}}}});
    const auto out = fake.root.path() / "capture.json";
    run_capture_test(fake.app, out);
    // The whole file is compared, so the key order, the two-space indent and the missing final
    // line break are all part of the expected format.
    EXPECT_EQ(testing::read_file(out), R"({
  "text": "Hello",
  "via": "Uia",
  "runs": [
    {
      "text": "Hello",
      "bold": false,
      "italic": false,
      "size": 10.5,
      "heading": 2
    }
  ]
})");
}

}  // namespace
}  // namespace nelta
