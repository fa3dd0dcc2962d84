// Key state, XTest injection, key grabs and the chord detector on a real X server.
#include <mutex>
#include <vector>

#include "core/capture.h"
#include "core/chord.h"
#include "core/hotkeys.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/x11_key_state.h"
#include "platform/linux/xtest_input_injector.h"
#include "tests/platform/platform_fixture.h"

namespace nelta::testing {
namespace {

constexpr uint8_t kCtrlAlt = (1u << 0) | (1u << 1);

TEST(X11KeyState, SeesInjectedModifiersEitherSideOtherKeysAndTheirRelease) {
    ASSERT_NE(desktop(), nullptr);
    X11KeyState keys;
    XTestInputInjector input;
    EXPECT_EQ(keys.snapshot(), KeySnapshot{});

    ASSERT_TRUE(input.key_down(InjectKey::Ctrl));
    key(XK_Alt_R, true);  // the right-hand key is the same modifier
    key(XK_c, true);
    KeySnapshot held = keys.snapshot();
    EXPECT_EQ(held.modifiers, kCtrlAlt);
    EXPECT_EQ(held.other_keys.count(), 1u);
    EXPECT_TRUE(held.other_keys.test(XKeysymToKeycode(desktop(), XK_c)));

    key(XK_c, false);
    // Releasing a modifier lets go of whichever side is down.
    ASSERT_TRUE(input.key_up(InjectKey::Alt));
    ASSERT_TRUE(input.key_up(InjectKey::Ctrl));
    EXPECT_EQ(keys.snapshot(), KeySnapshot{});
}

TEST(X11KeyState, ReadsFromEveryThreadOnItsOwnConnection) {
    ASSERT_NE(desktop(), nullptr);
    X11KeyState keys;
    key(XK_Shift_L, true);
    KeySnapshot seen_elsewhere;
    std::thread([&] { seen_elsewhere = keys.snapshot(); }).join();
    key(XK_Shift_L, false);
    EXPECT_TRUE(seen_elsewhere.held(Modifier::Shift));
}

TEST(ChordPoller, CtrlAltPressedAndReleasedThroughXTestFiresARead) {
    ASSERT_NE(desktop(), nullptr);
    X11KeyState keys;
    TestApp t({.keys = &keys});
    t.app.state().chords->set_chord(HotkeyKind::Read, kCtrlAlt);
    t.app.chord_threads = std::make_unique<ChordThreads>(t.app, t.app.services.keys);
    ASSERT_TRUE(t.log_contains("key poller started"));

    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    ASSERT_TRUE(t.log_contains("modifier down #2: Alt"));
    key(XK_Alt_L, false);
    key(XK_Control_L, false);

    EXPECT_TRUE(
        t.log_contains("chord release: peak={Ctrl, Alt} matches=true snip=false tainted=false "
                       "suspended=false -> fire=true"))
        << t.log();
    EXPECT_TRUE(t.log_contains("hotkey: fired, capturing selection"));
}

TEST(ChordPoller, AKeyPressedDuringTheChordTaintsIt) {
    ASSERT_NE(desktop(), nullptr);
    X11KeyState keys;
    TestApp t({.keys = &keys});
    t.app.state().chords->set_chord(HotkeyKind::Read, kCtrlAlt);
    t.app.chord_threads = std::make_unique<ChordThreads>(t.app, t.app.services.keys);
    ASSERT_TRUE(t.log_contains("key poller started"));

    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    ASSERT_TRUE(t.log_contains("modifier down #2: Alt"));
    key(XK_c, true);
    ASSERT_TRUE(t.log_contains("key events flowing: 1 non-modifier keys"));
    key(XK_c, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    EXPECT_TRUE(t.log_contains("tainted=true suspended=false -> fire=false")) << t.log();
}

// Records the handler's events.
struct Events {
    std::mutex mutex;
    std::vector<ShortcutEvent> seen;
    std::function<void(ShortcutEvent)> handler() {
        return [this](ShortcutEvent e) {
            std::lock_guard lock(mutex);
            seen.push_back(e);
        };
    }
    std::vector<ShortcutEvent> get() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

TEST(X11GlobalShortcuts, GrabbedCombinationReportsPressThenReleaseWithLocksOnOrOff) {
    ASSERT_NE(desktop(), nullptr);
    X11GlobalShortcuts shortcuts;
    Events events;
    ASSERT_TRUE(shortcuts.register_shortcut({kCtrlAlt, "R"}, events.handler()));

    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_r, true);
    ASSERT_TRUE(eventually([&] { return events.get().size() == 1; }));
    EXPECT_EQ(events.get(), std::vector{ShortcutEvent::Pressed});  // nothing on release yet
    key(XK_r, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    ASSERT_TRUE(eventually([&] { return events.get().size() == 2; }));
    EXPECT_EQ(events.get()[1], ShortcutEvent::Released);

    // With CapsLock on, the same combination still arrives.
    tap({XK_Caps_Lock});
    tap({XK_Control_L, XK_Alt_L, XK_r});
    tap({XK_Caps_Lock});
    EXPECT_TRUE(eventually([&] { return events.get().size() == 4; }));

    // After unregistering, the keys go to the focused window again and nothing is reported.
    ASSERT_TRUE(shortcuts.unregister_all());
    tap({XK_Control_L, XK_Alt_L, XK_r});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.get().size(), 4u);
}

TEST(X11GlobalShortcuts, ReadHotkeyFiresOnReleaseOnlyThroughRegistration) {
    ASSERT_NE(desktop(), nullptr);
    X11GlobalShortcuts shortcuts;
    TestApp t({.shortcuts = &shortcuts});
    t.app.reads = make_read_session(t.app);
    ASSERT_TRUE(register_hotkeys(t.app, "Ctrl+Alt+R"));
    EXPECT_FALSE(t.app.state().chords->chord(HotkeyKind::Read).has_value());

    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_r, true);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(t.log().find("hotkey: fired"), std::string::npos) << "fired while held";
    key(XK_r, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    EXPECT_TRUE(t.log_contains("hotkey: fired, capturing selection")) << t.log();
}

TEST(X11GlobalShortcuts, CombinationHeldByAnotherClientIsRefusedWithTheReason) {
    ASSERT_NE(desktop(), nullptr);
    X11GlobalShortcuts other_program;  // its own connection: another client to the server
    Events ignored;
    ASSERT_TRUE(other_program.register_shortcut({kCtrlAlt, "T"}, ignored.handler()));

    X11GlobalShortcuts shortcuts;
    TestApp t({.shortcuts = &shortcuts});
    const auto registered = register_hotkeys(t.app, "Ctrl+Alt+T");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().rfind("Could not register hotkey 'Ctrl+Alt+T': ", 0), 0u)
        << registered.error();
    EXPECT_NE(registered.error().find("BadAccess"), std::string::npos) << registered.error();

    // Nothing is left half-grabbed: once the other program lets go, the combination can be taken.
    ASSERT_TRUE(other_program.unregister_all());
    EXPECT_TRUE(register_hotkeys(t.app, "Ctrl+Alt+T"));
}

}  // namespace
}  // namespace nelta::testing
