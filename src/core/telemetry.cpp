#include "core/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/account.h"
#include "core/app.h"
#include "core/backend.h"
#include "core/build_config.h"
#include "core/commands.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/util/clock.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Steps of the telemetry task's waits: how soon it notices a stop.
constexpr auto kWaitStep = 100ms;

int64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<std::filesystem::path> queue_file(const App& app) {
    auto dir = app.config_dir();
    if (!dir) return std::nullopt;
    return *dir / kErrorQueueFile;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// One write(2) with O_APPEND, so concurrent appenders never interleave inside a line.
bool append_text(const std::filesystem::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
    return written == static_cast<ssize_t>(text.size());
}

enum class Delivery { Sent, Refused, NotDelivered };

// Refused: the service answered that this request itself is wrong (4xx); sending it again
// cannot help. Anything else that is not a success may pass with time.
Delivery post_anonymous_report(App& app, std::string_view path, const Json& body) {
    auto answer =
        backend_send(app, BackendClient::Telemetry,
                     json_request("POST", backend_url(app, path), anonymous_headers(app), body));
    if (!answer) return Delivery::NotDelivered;
    if (is_success(*answer)) return Delivery::Sent;
    const bool refused = answer->status >= 400 && answer->status < 500 && answer->status != 408 && answer->status != 429;
    return refused ? Delivery::Refused : Delivery::NotDelivered;
}

bool post_anonymous(App& app, std::string_view path, const Json& body) {
    return post_anonymous_report(app, path, body) == Delivery::Sent;
}

// ---- Fault handler -------------------------------------------------------------------------
//
// Signal and terminate handlers cannot be handed an App, so where fault reports go is the one
// piece of process-wide state here: the queue file of the App that installed the handler last.
// Targets are never freed, as a fault on another thread may be reading one at any moment.

struct FaultTarget {
    char directory[1024];
    char file[1100];
};

std::atomic<const FaultTarget*> g_fault_target{nullptr};
// Set by the first fault report: an uncaught exception ends in abort(), whose signal must not
// record a second one.
std::atomic_flag g_fault_recorded = ATOMIC_FLAG_INIT;
std::atomic_flag g_handlers_installed = ATOMIC_FLAG_INIT;
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous_actions[std::size(kFatalSignals)];

// A fixed-size line builder that only touches its own buffer (async-signal-safe).
class SafeLine {
public:
    void text(const char* s) {
        while (*s) put(*s++);
    }
    // JSON string contents: quotes, backslashes and control characters escaped.
    void escaped(const char* s) {
        static constexpr char kHex[] = "0123456789abcdef";
        for (; *s; ++s) {
            const auto c = static_cast<unsigned char>(*s);
            if (c == '"' || c == '\\') {
                put('\\');
                put(static_cast<char>(c));
            } else if (c < 0x20) {
                text("\\u00");
                put(kHex[c >> 4]);
                put(kHex[c & 15]);
            } else {
                put(static_cast<char>(c));
            }
        }
    }
    void number(int64_t n) {
        char digits[24];
        int count = 0;
        uint64_t v = n < 0 ? 0 : static_cast<uint64_t>(n);
        do {
            digits[count++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (count > 0) put(digits[--count]);
    }
    bool overflowed() const { return overflow_; }
    const char* data() const { return buffer_; }
    size_t size() const { return size_; }

private:
    void put(char c) {
        if (size_ < sizeof(buffer_)) {
            buffer_[size_++] = c;
        } else {
            overflow_ = true;
        }
    }
    char buffer_[2048];
    size_t size_ = 0;
    bool overflow_ = false;
};

// Appends {"kind":"panic",...} to the current target with system calls only.
void write_fault_report(const char* message, const char* stack) {
    if (g_fault_recorded.test_and_set()) return;
    const FaultTarget* target = g_fault_target.load();
    if (target == nullptr) return;

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    SafeLine line;
    line.text("{\"kind\":\"panic\",\"message\":\"");
    line.escaped(message);
    line.text("\",\"stack\":\"");
    line.escaped(stack);
    line.text("\",\"at\":");
    line.number(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    line.text("}\n");
    if (line.overflowed()) return;  // a cut line would not parse; better none

    ::mkdir(target->directory, 0700);  // the folder may not exist yet; failure shows at open
    const int fd = ::open(target->file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

const char* signal_text(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "fatal signal SIGSEGV (invalid memory access)";
        case SIGBUS:
            return "fatal signal SIGBUS (bus error)";
        case SIGFPE:
            return "fatal signal SIGFPE (arithmetic fault)";
        case SIGILL:
            return "fatal signal SIGILL (illegal instruction)";
        case SIGABRT:
            return "fatal signal SIGABRT (aborted)";
        default:
            return "fatal signal";
    }
}

void on_fatal_signal(int signal, siginfo_t*, void*) {
    const int saved_errno = errno;
    write_fault_report(signal_text(signal), "");
    // Hand over: the previous action takes the signal once this handler returns (the signal is
    // blocked until then; a hardware fault simply happens again).
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == signal) ::sigaction(signal, &g_previous_actions[i], nullptr);
    }
    ::raise(signal);
    errno = saved_errno;
}

void on_terminate() {
    // Not a signal context: the exception's text may be fetched normally.
    std::string message = "panic";
    if (const auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            if (e.what() != nullptr && *e.what() != '\0') message = e.what();
        } catch (...) {
        }
    }
    // Cut so the report fits the line builder with room for escapes.
    write_fault_report(first_characters(message, 300).c_str(), "");
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

Json error_report_to_json(const ErrorReport& report) {
    return Json{{"kind", report.kind},
                {"message", report.message},
                {"stack", report.stack},
                {"at", report.at}};
}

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

std::string first_characters(std::string_view text, size_t count) {
    size_t seen = 0;
    for (size_t pos = 0; pos < text.size(); ++pos) {
        const bool starts_character = (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
        if (starts_character && seen++ == count) return std::string(text.substr(0, pos));
    }
    return std::string(text);
}

std::string os_description() {
    utsname names{};
    if (::uname(&names) != 0) return "linux x86_64";
    std::string family = names.sysname;
    for (auto& c : family) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return family + " " + names.machine;
}

Json heartbeat_body(const std::string& install_id, int64_t reads_today) {
    return Json{{"p_install", install_id},
                {"p_version", kAppVersion},
                {"p_os", os_description()},
                {"p_reads", reads_today},
                {"p_errors", 0}};
}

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
    const auto file = queue_file(app);
    if (!file) return;
    std::error_code ignored;
    std::filesystem::create_directories(file->parent_path(), ignored);
    // Queued as it will be sent: one outsized field must not make a line the service refuses.
    const ErrorReport bounded{first_characters(report.kind, kReportKindLimit), first_characters(report.message, 500),
                              first_characters(report.stack, 4000), report.at};
    const std::string line =
        error_report_to_json(bounded).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(app.telemetry.queue_mutex());
    (void)append_text(*file, line);
}

void report_error(App& app, const std::string& kind, const std::string& message,
                  const std::string& stack) {
    const bool telemetry_on =
        app.state().settings.with([](const Settings& s) { return s.telemetry; });
    append_error_report(
        app, ErrorReport{kind, message, stack, millis_since_epoch(app.services.clock.wall_now())});
    if (telemetry_on) app.pool.submit([&app] { flush_error_queue(app); });
}

void flush_error_queue(App& app) {
    const auto file = queue_file(app);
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
        const Delivery delivery =
            post_anonymous_report(app, "/rest/v1/rpc/report_error", error_report_body(install_id, reports[i]));
        // A report the service refuses is dropped, or it would block every later one for ever.
        if (delivery == Delivery::NotDelivered) return;  // the whole queue stays for the next flush
        if (delivery == Delivery::Refused) app.log("telemetry: an error report was refused by the service and dropped");
    }

    // Only what this flush read is removed: a report appended while it was sending stays queued.
    std::lock_guard lock(app.telemetry.queue_mutex());
    const auto now = read_whole_file(*file);
    std::error_code ignored;
    if (!now || now->compare(0, text->size(), *text) != 0)
        return;  // already taken by another flush
    if (now->size() == text->size()) {
        std::filesystem::remove(*file, ignored);
        return;
    }
    const std::string rest = now->substr(text->size());
    std::ofstream out(*file, std::ios::binary | std::ios::trunc);
    out << rest;
}

void send_heartbeat(App& app, const std::string& install_id) {
    const auto reads = stats_count_today(app);
    (void)post_anonymous(app, "/rest/v1/rpc/heartbeat",
                         heartbeat_body(install_id, reads ? *reads : 0));
}

void client_log(App& app, const std::string& message) {
    app.log("webview: " + first_characters(message, 300));
}

TelemetryTask::~TelemetryTask() {
    request_stop();
    join();
    if (fault_target_ != nullptr) {
        // This App's folder may vanish with it: later faults have nowhere to go.
        const FaultTarget* expected = static_cast<const FaultTarget*>(fault_target_);
        g_fault_target.compare_exchange_strong(expected, nullptr);
    }
}

void TelemetryTask::start(std::function<void()> body) {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) return;
    thread_ = std::thread(std::move(body));
}

void TelemetryTask::request_stop() {
    stop_ = true;
}

void TelemetryTask::join() {
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
}

bool TelemetryTask::wait(Clock& clock, std::chrono::nanoseconds duration) {
    const auto deadline = clock.monotonic_now() + duration;
    while (!stop_) {
        const auto now = clock.monotonic_now();
        if (now >= deadline) return true;
        clock.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, kWaitStep));
    }
    return false;
}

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
    const auto [on, install_id] = app.state().settings.with([](const Settings& s) {
        return std::pair{s.telemetry, s.installId};
    });
    app.telemetry.start(
        [&app, on = on, install_id = install_id] { run_telemetry_task(app, on, install_id); });
}

void install_fault_handler(App& app) {
    const auto file = queue_file(app);
    if (!file) return;
    const std::string directory = file->parent_path().string();
    if (directory.size() >= sizeof(FaultTarget::directory) ||
        file->string().size() >= sizeof(FaultTarget::file)) {
        return;
    }
    auto* target = new FaultTarget{};  // never freed: see above
    std::memcpy(target->directory, directory.c_str(), directory.size() + 1);
    std::memcpy(target->file, file->c_str(), file->string().size() + 1);
    g_fault_target.store(target);
    app.telemetry.set_fault_target(target);

    if (g_handlers_installed.test_and_set()) return;  // once per process: keep the chain intact
    g_previous_terminate = std::set_terminate(on_terminate);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
}

void install_telemetry(App& app, CommandRegistry& registry) {
    registry.add("report_error", Execution::Pool,
                 [](App& a, const CommandCall& call) -> Result<Json> {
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
    app.install_crash_hook = [&app] { install_fault_handler(app); };
    app.start_telemetry = [&app] { start_telemetry_task(app); };
}

}  // namespace nelta
