/*
 * Checks how sampled key states become key events, and how those events become arm, disarm, read
 * and snip actions. KeyPoller compares successive snapshots, ChordDetector gathers the modifiers
 * held and decides at their release, and ChordThreads runs the two together on a fake key state.
 * The chords and the suspended and capturing flags sit in a shared ChordState, which the tests set
 * from outside. The earlier tests feed snapshots or events directly without threads; the threaded
 * ones that check actions first destroy ChordThreads, so that queued events have been handled.
 */
#include "core/chord.h"

#include <thread>

#include "core/hotkeys.h"
#include "platform/fake/fake_key_state.h"
#include "test_support.h"

namespace nelta {
namespace {

using Kind = KeyEvent::Kind;
using Keys = FakeKeyState;

// The bit position is the enum's numeric value, the same number that down() and up() put into
// their events.
constexpr ModifierSet bit(Modifier m) { return static_cast<ModifierSet>(1u << static_cast<unsigned>(m)); }
constexpr ModifierSet kCtrlAlt = bit(Modifier::Ctrl) | bit(Modifier::Alt);
// Contains the whole read chord, so pressing it normally passes through the read chord first.
constexpr ModifierSet kCtrlAltShift = kCtrlAlt | bit(Modifier::Shift);

KeyEvent down(Modifier m) { return {Kind::ModifierDown, static_cast<uint64_t>(m)}; }
KeyEvent up(Modifier m) { return {Kind::ModifierUp, static_cast<uint64_t>(m)}; }
// The value stays 0 for keys and clicks: an event says that something was pressed, not which key
// it was.
const KeyEvent kOtherKey{Kind::OtherKeyDown, 0};
const KeyEvent kClick{Kind::MouseButtonDown, 0};

TEST(KeyPoller, ReportsModifierChangesAndOnlyKeysPressedDuringAChord) {
    // One poller serves all the rounds, because each result depends on the snapshot before it; the
    // rounds cannot be reordered or run alone.
    KeyPoller poller;
    // Counting from 0, round 3 adds key 54 and the left button: the click is reported before the
    // key, and key 40, held since the start, stays silent. In round 4 Alt, key 40 and the button
    // are let go, but only the modifier's release is an event, and key 54 is not repeated.
    const std::vector<std::pair<KeySnapshot, std::vector<KeyEvent>>> rounds = {
        // A key held before the chord began is remembered, never reported.
        {Keys::keys().key(40), {}},
        {Keys::keys().key(40).ctrl(), {down(Modifier::Ctrl)}},
        {Keys::keys().key(40).ctrl().alt(), {down(Modifier::Alt)}},
        {Keys::keys().key(40).key(54).ctrl().alt().left_button(), {kClick, kOtherKey}},
        {Keys::keys().key(54).ctrl(), {up(Modifier::Alt)}},
        {Keys::keys(), {up(Modifier::Ctrl)}},
        // With no modifier down, key states are forgotten; the first round with Ctrl only remembers.
        {Keys::keys().key(54).ctrl(), {down(Modifier::Ctrl)}},
        {Keys::keys().key(54).key(55).ctrl(), {kOtherKey}},
    };
    for (size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(poller.next(rounds[i].first), rounds[i].second);
    }
}

// Keeps actions and log lines in order of arrival. It has no lock, so with ChordThreads it may be
// read only after the threads have ended.
struct Recorder {
    std::vector<std::string> calls;
    std::vector<std::string> log;
    // The callbacks hold a pointer to this recorder, so it must outlive the detector or threads
    // that use them and must not be moved; the tests declare it first for that reason.
    ChordActions actions() {
        return {[this] { calls.push_back("arm"); }, [this] { calls.push_back("disarm"); },
                [this] { calls.push_back("read"); }, [this] { calls.push_back("snip"); },
                [this](const std::string& line) { log.push_back(line); }};
    }
    std::vector<std::string> releases() const {
        std::vector<std::string> out;
        for (const auto& l : log) {
            // Starting the reverse search at position 0 makes this a prefix test. It leaves out
            // the counter lines, which the scenarios do not check.
            if (l.rfind("chord release:", 0) == 0) out.push_back(l);
        }
        return out;
    }
};

struct Scenario {
    const char* name;
    // Without a value there is no such chord, so the same keys neither arm nor fire.
    std::optional<ModifierSet> read_chord;
    std::optional<ModifierSet> snip_chord;
    bool suspended;
    std::vector<KeyEvent> events;
    std::vector<std::string> calls;
    std::vector<std::string> releases;
};

TEST(ChordDetector, Scenarios) {
    const Modifier C = Modifier::Ctrl, A = Modifier::Alt, S = Modifier::Shift;
    // The peak gathers every modifier held since the first press, and the decision falls once all
    // are up, so the release order is free. In the snip case Ctrl+Alt arms, Shift disarms, and
    // going back to Ctrl+Alt does not arm again; the peak of three then snips. "matches" is true
    // for a snip as well. Ctrl alone logs no release, which is why the last scenario expects one
    // line although the keys were all up twice.
    const Scenario scenarios[] = {
        {"read chord in any release order", kCtrlAlt, kCtrlAltShift, false,
         {down(C), down(A), up(A), up(C)},
         {"arm", "read"},
         {"chord release: peak={Ctrl, Alt} matches=true snip=false tainted=false suspended=false -> fire=true"}},
        {"a foreign key taints and disarms", kCtrlAlt, kCtrlAltShift, false,
         {down(C), down(A), kOtherKey, up(C), up(A)},
         {"arm", "disarm"},
         {"chord release: peak={Ctrl, Alt} matches=true snip=false tainted=true suspended=false -> fire=false"}},
        {"ctrl and a click: nothing, not even a log line", kCtrlAlt, kCtrlAltShift, false,
         {down(C), kClick, up(C)},
         {},
         {}},
        {"the snip chord around the read chord arms, then disarms and snips", kCtrlAlt, kCtrlAltShift, false,
         {down(C), down(A), down(S), up(S), up(A), up(C)},
         {"arm", "disarm", "snip"},
         {"chord release: peak={Ctrl, Alt, Shift} matches=true snip=true tainted=false suspended=false -> fire=true"}},
        {"suspended neither arms nor fires", kCtrlAlt, kCtrlAltShift, true,
         {down(C), down(A), up(C), up(A)},
         {},
         {"chord release: peak={Ctrl, Alt} matches=true snip=false tainted=false suspended=true -> fire=false"}},
        {"no read chord when the hotkey is a combination", std::nullopt, kCtrlAltShift, false,
         {down(C), down(A), up(C), up(A)},
         {},
         {"chord release: peak={Ctrl, Alt} matches=false snip=false tainted=false suspended=false -> fire=false"}},
        {"the same chord for both: snip wins", kCtrlAlt, kCtrlAlt, false,
         {down(A), down(C), up(C), up(A)},
         {"arm", "disarm", "snip"},
         {"chord release: peak={Ctrl, Alt} matches=true snip=true tainted=false suspended=false -> fire=true"}},
        {"taint does not outlive a release", kCtrlAlt, std::nullopt, false,
         {down(C), kOtherKey, up(C), down(C), down(A), up(A), up(C)},
         {"arm", "read"},
         {"chord release: peak={Ctrl, Alt} matches=true snip=false tainted=false suspended=false -> fire=true"}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        auto chords = std::make_shared<ChordState>();
        chords->set_chord(HotkeyKind::Read, s.read_chord);
        chords->set_chord(HotkeyKind::Snip, s.snip_chord);
        // Suspending still lets the detector follow the keys and log the release; it only keeps
        // the actions from running.
        chords->suspended = s.suspended;
        Recorder recorder;
        ChordDetector detector(chords, recorder.actions());
        for (const auto& e : s.events) detector.handle(e);
        EXPECT_EQ(recorder.calls, s.calls);
        EXPECT_EQ(recorder.releases(), s.releases);
    }
}

TEST(ChordDetector, CapturingClearsTheChordAndDisarms) {
    auto chords = std::make_shared<ChordState>();
    chords->set_chord(HotkeyKind::Read, kCtrlAlt);
    Recorder recorder;
    ChordDetector detector(chords, recorder.actions());
    detector.handle(down(Modifier::Ctrl));
    detector.handle(down(Modifier::Alt));
    // The detector reads this flag from the shared state as it handles each event, so setting it
    // between two calls is enough.
    chords->capturing = true;  // the capture's own Ctrl+C arrives
    detector.handle(kOtherKey);
    chords->capturing = false;
    // The chord was dropped while the flag was set, so these releases end nothing: no read and no
    // release line. A tainted chord, by contrast, would log one with fire=false.
    detector.handle(up(Modifier::Alt));
    detector.handle(up(Modifier::Ctrl));
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"arm", "disarm"}));
    EXPECT_TRUE(recorder.releases().empty());
}

