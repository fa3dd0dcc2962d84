/*
 * Error reports are written as JSON lines to a queue file in the config folder before any attempt
 * to send, so one that cannot be delivered now waits for a later flush. A flush runs on the pool
 * after a report, and on the telemetry thread ahead of its daily heartbeat, if telemetry was on
 * when that thread started. The queue mutex guards the file but is not held while sending. The
 * telemetry thread sleeps in waits that a stop request cuts short, which lets the destructor join
 * it promptly.
 */
#include "core/telemetry.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/account.h"
#include "core/app.h"
#include "core/backend.h"
#include "core/backend_routes.h"
#include "core/build_config.h"
#include "core/commands.h"
#include "core/crash_handler.h"
#include "core/settings.h"
#include "core/stats.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/system_info.h"
#include "util/unicode.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Steps of the telemetry task's waits on a scripted clock, which moves at once.
constexpr auto kWaitStep = 100ms;

// An empty file gives an empty string; nullopt means it could not be opened or the read failed.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}


// The flush moves on after Sent or Refused and gives up at the first NotDelivered.
enum class Delivery { Sent, Refused, NotDelivered };

// Refused: the service answered that this request itself is wrong (4xx); sending it again
// cannot help. Anything else that is not a success may pass with time.
Delivery post_anonymous_report(App& app, std::string_view path, const Json& body) {
    auto answer =
        backend_send(app, BackendClient::Telemetry,
                     json_request("POST", backend_url(app, path), anonymous_headers(app), body));
    if (!answer) return Delivery::NotDelivered;
    if (is_success(*answer)) return Delivery::Sent;
    // 408 (timeout) and 429 (too many requests) are 4xx answers that can pass with time, so they
    // count as not delivered. A 400 is Refused; a 429 or a 503 is NotDelivered.
    const bool refused = answer->status >= 400 && answer->status < 500 && answer->status != 408 && answer->status != 429;
    return refused ? Delivery::Refused : Delivery::NotDelivered;
}

bool post_anonymous(App& app, std::string_view path, const Json& body) {
    return post_anonymous_report(app, path, body) == Delivery::Sent;
}

}  // namespace

// Without a config folder there is no queue: appending and flushing then return without doing
// anything.
std::optional<std::filesystem::path> error_queue_file(const App& app) {
    auto dir = app.config_dir();
    if (!dir) return std::nullopt;
    return *dir / kErrorQueueFile;
}

// The keys must match those error_report_from_line looks for, or queued reports would be skipped
// when read back.
Json error_report_to_json(const ErrorReport& report) {
    return Json{{"kind", report.kind},
                {"message", report.message},
                {"stack", report.stack},
                {"at", report.at}};
}

// Strict on purpose of the queue's format: three strings and an integer "at", or nullopt. The
// flush skips such a line and carries on with the next.
std::optional<ErrorReport> error_report_from_line(std::string_view line) {
    const Json parsed = parse_json(line);
    if (!parsed.is_object()) return std::nullopt;
    ErrorReport report;
    for (auto [key, target] :
         {std::pair{"kind", &report.kind}, std::pair{"message", &report.message},
          std::pair{"stack", &report.stack}}) {
        const auto found = parsed.find(key);
        if (found == parsed.end() || !found->is_string()) return std::nullopt;
        *target = found->get<std::string>();
    }
    const auto at = parsed.find("at");
    if (at == parsed.end() || !at->is_number_integer()) return std::nullopt;
    report.at = at->get<int64_t>();
    return report;
}

