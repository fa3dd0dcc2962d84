// The read and snip hotkeys: hotkey strings, their registration (chords into the chord state,
// combinations with the global-shortcut facility), and what a fired hotkey does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/chord_state.h"
#include "platform/global_shortcuts.h"
#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;

// The chord's modifier set when every "+"-separated token, trimmed and compared without ASCII
// case, names a modifier; none for anything else (a key combination).
std::optional<ModifierSet> parse_chord(std::string_view hotkey);

// Parses a key combination: modifiers first, then exactly one key of the recorder's list, names
// compared without case; a function key may stand alone. Fails with the reason (without the
// "Invalid hotkey" framing).
Result<KeyCombination> parse_key_combination(std::string_view hotkey);

// "Ctrl", "Alt", "Shift", "Super"; a set as "{Ctrl, Alt}" in modifier order.
const char* modifier_name(Modifier modifier);
std::string modifier_set_text(ModifierSet set);

// Registers the read hotkey and the live snip hotkey from a clean slate; fails with the first
// error ("Invalid hotkey '…': …" or "Could not register hotkey '…': …").
Status register_hotkeys(App& app, const std::string& read_hotkey);

// Installs register_hotkeys on the App and registers the hotkey commands.
// Lifts a suspension of the hotkeys and registers them again.
Status resume_hotkeys(App& app);

// The window shell reports each window it destroys; the hotkeys a window suspended come back.
void window_closed(App& app, const std::string& label);

void install_hotkeys(App& app, CommandRegistry& registry);

}  // namespace nelta
