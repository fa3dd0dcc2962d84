// The fakes' behaviour that other tests build on: the copy keystroke landing on the clipboard,
// clipboard save/restore, the key-state script, held calls, early-stopped walks, mute state and
// screen pixels.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio_sessions.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_format_source.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/fake/fake_key_state.h"
#include "platform/fake/fake_screen.h"
#include "platform/fake/fake_selection_source.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Kind = ClipboardContent::Kind;

// Fakes never block on reads; the time-out is only passed through.
constexpr auto kRead = 50ms;
// Bound for waits on another thread; reached only when a fake is broken.
constexpr auto kGenerous = 5s;
const std::string kMarker = "\u200bnelta\u200b";

TEST(FakeCopyKeystroke, LandsOnClipboardBetweenMarkerAndRestore) {
    FakeClipboard clipboard;
    FakeInputInjector injector;
    clipboard.app_copies_text("user's own text");
    injector.copy_text_into(clipboard, "selected words");

    const ClipboardContent saved = clipboard.save(kRead);
    ASSERT_TRUE(clipboard.set_text(kMarker).ok());
    const uint64_t before = clipboard.change_count();

    ASSERT_TRUE(injector.key_up(InjectKey::Shift).ok());  // a modifier still held from the hotkey
    ASSERT_TRUE(injector.key_down(InjectKey::Ctrl).ok());
    ASSERT_TRUE(injector.key_down(InjectKey::C).ok());
    // The copy happens on the press, before the caller starts watching the change count.
    EXPECT_NE(clipboard.change_count(), before);
    auto copied = clipboard.text(kRead);
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(*copied, "selected words");
    ASSERT_TRUE(injector.key_up(InjectKey::C).ok());
    ASSERT_TRUE(injector.key_up(InjectKey::Ctrl).ok());

    ASSERT_TRUE(clipboard.restore(saved).ok());
    EXPECT_EQ(*clipboard.text(kRead), "user's own text");
    EXPECT_EQ(clipboard.writes(),
              (std::vector<ClipboardContent>{{Kind::Text, kMarker, {}, {}}, saved}));
    EXPECT_EQ(injector.events(), (std::vector<InjectedKey>{{InjectKey::Shift, false},
                                                           {InjectKey::Ctrl, true},
                                                           {InjectKey::C, true},
                                                           {InjectKey::C, false},
                                                           {InjectKey::Ctrl, false}}));
}

TEST(FakeCopyKeystroke, CopiesOnlyWhenCtrlIsHeldWithoutAltOrSuper) {
    FakeInputInjector injector;
    std::vector<InjectKey> copies;
    injector.on_copy([&](InjectKey key) { copies.push_back(key); });

    // C alone, and C pressed before Ctrl: no copy.
    ASSERT_TRUE(injector.key_down(InjectKey::C).ok());
    ASSERT_TRUE(injector.key_down(InjectKey::Ctrl).ok());
    ASSERT_TRUE(injector.key_up(InjectKey::C).ok());
    // Ctrl+Alt+C is another shortcut.
    ASSERT_TRUE(injector.key_down(InjectKey::Alt).ok());
    ASSERT_TRUE(injector.key_down(InjectKey::C).ok());
    ASSERT_TRUE(injector.key_up(InjectKey::C).ok());
    ASSERT_TRUE(injector.key_up(InjectKey::Alt).ok());
    // Ctrl+Insert (terminals) and Ctrl+Shift+C both copy.
    ASSERT_TRUE(injector.key_down(InjectKey::Insert).ok());
    ASSERT_TRUE(injector.key_up(InjectKey::Insert).ok());
    ASSERT_TRUE(injector.key_down(InjectKey::Shift).ok());
    ASSERT_TRUE(injector.key_down(InjectKey::C).ok());
    ASSERT_TRUE(injector.key_up(InjectKey::C).ok());
    ASSERT_TRUE(injector.key_up(InjectKey::Shift).ok());
    // After Ctrl is released, C no longer copies.
    ASSERT_TRUE(injector.key_up(InjectKey::Ctrl).ok());
    ASSERT_TRUE(injector.key_down(InjectKey::C).ok());
    EXPECT_EQ(copies, (std::vector<InjectKey>{InjectKey::Insert, InjectKey::C}));

    // A failing injector delivers nothing, so nothing is copied either.
    injector.clear_events();
    injector.fail_with("no injection facility");
    Status down = injector.key_down(InjectKey::Ctrl);
    EXPECT_EQ(down.error(), "no injection facility");
    EXPECT_FALSE(injector.key_down(InjectKey::C).ok());
    EXPECT_TRUE(injector.events().empty());
    EXPECT_EQ(copies.size(), 2u);
}

