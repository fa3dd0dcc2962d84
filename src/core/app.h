// The application handle: shared state, platform services, build configuration and the task
// pool. Passed by reference everywhere; there are no other globals.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/build_config.h"
#include "core/util/clock.h"
#include "core/util/task_pool.h"
#include "platform/credential_store.h"
#include "platform/global_shortcuts.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace nelta {

// The operating-system services the core uses, owned by whoever builds the App.
struct PlatformServices {
    Shell& shell;
    GlobalShortcuts& shortcuts;
    CredentialStore& credentials;
    Paths& paths;
    Clock& clock;
};

class App {
public:
    App(BuildConfig build_config, PlatformServices platform, size_t pool_threads = 4);

    const BuildConfig config;
    PlatformServices services;
    TaskPool pool;

    // Created once by start-up; commands and tasks only run after that.
    void create_state(Settings settings, std::optional<SqliteDatabase> stats);
    bool has_state() const { return state_ != nullptr; }
    AppState& state();

    // Resolved on every call, as the config directory may appear or vanish while we run.
    std::optional<std::filesystem::path> config_dir() const;
    void log(std::string_view message) const;

    void emit_to(const std::string& label, const std::string& event,
                 const std::optional<Json>& payload = std::nullopt) const;
    void emit_all(const std::string& event, const std::optional<Json>& payload = std::nullopt) const;

    // Registers the read hotkey (the snip hotkey comes from the live settings); the hotkey
    // subsystem installs it. Fails with the first registration error.
    std::function<Status(const std::string& read_hotkey)> register_hotkeys;
    // Completes a browser sign-in from a "nelta://" link; the account subsystem installs it.
    std::function<void(const std::string& url)> complete_deep_link;

private:
    std::unique_ptr<AppState> state_;
};

}  // namespace nelta