TEST(ChordDetector, CounterLogLinesFollowTheirThresholds) {
    auto chords = std::make_shared<ChordState>();
    Recorder recorder;
    ChordDetector detector(chords, recorder.actions());
    detector.handle({Kind::PollerStarted, 0});
    // Of 200 keys only numbers 1, 100 and 200 are logged, so steady typing does not flood the log.
    for (int i = 0; i < 200; ++i) detector.handle(kOtherKey);
    // Shift on its own is no chord worth a release line: the exact total checked below leaves no
    // room for one.
    for (int i = 0; i < 50; ++i) {
        detector.handle(down(Modifier::Shift));
        detector.handle(up(Modifier::Shift));
    }
    // The event's value is the number of polls, printed unchanged in the last line.
    detector.handle({Kind::PollerAlive, 75000});
    const std::vector<std::string> expected_head = {
        "key poller started", "key events flowing: 1 non-modifier keys, 0 modifiers",
        "key events flowing: 100 non-modifier keys, 0 modifiers",
        "key events flowing: 200 non-modifier keys, 0 modifiers",
        "modifier down #1: Shift (other keys so far: 200)"};
    // Guards the begin() + 5 below, which needs at least five lines. The head is the start line,
    // three key counts and the first modifier.
    ASSERT_GE(recorder.log.size(), expected_head.size());
    EXPECT_EQ(std::vector<std::string>(recorder.log.begin(), recorder.log.begin() + 5), expected_head);
    // Downs 1 to 10 and 50 are logged, then the alive line.
    EXPECT_EQ(recorder.log.size(), 4u + 11u + 1u);
    EXPECT_EQ(recorder.log[recorder.log.size() - 2], "modifier down #50: Shift (other keys so far: 200)");
    EXPECT_EQ(recorder.log.back(), "key poller alive: 75000 polls");
}

