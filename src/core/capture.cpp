#include "core/capture.h"

#include <fstream>

#include "core/app.h"
#include "core/commands.h"
#include "core/hotkeys.h"
#include "core/util/unicode.h"
#include "core/windows.h"

namespace nelta {
namespace {

using std::chrono::milliseconds;
using Instant = std::chrono::steady_clock::time_point;

constexpr milliseconds kSpeculationWait{60};
constexpr milliseconds kSpeculationPoll{2};
constexpr auto kSpeculationFreshness = std::chrono::seconds(3);
constexpr milliseconds kReleaseWait{120};
constexpr milliseconds kReleasePoll{4};
constexpr milliseconds kSelectionWait{400};
constexpr milliseconds kFormatWait{500};
constexpr milliseconds kSourceCallTimeout{2000};  // bounds one accessibility call on the worker
constexpr milliseconds kFormatBudget{900};
constexpr milliseconds kClipboardReadTimeout{200};
constexpr size_t kMaxSelectionRanges = 16;

uint64_t ms_since(App& app, Instant start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<milliseconds>(app.services.clock.monotonic_now() - start).count());
}

struct Foreground {
    std::optional<std::string> source;
    bool own_process = false;
};

Foreground read_foreground(App& app) {
    Foreground out;
    if (const auto window = app.services.foreground.foreground()) {
        out.source = source_label_from_title(window->title);
        out.own_process = window->process_id == app.services.processes.current_process_id();
    }
    return out;
}

bool foreground_is_own_process(App& app) {
    const auto window = app.services.foreground.foreground();
    return window && window->process_id == app.services.processes.current_process_id();
}

std::string source_for_log(const std::optional<std::string>& source) {
    return source ? "Some(" + Json(*source).dump() + ")" : "None";
}

struct TakenSpeculation {
    std::string text;
    std::optional<std::string> source;
};

// Waits up to 60 ms for a running speculation; takes a finished one and keeps it only when it is
// fresh and not empty. Gives up on one still pending without touching it: the next arm or disarm
// resets the slot, so its late result is never used.
std::optional<TakenSpeculation> take_speculation(App& app) {
    Clock& clock = app.services.clock;
    const Instant deadline = clock.monotonic_now() + kSpeculationWait;
    while (true) {
        auto taken = app.state().speculation.with([](SpeculationSlot& slot) {
            std::optional<std::pair<TakenSpeculation, std::optional<Instant>>> out;
            if (slot.pending) return out;
            ++slot.generation;
            out.emplace(TakenSpeculation{std::move(slot.text), std::move(slot.source)},
                        slot.finished_at);
            slot.text.clear();
            slot.source.reset();
            slot.finished_at.reset();
            return out;
        });
        if (taken) {
            const auto& [result, finished_at] = *taken;
            if (!finished_at || result.text.empty()) return std::nullopt;
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - *finished_at);
            if (age >= kSpeculationFreshness) return std::nullopt;
            return result;
        }
        if (clock.monotonic_now() >= deadline) return std::nullopt;
        clock.sleep_for(kSpeculationPoll);
    }
}

// Gives the user up to 120 ms to let go of the hotkey's modifiers before anything is injected.
uint64_t wait_for_release(App& app) {
    Clock& clock = app.services.clock;
    const Instant start = clock.monotonic_now();
    while (clock.monotonic_now() - start < kReleaseWait) {
        if (app.services.keys.snapshot().modifiers == 0) break;
        clock.sleep_for(kReleasePoll);
    }
    return ms_since(app, start);
}

void request_formatting(App& app, CaptureWorkers& workers, const std::string& text) {
    const Instant start = app.services.clock.monotonic_now();
    auto runs = workers.format_runs(kFormatWait);
    const uint64_t elapsed = ms_since(app, start);
    if (!runs) {
        app.log("format: none available (" + std::to_string(elapsed) + "ms)");
        return;
    }
    app.log("format: " + std::to_string(runs->size()) + " runs in " + std::to_string(elapsed) + "ms");
    app.emit_to(kBarLabel, "nelta:format", format_payload(text, *runs));
}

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

}  // namespace

