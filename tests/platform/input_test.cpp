// Key state, XTest injection, key grabs and the chord detector on a real X server.
#include <atomic>
#include <future>
#include <mutex>
#include <stop_token>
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

// The key code a keysym has in the server's map now, asked on a new connection (whose copy of
// the map cannot be stale); 0 when none.
KeyCode code_now(KeySym sym) {
    auto connection = x11::Connection::open();
    return connection ? XKeysymToKeycode((*connection)->display(), sym) : 0;
}

// Gives a key one keysym on both levels with a core request, as `xmodmap -e "keycode N = sym"`.
void set_keysym(KeyCode code, KeySym sym) {
    Display* display = desktop();
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display, code, 2, syms, 1);
    XSync(display, False);
}

// A keyboard mapping change, undone when the object goes away; apply and undo are what a user's
// tool would do (core requests as xmodmap sends them, or setxkbmap loading an XKB keymap).
class MappingChange {
public:
    struct Steps {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    explicit MappingChange(const Steps& steps) : undo_(steps.undo) { steps.apply(); }
    ~MappingChange() { undo_(); }
    MappingChange(const MappingChange&) = delete;
    MappingChange& operator=(const MappingChange&) = delete;

private:
    std::function<void()> undo_;
};

void setxkbmap(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "setxkbmap");
    output_of(arguments);
}

// Presses or releases a key by key code through XTest, delivered when it returns.
void key_code(KeyCode code, bool down) {
    Display* display = desktop();
    ASSERT_NE(display, nullptr);
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    XSync(display, False);
}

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

// One object serves the chord poller and the capture threads, sampling at the same time: the
// combined state, and what the keyboard itself holds.
TEST(X11KeyState, OneObjectServesSeveralThreadsAtOnce) {
    ASSERT_NE(desktop(), nullptr);
    PhysicalKeyboard keyboard;
    ASSERT_TRUE(keyboard.found());
    X11KeyState keys;
    const uint8_t shift = 1u << static_cast<unsigned>(Modifier::Shift);
    keyboard.press(XK_Shift_L);
    std::atomic<int> wrong{0};
    const auto sample = [&] {
        for (int i = 0; i < 300; ++i) {
            if (keys.snapshot().modifiers != shift) ++wrong;
            if (i % 10 == 0 && keys.physical_modifiers() != shift) ++wrong;
        }
    };
    std::thread poller(sample);
    std::thread capture(sample);
    poller.join();
    capture.join();
    keyboard.release(XK_Shift_L);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(keys.snapshot(), KeySnapshot{});
}

// An injected release lets go of a key in the combined state only: the keyboard still holds it.
TEST(X11KeyState, PhysicalModifiersAreThoseTheKeyboardHoldsWhateverWasInjected) {
    ASSERT_NE(desktop(), nullptr);
    PhysicalKeyboard keyboard;
    ASSERT_TRUE(keyboard.found());
    X11KeyState keys;
    XTestInputInjector input;
    const uint8_t ctrl = 1u << static_cast<unsigned>(Modifier::Ctrl);
    const uint8_t alt = 1u << static_cast<unsigned>(Modifier::Alt);

    keyboard.press(XK_Control_R);
    ASSERT_TRUE(input.key_down(InjectKey::Alt));  // injected: not the user's
    EXPECT_EQ(keys.snapshot().modifiers, ctrl | alt);
    EXPECT_EQ(keys.physical_modifiers(), ctrl);

    ASSERT_TRUE(input.key_up(InjectKey::Ctrl));
    EXPECT_EQ(keys.snapshot().modifiers, alt);
    EXPECT_EQ(keys.physical_modifiers(), ctrl);

    // Pressed again on the side the user holds, so the user's own release lets go of it.
    ASSERT_TRUE(input.key_down(InjectKey::Ctrl));
    EXPECT_TRUE(keys_the_server_holds().test(XKeysymToKeycode(desktop(), XK_Control_R)));
    EXPECT_FALSE(keys_the_server_holds().test(XKeysymToKeycode(desktop(), XK_Control_L)));
    keyboard.release(XK_Control_R);
    ASSERT_TRUE(input.key_up(InjectKey::Alt));
    EXPECT_EQ(keys.snapshot(), KeySnapshot{});
    EXPECT_EQ(keys.physical_modifiers(), 0u);
}

