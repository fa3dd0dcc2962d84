// System-wide key combinations (modifiers plus one key). Parsing of hotkey strings is the core's;
// this facility only grabs and reports parsed combinations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/result.h"

namespace nelta {

enum class Modifier : uint8_t { Ctrl = 0, Alt = 1, Shift = 2, Super = 3 };

struct KeyCombination {
    uint8_t modifiers = 0;  // bit (1 << Modifier)
    std::string key;        // canonical key name: "A".."Z", "0".."9", "F1".."F24", "Space", ...
};

enum class ShortcutEvent { Pressed, Released };

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;

    // Grabs the combination; the handler runs on the shell's event loop for each press and release
    // (auto-repeat presses are not reported). The combination follows its key through keyboard
    // layout and mapping changes. Fails with the facility's text, e.g. when taken.
    virtual Status register_shortcut(const KeyCombination& combination,
                                     std::function<void(ShortcutEvent)> handler) = 0;
    // Releases every combination this process registered; fails with the facility's text.
    virtual Status unregister_all() = 0;
};

}  // namespace nelta
