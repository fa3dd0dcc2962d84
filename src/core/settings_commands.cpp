/*
 * Changes the settings record and carries each change to the places that depend on it: the
 * registered hotkeys, the settings file, the system's login item and the bar. A full save tries
 * the hotkeys first, then the file, and replaces the live record only once both have accepted.
 * Finishing onboarding and switching the login item instead edit the live record and write it
 * within one access to that record. The command handlers at the end turn JSON arguments into these
 * calls.
 */
#include "core/settings_commands.h"

#include "core/app.h"
#include "core/commands.h"
#include "core/settings.h"
#include "core/windows.h"

namespace nelta {
namespace {

// Without a registration hook a changed hotkey is refused with this error; a save that leaves both
// hotkeys alone never gets here.
Status register_hotkeys(App& app, const std::string& read_hotkey) {
    if (!app.register_hotkeys) return fail("hotkey registration is unavailable");
    return app.register_hotkeys(read_hotkey);
}

Status write_settings(App& app, const Settings& settings) {
    return save_settings_file(app.config_dir(), app.services.credentials, settings,
                              [&app](std::string_view line) { app.log(line); });
}

}  // namespace

Status save_settings(App& app, const Settings& next) {
    // Both old hotkeys are copied out now, because the live snip hotkey is overwritten below and
    // the rollback still needs its former value.
    auto& live = app.state().settings;
    const auto [old_hotkey, old_snip] =
        live.with([](const Settings& s) { return std::pair{s.hotkey, s.snipHotkey}; });

    if (next.hotkey != old_hotkey || next.snipHotkey != old_snip) {
        // Registration reads the snip hotkey from the live record, so it goes in first.
        live.with([&](Settings& s) { s.snipHotkey = next.snipHotkey; });
        if (auto registered = register_hotkeys(app, next.hotkey); !registered) {
            // The old snip hotkey has to be back in the record before the old read hotkey is
            // registered again, since registration reads it from there. The result of that second
            // attempt is dropped: the caller gets the error of the first.
            live.with([&](Settings& s) { s.snipHotkey = old_snip; });
            (void)register_hotkeys(app, old_hotkey);
            return registered;
        }
    }

    // The file comes before memory: if it cannot be written, the record as a whole is not replaced
    // and the bar gets no event.
    if (auto written = write_settings(app, next); !written) return written;
    live.set(next);
    app.emit_to(kBarLabel, "nelta:settings", settings_to_json(next));
    return {};
}

Status finish_onboarding(App& app) {
    // Setting the flag, writing and copying happen in one access, so the bar is later sent exactly
    // the settings that were written.
    auto written = app.state().settings.with([&](Settings& s) -> std::pair<Status, Settings> {
        s.onboarded = true;
        return {write_settings(app, s), s};
    });
    // A failed write ends the command with the onboarding window still open.
    if (!written.first) return written.first;
    app.emit_to(kBarLabel, "nelta:settings", settings_to_json(written.second));
    if (app.services.shell.window_exists(kOnboardingLabel)) {
        (void)app.services.shell.close_window(kOnboardingLabel);
    }
    return {};
}

Status set_launch_at_login(App& app, bool enabled) {
    // The system goes first: if it refuses the login item, the record and the file keep their old
    // value.
    if (auto applied = app.services.shell.set_login_item(enabled); !applied) return applied;
    return app.state().settings.with([&](Settings& s) {
        s.launchAtLogin = enabled;
        return write_settings(app, s);
    });
}

void register_settings_commands(CommandRegistry& registry) {
    // With {"defaults": true} the answer is the record a fresh install starts from: the views take
    // the defaults from here rather than keeping copies of them.
    registry.add("get_settings", Execution::Inline, [](App& app, const CommandCall& call) -> Result<Json> {
        // A missing argument, null and false all lead to the live record; a value such as "yes" is
        // an error rather than being taken for false.
        const auto defaults = call.args.find("defaults");
        const bool given = defaults != call.args.end() && !defaults->is_null();
        if (given && !defaults->is_boolean()) {
            return fail("command get_settings: argument `defaults` must be a boolean");
        }
        if (given && defaults->get<bool>()) return settings_to_json(default_settings());
        return settings_to_json(app.state().settings.get());
    });
    registry.add("save_settings", Execution::Inline,
                 [](App& app, const CommandCall& call) -> Result<Json> {
                     // A record that does not parse is refused before any hotkey or file is
                     // touched.
                     auto next = settings_from_json(call.args["settings"]);
                     if (!next) return fail("command save_settings: argument `settings`: " + next.error());
                     return null_or_error(save_settings(app, *next));
                 });
    registry.add("finish_onboarding", Execution::Inline,
                 [](App& app, const CommandCall&) -> Result<Json> {
                     return null_or_error(finish_onboarding(app));
                 });
    registry.add("set_launch_at_login", Execution::Inline,
                 [](App& app, const CommandCall& call) -> Result<Json> {
                     return null_or_error(set_launch_at_login(app, call.args["enabled"].get<bool>()));
                 });
}

}  // namespace nelta
