/*
 * Checks the parsing of hotkey text by itself, then the hotkey, settings and capture code working
 * together over fakes. The fixture creates the app state with default settings, fills a command
 * registry and starts a read session; a test then registers hotkeys, delivers key events or
 * dispatches commands. Results are read back from the fake shell's recorded events, the chord
 * state, the fake shortcut facility and the log file. Captures and commands may still be running
 * when a call returns, so the helpers wait for idle before they look. The read hotkey is handed to
 * register_hotkeys, while the snip hotkey is taken from the settings, so these have to be set
 * first.
 */
#include "core/hotkeys.h"

#include "core/capture.h"
#include "core/ducking.h"
#include "core/read_session.h"

#include "core/commands.h"
#include "core/settings_commands.h"
#include "test_support.h"

namespace nelta {
namespace {

using testing::FakeApp;

// Gives a modifier its own bit, so that sets join with |. The casts are needed because a scoped
// value does not shift by itself and the shift yields unsigned int. The four modifiers together
// make 0x0f, as the table below expects.
constexpr ModifierSet bit(Modifier m) { return static_cast<ModifierSet>(1u << static_cast<unsigned>(m)); }
constexpr ModifierSet kCtrlAlt = bit(Modifier::Ctrl) | bit(Modifier::Alt);

TEST(HotkeyStrings, ChordsAndCombinations) {
    struct Case {
        const char* hotkey;
        // Set when the text consists of modifiers alone; such a text is a chord, not a key
        // combination.
        std::optional<ModifierSet> chord;
        const char* combination_key;  // null: the combination does not parse
        uint8_t combination_modifiers;
        const char* error;
    };
    // Case, spaces around '+', order and repeats make no difference to the set: "Alt+Ctrl+ctrl"
    // gives the same two bits as "Ctrl+Alt". Names such as Control, Option and Command are
    // accepted as well.
    const Case cases[] = {
        {"Ctrl+Alt", kCtrlAlt, nullptr, 0, "no key given"},
        {"alt + CTRL", kCtrlAlt, nullptr, 0, ""},
        {"Alt+Ctrl+ctrl", kCtrlAlt, nullptr, 0, ""},
        {"Control+Option+Shift+Command", 0x0f, nullptr, 0, ""},
        {"win", bit(Modifier::Super), nullptr, 0, ""},
        {"Ctrl+Alt+R", std::nullopt, "R", kCtrlAlt, ""},
        {"ctrl+shift+pageup", std::nullopt, "PageUp", bit(Modifier::Ctrl) | bit(Modifier::Shift), ""},
        {"Super+`", std::nullopt, "`", bit(Modifier::Super), ""},
        {"F13", std::nullopt, "F13", 0, ""},
        {"Ctrl+", std::nullopt, nullptr, 0, "empty key name (a '+' with nothing after it?)"},
        {"", std::nullopt, nullptr, 0, "empty key name (a '+' with nothing after it?)"},
        {"R+Ctrl", std::nullopt, nullptr, 0, "modifiers must come before the key"},
        {"Ctrl+A+B", std::nullopt, nullptr, 0, "only one key may follow the modifiers"},
        {"Ctrl+Hyper", std::nullopt, nullptr, 0, "unknown key 'Hyper'"},
        {"Ctrl+F25", std::nullopt, nullptr, 0, "unknown key 'F25'"},
        {"A", std::nullopt, nullptr, 0, "only a function key may be used without a modifier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hotkey);
        EXPECT_EQ(parse_chord(c.hotkey), c.chord);
        // A row with a chord ends here; key and error text are compared for the other rows.
        if (c.chord) continue;
        const auto combination = parse_key_combination(c.hotkey);
        if (c.combination_key) {
            // The assertion leaves the whole test on failure, so the dereferences below it cannot
            // touch an empty result.
            ASSERT_TRUE(combination) << combination.error();
            EXPECT_EQ(combination->key, c.combination_key);
            EXPECT_EQ(combination->modifiers, c.combination_modifiers);
        } else {
            ASSERT_FALSE(combination);
            EXPECT_EQ(combination.error(), c.error);
        }
    }
}

class HotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::internal::CaptureStderr();  // log lines also go to standard error
        fake.app.create_state(default_settings(), std::nullopt);
        install_hotkeys(fake.app, registry);
        install_ducking(fake.app, registry);
        register_settings_commands(registry);
        WindowOptions bar;
        bar.label = "bar";
        bar.visible = false;
        ASSERT_TRUE(fake.shell.create_window(bar));
        // captures() and the arming test dereference this pointer, so the session has to exist
        // before a test body starts.
        fake.app.reads = make_read_session(fake.app);
    }
    // Ends the capture begun in SetUp. googletest allows one standard error capture at a time, so
    // without this the next test's SetUp would abort.
    void TearDown() override { ::testing::internal::GetCapturedStderr(); }

