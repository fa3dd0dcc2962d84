#include "platform/linux/x11_physical_keyboards.h"

#include <dlfcn.h>

#include <string_view>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_headers.h"

namespace nelta::x11 {

struct PhysicalKeyboards::Library {
    struct Unload {
        void operator()(void* handle) const { dlclose(handle); }
    };
    std::unique_ptr<void, Unload> handle;
    decltype(&XListInputDevices) list_devices = nullptr;
    decltype(&XFreeDeviceList) free_device_list = nullptr;
    decltype(&XOpenDevice) open_device = nullptr;
    decltype(&XCloseDevice) close_device = nullptr;
    decltype(&XQueryDeviceState) query_device_state = nullptr;
    decltype(&XFreeDeviceState) free_device_state = nullptr;

    static std::unique_ptr<const Library> load() {
        auto library = std::make_unique<Library>();
        library->handle.reset(dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL));
        if (!library->handle) return nullptr;
        const bool complete = library->resolve(library->list_devices, "XListInputDevices") &&
                              library->resolve(library->free_device_list, "XFreeDeviceList") &&
                              library->resolve(library->open_device, "XOpenDevice") &&
                              library->resolve(library->close_device, "XCloseDevice") &&
                              library->resolve(library->query_device_state, "XQueryDeviceState") &&
                              library->resolve(library->free_device_state, "XFreeDeviceState");
        if (!complete) return nullptr;
        return library;
    }

    template <class Function>
    bool resolve(Function& function, const char* name) {
        function = reinterpret_cast<Function>(dlsym(handle.get(), name));
        return function != nullptr;
    }
};

namespace {

// The server gives every master keyboard an XTEST slave ("Virtual core XTEST keyboard") that
// carries the injected key events; only its name tells it from a keyboard someone types on.
bool is_xtest_device(const char* name) {
    return name && std::string_view(name).find("XTEST") != std::string_view::npos;
}

void add_keys_down(const XDeviceState& state, std::bitset<256>& down) {
    const auto* cls = state.data;
    for (int i = 0; i < state.num_classes && cls; ++i) {
        if (cls->c_class == KeyClass) {
            const auto& keys = *reinterpret_cast<const XKeyState*>(cls);
            for (size_t code = 0; code < down.size(); ++code) {
                if (keys.keys[code / 8] & (1 << (code % 8))) down.set(code);
            }
        }
        if (cls->length == 0) break;
        cls = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(cls) +
                                                   cls->length);
    }
}

}  // namespace

PhysicalKeyboards::PhysicalKeyboards() : library_(Library::load()) {}

PhysicalKeyboards::~PhysicalKeyboards() = default;

std::optional<std::bitset<256>> PhysicalKeyboards::keys_down(Display* display) const {
    if (!library_ || !display || !alive(display)) return std::nullopt;
    const Library& xi = *library_;
    // A keyboard unplugged between the listing and the question is refused: skipped, not fatal.
    ErrorTrap trap(display);

    int count = 0;
    const auto free_list = [&xi](XDeviceInfo* list) { xi.free_device_list(list); };
    std::unique_ptr<XDeviceInfo, decltype(free_list)> devices(xi.list_devices(display, &count),
                                                              free_list);
    if (!devices) return std::nullopt;

    const auto close = [&xi, display](XDevice* device) { xi.close_device(display, device); };
    const auto free_state = [&xi](XDeviceState* state) { xi.free_device_state(state); };
    std::bitset<256> down;
    for (int i = 0; i < count; ++i) {
        const XDeviceInfo& info = devices.get()[i];
        if (info.use != IsXExtensionKeyboard || is_xtest_device(info.name)) continue;
        std::unique_ptr<XDevice, decltype(close)> device(xi.open_device(display, info.id), close);
        if (!device) continue;
        std::unique_ptr<XDeviceState, decltype(free_state)> state(
            xi.query_device_state(display, device.get()), free_state);
        if (state) add_keys_down(*state, down);
    }
    if (!alive(display)) return std::nullopt;
    return down;
}

}  // namespace nelta::x11
