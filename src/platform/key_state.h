// The physical keyboard and mouse-button state, sampled on demand (no events), for the chord
// poller and for the waits that need to know whether the user still holds a modifier.
#pragma once

#include <bitset>
#include <cstdint>

#include "platform/global_shortcuts.h"

namespace nelta {

struct KeySnapshot {
    // Held modifiers as bits (1 << Modifier), side-independent: left or right Ctrl is Ctrl, and
    // either Super key is Super.
    uint8_t modifiers = 0;
    bool left_button = false;
    bool right_button = false;
    bool middle_button = false;  // wheel steps are not button presses
    // Every other key that is down, indexed by the platform's key code (XQueryKeymap's keycode,
    // a virtual-key code elsewhere). Codes only mean something when compared between snapshots.
    std::bitset<256> other_keys;

    bool held(Modifier m) const { return (modifiers >> static_cast<unsigned>(m)) & 1u; }
    bool operator==(const KeySnapshot&) const = default;
};

// Cheap enough to sample every few milliseconds. One object is shared by the chord poller and the
// capture threads, so it may be called from several threads at once (an implementation that needs
// a display connection uses one per calling thread). Unreadable state reads as all up, so a lost
// display ends a chord rather than leaving a modifier stuck down.
class KeyState {
public:
    virtual ~KeyState() = default;

    // Every key and button as it is now; all up when the state cannot be read.
    virtual KeySnapshot snapshot() = 0;
};

}  // namespace nelta
