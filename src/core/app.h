// The application handle: shared state, platform services, build configuration and the task
// pool. Passed by reference everywhere; there are no other globals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/backend.h"
#include "core/build_config.h"
#include "core/telemetry.h"
#include "platform/audio_sessions.h"
#include "platform/clipboard.h"
#include "platform/credential_store.h"
#include "platform/foreground_window.h"
#include "platform/format_source.h"
#include "platform/global_shortcuts.h"
#include "platform/input_injector.h"
#include "platform/key_state.h"
#include "platform/ocr_engine.h"
#include "platform/paths.h"
#include "platform/process_tree.h"
#include "platform/screen.h"
#include "platform/selection_source.h"
#include "platform/shell.h"
#include "platform/sound_output.h"
#include "util/clock.h"
#include "util/task_pool.h"

namespace nelta {

// The operating-system services the core uses, owned by whoever builds the App.
struct PlatformServices {
    Shell& shell;
    GlobalShortcuts& shortcuts;
    KeyState& keys;
    InputInjector& input;
    ForegroundWindow& foreground;
    Clipboard& clipboard;
    SelectionSource& selection;
    FormatSource& formats;
    AudioSessions& audio;
    SoundOutput& sound;
    ProcessTree& processes;
    Screen& screen;
    OcrEngine& ocr;
    CredentialStore& credentials;
    Paths& paths;
    Clock& clock;
};

class Ducking;
class ReadSession;
class SystemVoice;

class App {
public:
    App(BuildConfig build_config, PlatformServices platform, size_t pool_threads = 4);
    // Waits for pool tasks and started threads: they may still use the state.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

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

    // The read, from the chord to the bar: its threads, its workers and its state. Built with the
    // capture subsystem; start-up starts its chord threads.
    std::unique_ptr<ReadSession> reads;
    // The local synthesiser behind the views' speechSynthesis, with its own thread; built with
    // its commands.
    std::unique_ptr<SystemVoice> voice;
    // Other applications muted while the bar reads; built with set_playing.
    std::unique_ptr<Ducking> ducking;

    // Runs fn on a thread of its own (captures, snips, speculative captures); the App joins it
    // when it is destroyed.
    void start_thread(std::function<void()> fn);
    // Waits until the pool is idle and every started thread has ended (tests, harness exit).
    void wait_idle();

    // Cross-subsystem operations, installed by the subsystem that implements them; an empty one
    // means that subsystem is not part of this program.
    //
    // Registers the read hotkey (the snip hotkey comes from the live settings); the hotkey
    // subsystem installs it. Fails with the first registration error.
    std::function<Status(const std::string& read_hotkey)> register_hotkeys;
    // Completes a browser sign-in from a "nelta://" link; the account subsystem installs it.
    std::function<void(const std::string& url)> complete_deep_link;
    // Records fatal faults in the error-report queue; the telemetry subsystem installs it.
    std::function<void()> install_crash_hook;
    // Starts the telemetry task (account restore, queue flush, heartbeat); the telemetry
    // subsystem installs it.
    std::function<void()> start_telemetry;
    // Silently restores the audio of applications muted while reading.
    std::function<void()> restore_other_audio;

private:
    struct StartedThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    std::unique_ptr<AppState> state_;
    std::mutex threads_mutex_;
    std::vector<StartedThread> threads_;

public:
    // The backend's HTTP clients: the pooled speech client and each client's time-out.
    BackendClients backend;
    // The telemetry task's thread. Declared last so it is destroyed first: the thread ends
    // before the state it reads goes away.
    TelemetryTask telemetry;
};

}  // namespace nelta
