// The snip flow: the overlay's commands, the capture of the dragged region from the screen, its
// recognition and the hand-off of the text to the bar.
#pragma once

#include "core/geometry.h"
#include "platform/rgba_image.h"
#include "platform/screen.h"
#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;

inline constexpr const char* kSnipSource = "Screen snip";
inline constexpr const char* kNoTextFound = "No text found in that area.";

// The region's pixels, cut to the monitor that holds its centre (else the first monitor); fails
// with the monitor query's or the capture's description. Blocks: call it on a worker thread.
Result<RgbaImage> capture_region(App& app, const ScreenArea& region);

// Hides the overlay, captures the dragged rectangle, recognises its text and sends it to the bar.
// Fails with "no overlay" at once, or with the message the bar was also sent as "nelta:read-error".
// Blocks: call it on a worker thread.
Status snip_capture(App& app, const SnipRequest& request);

// Hides the overlay when it exists.
void snip_cancel(App& app);

// Registers "snip_open", "snip_capture" and "snip_cancel".
void install_snip(App& app, CommandRegistry& registry);

}  // namespace nelta