CaptureWorkers::CaptureWorkers(App& app)
    : selection_worker_([&app]() -> std::optional<std::string> {
          auto selection = app.services.selection.selection(kMaxSelectionRanges, kSourceCallTimeout);
          // Our own views report their selection themselves.
          if (!selection || selection->process_id == app.services.processes.current_process_id()) {
              return std::nullopt;
          }
          return join_ranges(selection->ranges);
      }),
      format_worker_([&app]() -> std::optional<std::vector<FormatRun>> {
          auto styled = app.services.formats.styled_selection(kMaxFormatRanges, kMaxFormatRuns, kFormatBudget);
          if (!styled || styled->process_id == app.services.processes.current_process_id()) {
              return std::nullopt;
          }
          return flatten_format_runs(*styled);
      }) {}

std::optional<std::string> CaptureWorkers::selection(milliseconds wait) {
    return selection_worker_.request(wait);
}

std::optional<std::vector<FormatRun>> CaptureWorkers::format_runs(milliseconds wait) {
    return format_worker_.request(wait);
}

std::optional<std::string> source_label_from_title(const std::string& title) {
    if (title.empty()) return std::nullopt;
    const auto separator = title.rfind(" - ");
    const std::string last = separator == std::string::npos ? title : title.substr(separator + 3);
    std::string label = trim_white_space(last);
    if (label.empty()) return std::nullopt;
    return label;
}

void deliver_read(App& app, const std::string& text, const std::optional<std::string>& source) {
    show_bar(app);
    app.emit_to(kBarLabel, "nelta:read", Json{{"text", text}, {"source", source ? Json(*source) : Json(nullptr)}});
}

void read_clipboard(App& app) {
    const auto text = app.services.clipboard.text(kClipboardReadTimeout);
    const std::string trimmed = text ? trim_white_space(*text) : std::string();
    show_bar(app);
    if (trimmed.empty()) {
        app.emit_to(kBarLabel, "nelta:empty", Json(nullptr));
    } else {
        app.emit_to(kBarLabel, "nelta:read", Json{{"text", trimmed}, {"source", "clipboard"}});
    }
}

CaptureOutcome live_capture(App& app, CaptureWorkers& workers) {
    CaptureOutcome outcome;
    const Instant start = app.services.clock.monotonic_now();
    auto selected = workers.selection(kSelectionWait);
    outcome.uia_ms = ms_since(app, start);
    if (selected) {
        outcome.text = std::move(selected);
        outcome.via = CaptureVia::Uia;
        return outcome;
    }
    CopyResult copied = clipboard_copy(app);
    outcome.text = std::move(copied.text);
    outcome.guard_ms = copied.guard_ms;
    outcome.copy_ms = copied.copy_ms;
    outcome.via = copied.via;
    return outcome;
}

void capture_and_read(App& app, CaptureWorkers& workers, Instant fired, bool armed) {
    std::optional<TakenSpeculation> speculation;
    if (armed) {
        speculation = take_speculation(app);
    } else {
        disarm(app);
    }
    const uint64_t speculation_ms = ms_since(app, fired);

    std::string text;
    std::optional<std::string> source;
    CaptureOutcome outcome;
    uint64_t wait_ms = 0, foreground_ms = 0;
    if (speculation) {
        text = std::move(speculation->text);
        source = std::move(speculation->source);
        outcome.via = CaptureVia::Speculative;
    } else {
        wait_ms = wait_for_release(app);
        const Instant foreground_start = app.services.clock.monotonic_now();
        const Foreground foreground = read_foreground(app);
        foreground_ms = ms_since(app, foreground_start);
        source = foreground.source;
        if (foreground.own_process) {
            text = app.state().own_selection.get();
        } else {
            ChordState& chords = *app.state().chords;
            chords.capturing = true;
            outcome = live_capture(app, workers);
            chords.capturing = false;
            text = outcome.text.value_or("");
        }
    }

    text = trim_white_space(text);
    app.log("captured " + std::to_string(scalar_count(text)) + " chars from " + source_for_log(source));
    app.log("timing: speculation " + std::to_string(speculation_ms) + "ms, wait-for-release " +
            std::to_string(wait_ms) + "ms, foreground " + std::to_string(foreground_ms) + "ms, uia " +
            std::to_string(outcome.uia_ms) + "ms, guard " + std::to_string(outcome.guard_ms) + "ms, copy " +
            std::to_string(outcome.copy_ms) + "ms, via " + capture_via_name(outcome.via) +
            ", fire->captured " + std::to_string(ms_since(app, fired)) + "ms");

    const Instant show_start = app.services.clock.monotonic_now();
    show_bar(app);
    const uint64_t show_bar_ms = ms_since(app, show_start);
    if (!text.empty()) {
        app.emit_to(kBarLabel, "nelta:read",
                    Json{{"text", text}, {"source", source ? Json(*source) : Json(nullptr)}});
    } else {
        app.emit_to(kBarLabel, "nelta:empty",
                    Json{{"needsPermission", false}, {"translocated", false}, {"lostPermission", false}});
    }
    app.log("timing: show_bar " + std::to_string(show_bar_ms) + "ms, fire->emit " +
            std::to_string(ms_since(app, fired)) + "ms");

    if (!text.empty() && !foreground_is_own_process(app)) request_formatting(app, workers, text);
}

