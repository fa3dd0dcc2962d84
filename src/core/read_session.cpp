/*
 * Carries a read from the fired hotkey or chord to the bar. Holding a chord calls arm(), which
 * queues an early capture on one thread; trigger() queues capture_and_read() on another, which
 * takes the early text when it is ready and fresh and otherwise captures live. The two threads
 * meet in the speculation slot, where a generation number tells a current capture from a dropped
 * one. Accessibility calls run on workers of their own, and a read waits for their answer only for
 * a limited time. The bar gets the text first and its formatting afterwards, so slow formatting
 * does not hold up the text.
 */
#include "core/read_session.h"

#include "core/build_config.h"
#include "core/chord.h"
#include "util/unicode.h"

namespace nelta {
namespace {

using std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

constexpr milliseconds kSpeculationWait{60};
constexpr milliseconds kSpeculationPoll{2};
constexpr auto kSpeculationFreshness = std::chrono::seconds(3);
constexpr milliseconds kReleaseWait{120};
constexpr milliseconds kReleasePoll{4};
// The callers' waits are shorter than the limits given to the calls behind them: a read gives up
// on the selection after 400 ms, while its call may run for 2000. The worker stays busy until that
// call returns, and a request made in the meantime gets none at once.
constexpr milliseconds kSelectionWait{400};
constexpr milliseconds kFormatWait{500};
constexpr milliseconds kSourceCallTimeout{2000};  // bounds one accessibility call on the worker
constexpr milliseconds kFormatBudget{900};
constexpr milliseconds kWarmUpWait{2000};
constexpr size_t kMaxSelectionRanges = 16;

struct Foreground {
    std::optional<std::string> source;
    bool own_process = false;
};

// Without a foreground window the source is none and own_process stays false, so the callers still
// try to capture as if another application had the focus.
Foreground read_foreground(ForegroundWindow& foreground, ProcessTree& processes) {
    Foreground out;
    if (const auto window = foreground.foreground()) {
        out.own_process = window->process_id == processes.current_process_id();
        // A read in one of our own windows (the tour, the hub) comes from the product, whatever
        // the window's title says ("Welcome to Nelta" is no application).
        out.source = out.own_process ? std::optional<std::string>(kProductName)
                                     : source_label_from_title(window->title);
    }
    return out;
}

// Dumping the title as JSON escapes quotes and line breaks, which keeps the log entry on one line:
// the title Say "hi" is logged as Some("Say \"hi\"").
std::string source_for_log(const std::optional<std::string>& source) {
    return source ? "Some(" + Json(*source).dump() + ")" : "None";
}

// Blank ranges leave no empty lines behind: " a ", "  " and "b" become "a", a line break and "b".
// When nothing is left the result is none, not an empty string, because live_capture() goes on to
// the simulated copy only on none.
std::optional<std::string> join_ranges(const std::vector<std::string>& ranges) {
    std::string joined;
    for (const auto& range : ranges) {
        const std::string piece = trim_white_space(range);
        if (piece.empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += piece;
    }
    joined = trim_white_space(joined);
    if (joined.empty()) return std::nullopt;
    return joined;
}

Json source_json(const std::optional<std::string>& source) {
    return source ? Json(*source) : Json(nullptr);
}

}  // namespace

struct ReadSession::TakenSpeculation {
    std::string text;
    std::optional<std::string> source;
};

// `own_selection` is kept as a reference, so it must outlive the session. The two worker jobs
// capture `this` before construction is complete; that works because a worker starts its thread at
// its first request, not in its constructor.
ReadSession::ReadSession(ReadServices services, std::shared_ptr<ChordState> chords,
                         const Guarded<std::string>& own_selection)
    : services_(std::move(services)),
      chords_(std::move(chords)),
      own_selection_(own_selection),
      selection_worker_([this]() -> std::optional<std::string> {
          auto selection = services_.selection.selection(kMaxSelectionRanges, kSourceCallTimeout);
          // Our own views report their selection themselves.
          if (!selection || selection->process_id == services_.processes.current_process_id()) {
              return std::nullopt;
          }
          return join_ranges(selection->ranges);
      }),
      format_worker_([this]() -> std::optional<std::vector<FormatRun>> {
          auto styled =
              services_.formats.styled_selection(kMaxFormatRanges, kMaxFormatRuns, kFormatBudget);
          if (!styled || styled->process_id == services_.processes.current_process_id()) {
              return std::nullopt;
          }
          return flatten_format_runs(*styled);
      }) {}

// The chord callbacks use the bar, the slot and both job threads, so the chord threads go first,
// while all of these still exist.
ReadSession::~ReadSession() { chord_threads_.reset(); }

void ReadSession::start() {
    ChordActions actions{
        .arm = [this] { arm(); },
        .disarm = [this] { disarm(); },
        .read = [this] { trigger(/*from_chord=*/true); },
        .snip = [this] { services_.start_snip(); },
        .log = [this](const std::string& line) { services_.log(line); },
    };
    chord_threads_ = std::make_unique<ChordThreads>(services_.keys, chords_, std::move(actions));
    // On the capture thread, ahead of any read.
    reads_.post([this] { (void)selection(kWarmUpWait); });
}

void ReadSession::trigger(bool from_chord) {
    // Decided here and not in the queued job, so a second press during playback toggles the bar at
    // once instead of waiting behind a running capture.
    if (playing()) {
        services_.log("hotkey: toggle (already playing)");
        services_.bar->send("nelta:toggle", std::nullopt);
        return;
    }
    services_.log("hotkey: fired, capturing selection");
    // Taken before queueing, so the "fire->" timings include the time the job waits behind earlier
    // reads.
    const Instant fired = services_.clock.monotonic_now();
    reads_.post([this, fired, from_chord] { capture_and_read(fired, from_chord); });
}

void ReadSession::arm() {
    // Done before the early return below, so an older result is dropped even when this arm starts
    // no capture.
    speculation_.with([](SpeculationSlot& slot) { slot.reset(); });
    services_.bar->send("nelta:arm", std::nullopt);
    if (chords_->capturing.load() || playing()) return;
    // Pending is set before the job is queued: a trigger that comes right after the arm then finds
    // a capture to wait for, not an empty slot. Reading the generation under the same lock ties
    // the job to this arm.
    const uint64_t generation = speculation_.with([](SpeculationSlot& slot) {
        slot.pending = true;
        return slot.generation;
    });
    speculations_.post([this, generation] { speculative_capture(generation); });
}

void ReadSession::disarm() {
    speculation_.with([](SpeculationSlot& slot) { slot.reset(); });
    services_.bar->send("nelta:disarm", std::nullopt);
}

void ReadSession::wait_idle() {
    speculations_.wait_idle();
    reads_.wait_idle();
}

// `start` must come from the same clock and not lie in the future, since a negative count would
// become a huge unsigned one.
uint64_t ReadSession::ms_since(Instant start) const {
    return static_cast<uint64_t>(whole_milliseconds(services_.clock.monotonic_now() - start));
}

bool ReadSession::foreground_is_own_process() {
    const auto window = services_.foreground.foreground();
    return window && window->process_id == services_.processes.current_process_id();
}

// Waits up to 60 ms for a running speculation; takes a finished one and keeps it only when it is
// fresh and not empty. Gives up on one still pending without touching it: the next arm or disarm
// resets the slot, so its late result is never used.
std::optional<ReadSession::TakenSpeculation> ReadSession::take_speculation() {
    Clock& clock = services_.clock;
    const Instant deadline = clock.monotonic_now() + kSpeculationWait;
    while (true) {
        // The outer optional says whether the slot could be taken, the inner one whether a capture
        // ever finished in it. A slot that was not armed is not pending, so it is taken at once
        // and ends in none without the 60 ms wait. The lock is released between polls, which lets
        // the speculation store its result.
        auto taken = speculation_.with([](SpeculationSlot& slot) {
            std::optional<std::pair<TakenSpeculation, std::optional<Instant>>> out;
            if (slot.pending) return out;
            // Taking the slot also retires its generation, so a job that still carries the old
            // number can no longer store into it.
            ++slot.generation;
            out.emplace(TakenSpeculation{std::move(slot.text), std::move(slot.source)},
                        slot.finished_at);
            // A moved-from string has no specified content, so the fields are cleared explicitly;
            // a second read then cannot pick up the same text.
            slot.text.clear();
            slot.source.reset();
            slot.finished_at.reset();
            return out;
        });
        if (taken) {
            const auto& [result, finished_at] = *taken;
            if (!finished_at || result.text.empty()) return std::nullopt;
            // A result that finished 2.9 s ago is used; at exactly 3 s it is dropped and the read
            // captures live, as the selection may have changed.
            if (clock.monotonic_now() - *finished_at >= kSpeculationFreshness) return std::nullopt;
            return result;
        }
        if (clock.monotonic_now() >= deadline) return std::nullopt;
        clock.sleep_for(kSpeculationPoll);
    }
}

// Gives the user up to 120 ms to let go of the hotkey's modifiers before anything is injected.
uint64_t ReadSession::wait_for_release() {
    Clock& clock = services_.clock;
    const Instant start = clock.monotonic_now();
    // Keys that are already up end the loop on its first pass. Keys still held after 120 ms do not
    // cancel the read; the capture goes ahead anyway.
    while (clock.monotonic_now() - start < kReleaseWait) {
        if (services_.keys.snapshot().modifiers == 0) break;
        clock.sleep_for(kReleasePoll);
    }
    return ms_since(start);
}

// Every kind of none from the worker (busy, too late, nothing selected, our own process) leads to
// the copy. `uia_ms` is set on both paths, while the guard and copy times stay 0 when the
// selection answered. The capturing flag is left to the caller.
CaptureOutcome ReadSession::live_capture() {
    CaptureOutcome outcome;
    const Instant start = services_.clock.monotonic_now();
    auto selected = selection(kSelectionWait);
    outcome.uia_ms = ms_since(start);
    if (selected) {
        outcome.text = std::move(selected);
        outcome.via = CaptureVia::Uia;
        return outcome;
    }
    CopyResult copied = services_.copy_selection();
    outcome.text = std::move(copied.text);
    outcome.guard_ms = copied.guard_ms;
    outcome.copy_ms = copied.copy_ms;
    outcome.via = copied.via;
    return outcome;
}

std::optional<std::string> ReadSession::selection(milliseconds wait) {
    return selection_worker_.request(wait);
}

std::optional<std::vector<FormatRun>> ReadSession::format_runs(milliseconds wait) {
    return format_worker_.request(wait);
}

// Runs on the capture thread, so the next queued read may wait up to 500 ms for it. Only none is
// skipped; an answer with zero runs is still sent.
void ReadSession::request_formatting(const std::string& text) {
    const Instant start = services_.clock.monotonic_now();
    auto runs = format_runs(kFormatWait);
    const uint64_t elapsed = ms_since(start);
    if (!runs) {
        services_.log("format: none available (" + std::to_string(elapsed) + "ms)");
        return;
    }
    services_.log("format: " + std::to_string(runs->size()) + " runs in " + std::to_string(elapsed) +
                  "ms");
    services_.bar->send("nelta:format", format_payload(text, *runs));
}

void ReadSession::capture_and_read(Instant fired, bool armed) {
    std::optional<TakenSpeculation> speculation;
    // Only a chord has armed the slot for this read. A hotkey or command drops what is there, so
    // it cannot read text captured for an earlier chord.
    if (armed) {
        speculation = take_speculation();
    } else {
        disarm();
    }
    const uint64_t speculation_ms = ms_since(fired);

    std::string text;
    std::optional<std::string> source;
    CaptureOutcome outcome;
    uint64_t wait_ms = 0, foreground_ms = 0;
    if (speculation) {
        text = std::move(speculation->text);
        source = std::move(speculation->source);
        outcome.via = CaptureVia::Speculative;
    } else {
        wait_ms = wait_for_release();
        const Instant foreground_start = services_.clock.monotonic_now();
        const Foreground foreground = read_foreground(services_.foreground, services_.processes);
        foreground_ms = ms_since(foreground_start);
        source = foreground.source;
        if (foreground.own_process) {
            // Our own views report their selection, so no worker and no simulated copy is needed
            // here.
            text = own_selection_.get();
        } else {
            // While this is set, arm() starts no speculation, which would compete with this
            // capture for the one selection worker.
            chords_->capturing = true;
            outcome = live_capture();
            chords_->capturing = false;
            text = outcome.text.value_or("");
        }
    }

    // The copied text and our own selection may arrive untrimmed. A selection of blanks only
    // becomes empty here and is sent as "nelta:empty".
    text = trim_white_space(text);
    services_.log("captured " + std::to_string(scalar_count(text)) + " chars from " +
                  source_for_log(source));
    services_.log("timing: speculation " + std::to_string(speculation_ms) + "ms, wait-for-release " +
                  std::to_string(wait_ms) + "ms, foreground " + std::to_string(foreground_ms) +
                  "ms, uia " + std::to_string(outcome.uia_ms) + "ms, guard " +
                  std::to_string(outcome.guard_ms) + "ms, copy " + std::to_string(outcome.copy_ms) +
                  "ms, via " + capture_via_name(outcome.via) + ", fire->captured " +
                  std::to_string(ms_since(fired)) + "ms");

    const Instant show_start = services_.clock.monotonic_now();
    services_.bar->present();
    const uint64_t show_bar_ms = ms_since(show_start);
    if (!text.empty()) {
        services_.bar->send("nelta:read", Json{{"text", text}, {"source", source_json(source)}});
    } else {
        services_.bar->send("nelta:empty", Json{{"needsPermission", false},
                                               {"translocated", false},
                                               {"lostPermission", false}});
    }
    services_.log("timing: show_bar " + std::to_string(show_bar_ms) + "ms, fire->emit " +
                  std::to_string(ms_since(fired)) + "ms");

    // The foreground is looked up again because a read served by the speculation has not checked
    // it in this method.
    if (!text.empty() && !foreground_is_own_process()) request_formatting(text);
}

void ReadSession::speculative_capture(uint64_t generation) {
    const Instant start = services_.clock.monotonic_now();
    const Foreground foreground = read_foreground(services_.foreground, services_.processes);
    std::string text;
    if (foreground.own_process) {
        text = trim_white_space(own_selection_.get());
    } else {
        // Never the clipboard here: the chord's keys are still held.
        text = trim_white_space(selection(kSelectionWait).value_or(""));
    }
    const uint64_t elapsed = ms_since(start);

    // Comparing and storing under one lock leaves no gap for a disarm: it comes either before, and
    // the result is refused, or after, and clears it. An empty text is stored too, which ends the
    // reader's wait and sends it on to the live capture.
    const bool stored = speculation_.with([&](SpeculationSlot& slot) {
        if (slot.generation != generation) return false;
        slot.pending = false;
        slot.finished_at = services_.clock.monotonic_now();
        slot.text = text;
        slot.source = foreground.source;
        return true;
    });
    if (!stored) return;
    services_.log("timing: speculative capture " + std::to_string(elapsed) + "ms -> " +
                  std::to_string(scalar_count(text)) + " chars");
    if (!text.empty()) services_.bar->send("nelta:speculate", Json(text));
}

// The last separator counts: "notes - draft - Editor" gives "Editor", and a title without one is
// used whole. "Doc - " gives none, as nothing follows the separator.
std::optional<std::string> source_label_from_title(const std::string& title) {
    if (title.empty()) return std::nullopt;
    const auto separator = title.rfind(" - ");
    const std::string last = separator == std::string::npos ? title : title.substr(separator + 3);
    std::string label = trim_white_space(last);
    if (label.empty()) return std::nullopt;
    return label;
}

}  // namespace nelta
