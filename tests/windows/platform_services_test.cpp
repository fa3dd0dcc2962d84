// The Windows platform services against the real system. A service that the system (or Wine)
// does not offer is probed first, and the test is skipped with what the probe answered.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/windows/core_audio_sessions.h"
#include "platform/windows/gdi_screen.h"
#include "platform/windows/known_folder_paths.h"
#include "platform/windows/send_input_injector.h"
#include "platform/windows/toolhelp_process_tree.h"
#include "platform/windows/win_clipboard.h"
#include "platform/windows/win_credential_store.h"
#include "platform/windows/win_foreground_window.h"
#include "platform/windows/win_hotkeys.h"
#include "platform/windows/win_key_state.h"
#include "util/random.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

TEST(WinCredentialStore, WritesReplacesReadsAndRemovesAGenericCredential) {
    WinCredentialStore store;
    // The random uuid keeps this entry apart from real credentials and from other runs, so the
    // lookups below that expect nothing cannot meet a leftover.
    const std::string service = "ai.nelta.test." + uuid_v4();
    const std::string user = "supabase-refresh-token";
    // The secret holds the euro sign as three UTF-8 bytes, which must come back unchanged. This
    // first write also serves as the probe: its refusal skips the test, while a refusal of the
    // later write fails it.
    const Status written = store.write(service, user, "first \xE2\x82\xAC secret");
    if (!written) GTEST_SKIP() << "the credential store refuses writes here: " << written.error();
    EXPECT_EQ(store.read(service, user), "first \xE2\x82\xAC secret");
    // Writing again under the same service and user has to replace the value; the read after it
    // must give "second" alone.
    ASSERT_TRUE(store.write(service, user, "second"));
    EXPECT_EQ(store.read(service, user), "second");
    // The service exists but this user does not, so a lookup that matched on the service alone
    // would be caught here. A missing entry reads as nullopt, not as an empty string.
    EXPECT_EQ(store.read(service, "another-user"), std::nullopt);
    ASSERT_TRUE(store.remove(service, user));
    EXPECT_EQ(store.read(service, user), std::nullopt);
    EXPECT_TRUE(store.remove(service, user)) << "removing what is not there succeeds";
}

TEST(KnownFolderPaths, ConfigUnderRoamingAndDataUnderLocalApplicationData) {
    KnownFolderPaths paths;
    const auto config = paths.config_dir();
    const auto data = paths.data_dir();
    ASSERT_TRUE(config && data);
    EXPECT_EQ(config->filename(), "com.tarnwick.nelta");
    EXPECT_EQ(data->filename(), "com.tarnwick.nelta");
    // The environment gives the same two folders by a route independent of KnownFolderPaths, so a
    // mix-up of the roaming and the local folder shows up as a wrong parent path.
    const char* roaming = std::getenv("APPDATA");
    const char* local = std::getenv("LOCALAPPDATA");
    ASSERT_TRUE(roaming && local);
    EXPECT_EQ(std::filesystem::path(roaming), config->parent_path());
    EXPECT_EQ(std::filesystem::path(local), data->parent_path());
    EXPECT_TRUE(std::filesystem::is_directory(paths.temp_dir()));
}

TEST(ToolhelpProcessTree, ListsThisProcessAndAChildItStarted) {
    ToolhelpProcessTree tree;
    EXPECT_EQ(tree.current_process_id(), ::GetCurrentProcessId());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // CreateProcessW may write into its command line, so this has to be a modifiable array and not
    // a pointer to a literal.
    wchar_t command[] = L"cmd.exe /c exit 0";
    // Started suspended, the child never runs its command and so cannot exit before the process
    // list is taken.
    ASSERT_TRUE(::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                 nullptr, &startup, &child));
    // The list is taken while the child still exists. The child is ended and its handles are
    // closed before the first check of the result, because a failing ASSERT returns at once and
    // would leave a suspended process behind.
    const auto listed = tree.processes();
    ::TerminateProcess(child.hProcess, 0);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    ASSERT_TRUE(listed) << listed.error();
    bool self = false, started = false;
    for (const auto& entry : *listed) {
        self = self || entry.process_id == ::GetCurrentProcessId();
        // The child's id is a plain number kept in PROCESS_INFORMATION, so it can still be
        // compared after the handles are closed.
        if (entry.process_id == child.dwProcessId) {
            started = true;
            EXPECT_EQ(entry.parent_id, ::GetCurrentProcessId());
        }
    }
    EXPECT_TRUE(self);
    EXPECT_TRUE(started);
}

