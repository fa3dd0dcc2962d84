#include "platform/linux/x11_connection.h"

#include <chrono>
#include <map>
#include <mutex>

namespace nelta::x11 {
namespace {

struct ConnectionState {
    int traps = 0;        // nested ErrorTraps on this connection
    int first_error = 0;  // first error code caught while trapping
    bool dead = false;    // the server went away
    uint64_t mapping_changes = 0;  // keyboard mapping changes seen
};

// Xlib's handlers are process-wide, so what they learn about each connection is kept here,
// keyed by the Display they report. Only connections opened through this module are listed.
struct Registry {
    std::mutex mutex;
    std::map<Display*, ConnectionState> connections;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

int on_error(Display* display, XErrorEvent* event) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.connections.find(display);
    if (it != r.connections.end() && it->second.traps > 0 && it->second.first_error == 0) {
        it->second.first_error = event->error_code;
    }
    // Errors outside a trap come from requests whose outcome nobody waits for (a window that
    // vanished while we looked at it): ignored, never fatal.
    return 0;
}

int on_io_error(Display* display) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.connections.find(display); it != r.connections.end()) it->second.dead = true;
    return 0;
}

// Called by Xlib instead of exit() once the I/O error handler has returned.
void on_io_error_exit(Display* display, void*) {
    on_io_error(display);
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(on_error);
        XSetIOErrorHandler(on_io_error);
    });
}

// Owns the calling thread's connection and closes it when the thread ends.
struct ThreadConnection {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point last_attempt{};
};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open() {
    install_handlers();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return fail("cannot open the X display");
    XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.connections[display] = ConnectionState{};
    }
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() {
    XCloseDisplay(display_);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.connections.erase(display_);
}

bool Connection::alive() const {
    return x11::alive(display_);
}

bool alive(Display* display) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.connections.find(display);
    return it != r.connections.end() && !it->second.dead;
}

uint64_t keyboard_mapping_changes(Display* display) {
    uint64_t seen = 0;
    XEvent event;
    while (alive(display) && XCheckTypedEvent(display, MappingNotify, &event)) {
        XRefreshKeyboardMapping(&event.xmapping);
        ++seen;
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.connections.find(display);
    if (it == r.connections.end()) return seen;
    it->second.mapping_changes += seen;
    return it->second.mapping_changes;
}

Display* thread_display() {
    thread_local ThreadConnection mine;
    if (mine.connection && mine.connection->alive()) return mine.connection->display();
    mine.connection.reset();
    const auto now = std::chrono::steady_clock::now();
    if (mine.last_attempt != std::chrono::steady_clock::time_point{} &&
        now - mine.last_attempt < std::chrono::seconds(1)) {
        return nullptr;
    }
    mine.last_attempt = now;
    auto opened = Connection::open();
    if (!opened) return nullptr;
    mine.connection = std::move(opened).value();
    return mine.connection->display();
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);  // earlier requests' errors are not ours
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto& state = r.connections[display_];
    if (state.traps++ == 0) state.first_error = 0;
}

ErrorTrap::~ErrorTrap() {
    XSync(display_, False);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto& state = r.connections[display_];
    if (--state.traps == 0) state.first_error = 0;
}

int ErrorTrap::sync_and_take() {
    XSync(display_, False);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto& state = r.connections[display_];
    const int code = state.first_error;
    state.first_error = 0;
    return code;
}

std::string error_text(Display* display, int code) {
    char buffer[256] = {};
    XGetErrorText(display, code, buffer, sizeof buffer);
    return buffer;
}

}  // namespace nelta::x11
