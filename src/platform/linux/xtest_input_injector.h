// Synthetic key events through the XTEST extension, on each calling thread's own connection.
#pragma once

#include "platform/input_injector.h"

namespace nelta {

class XTestInputInjector : public InputInjector {
public:
    Status key_down(InjectKey key) override;
    Status key_up(InjectKey key) override;

private:
    Status send(InjectKey key, bool down) const;
};

}  // namespace nelta