// Caps Lock made a Ctrl and Ctrl made a Caps Lock, the way users remap them: a running poller's
// idea of which keys are modifiers follows the new map.
TEST(X11KeyState, FollowsAModifierToAnotherKeyWhenTheMappingChanges) {
    ASSERT_NE(desktop(), nullptr);
    const KeyCode caps = code_now(XK_Caps_Lock);
    const KeyCode ctrl = code_now(XK_Control_L);
    ASSERT_NE(caps, 0);
    ASSERT_NE(ctrl, 0);
    const MappingChange::Steps changes[] = {
        {"core requests",
         [&] {
             set_keysym(caps, XK_Control_L);
             set_keysym(ctrl, XK_Caps_Lock);
         },
         [&] {
             set_keysym(caps, XK_Caps_Lock);
             set_keysym(ctrl, XK_Control_L);
         }},
        {"an XKB option", [] { setxkbmap({"-option", "ctrl:swapcaps"}); },
         [] { setxkbmap({"-option", ""}); }},
    };
    for (const auto& steps : changes) {
        SCOPED_TRACE(steps.name);
        X11KeyState keys;
        key_code(ctrl, true);
        ASSERT_TRUE(keys.snapshot().held(Modifier::Ctrl));  // worked out under the old map
        key_code(ctrl, false);
        {
            MappingChange change(steps);
            ASSERT_TRUE(eventually([&] { return code_now(XK_Control_L) == caps; }));

            key_code(caps, true);
            const KeySnapshot on_caps = keys.snapshot();
            key_code(caps, false);
            EXPECT_EQ(on_caps.modifiers, 1u << static_cast<unsigned>(Modifier::Ctrl));
            EXPECT_TRUE(on_caps.other_keys.none());

            key_code(ctrl, true);
            const KeySnapshot on_old_ctrl = keys.snapshot();
            key_code(ctrl, false);
            EXPECT_EQ(on_old_ctrl.modifiers, 0u);
            EXPECT_TRUE(on_old_ctrl.other_keys.test(ctrl));
            // It is a Caps Lock now: a second tap turns the lock off again.
            key_code(ctrl, true);
            key_code(ctrl, false);
        }
        ASSERT_TRUE(eventually([&] { return code_now(XK_Control_L) == ctrl; }));
    }
}

