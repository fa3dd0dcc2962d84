// Synthetic key presses for the simulated copy: they reach the focused window (or whoever holds a
// keyboard grab) as if typed.
#pragma once

#include <cstdint>

#include "util/result.h"

namespace nelta {

// Only the keys the copy keystroke needs: the modifiers to release and the two copy keys.
enum class InjectKey : uint8_t { Ctrl, Alt, Shift, Super, C, Insert };

// Each call sends one event and has delivered it when it returns. Releasing a modifier releases
// whichever side (left, right) is held, so a hotkey the user still holds cannot turn the copy
// keystroke into another shortcut. Pressing a modifier presses the side the user holds on the
// keyboard (the left when neither), so the user's own release lets go of it again. Safe to call
// from several threads at once.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Presses the key (a modifier on the side the user holds); fails with the reason (no
    // injection facility, no key code for the key).
    virtual Status key_down(InjectKey key) = 0;
    // Releases the key (a modifier on both sides); fails with the reason, as key_down.
    virtual Status key_up(InjectKey key) = 0;
};

}  // namespace nelta