    // Dispatches as the "hub" window and returns the answer. The callback writes to a local
    // variable and may run later, so wait_idle() has to come before the dereference and before the
    // function returns.
    Result<Json> call(const std::string& name, Json args = Json::object()) {
        std::optional<Result<Json>> answer;
        registry.dispatch(fake.app, name, args, "hub", {}, [&](const Result<Json>& r) { answer.emplace(r); });
        fake.app.wait_idle();
        return *answer;
    }
    std::string log_text() { return testing::read_file(fake.config_dir() / "nelta.log"); }
    // Writes both texts straight into the settings, past save_settings, which would refuse an
    // invalid one such as "Ctrl+".
    void set_hotkeys(const std::string& read, const std::string& snip) {
        fake.app.state().settings.with([&](Settings& s) {
            s.hotkey = read;
            s.snipHotkey = snip;
        });
    }

    // The captures that ran to the bar, in order: whether each came from an armed chord (a
    // plain trigger drops the warm-up first).
    std::vector<bool> captures() {
        fake.app.reads->wait_idle();
        std::vector<bool> armed;
        bool disarmed = false;
        for (const auto& event : fake.shell.events()) {
            // A disarm marks the next capture as a plain trigger, and that capture clears the
            // mark. The events disarm, read, read therefore give {false, true}. A capture that
            // found no text, "nelta:empty", counts like one that did.
            if (event["event"] == "nelta:disarm") disarmed = true;
            if (event["event"] == "nelta:read" || event["event"] == "nelta:empty") {
                armed.push_back(!disarmed);
                disarmed = false;
            }
        }
        return armed;
    }
    size_t logged(const std::string& line) {
        const std::string log = log_text();
        size_t count = 0;
        // The search restarts one character after the last hit and ends when nothing more is
        // found.
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }

    FakeApp fake;
    CommandRegistry registry;
};

TEST_F(HotkeyTest, ValidReadAndInvalidSnipRegistersTheReadAndFailsWithTheSnipMessage) {
    set_hotkeys("Ctrl+Alt+R", "Ctrl+");
    fake.app.state().chords->set_chord(HotkeyKind::Read, kCtrlAlt);  // a previous chord is removed
    fake.app.state().chords->suspended = true;
    auto registered = register_hotkeys(fake.app, "Ctrl+Alt+R");
    // The two hotkeys are handled separately: the call fails because of the snip text, yet the
    // read hotkey stays registered, the old chord is gone and the suspension is lifted.
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "Invalid hotkey 'Ctrl+': empty key name (a '+' with nothing after it?)");
    EXPECT_FALSE(fake.app.state().chords->suspended);
    EXPECT_FALSE(fake.app.state().chords->chord(HotkeyKind::Read));
    ASSERT_EQ(fake.shortcuts.registered().size(), 1u);
    EXPECT_EQ(fake.shortcuts.registered()[0].key, "R");
    EXPECT_NE(log_text().find("hotkey registered (Read): Ctrl+Alt+R"), std::string::npos);

    // Holding the combination does nothing; the release fires the read.
    fake.shortcuts.deliver("R", ShortcutEvent::Pressed);
    EXPECT_TRUE(captures().empty());
    fake.shortcuts.deliver("R", ShortcutEvent::Released);
    EXPECT_EQ(captures(), std::vector<bool>{false});
}

TEST_F(HotkeyTest, ChordsGoToTheChordStateAndRefusedCombinationsReportTheFacilityText) {
    fake.shortcuts.refuse_key("F9", "already grabbed by another client");
    set_hotkeys("alt + CTRL", "Shift+F9");
    auto registered = register_hotkeys(fake.app, "alt + CTRL");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "Could not register hotkey 'Shift+F9': already grabbed by another client");
    EXPECT_EQ(fake.app.state().chords->chord(HotkeyKind::Read), kCtrlAlt);
    // A chord of modifiers goes to the chord state and not to the shortcut facility, and the
    // refused F9 left nothing there either.
    EXPECT_TRUE(fake.shortcuts.registered().empty());
    EXPECT_NE(log_text().find("chord registered (Read): alt + CTRL"), std::string::npos);
}

TEST_F(HotkeyTest, SaveSettingsWithAnInvalidHotkeyKeepsEverythingAsItWas) {
    ASSERT_TRUE(register_hotkeys(fake.app, "Ctrl+Alt"));
    const Json before = *call("get_settings");
    Json next = before;
    next["hotkey"] = "Ctrl+";
    // A valid change travels with the invalid hotkey, to show that the save is refused as a whole
    // and the rate is not stored.
    next["rate"] = 2.0;
    auto saved = call("save_settings", {{"settings", next}});
    ASSERT_FALSE(saved);
    // rfind with position 0 matches at the start only, so this tests the prefix and leaves the
    // reason open.
    EXPECT_EQ(saved.error().rfind("Invalid hotkey 'Ctrl+': ", 0), 0u);
    EXPECT_EQ(*call("get_settings"), before);
    EXPECT_EQ(fake.app.state().chords->chord(HotkeyKind::Read), kCtrlAlt);  // the old chord works again
}