TEST(FakeClipboard, SaveAndRestoreKeepEveryFormat) {
    const std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 1, 2, 3};
    const ClipboardFormat html{"text/html", "text/html", "<b>caption</b>"};
    FakeClipboard clipboard;

    // Text, an image and HTML together (a copy in a browser): all come back, the text sums it up.
    const FakeClipboard::Formats browser{"caption\0tail"s, png, {}, {html}};
    clipboard.app_copies(browser);
    ClipboardContent saved = clipboard.save(kRead);
    EXPECT_EQ(saved.kind, Kind::Text);
    EXPECT_EQ(saved.text, "caption");
    ASSERT_TRUE(clipboard.set_text(kMarker).ok());
    ASSERT_TRUE(clipboard.restore(saved).ok());
    EXPECT_EQ(clipboard.formats(), browser);

    // An image alone comes back as the same image, and no text appears with it.
    clipboard.app_copies({std::nullopt, png, {}, {}});
    saved = clipboard.save(kRead);
    EXPECT_EQ(saved.kind, Kind::Image);
    ASSERT_TRUE(clipboard.set_text(kMarker).ok());
    ASSERT_TRUE(clipboard.restore(saved).ok());
    EXPECT_EQ(clipboard.formats(), (FakeClipboard::Formats{std::nullopt, png, {}, {}}));
    EXPECT_FALSE(clipboard.text(kRead).ok());

    // Content without the whole set (as over the size limit) comes back as its text alone.
    clipboard.app_copies(browser);
    saved = clipboard.save(kRead);
    saved.formats.clear();
    ASSERT_TRUE(clipboard.restore(saved).ok());
    EXPECT_EQ(clipboard.formats(), (FakeClipboard::Formats{"caption", std::nullopt, {}, {}}));

    // Nothing saved: restoring leaves the clipboard empty.
    clipboard.app_copies({});
    saved = clipboard.save(kRead);
    EXPECT_EQ(saved, ClipboardContent{});
    ASSERT_TRUE(clipboard.set_text(kMarker).ok());
    ASSERT_TRUE(clipboard.restore(saved).ok());
    EXPECT_EQ(clipboard.formats(), FakeClipboard::Formats{});

    // Held by another application: nothing can be read or written, and nothing changes.
    clipboard.app_copies_text("kept");
    const uint64_t before = clipboard.change_count();
    clipboard.set_busy(true);
    EXPECT_EQ(clipboard.save(kRead).kind, Kind::Empty);
    EXPECT_FALSE(clipboard.set_text(kMarker).ok());
    EXPECT_FALSE(clipboard.restore(ClipboardContent{}).ok());
    EXPECT_EQ(clipboard.change_count(), before);
    clipboard.set_busy(false);
    EXPECT_EQ(*clipboard.text(kRead), "kept");
}

TEST(FakeKeyState, PollerThreadGetsScriptInOrderThenRestingState) {
    FakeKeyState keys;
    keys.push_all({FakeKeyState::keys().ctrl(), FakeKeyState::keys().ctrl().alt(),
                   FakeKeyState::keys().ctrl().alt().key(54).left_button()});
    keys.set_resting(FakeKeyState::keys().super());

    std::vector<KeySnapshot> seen;
    std::thread poller([&] {
        for (int i = 0; i < 5; ++i) seen.push_back(keys.snapshot());
    });
    EXPECT_TRUE(keys.wait_until_drained(kGenerous));
    poller.join();

    ASSERT_EQ(seen.size(), 5u);
    // Modifier bits use the chords' encoding (1 << Modifier), so sets compare directly.
    EXPECT_EQ(seen[0].modifiers, 0b0001);
    EXPECT_EQ(seen[1].modifiers, 0b0011);
    EXPECT_TRUE(seen[1].held(Modifier::Alt));
    EXPECT_FALSE(seen[1].held(Modifier::Shift));
    EXPECT_TRUE(seen[2].other_keys.test(54));
    EXPECT_EQ(seen[2].other_keys.count(), 1u);
    EXPECT_TRUE(seen[2].left_button);
    EXPECT_FALSE(seen[1].left_button);
    EXPECT_EQ(seen[3].modifiers, 0b1000);
    EXPECT_EQ(seen[4], seen[3]);
    EXPECT_EQ(keys.samples(), 5u);
}

