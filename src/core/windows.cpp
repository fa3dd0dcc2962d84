/*
 * Drives the bar, hub, onboarding and snip windows through app.services.shell, which finds each by
 * its label, so no window handle or other state is kept here. The bar is created hidden and
 * afterwards only placed, resized, shown and hidden, while the other three are looked up by label
 * and created when absent. A window that cannot be created is logged and not reported to the
 * caller. The commands registered at the end are thin wrappers over the same functions and shell
 * calls.
 */
#include "core/windows.h"

#include <algorithm>
#include <cstdint>

#include "core/app.h"
#include "core/commands.h"
#include "core/geometry.h"
#include "core/read_session.h"

namespace nelta {

// The position is worked out in a callback, so the shell supplies the pointer, the monitors and
// the bar's width at the moment it presents the window.
void show_bar(App& app) {
    const auto place = [](PhysicalPoint pointer, const std::vector<MonitorRect>& monitors, double width) {
        // A width of zero or less falls back to kBarWidth, so the placement is always computed for
        // a bar of real size.
        const BarPosition p = place_bar(pointer, monitors, width > 0 ? width : kBarWidth);
        return PhysicalPoint{double(p.x), double(p.y)};
    };
    // One step on the shell's thread: the bar must be up as soon as the text is there.
    if (auto shown = app.services.shell.present_near_pointer(kBarLabel, place);
        !shown && shown.error() != kWindowNotFound) {
        // A bar window that does not exist is passed over silently; only other failures are
        // logged.
        app.log("bar show failed: " + shown.error());
    }
}

void hide_bar(App& app) {
    // Playback is stopped first, and the result tells whether a read was in progress. Without
    // app.reads it counts as not playing, so hiding an idle bar leaves other applications' audio
    // alone.
    const bool was_playing = app.reads && app.reads->stop_playing();
    if (was_playing && app.state().settings.get().duckAudio && app.restore_other_audio) {
        // Runs on its own thread so that hiding the bar does not wait for the audio to be
        // restored. The thread holds a reference to app, which must outlive it.
        app.start_thread([&app] { app.restore_other_audio(); });
    }
    if (app.services.shell.window_exists(kBarLabel)) (void)app.services.shell.hide_window(kBarLabel);
}

void create_bar_window(App& app) {
    WindowOptions bar;
    bar.label = kBarLabel;
    bar.url = "index.html?view=bar";
    bar.title = "Nelta";
    bar.width = kBarWidth;
    bar.height = 80;
    bar.resizable = false;
    bar.decorations = false;
    bar.shadow = false;
    bar.transparent = true;
    bar.always_on_top = true;
    bar.skip_taskbar = true;
    // Stays hidden until show_bar has a position for it.
    bar.visible = false;
    bar.focus_on_show = false;  // the application being read keeps the keyboard focus
    if (auto created = app.services.shell.create_window(bar); !created) {
        app.log("bar window failed: " + created.error());
    }
}

// The tab reaches the page in one of two ways: an existing hub gets it as an event, a new one
// reads it from its address, such as "index.html?view=hub&tab=stats".
void open_hub(App& app, const std::string& tab) {
    Shell& shell = app.services.shell;
    if (shell.window_exists(kHubLabel)) {
        // Each step is best-effort: a half-raised hub is still better than none.
        (void)shell.show_window(kHubLabel);
        (void)shell.unminimize_window(kHubLabel);
        (void)shell.focus_window(kHubLabel);
        app.emit_to(kHubLabel, "nelta:hub-tab", Json(tab));
        return;
    }
    WindowOptions hub;
    hub.label = kHubLabel;
    hub.url = "index.html?view=hub&tab=" + tab;
    hub.title = "Nelta";
    hub.width = 1180;
    hub.height = 940;
    hub.min_width = 760;
    hub.min_height = 560;
    if (auto created = shell.create_window(hub); !created) {
        app.log("hub window failed: " + created.error());
    }
}

void open_onboarding(App& app) {
    Shell& shell = app.services.shell;
    if (shell.window_exists(kOnboardingLabel)) {
        (void)shell.show_window(kOnboardingLabel);
        (void)shell.focus_window(kOnboardingLabel);
        return;
    }
    WindowOptions onboarding;
    onboarding.label = kOnboardingLabel;
    onboarding.url = "index.html?view=onboarding";
    onboarding.title = "Welcome to Nelta";
    onboarding.width = 640;
    onboarding.height = 560;
    onboarding.resizable = false;
    if (auto created = shell.create_window(onboarding); !created) {
        app.log("onboarding window failed: " + created.error());
    }
}

void show_snip_overlay(App& app) {
    Shell& shell = app.services.shell;
    // This rectangle is used only when the shell reports no monitors.
    int64_t left = 0, top = 0, right = 1920, bottom = 1080;
    if (const auto monitors = shell.monitors(); !monitors.empty()) {
        // Starting from the opposite extremes lets the first monitor replace all four edges. With
        // 1920x1080 at 0,0 and 1280x1024 at -1280,0 the union runs from -1280 to 1920, so it is
        // 3200 wide and 1080 high.
        left = top = std::numeric_limits<int64_t>::max();
        right = bottom = std::numeric_limits<int64_t>::min();
        for (const auto& m : monitors) {
            left = std::min<int64_t>(left, m.x);
            top = std::min<int64_t>(top, m.y);
            // Widened before adding, so the sum is done in 64 bits.
            right = std::max<int64_t>(right, int64_t{m.x} + m.width);
            bottom = std::max<int64_t>(bottom, int64_t{m.y} + m.height);
        }
    }
    // An existing overlay is reused. The move and resize below run in both cases, so it follows
    // monitors that changed since it was created.
    if (!shell.window_exists(kSnipLabel)) {
        WindowOptions snip;
        snip.label = kSnipLabel;
        snip.url = "index.html?view=snip";
        snip.title = "Nelta snip";
        snip.physical_geometry = true;
        snip.width = static_cast<double>(right - left);
        snip.height = static_cast<double>(bottom - top);
        snip.position = PhysicalPoint{static_cast<double>(left), static_cast<double>(top)};
        snip.resizable = false;
        snip.decorations = false;
        snip.transparent = true;
        snip.always_on_top = true;
        snip.visible = false;
        if (auto created = shell.create_window(snip); !created) {
            app.log("snip: window failed: " + created.error());
            return;
        }
    }
    const auto clamp_size = [](int64_t v) {
        // A negative extent becomes 0, and a huge one stops at the 32-bit unsigned maximum.
        return std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max());
    };
    const int64_t width = clamp_size(right - left);
    const int64_t height = clamp_size(bottom - top);
    (void)shell.move_window(kSnipLabel,
                            PhysicalPoint{static_cast<double>(left), static_cast<double>(top)});
    (void)shell.resize_window(kSnipLabel, static_cast<double>(width), static_cast<double>(height),
                              /*physical=*/true);
    (void)shell.show_window(kSnipLabel);
    (void)shell.focus_window(kSnipLabel);
    app.log("snip: overlay shown at " + std::to_string(left) + "," + std::to_string(top) + " " +
            std::to_string(width) + "x" + std::to_string(height));
}

