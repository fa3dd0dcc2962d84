/*
 * Presses and releases keys through SendInput, one event per call. Modifiers go out by their left
 * or right code, so the events can match the side the user physically holds; the remaining keys
 * have a single code.
 */
#include "platform/windows/send_input_injector.h"

#include <optional>

#include <windows.h>

#include "platform/windows/win_text.h"

namespace nelta {
namespace {

Status send_key(WORD virtual_key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    // SendInput returns how many events it inserted, so anything but 1 means the key was not sent.
    if (::SendInput(1, &input, sizeof input) != 1) return fail("SendInput: " + last_error_text());
    return {};
}

// The high bit tells whether the key is down now; the other bits are ignored.
bool down(int virtual_key) { return (::GetAsyncKeyState(virtual_key) & 0x8000) != 0; }

// The left and right codes of a modifier, or none for the other keys.
struct Sides {
    WORD left;
    WORD right;
};

std::optional<Sides> sides(InjectKey key) {
    switch (key) {
        case InjectKey::Ctrl:
            return Sides{VK_LCONTROL, VK_RCONTROL};
        case InjectKey::Alt:
            return Sides{VK_LMENU, VK_RMENU};
        case InjectKey::Shift:
            return Sides{VK_LSHIFT, VK_RSHIFT};
        case InjectKey::Super:
            return Sides{VK_LWIN, VK_RWIN};
        default:
            return std::nullopt;
    }
}

// Every key other than C that reaches this point is sent as Insert.
WORD plain_key(InjectKey key) { return key == InjectKey::C ? 'C' : VK_INSERT; }

}  // namespace

Status SendInputInjector::key_down(InjectKey key) {
    const auto modifier = sides(key);
    if (!modifier) return send_key(plain_key(key), false);
    // Right is chosen only when it alone is held; with both, neither or just left held, left is
    // pressed.
    return send_key(down(modifier->right) && !down(modifier->left) ? modifier->right : modifier->left, false);
}

Status SendInputInjector::key_up(InjectKey key) {
    const auto modifier = sides(key);
    if (!modifier) return send_key(plain_key(key), true);
    // Both sides: whichever the user holds must let go.
    if (auto left = send_key(modifier->left, true); !left) return left;
    return send_key(modifier->right, true);
}

}  // namespace nelta
