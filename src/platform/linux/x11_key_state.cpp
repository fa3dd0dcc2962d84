#include "platform/linux/x11_key_state.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>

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

// An eventfd, closed with the object.
class WakeFd {
public:
    WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~WakeFd() {
        if (fd_ >= 0) close(fd_);
    }
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void signal() const {
        const uint64_t one = 1;
        (void)!write(fd_, &one, sizeof one);
    }
    void clear() const {
        uint64_t count = 0;
        (void)!read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

// Raw key presses from every master device, on a connection of their own whose queue holds
// nothing else worth keeping (MappingNotify, sent to every client, is dropped with the rest).
// Raw events are delivered whatever grabs other clients hold, once the client has announced
// X Input 2.1, and they come for XTest's injected keys as for typed ones.
class PressListener {
public:
    static Result<std::unique_ptr<PressListener>> open() {
        auto opened = x11::Connection::open();
        if (!opened) return fail(opened.error());
        std::unique_ptr<x11::Connection> connection = std::move(opened).value();
        Display* display = connection->display();
        int opcode = 0, first_event = 0, first_error = 0;
        if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error))
            return fail("the X server has no X Input extension");
        int major = 2, minor = 1;
        if (XIQueryVersion(display, &major, &minor) != Success || major < 2 ||
            (major == 2 && minor < 1))
            return fail("the X server has no X Input 2.1");
        unsigned char bits[XIMaskLen(XI_RawKeyPress)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        x11::ErrorTrap trap(display);
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        // Synchronous: the selection is in force before the caller's next snapshot.
        if (const int code = trap.sync_and_take())
            return fail("raw key events refused: " + x11::error_text(display, code));
        if (!connection->alive()) return fail("the X server went away");
        auto listener =
            std::unique_ptr<PressListener>(new PressListener(std::move(connection), opcode));
        if (!listener->stop_.valid()) return fail("no eventfd for the stop request");
        return listener;
    }

    bool alive() const { return connection_->alive(); }

    // True on a press (or once the connection is lost, so the caller samples); false at the
    // timeout or on a stop request.
    bool wait(std::chrono::milliseconds timeout, const std::stop_token& stop) {
        // A stop that woke an earlier wait after it had returned must not end this one.
        stop_.clear();
        std::stop_callback on_stop(stop, [this] { stop_.signal(); });
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Display* display = connection_->display();
        while (true) {
            if (take_presses() || !alive()) return true;
            if (stop.stop_requested()) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            poll(fds, 2, static_cast<int>(left.count()));
        }
    }

private:
    PressListener(std::unique_ptr<x11::Connection> connection, int opcode)
        : connection_(std::move(connection)), opcode_(opcode) {}

    // Drains what has arrived; whether a raw key press was among it.
    bool take_presses() {
        Display* display = connection_->display();
        bool pressed = false;
        while (alive() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == GenericEvent && event.xcookie.extension == opcode_ &&
                event.xcookie.evtype == XI_RawKeyPress)
                pressed = true;
        }
        return pressed;
    }

    std::unique_ptr<x11::Connection> connection_;
    int opcode_;
    WakeFd stop_;
};

// The calling thread's listener, opened on its first wait and again after the server was lost;
// tried at most every few seconds, since a server without X Input 2.1 will not grow one.
struct ThreadListener {
    std::unique_ptr<PressListener> listener;
    std::chrono::steady_clock::time_point last_attempt{};

    PressListener* get() {
        if (listener && listener->alive()) return listener.get();
        listener.reset();
        const auto now = std::chrono::steady_clock::now();
        if (last_attempt != std::chrono::steady_clock::time_point{} &&
            now - last_attempt < std::chrono::seconds(5))
            return nullptr;
        last_attempt = now;
        auto opened = PressListener::open();
        if (opened) listener = std::move(opened).value();
        return listener.get();
    }
};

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

bool X11KeyState::wait_for_key_press(std::chrono::milliseconds timeout, std::stop_token stop) {
    thread_local ThreadListener mine;
    PressListener* listener = mine.get();
    // Nothing to listen on: the caller goes on sampling at its own pace, as the contract says.
    if (!listener) return true;
    return listener->wait(timeout, stop);
}

}  // namespace nelta