void register_window_commands(CommandRegistry& registry) {
    registry.add("hide_bar", Execution::Inline, [](App& app, const CommandCall&) -> Result<Json> {
        hide_bar(app);
        return Json(nullptr);
    });
    // Sizes are given in logical units here, unlike the snip overlay's physical ones.
    registry.add("resize_bar", Execution::Inline, [](App& app, const CommandCall& call) -> Result<Json> {
        (void)app.services.shell.resize_window(kBarLabel, call.args["width"].get<double>(),
                                               call.args["height"].get<double>(), /*physical=*/false);
        return Json(nullptr);
    });
    // The desktop's own accessibility settings (one page: a screen-capture pane has no
    // counterpart here); where they cannot be opened, the card shows why.
    registry.add("open_accessibility_settings", Execution::Inline,
                 [](App& app, const CommandCall&) -> Result<Json> {
                     // The one command here that passes a shell failure back to its caller.
                     if (auto opened = app.services.shell.open_accessibility_settings(); !opened) {
                         return fail(opened.error());
                     }
                     return Json(nullptr);
                 });
    registry.add("open_hub", Execution::Inline, [](App& app, const CommandCall& call) -> Result<Json> {
        open_hub(app, call.args["tab"].get<std::string>());
        return Json(nullptr);
    });
    registry.add("open_settings", Execution::Inline, [](App& app, const CommandCall&) -> Result<Json> {
        open_hub(app, "settings");
        return Json(nullptr);
    });
    registry.add("open_onboarding", Execution::Inline,
                 [](App& app, const CommandCall&) -> Result<Json> {
                     open_onboarding(app);
                     return Json(nullptr);
                 });
}

}  // namespace nelta
