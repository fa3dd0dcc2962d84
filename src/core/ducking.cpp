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

Ducking::~Ducking() { (void)bump_generation(); }

uint64_t Ducking::bump_generation() {
    uint64_t generation = 0;
    {
        std::lock_guard lock(generation_mutex_);
        generation = ++generation_;
    }
    generation_changed_.notify_all();
    return generation;
}

void Ducking::reading_started() {
    const uint64_t generation = bump_generation();
    // Acted on once the first pass is logged; the loop then goes on by itself.
    post([this, generation](const std::function<void()>& acted) {
        first_pass();
        acted();
        keep_muted(generation);
    });
}

void Ducking::reading_ended() {
    (void)bump_generation();
    post([this](const std::function<void()>& acted) {
        logged_restore();
        acted();
    });
}

void Ducking::wait_acted() {
    std::unique_lock lock(acted_mutex_);
    all_acted_.wait(lock, [this] { return acted_ == posted_; });
}

void Ducking::post(Job job) {
    {
        std::lock_guard lock(acted_mutex_);
        ++posted_;
    }
    const auto acted = [this] {
        {
            std::lock_guard lock(acted_mutex_);
            ++acted_;
        }
        all_acted_.notify_all();
    };
    if (!worker_.post([job = std::move(job), acted] { job(acted); })) acted();
}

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
    first_pass();
    keep_muted(generation);
}

void Ducking::first_pass() {
    services_.log("ducking: muted " + std::to_string(mute_other_sessions()) +
                  " other audio sessions");
}

void Ducking::keep_muted(uint64_t generation) {
    // A newer change ends the loop and takes over: a new read keeps the sessions muted, the end
    // of the read restores them with its log line.
    while (wait_for_next_pass(generation)) {
        if (!services_.playing()) {
            // Unless the end came as a change of its own, whose restore is logged.
            if (generation_.load() == generation) (void)restore_sessions();
            return;
        }
        if (const uint32_t more = mute_other_sessions(); more > 0) {
            services_.log("ducking: muted " + std::to_string(more) + " more sessions mid-read");
        }
    }
}

bool Ducking::wait_for_next_pass(uint64_t generation) {
    if (!services_.clock.sleeps_in_real_time()) {
        // A scripted clock moves at once: the loop runs pass after pass until told to stop.
        services_.clock.sleep_for(kPassInterval);
    } else {
        std::unique_lock lock(generation_mutex_);
        generation_changed_.wait_for(lock, kPassInterval,
                                     [&] { return generation_.load() != generation; });
    }
    return generation_.load() == generation;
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
                     const bool duck = a.state().settings.get().duckAudio;
                     // The end is reported before the flag falls, and a start after it rises,
                     // so a loop that sees the read stopped with no newer change knows the read
                     // ended some other way (the bar hidden, ducking switched off).
                     if (duck && !playing) a.ducking->reading_ended();
                     a.reads->set_playing(playing);
                     if (duck && playing) a.ducking->reading_started();
                     return Json(nullptr);
                 });
}

}  // namespace nelta
