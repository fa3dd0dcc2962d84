// The service's own life: a stop signal ends it whenever it comes, even while it is still
// starting (a supervisor or a test may stop it the moment it has launched it).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Waits for the child to end; false (and the child killed) if it has not within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(5ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// Starts the service binary with `args`, its output discarded.
pid_t spawn(const std::vector<std::string>& args) {
    const std::string binary = NELTA_SERVER_PATH;
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

TEST(ServerLifecycle, AStopSignalEndsItAtAnyMomentOfItsStart) {
    const auto root = std::filesystem::temp_directory_path() /
                      ("nelta-server-stop-" + std::to_string(::getpid()));
    // From the moment it is launched to after it listens, in small steps: the signals
    // that come before it listens are the ones at risk of being lost.
    for (auto delay = 0us; delay <= 40ms; delay += 500us) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        const pid_t pid = spawn({"--port", "0", "--data-dir", root.string()});
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGTERM);
        EXPECT_TRUE(ends_within(pid, 10s)) << "still running after a stop signal " << delay.count()
                                           << " µs after launch";
    }
    std::filesystem::remove_all(root);
}

// The service and an admin command opening the same fresh data directory at once (as when the
// service starts and a user is created beside it) both get through.
TEST(ServerLifecycle, ServiceAndAdminCommandShareAFreshDataDirectory) {
    const auto root = std::filesystem::temp_directory_path() /
                      ("nelta-server-shared-" + std::to_string(::getpid()));
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        const pid_t service = spawn({"--port", "0", "--data-dir", root.string()});
        const pid_t admin = spawn({"admin", "create-user", "reader@example.com", "--data-dir", root.string()});
        ASSERT_GT(service, 0);
        ASSERT_GT(admin, 0);
        int status = -1;
        ASSERT_EQ(::waitpid(admin, &status, 0), admin);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "attempt " << attempt;
        EXPECT_EQ(::waitpid(service, nullptr, WNOHANG), 0) << "the service ended, attempt " << attempt;
        ::kill(service, SIGTERM);
        EXPECT_TRUE(ends_within(service, 10s));
    }
    std::filesystem::remove_all(root);
}

}  // namespace
