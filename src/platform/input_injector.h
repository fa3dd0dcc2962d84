// Synthetic key presses for the simulated copy: they reach the focused window (or whoever holds a
// keyboard grab) as if typed.
#pragma once

#include <cstdint>

#include "core/util/result.h"

namespace nelta {

// Only the keys the copy keystroke needs: the modifiers to release and the two copy keys.
enum class InjectKey : uint8_t { Ctrl, Alt, Shift, Super, C, Insert };

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Presses the key (one event, delivered before returning); fails with the reason when the
    // key cannot be sent (no injection facility, no key code for it).
    virtual Status key_down(InjectKey key) = 0;
    // Releases the key; for a modifier, whichever side (left, right) is held, so a hotkey still
    // held by the user cannot turn the next keystroke into another shortcut. Fails as key_down.
    virtual Status key_up(InjectKey key) = 0;
};

}  // namespace nelta
