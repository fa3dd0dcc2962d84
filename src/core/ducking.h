// Other applications' sound muted while the bar reads aloud, and exactly that sound unmuted after.
//
// What was muted is kept per process, in memory and in a small file beside the program's data, so
// that a run that ends without restoring (killed, crashed, logged out) has its mutes undone by the
// next start instead of leaving another application silent for ever.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/audio_sessions.h"
#include "platform/process_tree.h"
#include "util/clock.h"

namespace nelta {

class App;
class CommandRegistry;

class Ducking {
public:
    struct Services {
        AudioSessions& audio;
        ProcessTree& processes;
        Clock& clock;
        std::function<void(std::string_view)> log;
        // Errors of the sound server: not the user's business, so not in the log.
        std::function<void(std::string_view)> report_error;
        // Whether the bar is still reading aloud.
        std::function<bool()> playing;
        // Where the muted processes are recorded across runs; none keeps them in memory only.
        std::optional<std::filesystem::path> record_file;
    };

    explicit Ducking(Services services);

    // Mutes every playing session of the other applications that is not muted already; the
    // number muted in this pass.
    uint32_t mute_other_sessions();
    // Unmutes every session of the processes muted so far and forgets them; the number unmuted.
    uint32_t restore_sessions();

    // A new read starts or ends: the generation that identifies the newest loop.
    uint64_t bump_generation() { return ++generation_; }
    // Mutes now and every 700 ms while the bar plays and no newer read took over; restores
    // when the playing stopped. Blocks: runs on a thread of its own.
    void run_loop(uint64_t generation);
    // The end of a read, as the bar reports it.
    void logged_restore();
    // Unmutes what an earlier run recorded and did not restore.
    void restore_previous_run();

private:
    void save_record();

    Services services_;
    std::atomic<uint64_t> generation_{0};
    std::mutex record_mutex_;
    std::set<uint32_t> muted_processes_;
};

// Registers set_playing and installs the restore that hiding the bar and quitting use.
void install_ducking(App& app, CommandRegistry& registry);

}  // namespace nelta
