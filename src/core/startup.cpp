#include "core/startup.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "core/app.h"
#include "core/auth.h"
#include "core/capture.h"
#include "core/chord.h"
#include "core/ducking.h"
#include "core/read_log.h"
#include "core/settings.h"
#include "core/tts.h"
#include "core/tts_benchmark.h"
#include "core/windows.h"
#include "util/random.h"

namespace nelta {
namespace {

constexpr std::array<std::string_view, 4> kRetiredVoices = {
    "21m00Tcm4TlvDq8ikWAM", "pNInz6obpgDQGcFmaJgB", "XB0fDUnXU5powFXDhCwa",
    "9BWtsMINqrJLrRacOk9x"};

bool is_retired_voice(const std::string& voice) {
    return std::find(kRetiredVoices.begin(), kRetiredVoices.end(), voice) != kRetiredVoices.end();
}

bool has_arg(const std::vector<std::string>& args, std::string_view wanted) {
    return std::find(args.begin(), args.end(), wanted) != args.end();
}

void write_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Start-up saves are best-effort: without a config directory the record simply stays in memory.
void save_quietly(App& app, const Settings& settings) {
    (void)save_settings_file(app.config_dir(), app.services.credentials, settings,
                             [&app](std::string_view line) { app.log(line); });
}

void register_startup_hotkeys(App& app, const std::string& read_hotkey) {
    if (!app.register_hotkeys) return;
    if (auto registered = app.register_hotkeys(read_hotkey); !registered) {
        write_stderr(registered.error());
        if (auto fallback = app.register_hotkeys(kDefaultReadHotkey); !fallback) {
            write_stderr(fallback.error());
        }
    }
}

}  // namespace

LaunchMode classify_launch(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--capture-test") {
            LaunchMode mode{LaunchMode::Kind::CaptureTest, std::nullopt};
            if (i + 1 < args.size()) mode.capture_output = args[i + 1];
            return mode;
        }
    }
    if (has_arg(args, "--tts-bench")) return {LaunchMode::Kind::TtsBench, std::nullopt};
    return {};
}

Status run_startup(App& app, const std::vector<std::string>& args) {
    if (has_arg(args, "--speak-test")) start_speak_test(app);
    create_bar_window(app);

    const auto config_dir = app.config_dir();
    Settings settings = load_settings(config_dir, app.services.credentials);

    if (settings.installId.empty()) {
        settings.installId = uuid_v4();
        save_quietly(app, settings);
    }

    if (settings.provider != "nelta" || is_retired_voice(settings.elevenVoiceId)) {
        settings.provider = "nelta";
        if (is_retired_voice(settings.elevenVoiceId)) settings.elevenVoiceId = kReplacementVoice;
        save_quietly(app, settings);
    }

    if (config_dir) {
        std::error_code ignored;
        std::filesystem::create_directories(*config_dir, ignored);
    }
    std::optional<SqliteDatabase> stats;
    auto opened = open_read_log(read_log_directory(config_dir, app.services.paths.temp_dir()));
    if (opened) {
        stats.emplace(std::move(opened).value());
    } else {
        write_stderr("[nelta] stats unavailable: " + opened.error());
    }

    app.create_state(settings, std::move(stats));
    if (app.install_crash_hook) app.install_crash_hook();

    (void)app.services.shell.set_login_item(settings.launchAtLogin);

    // The tour opens until it is finished, a start by the login item ("--minimized") included:
    // start-up shows no other window, so a login start of a set-up program stays silent.
    if (!settings.onboarded) open_onboarding(app);

    // A sign-in link that started the program arrives as an argument.
    for (const auto& arg : args) {
        if (is_deep_link(arg) && app.complete_deep_link) app.complete_deep_link(arg);
    }
    if (app.start_telemetry) app.start_telemetry();

    app.reads = make_read_session(app);
    app.reads->start();
    // Another application left muted by a run that ended mid-read gets its sound back.
    if (app.ducking) app.start_thread([&app] { app.ducking->restore_previous_run(); });

    register_startup_hotkeys(app, settings.hotkey);
    return {};
}

void handle_second_launch(App& app, const std::vector<std::string>& args) {
    bool has_deep_link = false;
    for (const auto& arg : args) {
        if (is_deep_link(arg)) {
            has_deep_link = true;
            if (app.complete_deep_link) app.complete_deep_link(arg);
        }
    }
    // Window work goes off the caller's thread, as the handler must return at once.
    if (has_arg(args, "--snip")) {
        app.start_thread([&app] { show_snip_overlay(app); });
    } else if (!has_deep_link) {
        app.start_thread([&app] { open_hub(app, "stats"); });
    }
}

}  // namespace nelta
