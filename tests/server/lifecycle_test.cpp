// The service's own life: a stop signal ends it whenever it comes, even while it is still
// starting (a supervisor or a test may stop it the moment it has launched it).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Starts the service binary with `args`, its output discarded (standard error to `errors` when
// given).
pid_t spawn(const std::vector<std::string>& args, const std::string& errors = "/dev/null") {
    const std::string binary = NELTA_SERVER_PATH;
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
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

// A second service on a port that one already serves fails at once and says why, instead of
// sharing the port and answering half of the requests (codes sent by one would fail at the other).
TEST(ServerLifecycle, ASecondServiceOnABusyPortRefusesToStart) {
    const auto root = std::filesystem::temp_directory_path() /
                      ("nelta-server-busy-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "first");
    std::filesystem::create_directories(root / "second");
    const std::string port = "54" + std::to_string(400 + ::getpid() % 500);
    const pid_t first = spawn({"--port", port, "--data-dir", (root / "first").string()});
    ASSERT_GT(first, 0);
    // Until the first one listens, the second could take the port itself.
    const auto errors = root / "second.err";
    for (int attempt = 0; attempt < 400 && !accepts_connections(std::stoi(port)); ++attempt)
        std::this_thread::sleep_for(25ms);
    const pid_t second = spawn({"--port", port, "--data-dir", (root / "second").string()}, errors.string());
    ASSERT_GT(second, 0);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(second, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const bool ended = WIFEXITED(status);
    if (!ended) {
        ::kill(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }
    EXPECT_TRUE(ended && WEXITSTATUS(status) == 1) << "the second service kept running";
    std::ifstream file(errors);
    const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(said.find("cannot listen on 127.0.0.1:" + port + " (is another service using the port?)"),
              std::string::npos)
        << said;
    ::kill(first, SIGTERM);
    EXPECT_TRUE(ends_within(first, 10s));
    std::filesystem::remove_all(root);
}

}  // namespace
