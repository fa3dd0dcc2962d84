// Telemetry: the error-report queue ("pending_errors.jsonl") and its flush, the daily heartbeat,
// the telemetry task that runs them, and diagnostics from the views. The fault handler that
// feeds the queue is in crash_handler.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/json.h"

namespace nelta {

class App;
class Clock;
class CommandRegistry;

inline constexpr const char* kErrorQueueFile = "pending_errors.jsonl";
inline constexpr size_t kFlushBatch = 20;

// One queued report, a line of the queue file.
struct ErrorReport {
    std::string kind;
    std::string message;
    std::string stack;  // "" when there is none
    int64_t at = 0;     // milliseconds since 1970-01-01 UTC

    bool operator==(const ErrorReport&) const = default;
};

// The queue file in the App's config directory; none without one.
std::optional<std::filesystem::path> error_queue_file(const App& app);

// A report's kind is cut to this many characters when it is queued.
inline constexpr size_t kReportKindLimit = 100;

// {"kind", "message", "stack", "at"} in that order.
Json error_report_to_json(const ErrorReport& report);
// None unless the line is such an object.
std::optional<ErrorReport> error_report_from_line(std::string_view line);

// The first `count` Unicode scalar values of UTF-8 text.
std::string first_characters(std::string_view text, size_t count);

// The operating system's family and architecture, for example "linux x86_64".
std::string os_description();

Json heartbeat_body(const std::string& install_id, int64_t reads_today);
// The message cut to 500 characters and the stack to 4000.
Json error_report_body(const std::string& install_id, const ErrorReport& report);

// Appends the report to the queue file (created with its folder); errors are ignored.
void append_error_report(App& app, const ErrorReport& report);

// Records a report from a view or the core, and starts a flush on the pool when telemetry is on.
void report_error(App& app, const std::string& kind, const std::string& message,
                  const std::string& stack);

// Sends at most the first 20 queued reports in file order. The first refused or unanswered one
// stops the flush and keeps the whole queue; after a good run the reports read are removed
// (those beyond the twentieth dropped with them).
void flush_error_queue(App& app);

// Sends the heartbeat with today's read count; failures are ignored.
void send_heartbeat(App& app, const std::string& install_id);

// "webview: " and the first 300 characters, as a log line.
void client_log(App& app, const std::string& message);

// The thread of the telemetry task, owned by the App so it ends before the state it reads.
class TelemetryTask {
public:
    TelemetryTask() = default;
    // Asks the task to stop and waits for it.
    ~TelemetryTask();
    TelemetryTask(const TelemetryTask&) = delete;
    TelemetryTask& operator=(const TelemetryTask&) = delete;

    // Runs body on the task's thread; a second start while one runs is ignored.
    void start(std::function<void()> body);
    void request_stop();
    // Waits until the body has returned.
    void join();
    // Waits the duration on the clock, ending at once when a stop is requested; false when
    // stopped.
    bool wait(Clock& clock, std::chrono::nanoseconds duration);

    // Held while the queue file is appended to or rewritten.
    std::mutex& queue_mutex() { return queue_mutex_; }
    // Set when this App's config directory receives fault reports (see crash_handler.h).
    void set_fault_target(const void* target) { fault_target_ = target; }

private:
    std::atomic<bool> stop_{false};
    std::mutex stop_mutex_;
    std::condition_variable stopped_;
    std::mutex queue_mutex_;
    std::mutex thread_mutex_;
    std::thread thread_;
    const void* fault_target_ = nullptr;
};

// The task: restore the account status; then, when telemetry is on, after 30 s and every 24 h,
// flush the queue and send the heartbeat.
void run_telemetry_task(App& app, bool telemetry_on, const std::string& install_id);
// Starts it on the App's telemetry thread with the settings as they are now.
void start_telemetry_task(App& app);

void install_telemetry(App& app, CommandRegistry& registry);

}  // namespace nelta
