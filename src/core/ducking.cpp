#include "core/ducking.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/commands.h"
#include "core/read_session.h"
#include "util/files.h"
#include "util/json.h"

namespace nelta {
namespace {

constexpr std::chrono::milliseconds kPassInterval{700};
// The program's own processes (the web engine's helpers and theirs) at least this deep.
constexpr int kExemptGenerations = 4;
constexpr const char* kRecordFileName = "muted-audio.json";

std::set<uint32_t> exempt_processes(ProcessTree& tree) {
    std::set<uint32_t> exempt{tree.current_process_id()};
    auto listed = tree.processes();
    if (!listed) return exempt;  // our own process at least
    std::map<uint32_t, uint32_t> parents;
    for (const auto& entry : *listed) parents[entry.process_id] = entry.parent_id;
    for (int generation = 0; generation < kExemptGenerations; ++generation) {
        for (const auto& [process, parent] : parents) {
            if (exempt.count(parent)) exempt.insert(process);
        }
    }
    return exempt;
}

std::set<uint32_t> read_record(const std::filesystem::path& file) {
    std::set<uint32_t> out;
    const auto text = read_regular_file(file);
    if (!text) return out;
    const Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object() || !parsed.contains("processes") || !parsed["processes"].is_array())
        return out;
    for (const auto& process : parsed["processes"]) {
        if (process.is_number_unsigned() && process.get<uint64_t>() <= UINT32_MAX)
            out.insert(process.get<uint32_t>());
    }
    return out;
}

}  // namespace

Ducking::Ducking(Services services) : services_(std::move(services)) {}

uint32_t Ducking::mute_other_sessions() {
    // Held for the whole pass: passes never interleave, so a process is muted once.
    std::lock_guard lock(record_mutex_);
    auto sessions = services_.audio.sessions();
    if (!sessions) {
        services_.report_error("ducking: session enumeration failed: " + sessions.error());
        return 0;
    }
    const std::set<uint32_t> exempt = exempt_processes(services_.processes);
    uint32_t muted = 0;
    bool recorded = false;
    for (const AudioSession& session : *sessions) {
        if (session.process_id == 0 || exempt.count(session.process_id)) continue;
        // Muted by an earlier pass, or another stream of a process muted in this one.
        if (muted_processes_.count(session.process_id)) continue;
        // The user's own mute is theirs: left alone, and never undone by us.
        if (session.muted) continue;
        if (!services_.audio.set_mute(session.id, true)) continue;
        muted_processes_.insert(session.process_id);
        recorded = true;
        ++muted;
    }
    if (recorded) save_record();
    return muted;
}

uint32_t Ducking::restore_sessions() {
    std::set<uint32_t> taken;
    {
        std::lock_guard lock(record_mutex_);
        taken.swap(muted_processes_);
        if (!taken.empty()) save_record();
    }
    if (taken.empty()) return 0;
    auto sessions = services_.audio.sessions();
    if (!sessions) return 0;
    const std::set<uint32_t> exempt = exempt_processes(services_.processes);
    uint32_t restored = 0;
    for (const AudioSession& session : *sessions) {
        if (session.process_id == 0 || exempt.count(session.process_id)) continue;
        if (!taken.count(session.process_id)) continue;
        if (services_.audio.set_mute(session.id, false)) ++restored;
    }
    return restored;
}

void Ducking::run_loop(uint64_t generation) {
    services_.log("ducking: muted " + std::to_string(mute_other_sessions()) +
                  " other audio sessions");
    while (true) {
        services_.clock.sleep_for(kPassInterval);
        if (!services_.playing() || generation_.load() != generation) break;
        if (const uint32_t more = mute_other_sessions(); more > 0) {
            services_.log("ducking: muted " + std::to_string(more) + " more sessions mid-read");
        }
    }
    // A newer read that took over keeps the sessions muted.
    if (!services_.playing()) (void)restore_sessions();
}

void Ducking::logged_restore() {
    services_.log("ducking: restored " + std::to_string(restore_sessions()) + " sessions");
}

void Ducking::restore_previous_run() {
    if (!services_.record_file) return;
    std::set<uint32_t> previous = read_record(*services_.record_file);
    if (previous.empty()) return;
    {
        std::lock_guard lock(record_mutex_);
        muted_processes_.insert(previous.begin(), previous.end());
    }
    const uint32_t restored = restore_sessions();
    services_.log("ducking: restored " + std::to_string(restored) +
                  " sessions left muted by the previous run");
}

// Called with the record locked. A record that cannot be written only loses the crash safety net.
void Ducking::save_record() {
    if (!services_.record_file) return;
    if (muted_processes_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(*services_.record_file, ignored);
        return;
    }
    create_private_directories(services_.record_file->parent_path());
    const Json record{{"processes", Json(std::vector<uint32_t>(muted_processes_.begin(),
                                                               muted_processes_.end()))}};
    if (auto saved = replace_file(*services_.record_file, record.dump()); !saved) {
        services_.report_error("ducking: the record of muted sessions cannot be saved: " +
                               saved.error());
    }
}

void install_ducking(App& app, CommandRegistry& registry) {
    const auto data_dir = app.services.paths.data_dir();
    app.ducking = std::make_unique<Ducking>(Ducking::Services{
        .audio = app.services.audio,
        .processes = app.services.processes,
        .clock = app.services.clock,
        .log = [&app](std::string_view line) { app.log(line); },
        .report_error =
            [](std::string_view line) {
                std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            },
        .playing = [&app] { return app.reads && app.reads->playing(); },
        .record_file = data_dir ? std::optional(*data_dir / kRecordFileName) : std::nullopt,
    });
    app.restore_other_audio = [&app] { (void)app.ducking->restore_sessions(); };

    registry.add("set_playing", Execution::Inline,
                 [](App& a, const CommandCall& call) -> Result<Json> {
                     const bool playing = call.args["playing"].get<bool>();
                     a.reads->set_playing(playing);
                     std::optional<uint64_t> generation;
                     a.state().settings.with([&](const Settings& settings) {
                         if (settings.duckAudio) generation = a.ducking->bump_generation();
                     });
                     if (!generation) return Json(nullptr);
                     Ducking& ducking = *a.ducking;
                     if (playing) {
                         a.start_thread([&ducking, g = *generation] { ducking.run_loop(g); });
                     } else {
                         a.start_thread([&ducking] { ducking.logged_restore(); });
                     }
                     return Json(nullptr);
                 });
}

}  // namespace nelta