TEST(WinClipboard, TextRoundTripsAndEveryWriteChangesTheCount) {
    WinClipboard clipboard;
    // Read before the write, so that the comparison further down spans at least one change.
    const uint64_t before = clipboard.change_count();
    // The text mixes a two-byte letter (C3 A9) with zero-width spaces (E2 80 8B) around a word.
    // The invisible characters have to survive the round trip just as the visible ones do.
    const Status set = clipboard.set_text("caf\xC3\xA9 \xE2\x80\x8Bnelta\xE2\x80\x8B");
    if (!set) GTEST_SKIP() << "no clipboard here: " << set.error();
    const auto read = clipboard.text(100ms);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "caf\xC3\xA9 \xE2\x80\x8Bnelta\xE2\x80\x8B");
    // A count of 0 is taken to mean that there is no sequence number to compare. The skip stands
    // after the round trip, so the text is checked even on such a system.
    if (clipboard.change_count() == 0) GTEST_SKIP() << "this system keeps no clipboard sequence number";
    // Only a difference is required, not a step of exactly one.
    EXPECT_NE(clipboard.change_count(), before);
    EXPECT_FALSE(clipboard.files(100ms)) << "text is no file list";
    // This fails even with text on the clipboard: Windows has no primary selection as X11 has, and
    // the ordinary clipboard must not be passed off as one.
    EXPECT_FALSE(clipboard.primary_text(100ms));
}

TEST(WinClipboard, ASavedClipboardComesBackWithItsFormatsAndClearEmptiesIt) {
    WinClipboard clipboard;
    if (const Status set = clipboard.set_text("the user's text"); !set) {
        GTEST_SKIP() << "no clipboard here: " << set.error();
    }
    // save returns the content itself and not a result with an error, so an empty clipboard is
    // told by its kind, as the last line of this test checks.
    const ClipboardContent saved = clipboard.save(100ms);
    EXPECT_EQ(saved.kind, ClipboardContent::Kind::Text);
    EXPECT_EQ(saved.text, "the user's text");
    EXPECT_FALSE(saved.formats.empty());
    // Other text goes in between; without it the check after restore would pass even if restore
    // did nothing.
    ASSERT_TRUE(clipboard.set_text("\xE2\x80\x8Bnelta\xE2\x80\x8B"));
    ASSERT_TRUE(clipboard.restore(saved));
    const auto restored = clipboard.text(100ms);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, "the user's text");
    ASSERT_TRUE(clipboard.clear());
    // After clear the two calls answer differently: text fails because there is nothing to read,
    // while save still gives a content, of kind Empty.
    EXPECT_FALSE(clipboard.text(100ms));
    EXPECT_EQ(clipboard.save(100ms).kind, ClipboardContent::Kind::Empty);
}

TEST(WinHotkeys, KeyNamesMapToVirtualKeys) {
    // The virtual key codes of letters and digits equal their ASCII codes in upper case, so 'A' or
    // '0' can stand for the code itself.
    const std::pair<const char*, unsigned> known[] = {
        {"A", 'A'},          {"Z", 'Z'},        {"0", '0'},          {"9", '9'},
        {"F1", VK_F1},       {"F12", VK_F12},   {"F24", VK_F24},     {"Space", VK_SPACE},
        {"Enter", VK_RETURN}, {"Tab", VK_TAB},  {"Escape", VK_ESCAPE}, {"Backspace", VK_BACK},
        {"Delete", VK_DELETE}, {"Home", VK_HOME}, {"End", VK_END},    {"PageUp", VK_PRIOR},
        {"PageDown", VK_NEXT}, {"Insert", VK_INSERT}, {"Up", VK_UP},  {"Down", VK_DOWN},
        {"Left", VK_LEFT},   {"Right", VK_RIGHT}, {"`", VK_OEM_3},   {"-", VK_OEM_MINUS},
        {"=", VK_OEM_PLUS},  {"/", VK_OEM_2},   {".", VK_OEM_PERIOD}, {",", VK_OEM_COMMA},
    };
    for (const auto& [name, code] : known) EXPECT_EQ(virtual_key_for(name), code) << name;
    // Names must match exactly: lower case "a", the padded "F01", the numbers just outside F1 to
    // F24, the short form "PgUp" and the modifier "Ctrl" all give nullopt.
    for (const char* unknown : {"", "a", "F0", "F25", "F01", "PgUp", "Ctrl", "AB", ";"}) {
        EXPECT_EQ(virtual_key_for(unknown), std::nullopt) << unknown;
    }
}