void speculative_capture(App& app, CaptureWorkers& workers, uint64_t generation) {
    const Instant start = app.services.clock.monotonic_now();
    const Foreground foreground = read_foreground(app);
    std::string text;
    if (foreground.own_process) {
        text = trim_white_space(app.state().own_selection.get());
    } else {
        // Never the clipboard here: the chord's keys are still held.
        text = trim_white_space(workers.selection(kSelectionWait).value_or(""));
    }
    const uint64_t elapsed = ms_since(app, start);

    const bool stored = app.state().speculation.with([&](SpeculationSlot& slot) {
        if (slot.generation != generation) return false;
        slot.pending = false;
        slot.finished_at = app.services.clock.monotonic_now();
        slot.text = text;
        slot.source = foreground.source;
        return true;
    });
    if (!stored) return;
    app.log("timing: speculative capture " + std::to_string(elapsed) + "ms -> " +
            std::to_string(scalar_count(text)) + " chars");
    if (!text.empty()) app.emit_to(kBarLabel, "nelta:speculate", Json(text));
}

void run_capture_test(App& app, const std::optional<std::filesystem::path>& output) {
    CaptureWorkers workers(app);
    app.services.clock.sleep_for(milliseconds(800));
    const CaptureOutcome outcome = live_capture(app, workers);
    const auto runs = workers.format_runs(kFormatWait);
    Json report = {{"text", outcome.text ? Json(*outcome.text) : Json(nullptr)},
                   {"via", capture_via_name(outcome.via)},
                   {"runs", runs ? format_payload("", *runs)["runs"] : Json(nullptr)}};
    if (!output) return;
    std::ofstream(*output, std::ios::binary) << report.dump(2, ' ', false, Json::error_handler_t::replace);
}

void install_capture(App& app, CommandRegistry& registry) {
    auto workers = std::make_shared<CaptureWorkers>(app);
    app.capture_and_read = [&app, workers](Instant fired, bool armed) {
        capture_and_read(app, *workers, fired, armed);
    };
    app.speculative_capture = [&app, workers](uint64_t generation) {
        speculative_capture(app, *workers, generation);
    };
    app.warm_up_selection = [workers] { (void)workers->selection(milliseconds(2000)); };

    registry.add("read_text", Execution::Inline, [](App& a, const CommandCall& call) -> Result<Json> {
        const Json& source = call.args.contains("source") ? call.args["source"] : Json();
        deliver_read(a, call.args["text"].get<std::string>(),
                     source.is_string() ? std::optional(source.get<std::string>()) : std::nullopt);
        return Json(nullptr);
    });
    registry.add("set_own_selection", Execution::Inline, [](App& a, const CommandCall& call) -> Result<Json> {
        a.state().own_selection.set(call.args["text"].get<std::string>());
        return Json(nullptr);
    });
    // Reading another application's clipboard may wait on it: off the event loop.
    registry.add("read_clipboard", Execution::Pool, [](App& a, const CommandCall&) -> Result<Json> {
        read_clipboard(a);
        return Json(nullptr);
    });
}

}  // namespace nelta
