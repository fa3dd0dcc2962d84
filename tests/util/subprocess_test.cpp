/*
 * Runs real command-line programs through `run_subprocess` and checks what comes back: captured
 * output, error text and exit code, or an error value when the run cannot complete. Input is fed
 * to the child while its output is read, and limits on output size and run time turn runaway
 * programs into failures. Two helpers support the cases: one names scratch files per process, the
 * other reads `/proc` to learn whether a process still runs. The tests need a Linux-like system
 * with the usual shell tools.
 */
#include "util/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Puts the test's process id in the name so that parallel test runs do not share a file. It just
// builds the path and creates nothing, so callers remove leftovers first.
std::filesystem::path scratch(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("nelta-subprocess-" + std::to_string(::getpid()) + "-" + name);
}

// Gone, or a zombie waiting for init: either way it runs no more.
bool process_ended(pid_t pid) {
    // The second field of this file is the command name in parentheses, and it may itself contain
    // spaces or `)`. Searching for the last `)` skips it: in `12 (a) b) Z 1` the state letter `Z`
    // sits two characters after that final parenthesis.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(UtilSubprocess, LargeInputAndOutputPassWithoutDeadlock) {
    // Far more than a pipe holds in either direction at once.
    std::string input;
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
    // The output limit must stay above the 3 MiB that `cat` echoes, or the run would fail for its
    // size.
    auto result = run_subprocess({"cat"}, input, {.max_output = 8 * 1024 * 1024});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->succeeded());
    EXPECT_EQ(result->out, input);
}

TEST(UtilSubprocess, ExitCodeAndStandardErrorComeBack) {
    auto result = run_subprocess({"sh", "-c", "echo out; echo oops >&2; exit 3"}, "");
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->succeeded());
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_EQ(result->out, "out\n");
    EXPECT_EQ(result->err, "oops\n");
}

TEST(UtilSubprocess, ArgumentsAndInputReachTheProgramUninterpreted) {
    const auto marker = scratch("marker");
    std::filesystem::remove(marker);
    // A shell would run the `touch` commands in this text and create the marker file. It goes in
    // both as an argument and as input, so an unchanged echo and an absent marker show that no
    // shell interpreted it.
    const std::string hostile = "$(touch " + marker.string() + ") `touch " + marker.string() + "`; |&<>*";
    auto result = run_subprocess({"printf", "%s", hostile}, hostile);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, hostile);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(UtilSubprocess, AProgramThatStopsReadingEndsCleanly) {
    // Our writes then meet a closed pipe: an error to handle, never a signal that kills us.
    auto result = run_subprocess({"head", "-c", "10"}, std::string(4 * 1024 * 1024, 'x'));
    // The call must still count as a success, though most of the 4 MiB was never read.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, std::string(10, 'x'));
}

TEST(UtilSubprocess, FailuresAreValues) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        SubprocessLimits limits;
        const char* message;
    };
    const Case cases[] = {
        {"missing program", {"nelta-no-such-program"}, {}, "cannot start"},
        {"endless output", {"yes"}, {.max_output = 64 * 1024}, "wrote more than"},
        {"never ends", {"sleep", "30"}, {.timeout = 200ms}, "did not finish"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto result = run_subprocess(c.argv, "", c.limits);
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().find(c.message), std::string::npos) << c.name << ": " << result.error();
        // The bound lies below the 30 s of `sleep`, so a run that merely waited for the program to
        // end by itself would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name << " hung";
    }
    // An empty argument list names no program and must also give an error value.
    EXPECT_FALSE(run_subprocess({}, ""));
}

TEST(UtilSubprocess, ATimeoutKillsWhatTheProgramStarted) {
    const auto pid_file = scratch("pid");
    std::filesystem::remove(pid_file);
    // The first argument after the script becomes `$0`, so the shell writes the background sleep's
    // process id to `pid_file`. `wait` then keeps the shell alive until the 300 ms timeout, which
    // leaves it time to write the file first.
    auto result = run_subprocess(
        {"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file.string()}, "", {.timeout = 300ms});
    ASSERT_FALSE(result);
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    std::filesystem::remove(pid_file);
    bool ended = false;
    // A killed process may take a moment to disappear, so this polls for up to 100 * 20 ms = 2 s.
    // That is far less than the 30 s sleep, which therefore cannot have ended by itself.
    for (int i = 0; i < 100 && !(ended = process_ended(grandchild)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended) << "the program's own child survived";
}

}  // namespace
}  // namespace nelta