// Counts UTF-8 characters, not bytes, and cuts just before a character starts, so none is split.
// For "né!" and a count of 2, "n" and "é" bring seen to 2, then "!" at byte 3 matches the count
// and the first 3 bytes are returned.
std::string first_characters(std::string_view text, size_t count) {
    size_t seen = 0;
    for (size_t pos = 0; pos < text.size(); ++pos) {
        const bool starts_character = (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
        if (starts_character && seen++ == count) return std::string(text.substr(0, pos));
    }
    return std::string(text);
}

std::string os_description() { return system_family_and_architecture(); }

Json heartbeat_body(const std::string& install_id, int64_t reads_today) {
    return Json{{"p_install", install_id},
                {"p_version", kAppVersion},
                {"p_os", os_description()},
                {"p_reads", reads_today},
                {"p_errors", 0}};
}

// The message and stack limits repeat those in append_error_report; change them together.
Json error_report_body(const std::string& install_id, const ErrorReport& report) {
    return Json{{"p_install", install_id},
                {"p_version", kAppVersion},
                {"p_os", os_description()},
                {"p_kind", report.kind},
                {"p_message", first_characters(report.message, 500)},
                {"p_stack", first_characters(report.stack, 4000)},
                {"p_at", report.at}};
}

void append_error_report(App& app, const ErrorReport& report) {
    const auto file = error_queue_file(app);
    if (!file) return;
    std::error_code ignored;
    std::filesystem::create_directories(file->parent_path(), ignored);
    // Queued as it will be sent: one outsized field must not make a line the service refuses.
    const ErrorReport bounded{first_characters(report.kind, kReportKindLimit), first_characters(report.message, 500),
                              first_characters(report.stack, 4000), report.at};
    // The compact dump escapes line breaks inside strings, which keeps a report on one line for
    // getline. The replace handler substitutes invalid UTF-8, where the default one would throw.
    const std::string line =
        error_report_to_json(bounded).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(app.telemetry.queue_mutex());
    (void)append_to_file(*file, line);
}

// The report is queued even with telemetry off; the setting decides only whether a flush is
// submitted. Sending happens on the pool, so the caller does not wait for the network.
void report_error(App& app, const std::string& kind, const std::string& message,
                  const std::string& stack) {
    const bool telemetry_on =
        app.state().settings.with([](const Settings& s) { return s.telemetry; });
    append_error_report(
        app, ErrorReport{kind, message, stack,
                         whole_milliseconds(app.services.clock.wall_now().time_since_epoch())});
    if (telemetry_on) app.pool.submit([&app] { flush_error_queue(app); });
}

// Works in three steps: read the queue under the lock, send without it, then lock again to take
// out what was read. Nothing leaves the file until the sending loop has run through.
void flush_error_queue(App& app) {
    const auto file = error_queue_file(app);
    if (!file) return;
    std::optional<std::string> text;
    {
        std::lock_guard lock(app.telemetry.queue_mutex());
        text = read_whole_file(*file);
    }
    if (!text) return;

    std::vector<ErrorReport> reports;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (auto report = error_report_from_line(line)) reports.push_back(std::move(*report));
    }
    if (reports.empty()) return;

    const std::string install_id = app.state().settings.get().installId;
    const size_t batch = std::min(reports.size(), kFlushBatch);
    for (size_t i = 0; i < batch; ++i) {
        const Delivery delivery = post_anonymous_report(app, backend_routes::kReportError,
                                                        error_report_body(install_id, reports[i]));
        // A report the service refuses is dropped, or it would block every later one for ever.
        if (delivery == Delivery::NotDelivered) return;  // the whole queue stays for the next flush
        if (delivery == Delivery::Refused) app.log("telemetry: an error report was refused by the service and dropped");
    }

    // Only what this flush read is removed: a report appended while it was sending stays queued.
    std::lock_guard lock(app.telemetry.queue_mutex());
    const auto now = read_whole_file(*file);
    std::error_code ignored;
    // The file must still begin with exactly the text read earlier. A shorter or different file
    // fails the comparison and is left alone.
    if (!now || now->compare(0, text->size(), *text) != 0)
        return;  // already taken by another flush
    if (now->size() == text->size()) {
        std::filesystem::remove(*file, ignored);
        return;
    }
    // If 300 bytes were read and the file now holds 420, the last 120 are newer reports and are
    // written back. The lock is still held, so no append can fall between the read and the
    // rewrite.
    const std::string rest = now->substr(text->size());
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out << rest;
}

