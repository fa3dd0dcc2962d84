// Key presses through SendInput, one keyboard event per call.
#pragma once

#include "platform/input_injector.h"

namespace nelta {

class SendInputInjector : public InputInjector {
public:
    Status key_down(InjectKey key) override;
    Status key_up(InjectKey key) override;
};

}  // namespace nelta
