// The keys held on the user's own keyboards, read per device through the X Input extension.
// The server's combined key map (XQueryKeymap) also follows the XTEST device that injected events
// come from, so after an injected release it shows a key up that the user still holds down; each
// keyboard device keeps its own state, which an injected event does not touch.
#pragma once

#include <bitset>
#include <optional>

// Xlib's display type, declared rather than included: this header reaches the key state's and
// the injector's headers, and the X headers' macros (None, Bool, ...) would come along.
typedef struct _XDisplay Display;

namespace nelta::x11 {

// Keys down on any keyboard that is not an XTEST device, by key code; none when the extension
// is missing or the connection fails. A few round trips per keyboard: for single questions, not
// for polling. Safe from several threads, each on its own connection.
std::optional<std::bitset<256>> physical_keys_down(Display* display);

}  // namespace nelta::x11
