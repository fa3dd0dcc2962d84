#include "core/app.h"

#include <cstdio>
#include <cstdlib>

#include "core/log.h"

namespace nelta {

App::App(BuildConfig build_config, PlatformServices platform, size_t pool_threads)
    : config(std::move(build_config)), services(platform), pool(pool_threads) {}

void App::create_state(Settings settings, std::optional<SqliteDatabase> stats) {
    state_ = std::make_unique<AppState>(std::move(settings), std::move(stats));
}

AppState& App::state() {
    if (!state_) {
        // A command or task before start-up created the state is a wiring fault, not a user error.
        std::fputs("application state used before start-up\n", stderr);
        std::abort();
    }
    return *state_;
}

std::optional<std::filesystem::path> App::config_dir() const { return services.paths.config_dir(); }

void App::log(std::string_view message) const {
    log_line(config_dir(), message, services.clock.wall_now());
}

void App::emit_to(const std::string& label, const std::string& event,
                  const std::optional<Json>& payload) const {
    services.shell.emit_to(label, event, payload);
}

void App::emit_all(const std::string& event, const std::optional<Json>& payload) const {
    services.shell.emit_all(event, payload);
}

}  // namespace nelta
