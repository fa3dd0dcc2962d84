#include "platform/linux/x11_key_state.h"

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_headers.h"
#include "platform/linux/x11_physical_keyboards.h"

namespace nelta {
namespace {

// Which modifier a keycode belongs to, looked up by keysym so either side counts; for one
// connection and one keyboard mapping, since a layout switch or xmodmap can move modifiers to
// other keys (Caps Lock made a Ctrl, Alt and Super swapped).
struct ModifierCodes {
    Display* display = nullptr;
    uint64_t mapping = 0;  // x11::keyboard_mapping_changes() when worked out
    std::bitset<256> of[4];  // indexed by Modifier
    std::bitset<256> any;
};

const KeySym kModifierSyms[4][4] = {
    {XK_Control_L, XK_Control_R, NoSymbol, NoSymbol},
    {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R},
    {XK_Shift_L, XK_Shift_R, NoSymbol, NoSymbol},
    {XK_Super_L, XK_Super_R, XK_Hyper_L, XK_Hyper_R},
};

const ModifierCodes& modifier_codes(Display* display) {
    // Per thread, like the connection it describes.
    thread_local ModifierCodes codes;
    const uint64_t mapping = x11::keyboard_mapping_changes(display);
    if (codes.display == display && codes.mapping == mapping) return codes;
    codes = ModifierCodes{};
    codes.display = display;
    codes.mapping = mapping;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    for (int code = min_code; code <= max_code && code < 256; ++code) {
        for (int level = 0; level < 2; ++level) {
            const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, level);
            for (unsigned m = 0; m < 4; ++m) {
                for (KeySym wanted : kModifierSyms[m]) {
                    if (wanted != NoSymbol && sym == wanted) {
                        codes.of[m].set(static_cast<size_t>(code));
                        codes.any.set(static_cast<size_t>(code));
                    }
                }
            }
        }
    }
    return codes;
}

uint8_t modifiers_in(const std::bitset<256>& down, const ModifierCodes& codes) {
    uint8_t modifiers = 0;
    for (unsigned m = 0; m < 4; ++m) {
        if ((down & codes.of[m]).any()) modifiers |= static_cast<uint8_t>(1u << m);
    }
    return modifiers;
}

}  // namespace

KeySnapshot X11KeyState::snapshot() {
    KeySnapshot snapshot;
    Display* display = x11::thread_display();
    if (!display) return snapshot;

    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    std::bitset<256> down;
    for (size_t code = 0; code < 256; ++code) {
        if (keymap[code / 8] & (1 << (code % 8))) down.set(code);
    }
    // After the query: a mapping change that arrived with its reply is taken into account.
    const ModifierCodes& codes = modifier_codes(display);
    snapshot.modifiers = modifiers_in(down, codes);
    snapshot.other_keys = down & ~codes.any;

    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y,
                      &mask)) {
        snapshot.left_button = mask & Button1Mask;
        snapshot.middle_button = mask & Button2Mask;
        snapshot.right_button = mask & Button3Mask;
    }
    // A connection lost during the calls answered garbage: all up, as the contract says.
    if (!x11::alive(display)) return KeySnapshot{};
    return snapshot;
}

uint8_t X11KeyState::physical_modifiers() {
    Display* display = x11::thread_display();
    if (!display) return 0;
    const auto down = x11::physical_keys_down(display);
    // Without per-device state, the combined map is the best answer there is.
    if (!down) return snapshot().modifiers;
    return modifiers_in(*down, modifier_codes(display));
}

}  // namespace nelta