TEST_F(HotkeyTest, SuspendAndResume) {
    set_hotkeys("Ctrl+Alt+R", "Ctrl+Alt+Shift");
    ASSERT_TRUE(register_hotkeys(fake.app, "Ctrl+Alt+R"));
    ASSERT_TRUE(call("suspend_hotkey"));
    EXPECT_TRUE(fake.app.state().chords->suspended);
    // The fake's deliver() answers false when no shortcut is registered for the key, which is how
    // the tests see that a suspension really took the key away.
    EXPECT_FALSE(fake.shortcuts.deliver("R", ShortcutEvent::Released));
    ASSERT_TRUE(call("resume_hotkey"));
    EXPECT_FALSE(fake.app.state().chords->suspended);
    EXPECT_TRUE(fake.shortcuts.deliver("R", ShortcutEvent::Released));

    fake.shortcuts.fail_unregister("X server gone");
    auto failed = call("suspend_hotkey");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "X server gone");
    EXPECT_TRUE(fake.app.state().chords->suspended);  // stays set either way
}

TEST_F(HotkeyTest, ClosingTheWindowThatSuspendedTheHotkeysResumesThem) {
    set_hotkeys("Ctrl+Alt+R", "Ctrl+Alt+Shift");
    ASSERT_TRUE(register_hotkeys(fake.app, "Ctrl+Alt+R"));
    ASSERT_TRUE(call("suspend_hotkey"));  // from the "hub" window
    window_closed(fake.app, "onboarding");
    EXPECT_TRUE(fake.app.state().chords->suspended) << "another window closing changes nothing";
    EXPECT_FALSE(fake.shortcuts.deliver("R", ShortcutEvent::Released));

    window_closed(fake.app, "hub");
    EXPECT_FALSE(fake.app.state().chords->suspended);
    EXPECT_TRUE(fake.shortcuts.deliver("R", ShortcutEvent::Released));
    EXPECT_NE(log_text().find("hotkeys resumed: the \"hub\" window closed"), std::string::npos);

    // Resumed by the page itself first: the window closing later registers nothing again.
    ASSERT_TRUE(call("suspend_hotkey"));
    ASSERT_TRUE(call("resume_hotkey"));
    // After the resume the key answers whether or not it is registered a second time, so the count
    // of unregister calls serves as the witness that closing the window did nothing.
    const int unregistered = fake.shortcuts.unregister_calls();
    window_closed(fake.app, "hub");
    EXPECT_EQ(fake.shortcuts.unregister_calls(), unregistered);
    EXPECT_TRUE(fake.shortcuts.deliver("R", ShortcutEvent::Released));
}

TEST_F(HotkeyTest, TriggerTogglesWhilePlayingAndCapturesOtherwise) {
    // While playing, a trigger sends one toggle to the bar and captures nothing; the same command
    // captures once playing is over.
    ASSERT_TRUE(call("set_playing", {{"playing", true}}));
    ASSERT_TRUE(call("read_selection"));
    EXPECT_TRUE(captures().empty());
    EXPECT_EQ(fake.shell.events("nelta:toggle").size(), 1u);
    EXPECT_NE(log_text().find("hotkey: toggle (already playing)"), std::string::npos);

    ASSERT_TRUE(call("set_playing", {{"playing", false}}));
    ASSERT_TRUE(call("read_selection"));
    EXPECT_EQ(captures(), std::vector<bool>{false});
    EXPECT_NE(log_text().find("hotkey: fired, capturing selection"), std::string::npos);
}

TEST_F(HotkeyTest, ArmResetsTheSlotAndSpeculatesOnlyWhenIdle) {
    ReadSession& reads = *fake.app.reads;
    fake.selection.set_selection(4242, {"held text"});
    // Fills the slot with a stale result, so that the test can tell a reset from a slot that was
    // empty anyway.
    reads.speculation().with([](SpeculationSlot& s) {
        s.text = "old";
        s.generation = 7;
    });
    reads.arm();
    reads.wait_idle();
    EXPECT_EQ(logged("timing: speculative capture"), 1u);
    const auto slot = reads.speculation().get();
    EXPECT_EQ(slot.generation, 8u);
    EXPECT_EQ(slot.text, "held text");  // the old result is gone, the new one stored

    reads.set_playing(true);
    reads.arm();
    reads.wait_idle();
    EXPECT_EQ(logged("timing: speculative capture"), 1u);
    EXPECT_EQ(fake.shell.events("nelta:arm").size(), 2u);  // the bar warms up either way

    reads.disarm();
    // The generation moves on even when nothing is captured: 7 became 8 with the first arm, and
    // the second arm, made while playing, and the disarm bring it to 10.
    EXPECT_EQ(reads.speculation().get().generation, 10u);
    EXPECT_EQ(reads.speculation().get().text, "");
    EXPECT_EQ(fake.shell.events("nelta:disarm").size(), 1u);
}

}  // namespace
}  // namespace nelta
