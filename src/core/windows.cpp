#include "core/windows.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/app.h"
#include "core/commands.h"

namespace nelta {

void create_bar_window(App& app) {
    WindowOptions bar;
    bar.label = kBarLabel;
    bar.url = "index.html?view=bar";
    bar.title = "Nelta";
    bar.width = 544;
    bar.height = 80;
    bar.resizable = false;
    bar.decorations = false;
    bar.shadow = false;
    bar.transparent = true;
    bar.always_on_top = true;
    bar.skip_taskbar = true;
    bar.visible = false;
    bar.focus_on_show = false;  // the application being read keeps the keyboard focus
    if (auto created = app.services.shell.create_window(bar); !created) {
        app.log("bar window failed: " + created.error());
    }
}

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
    int64_t left = 0, top = 0, right = 1920, bottom = 1080;
    if (const auto monitors = shell.monitors(); !monitors.empty()) {
        left = top = std::numeric_limits<int64_t>::max();
        right = bottom = std::numeric_limits<int64_t>::min();
        for (const auto& m : monitors) {
            left = std::min<int64_t>(left, m.x);
            top = std::min<int64_t>(top, m.y);
            right = std::max<int64_t>(right, int64_t{m.x} + m.width);
            bottom = std::max<int64_t>(bottom, int64_t{m.y} + m.height);
        }
    }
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