void send_heartbeat(App& app, const std::string& install_id) {
    // A count that cannot be had is sent as 0, and the result of the post is ignored: the next
    // heartbeat is the retry.
    const auto reads = stats_count_today(app);
    (void)post_anonymous(app, backend_routes::kHeartbeat,
                         heartbeat_body(install_id, reads ? *reads : 0));
}

void client_log(App& app, const std::string& message) {
    app.log("webview: " + first_characters(message, 300));
}

// The stop must come before the join, or the join could last as long as the task's current wait,
// up to a day.
TelemetryTask::~TelemetryTask() {
    request_stop();
    join();
    // This App's folder may vanish with it: later faults have nowhere to go.
    release_fault_target(fault_target_);
}

void TelemetryTask::start(std::function<void()> body) {
    std::lock_guard lock(thread_mutex_);
    // A thread that has finished but was not joined is still joinable, so a second start does
    // nothing until join has been called.
    if (thread_.joinable()) return;
    thread_ = std::thread(std::move(body));
}

void TelemetryTask::request_stop() {
    {
        // The flag is set under the mutex so that it cannot change between a waiter's check and
        // its sleep, where the notification would be lost.
        std::lock_guard lock(stop_mutex_);
        stop_ = true;
    }
    stopped_.notify_all();
}

void TelemetryTask::join() {
    // Held through the join, so a second caller waits here and then finds nothing to join. The
    // thread's body must therefore not call start or join.
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
}

// True when the whole duration has passed, false when a stop was requested, including one made
// before the wait began.
bool TelemetryTask::wait(Clock& clock, std::chrono::nanoseconds duration) {
    if (clock.sleeps_in_real_time()) {
        // Asleep until the deadline or a stop: the thread does not wake while the program idles.
        std::unique_lock lock(stop_mutex_);
        return !stopped_.wait_for(lock, duration, [this] { return stop_.load(); });
    }
    const auto deadline = clock.monotonic_now() + duration;
    while (!stop_) {
        const auto now = clock.monotonic_now();
        if (now >= deadline) return true;
        // The last step is shortened to land on the deadline: 250 ms is slept as 100, 100 and 50.
        // The stop flag is checked between steps.
        clock.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, kWaitStep));
    }
    return false;
}

// The account status is restored first because that is needed with telemetry off too. The setting
// and install id are those from the start of the task; later changes do not reach this loop.
void run_telemetry_task(App& app, bool telemetry_on, const std::string& install_id) {
    restore_account_status(app);
    if (!telemetry_on) return;
    if (!app.telemetry.wait(app.services.clock, 30s)) return;
    while (true) {
        flush_error_queue(app);
        send_heartbeat(app, install_id);
        if (!app.telemetry.wait(app.services.clock, 24h)) return;
    }
}

void start_telemetry_task(App& app) {
    // Both values are taken in one access to the settings so that they belong together, then
    // copied into the thread's body.
    const auto [on, install_id] = app.state().settings.with([](const Settings& s) {
        return std::pair{s.telemetry, s.installId};
    });
    app.telemetry.start(
        [&app, on = on, install_id = install_id] { run_telemetry_task(app, on, install_id); });
}

void install_telemetry(App& app, CommandRegistry& registry) {
    registry.add("report_error", Execution::Pool,
                 [](App& a, const CommandCall& call) -> Result<Json> {
                     // "stack" may be left out and is then empty; "kind" and "message" are read as
                     // strings.
                     report_error(a, call.args["kind"].get<std::string>(),
                                  call.args["message"].get<std::string>(),
                                  call.args.value("stack", std::string()));
                     return Json(nullptr);
                 });
    registry.add("client_log", Execution::Pool,
                 [](App& a, const CommandCall& call) -> Result<Json> {
                     client_log(a, call.args["message"].get<std::string>());
                     return Json(nullptr);
                 });
    // These two only store the hooks; the fault handler and the telemetry thread start when the
    // hooks are called. Both hold a reference to the App, which must outlive them.
    app.install_crash_hook = [&app] { install_fault_handler(app); };
    app.start_telemetry = [&app] { start_telemetry_task(app); };
}

}  // namespace nelta