TEST(WinHotkeys, RegistersACombinationOnceAndUnregistersIt) {
    // The function passed in runs whatever it is handed at once, on the thread that hands it over,
    // so the test needs no event loop.
    WinHotkeys hotkeys([](std::function<void()> fn) { fn(); });
    // Bits 0 and 2 are set, which makes the modifier value 1 + 4 = 5.
    const KeyCombination combination{static_cast<uint8_t>((1u << 0) | (1u << 2)), "F9"};  // Ctrl+Shift+F9
    const Status registered = hotkeys.register_shortcut(combination, [](ShortcutEvent) {});
    if (!registered) GTEST_SKIP() << "hotkeys cannot be registered here: " << registered.error();
    // The system refuses the same combination twice; the second registration says why.
    WinHotkeys other([](std::function<void()> fn) { fn(); });
    // A second WinHotkeys object is used so that the refusal has to come from the system and
    // cannot rest on what the first object remembers.
    const Status again = other.register_shortcut(combination, [](ShortcutEvent) {});
    EXPECT_FALSE(again);
    EXPECT_TRUE(hotkeys.unregister_all());
    // The object that was refused before now succeeds with the same combination, which shows that
    // unregister_all really gave it back and that a refusal does not spoil the object for later
    // use.
    EXPECT_TRUE(other.register_shortcut(combination, [](ShortcutEvent) {}))
        << "free again after unregister_all";
    EXPECT_FALSE(hotkeys.register_shortcut({0, "NoSuchKey"}, [](ShortcutEvent) {}));
}

TEST(WinKeyStateAndInput, AnInjectedShiftIsSeenHeldUntilItIsReleased) {
    WinKeyState keys;
    SendInputInjector input;
    // A Shift that is already down would make the check below pass without the injection, and the
    // key_up would release a key that the user is holding.
    if (keys.snapshot().held(Modifier::Shift)) GTEST_SKIP() << "Shift is held already";
    const Status pressed = input.key_down(InjectKey::Shift);
    if (!pressed) GTEST_SKIP() << "input cannot be injected here: " << pressed.error();
    // The answer is stored and not checked yet, because a failed check or a skip returns at once
    // and would leave Shift pressed for the whole session. The key is released first and the
    // result is judged afterwards.
    const bool seen = keys.snapshot().held(Modifier::Shift);
    ASSERT_TRUE(input.key_up(InjectKey::Shift));
    if (!seen) GTEST_SKIP() << "injected keys do not reach the key state here (no display)";
    EXPECT_FALSE(keys.snapshot().held(Modifier::Shift));
}

TEST(WinForegroundWindow, NamesTheForegroundWindowsProcess) {
    WinForegroundWindow foreground;
    const auto window = foreground.foreground();
    if (!window) GTEST_SKIP() << "no foreground window here (no desktop session)";
    EXPECT_NE(window->id, 0u);
    EXPECT_TRUE(window->process_id.has_value());
}

TEST(CoreAudioSessions, ListsTheDefaultOutputsSessionsWithStableIds) {
    CoreAudioSessions audio;
    const auto first = audio.sessions();
    if (!first) GTEST_SKIP() << "no audio sessions here: " << first.error();
    const auto second = audio.sessions();
    ASSERT_TRUE(second) << second.error();
    for (const auto& session : *first) {
        bool still = false;
        for (const auto& later : *second) still = still || (later.id == session.id);
        // A session may start or end between the two calls, so a missing id is accepted when the
        // list sizes differ: with ids 1 and 2 first and only 1 later, 2 is not found but 2 != 1
        // passes. With equal sizes each id from the first list must be in the second.
        EXPECT_TRUE(still || first->size() != second->size());
    }
    EXPECT_FALSE(audio.set_mute(0xFFFFFFFFull, true)) << "an id never given out names no session";
}

TEST(GdiScreen, CapturesAnAreaOfThePrimaryMonitorAsOpaqueRgba) {
    GdiScreen screen;
    const auto monitors = screen.monitors();
    if (!monitors) GTEST_SKIP() << "no monitors here: " << monitors.error();
    ASSERT_FALSE(monitors->empty());
    const MonitorRect& primary = monitors->front();
    EXPECT_GT(primary.width, 0u);
    EXPECT_GT(primary.scale, 0.0);
    // The area is given in the same coordinates as the monitor's origin. Width and height differ,
    // so swapping them would show in the checks below.
    const auto image = screen.capture({primary.x + 3, primary.y + 5, 16, 9});
    if (!image) GTEST_SKIP() << "the screen cannot be read here: " << image.error();
    EXPECT_EQ(image->width, 16u);
    EXPECT_EQ(image->height, 9u);
    // Four bytes for each pixel and no padding between rows: 16 * 9 * 4 = 576. This is an ASSERT
    // because the loop below indexes by that layout.
    ASSERT_EQ(image->pixels.size(), 16u * 9u * 4u);
    // Alpha is the fourth byte of a pixel, at 3, 7 and so on up to 575. ASSERT stops at the first
    // wrong pixel, where EXPECT could report 144 of them.
    for (size_t i = 3; i < image->pixels.size(); i += 4) ASSERT_EQ(image->pixels[i], 255);
    EXPECT_FALSE(screen.capture({0, 0, 0, 10})) << "an empty area";
}

}  // namespace
}  // namespace nelta
