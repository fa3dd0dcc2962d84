// Key and button state from the X server (XQueryKeymap and XQueryPointer), on each calling
// thread's own connection (x11::thread_display()), so one object serves every thread at once: the
// chord poller samples it every few milliseconds while capture threads ask whether the user still
// holds a modifier. physical_modifiers() asks each keyboard device through the X Input extension,
// which injected events do not reach. Which key codes are modifiers is worked
// out from the keyboard mapping, again after every change to it (a layout switch, xmodmap).
#pragma once

#include "platform/key_state.h"

namespace nelta {

class X11KeyState : public KeyState {
public:
    KeySnapshot snapshot() override;
    uint8_t physical_modifiers() override;
};

}  // namespace nelta
