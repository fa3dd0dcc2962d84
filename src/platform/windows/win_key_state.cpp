#include "platform/windows/win_key_state.h"

#include <windows.h>

namespace nelta {
namespace {

bool down(int virtual_key) { return (::GetAsyncKeyState(virtual_key) & 0x8000) != 0; }

// The side-specific and generic modifier codes, which are not "other keys".
bool is_modifier_key(int vk) {
    return vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_LWIN || vk == VK_RWIN ||
           (vk >= VK_LSHIFT && vk <= VK_RMENU);
}

}  // namespace

KeySnapshot WinKeyState::snapshot() {
    KeySnapshot state;
    const auto set = [&](Modifier m, bool held) {
        if (held) state.modifiers |= static_cast<uint8_t>(1u << static_cast<unsigned>(m));
    };
    set(Modifier::Ctrl, down(VK_CONTROL));
    set(Modifier::Alt, down(VK_MENU));
    set(Modifier::Shift, down(VK_SHIFT));
    set(Modifier::Super, down(VK_LWIN) || down(VK_RWIN));
    state.left_button = down(VK_LBUTTON);
    state.right_button = down(VK_RBUTTON);
    state.middle_button = down(VK_MBUTTON);
    // Other keys only while a modifier is held: the chord detector looks at nothing else, and a
    // round without modifiers then costs five calls.
    if (state.modifiers != 0) {
        for (int vk = 1; vk <= 254; ++vk) {
            if (vk == VK_LBUTTON || vk == VK_RBUTTON || vk == VK_MBUTTON || is_modifier_key(vk)) continue;
            if (down(vk)) state.other_keys.set(static_cast<size_t>(vk));
        }
    }
    return state;
}

uint8_t WinKeyState::physical_modifiers() { return snapshot().modifiers; }

}  // namespace nelta
