// Key and button state from the X server (XQueryKeymap and XQueryPointer), on the calling
// thread's own connection: the chord poller samples it every few milliseconds, and capture
// threads ask whether the user still holds a modifier. Which key codes are modifiers is worked
// out from the keyboard mapping, again after every change to it (a layout switch, xmodmap).
#pragma once

#include "platform/key_state.h"

namespace nelta {

class X11KeyState : public KeyState {
public:
    KeySnapshot snapshot() override;
};

}  // namespace nelta
