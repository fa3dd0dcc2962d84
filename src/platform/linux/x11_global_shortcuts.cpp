#include "platform/linux/x11_global_shortcuts.h"

#include <vector>

#include "platform/linux/x11_event_thread.h"
#include "platform/linux/x11_headers.h"

namespace nelta {
namespace {

// The key names the core's parser produces, as keysyms.
KeySym keysym_for(const std::string& key) {
    if (key.size() == 1) {
        const char c = key[0];
        if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
        if (c >= '0' && c <= '9') return XK_0 + (c - '0');
        switch (c) {
            case '`':
                return XK_grave;
            case '-':
                return XK_minus;
            case '=':
                return XK_equal;
            case '/':
                return XK_slash;
            case '.':
                return XK_period;
            case ',':
                return XK_comma;
            default:
                return NoSymbol;
        }
    }
    if (key.size() >= 2 && key[0] == 'F' &&
        key.find_first_not_of("0123456789", 1) == std::string::npos) {
        const int n = std::stoi(key.substr(1));
        if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
        return NoSymbol;
    }
    static const std::pair<const char*, KeySym> kNamed[] = {{"Space", XK_space},
                                                            {"Enter", XK_Return},
                                                            {"Tab", XK_Tab},
                                                            {"Escape", XK_Escape},
                                                            {"Backspace", XK_BackSpace},
                                                            {"Delete", XK_Delete},
                                                            {"Home", XK_Home},
                                                            {"End", XK_End},
                                                            {"PageUp", XK_Prior},
                                                            {"PageDown", XK_Next},
                                                            {"Insert", XK_Insert},
                                                            {"Up", XK_Up},
                                                            {"Down", XK_Down},
                                                            {"Left", XK_Left},
                                                            {"Right", XK_Right}};
    for (const auto& [name, sym] : kNamed) {
        if (key == name) return sym;
    }
    return NoSymbol;
}

// The modifier bit (Mod1..Mod5, Shift, Lock, Control) a keysym is mapped to; 0 when none.
unsigned mask_of(Display* display, KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    unsigned mask = 0;
    for (int m = 0; m < 8 && mask == 0; ++m) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[m * map->max_keypermod + k] == code) {
                mask = 1u << m;
                break;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

struct Grab {
    KeySym sym = NoSymbol;
    uint8_t combination = 0;  // the combination's modifiers, bit (1 << Modifier)
    KeyCode code = 0;         // 0 while the key is not in the map, or taken by another client
    unsigned modifiers = 0;   // as X modifier masks under the current modifier map
    std::function<void(ShortcutEvent)> handler;
    bool pressed = false;
};

}  // namespace

struct X11GlobalShortcuts::Impl {
    explicit Impl(Dispatch d)
        : dispatch(std::move(d)),
          thread([this](Display* display) { setup(display); },
                 [this](Display* display, XEvent& event) { handle(display, event); }) {}

    void setup(Display* display) {
        Bool supported = False;
        // Held keys then repeat as presses only, which are easy to ignore.
        XkbSetDetectableAutoRepeat(display, True, &supported);
        read_modifier_masks(display);
    }

    // Where NumLock, Alt and Super sit among the eight X modifiers; the modifier map says.
    void read_modifier_masks(Display* display) {
        numlock = mask_of(display, XK_Num_Lock);
        alt = mask_of(display, XK_Alt_L);
        if (!alt) alt = Mod1Mask;
        super = mask_of(display, XK_Super_L);
        if (!super) super = Mod4Mask;
    }

    unsigned relevant_modifiers() const { return ControlMask | ShiftMask | alt | super; }

    unsigned x_modifiers(uint8_t combination) const {
        const auto has = [&](Modifier m) { return combination & (1u << static_cast<unsigned>(m)); };
        unsigned modifiers = 0;
        if (has(Modifier::Ctrl)) modifiers |= ControlMask;
        if (has(Modifier::Alt)) modifiers |= alt;
        if (has(Modifier::Shift)) modifiers |= ShiftMask;
        if (has(Modifier::Super)) modifiers |= super;
        return modifiers;
    }

    void handle(Display* display, XEvent& event) {
        if (event.type == MappingNotify) {
            follow_mapping(display, event);
            return;
        }
        if (event.type != KeyPress && event.type != KeyRelease) return;
        const XKeyEvent& key = event.xkey;
        if (event.type == KeyRelease && XEventsQueued(display, QueuedAfterReading) > 0) {
            // Without detectable auto-repeat a held key repeats as release + press at one instant.
            XEvent next;
            XPeekEvent(display, &next);
            if (next.type == KeyPress && next.xkey.keycode == key.keycode &&
                next.xkey.time == key.time) {
                XNextEvent(display, &next);
                return;
            }
        }
        for (Grab& grab : grabs) {
            if (grab.code == 0 || grab.code != key.keycode) continue;
            if (event.type == KeyPress) {
                if ((key.state & relevant_modifiers()) != grab.modifiers) continue;
                if (grab.pressed) return;  // auto-repeat
                grab.pressed = true;
                deliver(grab.handler, ShortcutEvent::Pressed);
                return;
            }
            if (grab.pressed) {
                grab.pressed = false;
                deliver(grab.handler, ShortcutEvent::Released);
                return;
            }
        }
    }