TEST(FakeSelectionSource, HeldCallAnswersOnlyAfterReleaseWithRangesCut) {
    FakeSelectionSource source;
    std::vector<std::string> ranges;
    for (int i = 0; i < 20; ++i) ranges.push_back("range " + std::to_string(i));
    source.set_selection(4242, ranges);
    source.gate().hold();

    Result<FocusedSelection> answer = fail("not answered");
    std::thread worker([&] { answer = source.selection(16, 400ms); });
    ASSERT_TRUE(source.gate().wait_until_entered(1, kGenerous));
    EXPECT_EQ(source.gate().waiting(), 1u);
    // Scripting a new answer does not change the call already inside the application.
    source.set_answer(fail("focus moved"));
    source.gate().release();
    worker.join();

    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->process_id, 4242u);
    ASSERT_EQ(answer->ranges.size(), 16u);
    EXPECT_EQ(answer->ranges.back(), "range 15");
    EXPECT_EQ(source.requests(), (std::vector<FakeSelectionSource::Request>{{16, 400ms}}));
    EXPECT_EQ(source.selection(16, 400ms).error(), "focus moved");
}

TEST(FakeFormatSource, CutsLikeAWalkThatStopsEarly) {
    const StyledRun a{"a", 11, false, false, 0};
    const StyledRun b{"b", 11, true, false, 0};
    const StyledRun c{"c", 20, false, false, 2};
    FakeFormatSource source;
    source.set_answer(StyledSelection{7, {{a, b, c}, {a, b, c}, {a, b, c}}});

    // The run limit counts across ranges; ranges after the limit never start.
    auto answer = source.styled_selection(16, 5, 900ms);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->ranges, (std::vector<std::vector<StyledRun>>{{a, b, c}, {a, b}}));
    answer = source.styled_selection(16, 6, 900ms);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->ranges.size(), 2u);
    answer = source.styled_selection(2, 2000, 900ms);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->ranges, (std::vector<std::vector<StyledRun>>{{a, b, c}, {a, b, c}}));
}

TEST(FakeAudioSessions, MuteShowsInListingAndRefusalsLeaveSessionAlone) {
    FakeAudioSessions audio;
    audio.set_sessions({{1, 10, false}, {2, 20, false}});
    audio.refuse_mute(2);

    EXPECT_TRUE(audio.set_mute(1, true).ok());
    EXPECT_FALSE(audio.set_mute(2, true).ok());
    EXPECT_FALSE(audio.set_mute(3, true).ok());  // the stream ended meanwhile

    auto listed = audio.sessions();
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, (std::vector<AudioSession>{{1, 10, true}, {2, 20, false}}));
    EXPECT_EQ(audio.mute_calls(), (std::vector<FakeAudioSessions::MuteCall>{
                                      {1, true, true}, {2, true, false}, {3, true, false}}));
}

TEST(FakeScreen, CapturesExactlyTheAreaAcrossNegativeMonitors) {
    FakeScreen screen;
    screen.set_monitors({{-1280, 0, 1280, 1024, 1.0}, {0, 0, 1920, 1080, 1.5}});

    // Pixels tell coordinates apart beyond their low byte, negative ones included.
    EXPECT_NE(FakeScreen::pixel_at(-1, 0), FakeScreen::pixel_at(255, 0));
    EXPECT_NE(FakeScreen::pixel_at(0, 3), FakeScreen::pixel_at(256, 3));

    auto image = screen.capture({-3, 5, 4, 2});  // straddles the two monitors
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->width, 4u);
    ASSERT_EQ(image->height, 2u);
    ASSERT_EQ(image->pixels.size(), 4u * 2u * 4u);
    const auto pixel = [&](uint32_t col, uint32_t row) {
        const size_t at = (size_t{row} * image->width + col) * 4;
        return std::array<uint8_t, 4>{image->pixels[at], image->pixels[at + 1],
                                      image->pixels[at + 2], image->pixels[at + 3]};
    };
    EXPECT_EQ(pixel(0, 0), FakeScreen::pixel_at(-3, 5));
    EXPECT_EQ(pixel(3, 1), FakeScreen::pixel_at(0, 6));

    // Areas reaching past the virtual screen's edges, or empty, fail as the real capture does.
    EXPECT_FALSE(screen.capture({1919, 0, 2, 1}).ok());
    EXPECT_FALSE(screen.capture({-1281, 0, 1, 1}).ok());
    EXPECT_FALSE(screen.capture({0, 1079, 1, 2}).ok());
    EXPECT_FALSE(screen.capture({0, 0, 0, 1}).ok());
    EXPECT_TRUE(screen.capture({1919, 1079, 1, 1}).ok());
}

}  // namespace
}  // namespace nelta
