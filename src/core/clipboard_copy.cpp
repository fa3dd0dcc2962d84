#include "core/clipboard_copy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "core/app.h"
#include "util/unicode.h"

namespace nelta {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kReadTimeout{100};
constexpr milliseconds kCopyWait{220};
constexpr milliseconds kCopyPoll{4};

constexpr std::array<std::string_view, 3> kConsoleClasses = {
    "ConsoleWindowClass", "CASCADIA_HOSTING_WINDOW_CLASS", "PseudoConsoleWindow"};

constexpr std::array<std::string_view, 26> kConsoleClassesLinux = {
    "XTerm",          "UXTerm",         "Gnome-terminal", "konsole",     "Xfce4-terminal",
    "Alacritty",      "kitty",          "org.wezfurlong.wezterm",        "Tilix",
    "Terminator",     "URxvt",          "Rxvt",           "st-256color", "St",
    "foot",           "footclient",     "Lxterminal",     "Mate-terminal", "qterminal",
    "terminology",    "Sakura",         "Guake",          "Tilda",       "com.raggesilver.BlackBox",
    "org.gnome.Console", "org.gnome.Ptyxis"};

constexpr std::array<std::string_view, 12> kTerminalExecutables = {
    "windowsterminal.exe", "wt.exe",          "cmd.exe",      "powershell.exe",
    "pwsh.exe",            "conhost.exe",     "openconsole.exe", "conemu64.exe",
    "mintty.exe",          "wezterm-gui.exe", "alacritty.exe", "hyper.exe"};

constexpr std::array<std::string_view, 25> kTerminalExecutablesLinux = {
    "xterm",      "uxterm",        "gnome-terminal-server", "konsole",   "xfce4-terminal",
    "alacritty",  "kitty",         "wezterm-gui",           "tilix",     "terminator",
    "urxvt",      "rxvt",          "st",                    "foot",      "footclient",
    "lxterminal", "mate-terminal", "qterminal",             "terminology", "sakura",
    "guake",      "tilda",         "blackbox",              "kgx",       "ptyxis"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view value,
              bool ignore_case) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        return ignore_case ? equals_ignoring_ascii_case(name, value) : name == value;
    });
}

uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    return static_cast<uint64_t>(whole_milliseconds(d));
}

// True when the clipboard holds a file list that a copy would destroy: text or an image can be
// saved and put back, files cannot.
bool guard_refuses(Clipboard& clipboard) {
    if (clipboard.text(kReadTimeout)) return false;
    if (clipboard.image_png(kReadTimeout)) return false;
    const auto files = clipboard.files(kReadTimeout);
    return files && !files->empty();
}

constexpr std::pair<Modifier, InjectKey> kModifierKeys[] = {{Modifier::Ctrl, InjectKey::Ctrl},
                                                            {Modifier::Alt, InjectKey::Alt},
                                                            {Modifier::Shift, InjectKey::Shift},
                                                            {Modifier::Super, InjectKey::Super}};

uint8_t bit(Modifier m) {
    return static_cast<uint8_t>(1u << static_cast<unsigned>(m));
}

// Lets go of whatever modifiers the user still holds from the hotkey, so Ctrl+C stays Ctrl+C;
// answers the ones it released.
uint8_t release_held_modifiers(App& app) {
    const KeySnapshot keys = app.services.keys.snapshot();
    uint8_t released = 0;
    for (const auto& [modifier, key] : kModifierKeys) {
        if (keys.held(modifier) && app.services.input.key_up(key)) released |= bit(modifier);
    }
    return released;
}

// The injected releases made the system forget modifiers the user may still be holding: the
// next key they type would arrive without them, and a modifier chord would look let go. Those
// still down on the keyboard go down again; one let go meanwhile stays up, or it would stick.
void press_still_held_modifiers(App& app, uint8_t released) {
    if (released == 0) return;
    const uint8_t held = app.services.keys.physical_modifiers();
    for (const auto& [modifier, key] : kModifierKeys) {
        if (released & held & bit(modifier)) (void)app.services.input.key_down(key);
    }
}

// Waits for someone else's text to replace the sentinel; none after the deadline.
std::optional<std::string> wait_for_copy(App& app, uint64_t change_count_before) {
    Clock& clock = app.services.clock;
    Clipboard& clipboard = app.services.clipboard;
    const auto deadline = clock.monotonic_now() + kCopyWait;
    while (clock.monotonic_now() < deadline) {
        clock.sleep_for(kCopyPoll);
        if (clipboard.change_count() == change_count_before) continue;
        auto text = clipboard.text(kReadTimeout);
        if (!text || *text == kCaptureSentinel) continue;
        return std::move(text).value();
    }
    return std::nullopt;
}

}  // namespace

const char* capture_via_name(CaptureVia via) {
    switch (via) {
        case CaptureVia::None: return "None";
        case CaptureVia::Speculative: return "Speculative";
        case CaptureVia::Uia: return "Uia";
        case CaptureVia::Clipboard: return "Clipboard";
        case CaptureVia::ClipboardConsole: return "ClipboardConsole";
    }
    return "None";
}

bool is_console_window(std::string_view class_name, std::string_view executable_path) {
    if (!class_name.empty() && (contains(kConsoleClasses, class_name, true) ||
                                contains(kConsoleClassesLinux, class_name, true))) {
        return true;
    }
    const auto slash = executable_path.find_last_of("\\/");
    const std::string file =
        ascii_lower(slash == std::string_view::npos ? executable_path : executable_path.substr(slash + 1));
    if (file.empty()) return false;
    return contains(kTerminalExecutables, file, false) || contains(kTerminalExecutablesLinux, file, false);
}

bool is_console_foreground(App& app) {
    const auto window = app.services.foreground.foreground();
    return window && is_console_window(window->class_name, window->executable_path);
}

CopyResult clipboard_copy(App& app) {
    Clock& clock = app.services.clock;
    Clipboard& clipboard = app.services.clipboard;
    CopyResult result;

    const auto guard_start = clock.monotonic_now();
    const bool refused = guard_refuses(clipboard);
    result.guard_ms = whole_ms(clock.monotonic_now() - guard_start);
    if (refused) return result;

    const auto copy_start = clock.monotonic_now();
    const bool console = is_console_foreground(app);
    result.via = console ? CaptureVia::ClipboardConsole : CaptureVia::Clipboard;

    if (console) {
        // The terminal's selection is already in the primary selection; nothing to inject.
        if (auto primary = clipboard.primary_text(kReadTimeout)) result.text = std::move(primary).value();
        result.copy_ms = whole_ms(clock.monotonic_now() - copy_start);
        return result;
    }

    const ClipboardContent saved = clipboard.save(kReadTimeout);
    if (!clipboard.set_text(std::string(kCaptureSentinel))) {
        result.copy_ms = whole_ms(clock.monotonic_now() - copy_start);
        return result;
    }
    const uint64_t change_count = clipboard.change_count();

    const uint8_t released = release_held_modifiers(app);
    for (const auto& [key, down] : {std::pair{InjectKey::Ctrl, true}, std::pair{InjectKey::C, true},
                                    std::pair{InjectKey::C, false}, std::pair{InjectKey::Ctrl, false}}) {
        (void)(down ? app.services.input.key_down(key) : app.services.input.key_up(key));
    }
    // At once, not after the wait for the copy: the user may press the next key meanwhile.
    press_still_held_modifiers(app, released);

    result.text = wait_for_copy(app, change_count);
    (void)clipboard.restore(saved);
    result.copy_ms = whole_ms(clock.monotonic_now() - copy_start);
    return result;
}

}  // namespace nelta