    // A layout switch or xmodmap can move a combination's key to another key code, or Alt and
    // Super to other modifier bits; a grab on the old code would fire for a different key, or
    // never. Xlib's copy of the map is refreshed and every combination grabbed where it now is.
    void follow_mapping(Display* display, XEvent& event) {
        bool keyboard = event.xmapping.request != MappingPointer;
        XRefreshKeyboardMapping(&event.xmapping);
        // One switch arrives as a burst of notices: take them all, then grab once.
        XEvent more;
        while (XCheckTypedEvent(display, MappingNotify, &more)) {
            keyboard = keyboard || more.xmapping.request != MappingPointer;
            XRefreshKeyboardMapping(&more.xmapping);
        }
        if (keyboard) regrab(display);
    }

    void regrab(Display* display) {
        // Let go under the old masks first: the lock variants depend on where NumLock was.
        for (const Grab& g : grabs) {
            if (g.code != 0) release(display, g.code, g.modifiers);
        }
        read_modifier_masks(display);
        for (Grab& g : grabs) {
            const KeyCode old_code = g.code;
            g.modifiers = x_modifiers(g.combination);
            g.code = XKeysymToKeycode(display, g.sym);
            // Taken by another client at its new place: inactive until the next mapping change.
            if (g.code != 0 && take(display, g.code, g.modifiers) != 0) g.code = 0;
            if (g.pressed && g.code != old_code) {
                // Its release would arrive on a code we no longer watch.
                g.pressed = false;
                deliver(g.handler, ShortcutEvent::Released);
            }
        }
    }

    void deliver(const std::function<void(ShortcutEvent)>& handler, ShortcutEvent event) {
        if (dispatch) {
            dispatch([handler, event] { handler(event); });
        } else {
            handler(event);
        }
    }

    // The combination under every combination of CapsLock and NumLock, which would otherwise
    // make the grab miss.
    std::vector<unsigned> variants(unsigned modifiers) const {
        std::vector<unsigned> out{modifiers, modifiers | LockMask};
        if (numlock) {
            out.push_back(modifiers | numlock);
            out.push_back(modifiers | numlock | LockMask);
        }
        return out;
    }

    // Grabs every variant, or none: a half-held combination is worse than none. The X error
    // code when refused, 0 when held.
    int take(Display* display, KeyCode code, unsigned modifiers) {
        const Window root = DefaultRootWindow(display);
        x11::ErrorTrap trap(display);
        for (unsigned variant : variants(modifiers)) {
            XGrabKey(display, code, variant, root, False, GrabModeAsync, GrabModeAsync);
        }
        const int error = trap.sync_and_take();
        if (error != 0) {
            for (unsigned variant : variants(modifiers)) XUngrabKey(display, code, variant, root);
            trap.sync_and_take();
        }
        return error;
    }

    int release(Display* display, KeyCode code, unsigned modifiers) {
        const Window root = DefaultRootWindow(display);
        x11::ErrorTrap trap(display);
        for (unsigned variant : variants(modifiers)) XUngrabKey(display, code, variant, root);
        return trap.sync_and_take();
    }

    Status grab(Display* display, const KeyCombination& combination,
                std::function<void(ShortcutEvent)> handler) {
        const KeySym sym = keysym_for(combination.key);
        if (sym == NoSymbol) return fail("unknown key '" + combination.key + "'");
        const KeyCode code = XKeysymToKeycode(display, sym);
        if (code == 0) return fail("no key code for '" + combination.key + "' in the keyboard map");
        const unsigned modifiers = x_modifiers(combination.modifiers);
        if (const int error = take(display, code, modifiers); error != 0) {
            if (error == BadAccess) {
                return fail("the key combination is already taken by another program (" +
                            x11::error_text(display, error) + ")");
            }
            return fail(x11::error_text(display, error));
        }
        grabs.push_back(Grab{sym, combination.modifiers, code, modifiers, std::move(handler), false});
        return {};
    }

    Status ungrab_all(Display* display) {
        int first_error = 0;
        for (const Grab& g : grabs) {
            if (g.code == 0) continue;
            if (const int error = release(display, g.code, g.modifiers); first_error == 0)
                first_error = error;
        }
        grabs.clear();
        if (first_error != 0) return fail(x11::error_text(display, first_error));
        return {};
    }

    Status unavailable() const {
        return fail(thread.open_error().empty() ? "the X connection was lost"
                                                : thread.open_error());
    }

    Dispatch dispatch;
    // Owned by the shortcut thread.
    std::vector<Grab> grabs;
    unsigned numlock = 0, alt = 0, super = 0;
    // Last: the thread ends before the members it uses go away.
    x11::EventThread thread;
};

X11GlobalShortcuts::X11GlobalShortcuts(Dispatch dispatch)
    : impl_(std::make_unique<Impl>(std::move(dispatch))) {}

X11GlobalShortcuts::~X11GlobalShortcuts() = default;

Status X11GlobalShortcuts::register_shortcut(const KeyCombination& combination,
                                             std::function<void(ShortcutEvent)> handler) {
    return impl_->thread.call<Status>([this, &combination, &handler](Display* display) -> Status {
        if (!display) return impl_->unavailable();
        return impl_->grab(display, combination, std::move(handler));
    });
}

Status X11GlobalShortcuts::unregister_all() {
    return impl_->thread.call<Status>([this](Display* display) -> Status {
        if (!display) return impl_->unavailable();
        return impl_->ungrab_all(display);
    });
}

}  // namespace nelta
