#include "util/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace nelta {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_message(int code) { return std::system_category().message(code); }

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec, so that a program started at the same time by another thread does not inherit
// an end and hold the pipe open.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + system_message(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool set_non_blocking(const UniqueFd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    return flags >= 0 && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// A started program. Until it is reaped its process id (and so its group's id) cannot be
// reused, which is what makes killing the group by that id safe.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill_group();
            (void)reap();
        }
    }

    // Whether it has exited, without reaping it.
    bool exited() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    void kill_group() const { ::kill(-pid_, SIGKILL); }
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
};

// While it lives, a write to a pipe whose reader has gone fails with EPIPE instead of raising
// SIGPIPE in this thread (a process that does not ignore the signal would die of it).
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlocked() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            (void)sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool was_pending_ = false;
};

Result<pid_t> spawn(const std::vector<std::string>& argv, const Pipe& in, const Pipe& out,
                    const Pipe& err) {
    SpawnSetup setup;
    ::posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO);
    // A group of its own, so that a pipeline it starts can be killed with it; and the signal
    // state of a fresh program, not the blocked or ignored signals of the calling thread.
    ::posix_spawnattr_setflags(&setup.attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attributes,
                                  args.data(), environ);
    if (rc != 0) return fail("cannot start " + argv[0] + ": " + system_message(rc));
    return pid;
}

enum class Drained { More, Done };

// Reads what is there; Done at the end of the stream or on an error.
Drained drain(const UniqueFd& fd, std::string& into, std::size_t keep, bool& overflow) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            const std::size_t room = keep > into.size() ? keep - into.size() : 0;
            into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            if (static_cast<std::size_t>(n) > room) overflow = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drained::More;
        return Drained::Done;
    }
}

}  // namespace

Result<SubprocessOutput> run_subprocess(const std::vector<std::string>& argv, std::string_view input,
                                        const SubprocessLimits& limits) {
    if (argv.empty() || argv[0].empty()) return fail("no program to run");
    const auto deadline = Clock::now() + limits.timeout;
    auto in = make_pipe();
    if (!in) return fail(in.error());
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());

    SigpipeBlocked sigpipe_blocked;
    auto pid = spawn(argv, *in, *out, *err);
    if (!pid) return fail(pid.error());
    Child child(*pid);
    // Only the child holds these ends now, so the streams end when it is done with them.
    in->read.reset();
    out->write.reset();
    err->write.reset();
    UniqueFd to_child = std::move(in->write);
    UniqueFd from_child = std::move(out->read);
    UniqueFd errors_from_child = std::move(err->read);
    if (!set_non_blocking(to_child) || !set_non_blocking(from_child) ||
        !set_non_blocking(errors_from_child))
        return fail("cannot set up the pipes of " + argv[0]);
    if (input.empty()) to_child.reset();

    const auto timed_out = [&] {
        return fail(argv[0] + " did not finish within " + std::to_string(limits.timeout.count()) +
                    " ms");
    };
    SubprocessOutput result;
    std::size_t written = 0;
    // Writing and reading interleave, so a program that answers while it reads never waits on us
    // with a full output pipe while we wait on it with a full input pipe.
    while (to_child.is_open() || from_child.is_open() || errors_from_child.is_open()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return timed_out();
        pollfd fds[3];
        nfds_t count = 0;
        const auto watch = [&](const UniqueFd& fd, short events) -> pollfd* {
            if (!fd.is_open()) return nullptr;
            fds[count] = pollfd{fd.get(), events, 0};
            return &fds[count++];
        };
        pollfd* writable = watch(to_child, POLLOUT);
        pollfd* readable = watch(from_child, POLLIN);
        pollfd* error_readable = watch(errors_from_child, POLLIN);
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return fail("cannot wait for " + argv[0] + ": " + system_message(errno));
        if (ready <= 0) continue;

        if (writable && writable->revents) {
            const std::size_t chunk = std::min<std::size_t>(input.size() - written, 64 * 1024);
            const ssize_t n = ::write(to_child.get(), input.data() + written, chunk);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A program may stop reading early (EPIPE); what it wrote says how it went.
            if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
                written == input.size())
                to_child.reset();
        }
        if (readable && readable->revents) {
            bool overflow = false;
            if (drain(from_child, result.out, limits.max_output, overflow) == Drained::Done)
                from_child.reset();
            if (overflow)
                return fail(argv[0] + " wrote more than " + std::to_string(limits.max_output) + " bytes");
        }
        if (error_readable && error_readable->revents) {
            bool overflow = false;  // standard error past its bound is cut, not a failure
            if (drain(errors_from_child, result.err, limits.max_error, overflow) == Drained::Done)
                errors_from_child.reset();
        }
    }

    // Its streams are closed; it is normally exiting already.
    auto pause = std::chrono::milliseconds(1);
    while (!child.exited()) {
        if (Clock::now() >= deadline) return timed_out();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    child.kill_group();  // whatever it started and left behind
    const int status = child.reap();
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace nelta
