#include "core/crash_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <string>

#include "core/app.h"
#include "core/fault_report_line.h"
#include "core/telemetry.h"

namespace nelta {
namespace {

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

// Appends {"kind":"panic",...} to the current target with system calls only.
void write_fault_report(const char* message, const char* stack) {
    if (g_fault_recorded.test_and_set()) return;
    const FaultTarget* target = g_fault_target.load();
    if (target == nullptr) return;

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const FaultReportLine line(message, stack,
                               static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
    if (line.overflowed()) return;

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
    write_fault_report(terminate_message().c_str(), "");
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void install_fault_handler(App& app) {
    const auto file = error_queue_file(app);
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

void release_fault_target(const void* target) {
    if (target == nullptr) return;
    const FaultTarget* expected = static_cast<const FaultTarget*>(target);
    g_fault_target.compare_exchange_strong(expected, nullptr);
}

}  // namespace nelta
