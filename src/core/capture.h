// The capture pipeline: from a fired trigger to text in the bar. Tries the speculative result,
// the program's own selection, the accessibility route and finally the simulated copy, timing
// every phase.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clipboard_copy.h"
#include "core/format_runs.h"
#include "core/selection_worker.h"

namespace nelta {

class App;
class CommandRegistry;

struct CaptureOutcome {
    std::optional<std::string> text;  // untrimmed
    uint64_t uia_ms = 0;
    uint64_t guard_ms = 0;
    uint64_t copy_ms = 0;
    CaptureVia via = CaptureVia::None;
};

// The two accessibility workers, created once per process.
class CaptureWorkers {
public:
    explicit CaptureWorkers(App& app);

    // The focused application's selected text, trimmed and non-empty; none when busy, own
    // process, nothing selected or past the wait.
    std::optional<std::string> selection(std::chrono::milliseconds wait);
    // The selection's formatting runs; none when busy, unavailable or past the wait.
    std::optional<std::vector<FormatRun>> format_runs(std::chrono::milliseconds wait);

private:
    SingleFlightWorker<std::string> selection_worker_;
    SingleFlightWorker<std::vector<FormatRun>> format_worker_;
};

// The last " - " piece of a window title, trimmed; none when that is empty.
std::optional<std::string> source_label_from_title(const std::string& title);

// Shows the bar, then sends it {"text", "source"} as "nelta:read".
void deliver_read(App& app, const std::string& text, const std::optional<std::string>& source);
void read_clipboard(App& app);
CaptureOutcome live_capture(App& app, CaptureWorkers& workers);
void capture_and_read(App& app, CaptureWorkers& workers, std::chrono::steady_clock::time_point fired,
                      bool armed);
void speculative_capture(App& app, CaptureWorkers& workers, uint64_t generation);

// The capture diagnostic: waits 0.8 s, captures, asks for formatting and writes
// {"text", "via", "runs"} to `output` when given.
void run_capture_test(App& app, const std::optional<std::filesystem::path>& output);

// Creates the workers, installs the trigger and arm hooks, and registers the capture commands.
void install_capture(App& app, CommandRegistry& registry);

}  // namespace nelta
