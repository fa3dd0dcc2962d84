// Other applications' sound muted while the bar reads aloud, and exactly that sound unmuted after.
//
// What was muted is kept per process, in memory and in a small file beside the program's data, so
// that a run that ends without restoring (killed, crashed, logged out) has its mutes undone by the
// next start instead of leaving another application silent for ever.
#pragma once

#include <atomic>
#include <condition_variable>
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
#include "util/job_thread.h"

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
    // Ends a read's loop at once; what is queued still runs.
    ~Ducking();
    Ducking(const Ducking&) = delete;
    Ducking& operator=(const Ducking&) = delete;

    // The bar started or stopped reading aloud, as it reports with set_playing. Both return at
    // once: the ducking worker, one thread for the life of the program, acts on each change in
    // the order they came (a start: mute now, then every 700 ms while the read plays; an end:
    // restore and log it).
    void reading_started();
    void reading_ended();
    // Waits until the worker has acted on every change reported so far: a start's first pass is
    // made and logged, an end's restore is done and logged.
    void wait_acted();

    // Mutes every playing session of the other applications that is not muted already; the
    // number muted in this pass.
    uint32_t mute_other_sessions();
    // Unmutes every session of the processes muted so far and forgets them; the number unmuted.
    uint32_t restore_sessions();

    // A new read starts or ends: the generation that identifies the newest loop. Wakes a loop
    // waiting between passes, so it ends without waiting out its interval.
    uint64_t bump_generation();
    // Mutes now and every 700 ms while the bar plays and no newer read took over; restores
    // when the playing stopped. Blocks: the worker runs it.
    void run_loop(uint64_t generation);
    // The end of a read, as the bar reports it.
    void logged_restore();
    // Unmutes what an earlier run recorded and did not restore.
    void restore_previous_run();

private:
    void first_pass();
    void keep_muted(uint64_t generation);
    // Waits one pass interval, or less when a newer change arrives; false when one did.
    bool wait_for_next_pass(uint64_t generation);
    // Queues a job on the worker; the job calls its argument once it has acted on its change.
    using Job = std::function<void(const std::function<void()>& acted)>;
    void post(Job job);
    void save_record();

    Services services_;
    std::mutex generation_mutex_;
    std::condition_variable generation_changed_;
    std::atomic<uint64_t> generation_{0};
    std::mutex record_mutex_;
    std::set<uint32_t> muted_processes_;
    std::mutex acted_mutex_;
    std::condition_variable all_acted_;
    uint64_t posted_ = 0;
    uint64_t acted_ = 0;
    // Declared last so it is joined first, before anything its jobs use goes away.
    JobThread worker_;
};

// Registers set_playing and installs the restore that hiding the bar and quitting use.
void install_ducking(App& app, CommandRegistry& registry);

}  // namespace nelta
