// Key and button state from the X server (XQueryKeymap and XQueryPointer), on each calling
// thread's own connection (x11::thread_display()), so one object serves every thread at once: the
// chord poller samples it while capture threads ask whether the user still holds a modifier.
// physical_modifiers() asks each keyboard device through the X Input extension, which injected
// events do not reach. Which key codes are modifiers is worked out from the keyboard mapping,
// again after every change to it (a layout switch, xmodmap). wait_for_key_press() listens for the
// X Input 2 raw key presses of every master device (XTest's included) on a second connection of
// the calling thread that is used for nothing else, so its queue holds only what the wait drains;
// without X Input 2.1 or a display it returns at once.
#pragma once

#include "platform/key_state.h"

namespace nelta {

class X11KeyState : public KeyState {
public:
    KeySnapshot snapshot() override;
    uint8_t physical_modifiers() override;
    bool wait_for_key_press(std::chrono::milliseconds timeout, std::stop_token stop) override;
};

}  // namespace nelta
