// The fault handler in a child process: one "panic" report in the queue, then the process ends
// as it would have without the handler.
#include "core/crash_handler.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "core/telemetry.h"

namespace nelta {
namespace {

using testing::BackendApp;
using testing::read_file;
using testing::unreachable_url;

TEST(FaultHandler, RecordsOnePanicReportAndHandsOver) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's folder
    struct Case {
        std::string name;
        std::function<void()> fault;
        int signal;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"signal", [] { std::raise(SIGSEGV); }, SIGSEGV,
         "fatal signal SIGSEGV (invalid memory access)"},
        {"uncaught exception",
         [] {
             try {
                 throw std::runtime_error("state \"broken\"");
             } catch (...) {
                 std::terminate();
             }
         },
         SIGABRT, "state \"broken\""},
    };
    for (const auto& c : cases) {
        BackendApp fake(unreachable_url());
        EXPECT_EXIT(
            {
                install_fault_handler(fake.app);
                c.fault();
            },
            ::testing::KilledBySignal(c.signal), "")
            << c.name;
        const std::string queued = read_file(fake.config_dir() / kErrorQueueFile);
        ASSERT_EQ(std::count(queued.begin(), queued.end(), '\n'), 1) << c.name << ": " << queued;
        const auto report = error_report_from_line(queued);
        ASSERT_TRUE(report) << queued;
        EXPECT_EQ(report->kind, "panic");
        EXPECT_EQ(report->message, c.message);
        EXPECT_GT(report->at, 0);
    }
}

}  // namespace
}  // namespace nelta
