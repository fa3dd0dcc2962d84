#include "platform/linux/xtest_input_injector.h"

#include <algorithm>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_headers.h"
#include "platform/linux/x11_physical_keyboards.h"

namespace nelta {
namespace {

// The keysyms a key stands for; the first is the one pressed, all are candidates for release.
std::vector<KeySym> keysyms_for(InjectKey key) {
    switch (key) {
        case InjectKey::Ctrl:
            return {XK_Control_L, XK_Control_R};
        case InjectKey::Alt:
            return {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R};
        case InjectKey::Shift:
            return {XK_Shift_L, XK_Shift_R};
        case InjectKey::Super:
            return {XK_Super_L, XK_Super_R};
        case InjectKey::C:
            return {XK_c};
        case InjectKey::Insert:
            return {XK_Insert};
    }
    return {};
}

bool has_xtest(Display* display) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
}

bool is_modifier(InjectKey key) {
    return key != InjectKey::C && key != InjectKey::Insert;
}

}  // namespace

Status XTestInputInjector::key_down(InjectKey key) {
    return send(key, true);
}

Status XTestInputInjector::key_up(InjectKey key) {
    return send(key, false);
}

Status XTestInputInjector::send(InjectKey key, bool down) const {
    Display* display = x11::thread_display();
    if (!display) return fail("no X display");
    if (!has_xtest(display)) return fail("the X server has no XTEST extension");

    // Follows a layout switch before looking the keys up.
    x11::keyboard_mapping_changes(display);
    std::vector<KeyCode> codes;
    for (KeySym sym : keysyms_for(key)) {
        const KeyCode code = XKeysymToKeycode(display, sym);
        if (code != 0 && std::find(codes.begin(), codes.end(), code) == codes.end())
            codes.push_back(code);  // Alt and Meta often share a key
    }
    if (codes.empty()) return fail("no key code for the key in the current keyboard map");

    if (down) {
        // A modifier goes down on the side the user holds, so that the user's own release lets go
        // of it again; pressed on the other side it would stay down after the user let go.
        std::vector<KeyCode> press{codes.front()};
        if (is_modifier(key)) {
            if (const auto held = x11::physical_keys_down(display)) {
                std::vector<KeyCode> held_sides;
                for (KeyCode code : codes) {
                    if (held->test(code)) held_sides.push_back(code);
                }
                if (!held_sides.empty()) press = held_sides;
            }
        }
        for (KeyCode code : press) XTestFakeKeyEvent(display, code, True, CurrentTime);
    } else {
        // Release whichever sides are held (a modifier of the user's hotkey may be the right one);
        // when none is, the release of the first side does no harm.
        char keymap[32] = {};
        XQueryKeymap(display, keymap);
        bool released = false;
        for (KeyCode code : codes) {
            if (keymap[code / 8] & (1 << (code % 8))) {
                XTestFakeKeyEvent(display, code, False, CurrentTime);
                released = true;
            }
        }
        if (!released) XTestFakeKeyEvent(display, codes.front(), False, CurrentTime);
    }
    // Delivered when we return: the server has processed the event.
    XSync(display, False);
    if (!x11::alive(display)) return fail("the X connection was lost");
    return {};
}

}  // namespace nelta
