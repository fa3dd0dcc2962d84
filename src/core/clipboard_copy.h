// The simulated copy: when the accessibility route finds no selection, ask the foreground
// application to copy it, read what lands on the clipboard, and put the user's clipboard back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nelta {

class App;

// How a capture got its text; the names appear in the timing log and the capture diagnostic.
enum class CaptureVia { None, Speculative, Uia, Clipboard, ClipboardConsole };
const char* capture_via_name(CaptureVia via);

struct CopyResult {
    std::optional<std::string> text;  // untrimmed; none when nothing arrived
    uint64_t guard_ms = 0;
    uint64_t copy_ms = 0;
    CaptureVia via = CaptureVia::None;
};

// Zero-width space, "nelta", zero-width space: put on the clipboard before the copy keystroke so
// the application's copy can be told from what was there before.
inline constexpr std::string_view kCaptureSentinel = "\u200Bnelta\u200B";

// Terminal windows by class name (any case) or executable file name (lower-cased).
bool is_console_window(std::string_view class_name, std::string_view executable_path);
bool is_console_foreground(App& app);

// Guard, then copy: refuses (no keystroke, clipboard untouched) while the clipboard holds files.
// A terminal's selection is read from the primary selection instead of a keystroke, since Ctrl+C
// there would interrupt the running program. Modifiers the user holds are released for the
// keystroke and pressed again after it if the user still holds them.
CopyResult clipboard_copy(App& app);

}  // namespace nelta
