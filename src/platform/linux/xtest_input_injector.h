// Synthetic key events through the XTEST extension, on each calling thread's own connection.
#pragma once

#include "platform/input_injector.h"
#include "platform/linux/x11_physical_keyboards.h"

namespace nelta {

class XTestInputInjector : public InputInjector {
public:
    Status key_down(InjectKey key) override;
    Status key_up(InjectKey key) override;

private:
    Status send(InjectKey key, bool down) const;

    x11::PhysicalKeyboards keyboards_;  // unchanged after construction: shared by every thread
};

}  // namespace nelta
