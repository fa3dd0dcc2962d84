// The keyboard and mouse buttons through GetAsyncKeyState, which sees injected input too (the
// system keeps one key state), so the user's own modifiers cannot be told from injected ones.
#pragma once

#include "platform/key_state.h"

namespace nelta {

class WinKeyState : public KeyState {
public:
    KeySnapshot snapshot() override;
    uint8_t physical_modifiers() override;
};

}  // namespace nelta