// The chord poller's sleep. The keys come from another client while this thread waits (a short
// pause first, so that they arrive during the wait; earlier they would end it just as well).
TEST(X11KeyState, AWaitForAKeyPressEndsOnAPressFromAnotherClientAndOtherwiseTimesOut) {
    ASSERT_NE(desktop(), nullptr);
    X11KeyState keys;
    const std::stop_token no_stop;
    EXPECT_FALSE(keys.wait_for_key_press(0ms, no_stop));  // listening starts; nothing pressed yet

    struct Case {
        const char* name;
        std::vector<std::pair<KeySym, bool>> keys;  // in order: the key, and whether it goes down
        bool wakes;
    };
    const Case cases[] = {
        {"a letter tapped", {{XK_a, true}, {XK_a, false}}, true},
        {"a modifier going down", {{XK_Control_L, true}}, true},
        {"that modifier's release alone", {{XK_Control_L, false}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread other_client([&] {
            std::this_thread::sleep_for(100ms);
            for (const auto& [sym, down] : c.keys) key(sym, down);
        });
        // A wait that should end is given far longer than one that should not.
        const bool woke = keys.wait_for_key_press(c.wakes ? 10s : 500ms, no_stop);
        other_client.join();
        EXPECT_EQ(woke, c.wakes);
    }
}

// How the poller's thread ends: the stop request wakes the wait, whose timeout is far away.
TEST(X11KeyState, AStopRequestEndsAWaitForAKeyPress) {
    ASSERT_NE(desktop(), nullptr);
    X11KeyState keys;
    std::stop_source stop;
    auto waiting = std::async(std::launch::async,
                              [&] { return keys.wait_for_key_press(1h, stop.get_token()); });
    std::this_thread::sleep_for(100ms);  // most likely inside the wait by now
    stop.request_stop();
    const bool ended = waiting.wait_for(10s) == std::future_status::ready;
    if (!ended) tap({XK_a});  // frees the waiting thread, so the test can end
    EXPECT_TRUE(ended);
    EXPECT_FALSE(waiting.get());
}

// The real key state, counting the samples taken of it.
class CountingKeyState : public KeyState {
public:
    explicit CountingKeyState(KeyState& real) : real_(real) {}
    KeySnapshot snapshot() override {
        ++samples;
        return real_.snapshot();
    }
    uint8_t physical_modifiers() override { return real_.physical_modifiers(); }
    bool wait_for_key_press(std::chrono::milliseconds timeout, std::stop_token stop) override {
        return real_.wait_for_key_press(timeout, stop);
    }
    std::atomic<size_t> samples{0};

private:
    KeyState& real_;
};

// Sampling every 8 ms would take about 60 samples in half a second; with nothing held the poller
// sleeps on the server's raw key events instead. A server without them would bring the 8 ms back.
TEST(ChordPoller, WithNothingHeldItHardlySamplesTheServer) {
    ASSERT_NE(desktop(), nullptr);
    X11KeyState real;
    CountingKeyState keys(real);
    std::atomic<bool> started{false};
    const auto log = [&](const std::string& line) {
        if (line == "key poller started") started = true;
    };
    ChordThreads threads(keys, std::make_shared<ChordState>(),
                         ChordActions{.arm = [] {},
                                      .disarm = [] {},
                                      .read = [] {},
                                      .snip = [] {},
                                      .log = log});
    ASSERT_TRUE(eventually([&] { return started.load() && keys.samples > 0; }));
    std::this_thread::sleep_for(50ms);  // past the first sample's 8 ms pause, into the sleep
    const size_t before = keys.samples;
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(keys.samples - before, 5u);
}

TEST(ChordPoller, CtrlAltPressedAndReleasedThroughXTestFiresARead) {
    ASSERT_NE(desktop(), nullptr);
    X11KeyState keys;
    TestApp t({.keys = &keys});
    t.app.state().chords->set_chord(HotkeyKind::Read, kCtrlAlt);
    t.app.reads = make_read_session(t.app);
    t.app.reads->start();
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
    t.app.reads = make_read_session(t.app);
    t.app.reads->start();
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

// A layout switch (German: Y and Z change places) or an xmodmap line moves the key a hotkey names
// to another key code; the grab goes with it, and the key that is no longer Z stops firing.
TEST(X11GlobalShortcuts, ACombinationFollowsItsKeyWhenTheMappingChanges) {
    ASSERT_NE(desktop(), nullptr);
    const KeyCode y = code_now(XK_y);
    const KeyCode z = code_now(XK_z);
    ASSERT_NE(y, 0);
    ASSERT_NE(z, 0);
    const MappingChange::Steps changes[] = {
        {"core requests",
         [&] {
             set_keysym(y, XK_z);
             set_keysym(z, XK_y);
         },
         [&] {
             set_keysym(y, XK_y);
             set_keysym(z, XK_z);
         }},
        {"a layout switch", [] { setxkbmap({"-layout", "de"}); },
         [] { setxkbmap({"-layout", "us"}); }},
    };
    const auto ctrl_alt_tap = [](KeyCode code) {
        key(XK_Control_L, true);
        key(XK_Alt_L, true);
        key_code(code, true);
        key_code(code, false);
        key(XK_Alt_L, false);
        key(XK_Control_L, false);
    };
    for (const auto& steps : changes) {
        SCOPED_TRACE(steps.name);
        X11GlobalShortcuts shortcuts;
        Events events;
        ASSERT_TRUE(shortcuts.register_shortcut({kCtrlAlt, "Z"}, events.handler()));
        {
            MappingChange change(steps);
            ASSERT_TRUE(eventually([&] { return code_now(XK_z) == y; }));

            // The notice of the change reaches the shortcut thread in its own time: the chord is
            // tried again until it fires, or for five seconds.
            bool fired = false;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!fired && std::chrono::steady_clock::now() < deadline) {
                ctrl_alt_tap(y);
                fired = eventually([&] { return events.get().size() >= 2; }, 100ms);
            }
            EXPECT_TRUE(fired) << "Ctrl+Alt on the key that now types Z";
            EXPECT_EQ(events.get(),
                      (std::vector{ShortcutEvent::Pressed, ShortcutEvent::Released}));

            const size_t seen = events.get().size();
            ctrl_alt_tap(z);  // types Y now
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(events.get().size(), seen) << "Ctrl+Alt on the key that used to type Z";
        }
        ASSERT_TRUE(eventually([&] { return code_now(XK_z) == z; }));
    }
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
