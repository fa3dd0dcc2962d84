// A child process for the platform tests: its standard input and output are pipes, its lines are
// read with a deadline, and it is stopped (TERM, then KILL) and reaped when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nelta::testing {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~ChildProcess() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 50 && !reaped(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!exited_) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) close(stdout_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void send_line(const std::string& line) { send(line + "\n"); }
    void send(const std::string& data) {
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = write(stdin_, data.data() + done, data.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Ends the child's input (a program reading to the end of it goes on).
    void close_input() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

    // The next line of output, or none when the deadline passes or the output ends first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{stdout_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Lines until one equals `wanted` (returned in `before`, without it); false on time-out.
    bool wait_for_line(const std::string& wanted, std::chrono::milliseconds timeout,
                       std::vector<std::string>* before = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
            if (!line) return false;
            if (*line == wanted) return true;
            if (before) before->push_back(*line);
        }
    }

    // All output until the process ends (its standard input is closed first).
    std::string read_all(std::chrono::milliseconds timeout) {
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        std::string all;
        while (auto line = read_line(timeout)) all += *line + "\n";
        all += buffer_;
        buffer_.clear();
        return all;
    }

    bool running() { return !reaped(); }

private:
    bool reaped() {
        if (exited_) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    bool exited_ = false;
};

}  // namespace nelta::testing
