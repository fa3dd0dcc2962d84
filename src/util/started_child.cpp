#include "util/started_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace nelta {
namespace {

using Clock = std::chrono::steady_clock;

// The descriptor the started program finds the pipe on.
constexpr int kChildFd = 3;
constexpr std::chrono::milliseconds kGraceToEnd{3000};

std::string system_message(int code) { return std::system_category().message(code); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Whether the child has ended within `wait`; its status then fills `status`.
bool reaped(pid_t pid, std::chrono::milliseconds wait, int& status) {
    const auto until = Clock::now() + wait;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ends the child: asked first, then killed; always reaped.
void end_child(pid_t pid) {
    int status = 0;
    if (reaped(pid, std::chrono::milliseconds(0), status)) return;
    ::kill(pid, SIGTERM);
    if (reaped(pid, kGraceToEnd, status)) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

}  // namespace

Status start_and_await_started(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail("cannot make a pipe: " + system_message(errno));
    Fd read_end(ends[0]);
    // Above the child's number, so that the dup2 below always makes an inheritable copy.
    Fd write_end(::fcntl(ends[1], F_DUPFD_CLOEXEC, kChildFd + 1));
    ::close(ends[1]);
    if (write_end.get() < 0) return fail("cannot make a pipe: " + system_message(errno));

    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    argv_text.push_back(std::string(kStartedFdArgument) + std::to_string(kChildFd));
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), kChildFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A session of its own: it outlives this process and whatever group this one belongs to.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    write_end.reset();
    if (spawned != 0) return fail("cannot start " + program.string() + ": " + system_message(spawned));

    std::string heard;
    const auto deadline = Clock::now() + limit;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            end_child(pid);
            return fail("it did not report that it started within " +
                        std::to_string(limit.count() / 1000) + " s");
        }
        pollfd p{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            end_child(pid);
            return fail("cannot wait for it: " + system_message(errno));
        }
        if (ready == 0) continue;
        char buffer[64];
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            heard.append(buffer, static_cast<size_t>(n));
            if (heard.find("started") != std::string::npos) return {};
            if (heard.size() > 256) heard.erase(0, heard.size() - 16);
            continue;
        }
        // Closed without a word: it ended, or gave the pipe up.
        int status = 0;
        if (reaped(pid, kGraceToEnd, status)) return fail("it " + how_it_ended(status) + " before it started");
        end_child(pid);
        return fail("it closed its report without starting");
    }
}

std::optional<int> take_started_fd(std::vector<std::string>& args) {
    const std::string prefix = kStartedFdArgument;
    std::optional<int> fd;
    for (auto it = args.begin(); it != args.end();) {
        if (it->rfind(prefix, 0) != 0) {
            ++it;
            continue;
        }
        const std::string number = it->substr(prefix.size());
        char* end = nullptr;
        const long value = std::strtol(number.c_str(), &end, 10);
        if (!number.empty() && *end == '\0' && value > 2 && value < 1024 &&
            ::fcntl(static_cast<int>(value), F_SETFD, FD_CLOEXEC) == 0) {
            fd = static_cast<int>(value);
        }
        it = args.erase(it);
    }
    return fd;
}

void report_started(int fd) {
    static constexpr char kWord[] = "started\n";
    (void)!::write(fd, kWord, sizeof kWord - 1);
    ::close(fd);
}

}  // namespace nelta
