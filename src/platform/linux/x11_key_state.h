// Key and button state from the X server (XQueryKeymap and XQueryPointer), on the calling
// thread's own connection: the chord poller samples it every few milliseconds, and capture
// threads ask whether the user still holds a modifier.
#pragma once

#include "platform/key_state.h"

namespace nelta {

class X11KeyState : public KeyState {
public:
    KeySnapshot snapshot() override;
};

}  // namespace nelta
