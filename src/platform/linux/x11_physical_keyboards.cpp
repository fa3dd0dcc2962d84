/*
 * Walks the X Input device list, asks each non-XTEST keyboard for its state and merges the answers
 * into one set of key codes. An error trap spans the loop, so one refused device costs only its
 * own keys, while a lost connection voids the whole result.
 */
#include "platform/linux/x11_physical_keyboards.h"

#include <memory>
#include <string_view>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_headers.h"

namespace nelta::x11 {

namespace {

// The server gives every master keyboard an XTEST slave ("Virtual core XTEST keyboard") that
// carries the injected key events; only its name tells it from a keyboard someone types on.
bool is_xtest_device(const char* name) {
    return name && std::string_view(name).find("XTEST") != std::string_view::npos;
}

// Class records vary in size, so each record's length leads to the next. Key code 37, for example,
// is bit 5 of byte 4.
void add_keys_down(const XDeviceState& state, std::bitset<256>& down) {
    const auto* cls = state.data;
    for (int i = 0; i < state.num_classes && cls; ++i) {
        if (cls->c_class == KeyClass) {
            const auto& keys = *reinterpret_cast<const XKeyState*>(cls);
            for (size_t code = 0; code < down.size(); ++code) {
                if (keys.keys[code / 8] & (1 << (code % 8))) down.set(code);
            }
        }
        // A zero length would keep the walk on the same record.
        if (cls->length == 0) break;
        cls = reinterpret_cast<const XInputClass*>(reinterpret_cast<const char*>(cls) +
                                                   cls->length);
    }
}

}  // namespace

std::optional<std::bitset<256>> physical_keys_down(Display* display) {
    if (!display || !alive(display)) return std::nullopt;
    int opcode = 0, first_event = 0, first_error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error))
        return std::nullopt;
    // A keyboard unplugged between the listing and the question is refused: skipped, not fatal.
    ErrorTrap trap(display);

    int count = 0;
    const auto free_list = [](XDeviceInfo* list) { XFreeDeviceList(list); };
    std::unique_ptr<XDeviceInfo, decltype(free_list)> devices(XListInputDevices(display, &count),
                                                              free_list);
    if (!devices) return std::nullopt;

    const auto close = [display](XDevice* device) { XCloseDevice(display, device); };
    const auto free_state = [](XDeviceState* state) { XFreeDeviceState(state); };
    std::bitset<256> down;
    for (int i = 0; i < count; ++i) {
        const XDeviceInfo& info = devices.get()[i];
        // Master keyboards are listed with another use value and drop out here; they would mix in
        // the injected keys.
        if (info.use != IsXExtensionKeyboard || is_xtest_device(info.name)) continue;
        std::unique_ptr<XDevice, decltype(close)> device(XOpenDevice(display, info.id), close);
        if (!device) continue;
        // Declared after the device, so the state is freed before the device is closed.
        std::unique_ptr<XDeviceState, decltype(free_state)> state(
            XQueryDeviceState(display, device.get()), free_state);
        if (state) add_keys_down(*state, down);
    }
    // Queries on a dead connection yield nothing, which would otherwise pass for "no key held".
    if (!alive(display)) return std::nullopt;
    return down;
}

}  // namespace nelta::x11
