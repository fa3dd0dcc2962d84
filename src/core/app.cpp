#include "core/app.h"

#include <cstdio>
#include <cstdlib>

#include "core/chord.h"
#include "core/ducking.h"
#include "core/log.h"
#include "core/read_session.h"
#include "core/system_voice.h"

namespace nelta {

App::App(BuildConfig build_config, PlatformServices platform, size_t pool_threads)
    : config(std::move(build_config)), services(platform), pool(pool_threads) {}

App::~App() {
    // The ducking loop asks the read session whether the bar still plays: it ends first.
    ducking.reset();
    voice.reset();
    reads.reset();
    wait_idle();
}

void App::wait_idle() {
    // Threads may start pool tasks and tasks may start threads, so repeat until both are quiet.
    while (true) {
        pool.wait_idle();
        std::vector<StartedThread> running;
        {
            std::lock_guard lock(threads_mutex_);
            running.swap(threads_);
        }
        if (running.empty()) return;
        for (auto& started : running) started.thread.join();
    }
}

void App::start_thread(std::function<void()> fn) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(threads_mutex_);
    // Reap what has ended so a long-running process does not collect thread handles.
    std::erase_if(threads_, [](StartedThread& t) {
        if (!*t.finished) return false;
        t.thread.join();
        return true;
    });
    threads_.push_back({std::thread([fn = std::move(fn), finished] {
                            fn();
                            *finished = true;
                        }),
                        finished});
}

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
