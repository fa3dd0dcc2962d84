// The simulated copy's keystroke over the fake services: the modifiers the user holds are let go
// for Ctrl+C and given back afterwards, as far as the user still holds them.
#include "core/clipboard_copy.h"

#include "test_support.h"

namespace nelta {
namespace {

using testing::FakeApp;
using Keys = FakeKeyState;

ForegroundWindowInfo editor_window() {
    return {.id = 7, .title = "Report - Editor", .class_name = "Gedit", .process_id = 4242,
            .executable_path = "/usr/bin/gedit"};
}

// Releases, then Ctrl+C, then presses.
std::vector<InjectedKey> around_ctrl_c(std::vector<InjectKey> released,
                                       std::vector<InjectKey> pressed_again) {
    std::vector<InjectedKey> events;
    for (InjectKey key : released) events.push_back({key, false});
    events.insert(events.end(), {{InjectKey::Ctrl, true},
                                 {InjectKey::C, true},
                                 {InjectKey::C, false},
                                 {InjectKey::Ctrl, false}});
    for (InjectKey key : pressed_again) events.push_back({key, true});
    return events;
}

TEST(ClipboardCopyKeys, ModifiersTheUserStillHoldsGoDownAgainAfterTheKeystroke) {
    struct Case {
        const char* name;
        KeySnapshot seen_before;  // what the system reports when the copy starts
        KeySnapshot held_after;   // what the user's keyboard holds once the keystroke is sent
        bool app_copies;
        std::vector<InjectedKey> expected;
    };
    using enum InjectKey;
    const Case cases[] = {
        {"both still held", Keys::keys().ctrl().alt(), Keys::keys().ctrl().alt(), true,
         around_ctrl_c({Ctrl, Alt}, {Ctrl, Alt})},
        {"one let go during the copy stays up", Keys::keys().ctrl().shift(), Keys::keys().shift(),
         true, around_ctrl_c({Ctrl, Shift}, {Shift})},
        {"all let go", Keys::keys().alt().super(), Keys::keys(), true,
         around_ctrl_c({Alt, Super}, {})},
        {"one pressed only during the copy was never released, so it is not pressed",
         Keys::keys().alt(), Keys::keys().alt().super(), true, around_ctrl_c({Alt}, {Alt})},
        {"given back when the application copies nothing too", Keys::keys().super(),
         Keys::keys().super(), false, around_ctrl_c({Super}, {Super})},
        {"nothing held, nothing pressed", Keys::keys(), Keys::keys(), true, around_ctrl_c({}, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeApp fake;
        fake.foreground.set(editor_window());
        fake.clipboard.app_copies_text("the user's own text");
        if (c.app_copies) fake.input.copy_text_into(fake.clipboard, "the selected words");
        fake.keys.set_resting(c.seen_before);
        fake.keys.set_physical(c.held_after);

        const CopyResult result = clipboard_copy(fake.app);
        EXPECT_EQ(result.text, c.app_copies ? std::optional<std::string>("the selected words")
                                            : std::nullopt);
        EXPECT_EQ(fake.input.events(), c.expected);
    }
}

}  // namespace
}  // namespace nelta
