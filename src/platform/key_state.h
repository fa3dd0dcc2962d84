// The keyboard and mouse-button state, sampled on demand, for the chord poller, for the waits that
// need to know whether the user still holds a modifier, and for giving back the modifiers the
// simulated copy released; and a wait for the next key press, so that the poller can sleep while
// nothing is held instead of sampling.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <stop_token>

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

    // Every key and button as the system sees it now, injected key events included; all up when
    // the state cannot be read.
    virtual KeySnapshot snapshot() = 0;

    // The modifiers (bits 1 << Modifier) held down on the user's own keyboards, which injected
    // events do not change: after an injected release the system sees a modifier up that the user
    // may still be holding. Costlier than snapshot(), for the moment after injected keys rather
    // than for polling. Where the platform cannot tell the two apart, the modifiers of
    // snapshot(); none when the state cannot be read.
    virtual uint8_t physical_modifiers() = 0;

    // For the chord poller's thread only, one thread per object: blocks until a key may have been
    // pressed, injected presses included (true), or until the timeout passes or stop is requested
    // (false). Presses are noticed from the thread's first call on and each is reported once, so
    // the poller calls it once with a zero timeout before its first snapshot(): a key pressed
    // between a snapshot and the next wait then ends that wait at once. Releases do not end it.
    // Spurious wakes are allowed. An implementation that cannot listen (no display, no event
    // source) returns true at once, which leaves the caller sampling at its own pace.
    virtual bool wait_for_key_press(std::chrono::milliseconds timeout, std::stop_token stop) {
        (void)timeout;
        (void)stop;
        return true;
    }
};

}  // namespace nelta
