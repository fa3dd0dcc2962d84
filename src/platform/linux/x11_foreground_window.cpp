/*
 * Finds the window the user is working in and gathers its title, class, process id and executable
 * path. foreground() settles on one window id first, from the window manager's announcement or
 * else from the input focus, then passes that id to one helper per detail. Property reads go
 * through get_property, which copies Xlib's buffer and frees it, so its callers own no Xlib
 * memory. The helpers report a failed request as an empty result and leave X errors to the trap
 * foreground() sets up before calling them.
 */
#include "platform/linux/x11_foreground_window.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/text_encoding.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_headers.h"

namespace nelta {
namespace {

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;  // items of `format` bits, packed as Xlib returns them (32 bits as long)
    unsigned long items = 0;
};

// No value means the property is absent or the request failed. A property of another type than the
// one asked for still comes back, with its real type but no items, so callers check format and
// item count before using the bytes.
std::optional<Property> get_property(Display* display, Window window, Atom name, Atom type) {
    Atom actual_type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 4 MiB is read and a longer value is cut there.
    const int status = XGetWindowProperty(display, window, name, 0, 1 << 20, False, type,
                                          &actual_type, &format, &items, &remaining, &data);
    if (status != Success || actual_type == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    Property property{actual_type, format, {}, items};
    if (data) {
        // With 8-byte longs, two items of format 32 fill 16 bytes, while two of format 16 fill 4.
        const size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
        property.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
        XFree(data);
    }
    return property;
}

std::optional<unsigned long> get_cardinal(Display* display, Window window, Atom name, Atom type) {
    const auto property = get_property(display, window, name, type);
    // Format 32 and at least one item guarantee the bytes hold the full long that memcpy reads;
    // later items are ignored.
    if (!property || property->format != 32 || property->items == 0) return std::nullopt;
    unsigned long value = 0;
    std::memcpy(&value, property->bytes.data(), sizeof value);
    return value;
}

Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

bool has_wm_state(Display* display, Window window) {
    return get_property(display, window, atom(display, "WM_STATE"), AnyPropertyType).has_value();
}

// The application's own window inside a window-manager frame: the first descendant with
// WM_STATE, breadth first; the window itself when none has it.
Window client_window(Display* display, Window top) {
    std::vector<Window> level{top};
    // Looks at top itself and three generations below it, which bounds the number of requests.
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window w : level) {
            if (has_wm_state(display, w)) return w;
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            // A window that vanished since its parent was listed fails here and adds no children.
            if (XQueryTree(display, w, &root, &parent, &children, &count) && children) {
                next.insert(next.end(), children, children + count);
                XFree(children);
            }
        }
        level = std::move(next);
    }
    return top;
}

// Without a window manager that names the active window: the focus, up to its top-level window.
Window focused_top_level(Display* display) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // PointerRoot means the focus follows the pointer, so there is no particular window to climb
    // from.
    if (focus == None || focus == PointerRoot) return None;
    const Window root_window = DefaultRootWindow(display);
    Window current = focus;
    while (true) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count)) return None;
        if (children) XFree(children);
        // With focus F inside client C inside frame W, current goes F, C, W and stops, since W's
        // parent is the root. A parent of None means current is the root itself, rejected below.
        if (parent == root_window || parent == None) break;
        current = parent;
    }
    if (current == root_window) return None;
    return client_window(display, current);
}

std::string window_title(Display* display, Window window) {
    const Atom utf8 = atom(display, "UTF8_STRING");
    if (auto name = get_property(display, window, atom(display, "_NET_WM_NAME"), utf8);
        name && name->format == 8 && !name->bytes.empty()) {
        return valid_utf8(name->bytes);
    }
    auto name = get_property(display, window, XA_WM_NAME, AnyPropertyType);
    if (!name || name->format != 8) return {};
    if (name->type == XA_STRING) return latin1_to_utf8(name->bytes);
    if (name->type == atom(display, "COMPOUND_TEXT")) {
        // Borrows the bytes of name, which must stay alive until the conversion is done.
        XTextProperty text{reinterpret_cast<unsigned char*>(name->bytes.data()), name->type, 8,
                           name->items};
        char** list = nullptr;
        int count = 0;
        std::string out;
        // A positive result counts characters that could not be converted and still yields a list;
        // negative ones are errors, and the raw bytes are used instead.
        if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list) {
            for (int i = 0; i < count; ++i) out += list[i];
            XFreeStringList(list);
            return valid_utf8(out);
        }
    }
    return valid_utf8(name->bytes);
}

std::string window_class(Display* display, Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return {};
    std::string out = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return valid_utf8(out);
}

// _NET_WM_PID as the client states it, else the server's knowledge of the client's process.
std::optional<uint32_t> window_pid(Display* display, Window window) {
    if (auto pid = get_cardinal(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL);
        pid && *pid > 0) {
        return static_cast<uint32_t>(*pid);
    }
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    std::optional<uint32_t> pid;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
        // If several positive pids are returned, the last one wins.
        for (long i = 0; i < count; ++i) {
            const pid_t p = XResGetClientPid(&values[i]);
            if (p > 0) pid = static_cast<uint32_t>(p);
        }
        XResClientIdsDestroy(count, values);
    }
    return pid;
}

// Empty when the link cannot be read, for example because the process has ended or belongs to
// another user.
std::string executable_of(uint32_t pid) {
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : path.string();
}

}  // namespace

std::optional<ForegroundWindowInfo> X11ForegroundWindow::foreground() {
    Display* display = x11::thread_display();
    if (!display) return std::nullopt;
    // The window may vanish between two requests; its errors end in "not known", not a crash.
    x11::ErrorTrap trap(display);

    Window window = None;
    if (auto active = get_cardinal(display, DefaultRootWindow(display),
                                   atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW)) {
        window = static_cast<Window>(*active);
    }
    // Reached both when the property is missing and when it holds None.
    if (window == None) window = focused_top_level(display);
    if (window == None || !x11::alive(display)) return std::nullopt;

    ForegroundWindowInfo info;
    info.id = window;
    info.title = window_title(display, window);
    info.class_name = window_class(display, window);
    info.process_id = window_pid(display, window);
    if (info.process_id) info.executable_path = executable_of(*info.process_id);
    // A window destroyed midway would leave some fields filled and others empty, so the whole
    // answer is dropped.
    if (trap.sync_and_take() == BadWindow) return std::nullopt;
    return info;
}

}  // namespace nelta
