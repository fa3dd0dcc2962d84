// The read, end to end, and everything it owns. A chord (or hotkey) fires; the capture thread
// takes the text from the speculative capture started while the chord was held, or from the
// focused application (accessibility first, the simulated copy last); the bar is presented near
// the pointer and sent the text; its formatting follows. The session owns the chord threads,
// the two long-lived capture threads (reads, speculations), the accessibility workers, the
// speculation slot and whether the bar is playing. It is built with exactly the services it
// uses; the hotkeys and the commands call it directly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture_speculation.h"
#include "core/chord_state.h"
#include "core/clipboard_copy.h"
#include "core/format_runs.h"
#include "core/selection_worker.h"
#include "platform/foreground_window.h"
#include "platform/format_source.h"
#include "platform/key_state.h"
#include "platform/process_tree.h"
#include "platform/selection_source.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/job_thread.h"
#include "util/json.h"

namespace nelta {

class ChordThreads;

// What a read needs of the bar window.
class BarPort {
public:
    virtual ~BarPort() = default;
    // Places the bar near the pointer and shows it above everything, without the focus.
    virtual void present() = 0;
    virtual void send(const std::string& event, const std::optional<Json>& payload) = 0;
};

struct ReadServices {
    KeyState& keys;
    ForegroundWindow& foreground;
    ProcessTree& processes;
    SelectionSource& selection;
    FormatSource& formats;
    Clock& clock;
    std::shared_ptr<BarPort> bar;
    // The last resort of a capture: the simulated copy, which saves and restores the clipboard.
    std::function<CopyResult()> copy_selection;
    // Starts a snip (for the snip chord).
    std::function<void()> start_snip;
    std::function<void(std::string_view)> log;
};

struct CaptureOutcome {
    std::optional<std::string> text;  // untrimmed
    uint64_t uia_ms = 0;
    uint64_t guard_ms = 0;
    uint64_t copy_ms = 0;
    CaptureVia via = CaptureVia::None;
};

class ReadSession {
public:
    // `chords` are the registered chords (the hotkeys set them); `own_selection` is what is
    // selected in the program's own views.
    ReadSession(ReadServices services, std::shared_ptr<ChordState> chords,
                const Guarded<std::string>& own_selection);
    // Stops the chord threads, then lets the capture threads finish what they hold.
    ~ReadSession();
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    // Starts the chord poller and detector, and makes the first accessibility request so that
    // its one-time cost is not paid by the first read.
    void start();

    // A read hotkey, chord or command fired: toggles the bar while it plays, else queues a
    // capture on the capture thread.
    void trigger(bool from_chord);
    // A read chord is held: warms up the bar and captures speculatively (unless capturing or
    // playing).
    void arm();
    // The warm-up is dropped, and any speculative result with it.
    void disarm();

    // Whether the bar is reading aloud, as the bar reports it.
    void set_playing(bool playing) { playing_.store(playing); }
    bool playing() const { return playing_.load(); }
    // Clears the flag; whether it was set.
    bool stop_playing() { return playing_.exchange(false); }

    // The focused application's text without the bar (the capture diagnostic).
    CaptureOutcome live_capture();
    // The focused application's selected text, trimmed and not empty; none when the worker is
    // busy, the focus is our own process, nothing is selected or the wait passes.
    std::optional<std::string> selection(std::chrono::milliseconds wait);
    // The selection's formatting runs; none when busy, unavailable or past the wait.
    std::optional<std::vector<FormatRun>> format_runs(std::chrono::milliseconds wait);

    // Runs a speculative capture that stores its result only while the slot still has
    // `generation` (arm queues it on the speculation thread).
    void speculative_capture(uint64_t generation);

    // Waits until the captures queued so far have finished (tests, harness exit).
    void wait_idle();

    // For tests: the speculation slot.
    Guarded<SpeculationSlot>& speculation() { return speculation_; }

private:
    struct TakenSpeculation;
    std::optional<TakenSpeculation> take_speculation();
    uint64_t wait_for_release();
    uint64_t ms_since(std::chrono::steady_clock::time_point start) const;
    void capture_and_read(std::chrono::steady_clock::time_point fired, bool armed);
    void request_formatting(const std::string& text);
    bool foreground_is_own_process();

    ReadServices services_;
    std::shared_ptr<ChordState> chords_;
    const Guarded<std::string>& own_selection_;
    Guarded<SpeculationSlot> speculation_;
    std::atomic<bool> playing_{false};
    SingleFlightWorker<std::string> selection_worker_;
    SingleFlightWorker<std::vector<FormatRun>> format_worker_;
    // Declared after what their jobs use, so that they are destroyed first.
    JobThread reads_;
    JobThread speculations_;
    std::unique_ptr<ChordThreads> chord_threads_;
};

// The last " - " piece of a window title, trimmed; none when that is empty.
std::optional<std::string> source_label_from_title(const std::string& title);

}  // namespace nelta