TEST(ChordThreads, ThePollerDrivesTheDetectorEndToEnd) {
    testing::FakeApp fake;
    fake.app.create_state(default_settings(), std::nullopt);
    fake.app.state().chords->set_chord(HotkeyKind::Read, kCtrlAlt);
    WindowOptions bar;
    bar.label = "bar";
    ASSERT_TRUE(fake.shell.create_window(bar));
    // The callbacks run on another thread than the test's, hence atomic counters.
    std::atomic<int> arms{0}, reads{0}, disarms{0};
    ChordActions actions{
        .arm = [&] { ++arms; },
        .disarm = [&] { ++disarms; },
        .read = [&] { ++reads; },
        .snip = [] {},
        .log = [](const std::string&) {},
    };
    // One snapshot for each sample: Ctrl goes down, Alt joins and arms, Alt goes up, and the last
    // release fires the read.
    fake.keys.push_all({Keys::keys().ctrl(), Keys::keys().ctrl().alt(), Keys::keys().ctrl(), Keys::keys()});
    {
        ChordThreads threads(fake.keys, fake.app.state().chords, std::move(actions));
        // Drained means that the poller has taken the snapshots, not that the detector has handled
        // their events; the counters are therefore read after the scope closes.
        ASSERT_TRUE(fake.keys.wait_until_drained(std::chrono::seconds(10)));
    }  // stopping drains the detector's queue
    EXPECT_EQ(reads.load(), 1);
    EXPECT_EQ(arms.load(), 1);
    EXPECT_EQ(disarms.load(), 0);  // the chord that armed fires without dropping its warm-up
}

