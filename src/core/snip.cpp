/*
 * Turns a rectangle dragged on the overlay into text in the bar. The overlay's position places the
 * rectangle on the screen, the overlay is hidden, the pixels are captured and recognised, and the
 * bar is sent either the text or an error before it is shown. The steps after the overlay check
 * share one Result, so snip_capture reports their failures in a single place. Capturing runs on
 * the pool, opening and cancelling inline.
 */
#include "core/snip.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/app.h"
#include "core/commands.h"
#include "core/ocr.h"
#include "core/windows.h"
#include "util/unicode.h"

namespace nelta {
namespace {

// The overlay needs this long to disappear from the screen before the capture.
constexpr std::chrono::milliseconds kHideSettle{120};

// One decimal for the log: 12.34 becomes "12.3". snprintf cuts off a number too long for the
// buffer instead of writing past its end.
std::string fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The shortest text that reads back as the same value: 1.5 gives "1.5" and 2.0 gives "2". to_chars
// writes no terminator, so the string is built up to the returned end.
std::string plain(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// NaN is sorted out first because clamp lets it through and converting it to an integer is
// undefined. Clamping before the cast does the same for large values: 3e9 becomes 2147483647.
// Halves round away from zero, so -0.5 becomes -1.
int32_t whole_pixel(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<int32_t>(std::round(std::clamp<double>(
        value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
}

// Everything after the overlay was found: the text, or the message the flow fails with.
Result<std::string> capture_and_recognize(App& app, const SnipRequest& request) {
    Shell& shell = app.services.shell;
    // The position is read before the overlay is hidden, and a failure here leaves the overlay on
    // the screen.
    auto geometry = shell.window_geometry(kSnipLabel);
    if (!geometry) return fail(geometry.error());
    const ScreenArea region =
        snip_region(whole_pixel(geometry->position.x), whole_pixel(geometry->position.y), request);
    (void)shell.hide_window(kSnipLabel);
    app.services.clock.sleep_for(kHideSettle);

    auto image = capture_region(app, region);
    // The prefix marks errors of the capture step; geometry and recognition errors pass through as
    // they are.
    if (!image) return fail("screen capture: " + image.error());
    app.log("snip: captured " + std::to_string(image->width) + "x" + std::to_string(image->height));

    auto text = recognize_snip_text(app, *image);
    if (!text) return fail(text.error());
    // Text of white space alone counts as no text. Trimming serves only this test: the text handed
    // on keeps its surrounding white space.
    if (trim_white_space(*text).empty()) return fail(kNoTextFound);
    return std::move(text).value();
}

}  // namespace

Result<RgbaImage> capture_region(App& app, const ScreenArea& region) {
    auto monitors = app.services.screen.monitors();
    if (!monitors) return fail(monitors.error());
    // The choice is an index into the monitor list, and it is empty when there is no monitor to
    // choose.
    const auto chosen = monitor_for_region(*monitors, region);
    if (!chosen) return fail("no monitors found");
    // A rectangle dragged across two monitors yields only the part on the chosen one, so the image
    // can be smaller than the region asked for.
    return app.services.screen.capture(crop_to_monitor(region, (*monitors)[*chosen]));
}

Status snip_capture(App& app, const SnipRequest& request) {
    // The one failure that sends no event and does not show the bar; the later ones do both.
    if (!app.services.shell.window_exists(kSnipLabel)) return fail("no overlay");
    app.log("snip: region " + fixed(request.x) + "," + fixed(request.y) + " " + fixed(request.w) +
            "x" + fixed(request.h) + " @" + plain(request.scale));

    auto text = capture_and_recognize(app, request);
    if (text) {
        // The event goes out first so the bar has its text by the time it appears.
        app.emit_to(kBarLabel, "nelta:read", Json{{"text", *text}, {"source", kSnipSource}});
        show_bar(app);
        return {};
    }
    // The log, the bar and the caller all get the same message, and the bar is shown on failure
    // too, so that the message can be seen.
    app.log("snip: failed: " + text.error());
    app.emit_to(kBarLabel, "nelta:read-error", Json(text.error()));
    show_bar(app);
    return fail(text.error());
}

void snip_cancel(App& app) {
    if (app.services.shell.window_exists(kSnipLabel))
        (void)app.services.shell.hide_window(kSnipLabel);
}

void install_snip(App&, CommandRegistry& registry) {
    registry.add("snip_open", Execution::Inline, [](App& a, const CommandCall&) -> Result<Json> {
        show_snip_overlay(a);
        return Json(nullptr);
    });
    // Cancelling answers null even when there is no overlay or hiding it fails.
    registry.add("snip_cancel", Execution::Inline, [](App& a, const CommandCall&) -> Result<Json> {
        snip_cancel(a);
        return Json(nullptr);
    });
    // Capture and recognition block for a while: on the pool, never on the event loop.
    registry.add(
        "snip_capture", Execution::Pool, [](App& a, const CommandCall& call) -> Result<Json> {
            const Json& args = call.args;
            return null_or_error(
                snip_capture(a, SnipRequest{args["x"].get<double>(), args["y"].get<double>(),
                                            args["w"].get<double>(), args["h"].get<double>(),
                                            args["scale"].get<double>()}));
        });
}

}  // namespace nelta
