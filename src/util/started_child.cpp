#include "util/started_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// How often the wait looks whether the program is still there.
constexpr std::chrono::milliseconds kExitCheckEvery{200};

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

// Whether the child has ended within `wait`; how it ended then in `how`. It is not reaped: while
// it stays a zombie its process id, which is also its group's id, cannot be given to another
// process, so its group can still be signalled safely.
bool ended(pid_t pid, std::chrono::milliseconds wait, std::string& how) {
    const auto until = Clock::now() + wait;
    while (true) {
        siginfo_t info{};
        const int done = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (done == 0 && info.si_pid == pid) {
            how = info.si_code == CLD_EXITED ? "exited with code " + std::to_string(info.si_status)
                                             : "was ended by signal " + std::to_string(info.si_status);
            return true;
        }
        if (done < 0 && errno == ECHILD) {
            how = "ended";
            return true;
        }
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Ends the child and everything it started in its session (a program's helper processes stay in
// its group): asked first, then killed; what is left of the group once the child has ended is
// killed too, and the child is reaped.
void end_group(pid_t pid) {
    std::string how;
    if (!ended(pid, std::chrono::milliseconds(0), how)) {
        ::kill(-pid, SIGTERM);
        if (!ended(pid, kGraceToEnd, how)) {
            ::kill(-pid, SIGKILL);
            while (!ended(pid, std::chrono::seconds(1), how)) {
            }
        }
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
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
            end_group(pid);
            return fail("it did not report that it started within " +
                        std::to_string(limit.count() / 1000) + " s");
        }
        pollfd p{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kExitCheckEvery.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            end_group(pid);
            return fail("cannot wait for it: " + system_message(errno));
        }
        if (ready == 0) {
            // Something it started may hold the pipe open after it has gone.
            if (std::string how; ended(pid, std::chrono::milliseconds(0), how)) {
                end_group(pid);
                return fail("it " + how + " before it started");
            }
            continue;
        }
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
        std::string how;
        if (ended(pid, kGraceToEnd, how)) {
            // Whatever it left running in its session goes with it.
            end_group(pid);
            return fail("it " + how + " before it started");
        }
        end_group(pid);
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