// The user's keys through one chord, one snapshot per sample, scripted while the poller sleeps on
// key presses. The fake's waits never time out, so the poller sees the chord only if the first
// press wakes it and it then samples without waiting until everything is up again (releases do
// not end a wait).
TEST(ChordThreads, AChordPressedWhileThePollerSleepsIsSeenWhole) {
    struct Case {
        const char* name;
        // Must end with nothing held, or the poller would keep sampling and never go back to
        // sleep.
        std::vector<KeySnapshot> keys;
        std::vector<std::string> calls;
        std::string release;
    };
    // In the second case key 54 is already up again before the modifiers are; one press at any
    // point in the chord is enough to spoil it.
    const Case cases[] = {
        {"the read chord",
         {Keys::keys().ctrl(), Keys::keys().ctrl().alt(), Keys::keys().alt(), Keys::keys()},
         {"arm", "read"},
         "chord release: peak={Ctrl, Alt} matches=true snip=false tainted=false suspended=false -> fire=true"},
        {"a key pressed during the chord taints it",
         {Keys::keys().ctrl(), Keys::keys().ctrl().alt(), Keys::keys().ctrl().alt().key(54),
          Keys::keys().ctrl().alt(), Keys::keys().ctrl(), Keys::keys()},
         {"arm", "disarm"},
         "chord release: peak={Ctrl, Alt} matches=true snip=false tainted=true suspended=false -> fire=false"},
        {"the snip chord",
         {Keys::keys().ctrl(), Keys::keys().ctrl().alt(), Keys::keys().ctrl().alt().shift(),
          Keys::keys().ctrl().alt(), Keys::keys().ctrl(), Keys::keys()},
         {"arm", "disarm", "snip"},
         "chord release: peak={Ctrl, Alt, Shift} matches=true snip=true tainted=false suspended=false -> fire=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyState keys;
        keys.set_endless_waits(true);
        auto chords = std::make_shared<ChordState>();
        chords->set_chord(HotkeyKind::Read, kCtrlAlt);
        chords->set_chord(HotkeyKind::Snip, kCtrlAltShift);
        Recorder recorder;
        {
            ChordThreads threads(keys, chords, recorder.actions());
            // If the keys came before the poller slept, it could pick them up by ordinary sampling
            // and the test would not show that a press wakes it.
            ASSERT_TRUE(keys.wait_until_waiting(std::chrono::seconds(10)))
                << "asleep before the chord";
            keys.push_all(c.keys);
            ASSERT_TRUE(keys.wait_until_drained(std::chrono::seconds(10)))
                << "the chord was not sampled";
            // Proves that the poller goes back to waiting once everything is up, rather than
            // sampling on.
            ASSERT_TRUE(keys.wait_until_waiting(std::chrono::seconds(10)))
                << "asleep again after it";
        }  // stopping ends the endless wait and drains the detector's queue
        EXPECT_EQ(recorder.calls, c.calls);
        // Exactly one release line, so the chord was neither split in two nor counted twice.
        EXPECT_EQ(recorder.releases(), std::vector<std::string>{c.release});
    }
}

// Sampling every 8 ms would take about 37 samples in 300 ms of idling; sleeping on key presses
// takes at most the one after each timed-out wait.
TEST(ChordThreads, WithNothingHeldThePollerHardlySamples) {
    // Waits keep their normal timeout here, unlike in the test above, so the few samples after
    // timed-out waits are part of what is measured.
    FakeKeyState keys;
    auto chords = std::make_shared<ChordState>();
    chords->set_chord(HotkeyKind::Read, kCtrlAlt);
    Recorder recorder;
    ChordThreads threads(keys, chords, recorder.actions());
    // Counting starts once the poller sleeps, which keeps its start-up samples out of the
    // difference.
    ASSERT_TRUE(keys.wait_until_waiting(std::chrono::seconds(10)));
    const size_t before = keys.samples();
    // Real time has to pass, since the poller runs on its own thread. The limit of 5 leaves room
    // for a few timeouts but lies far below the 37 or so of steady sampling.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(keys.samples() - before, 5u);
}

}  // namespace
}  // namespace nelta
