// The fault handler of core/crash_handler.h on Windows: std::terminate, abort() and unhandled
// structured exceptions (access violations and the like) append a "panic" report to the
// error-report queue with plain Win32 calls, then the previous handler takes over.
#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "core/app.h"
#include "core/crash_handler.h"
#include "core/fault_report_line.h"
#include "core/telemetry.h"

namespace nelta {
namespace {

// As on Linux: handlers cannot be handed an App, so the queue file of the App that installed the
// handler last is the one process-wide target; targets are never freed.
struct FaultTarget {
    wchar_t directory[1024];
    wchar_t file[1100];
};

std::atomic<const FaultTarget*> g_fault_target{nullptr};
std::atomic_flag g_fault_recorded = ATOMIC_FLAG_INIT;
std::atomic_flag g_handlers_installed = ATOMIC_FLAG_INIT;
std::terminate_handler g_previous_terminate = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

uint64_t unix_millis_now() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;  // 100 ns since 1601
    return (ticks - 116444736000000000ull) / 10000;
}

void write_fault_report(const char* message) {
    if (g_fault_recorded.test_and_set()) return;
    const FaultTarget* target = g_fault_target.load();
    if (target == nullptr) return;

    const FaultReportLine line(message, "", unix_millis_now());
    if (line.overflowed()) return;

    ::CreateDirectoryW(target->directory, nullptr);  // may exist; a failure shows at the open
    const HANDLE file = ::CreateFileW(target->file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

const char* exception_text(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return "fatal exception EXCEPTION_ACCESS_VIOLATION (invalid memory access)";
        case EXCEPTION_IN_PAGE_ERROR:
            return "fatal exception EXCEPTION_IN_PAGE_ERROR (bus error)";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
            return "fatal exception divide by zero (arithmetic fault)";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
            return "fatal exception EXCEPTION_ILLEGAL_INSTRUCTION (illegal instruction)";
        case EXCEPTION_STACK_OVERFLOW:
            return "fatal exception EXCEPTION_STACK_OVERFLOW (stack overflow)";
        default:
            return "fatal exception";
    }
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    write_fault_report(exception_text(info->ExceptionRecord->ExceptionCode));
    return g_previous_filter != nullptr ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void on_abort_signal(int) {
    write_fault_report("fatal signal SIGABRT (aborted)");
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

void on_terminate() {
    write_fault_report(terminate_message().c_str());
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

void install_fault_handler(App& app) {
    const auto file = error_queue_file(app);
    if (!file) return;
    const std::wstring directory = file->parent_path().wstring();
    const std::wstring path = file->wstring();
    if (directory.size() >= std::size(FaultTarget{}.directory) ||
        path.size() >= std::size(FaultTarget{}.file)) {
        return;
    }
    auto* target = new FaultTarget{};  // never freed: see above
    std::memcpy(target->directory, directory.c_str(), (directory.size() + 1) * sizeof(wchar_t));
    std::memcpy(target->file, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    g_fault_target.store(target);
    app.telemetry.set_fault_target(target);

    if (g_handlers_installed.test_and_set()) return;  // once per process: keep the chain intact
    g_previous_terminate = std::set_terminate(on_terminate);
    g_previous_filter = ::SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort_signal);
}

void release_fault_target(const void* target) {
    if (target == nullptr) return;
    const FaultTarget* expected = static_cast<const FaultTarget*>(target);
    g_fault_target.compare_exchange_strong(expected, nullptr);
}

}  // namespace nelta
