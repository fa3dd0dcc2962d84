// Records what reaches the sound session's output ("session", a null sink) through its monitor,
// for the tests that check what is heard.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/platform_fixture.h"

extern char** environ;

namespace nelta::testing {

using Steady = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Louder than this (about -50 dBFS) is sound.
inline constexpr int kLoud = 100;

// Records the session sink's monitor with parec. The monitor runs on the server's clock whether
// or not anything plays, so sample n was rendered at anchor + n / rate; the anchor is the
// earliest that any chunk's arrival allows (a chunk cannot arrive before its last sample was
// rendered).
class MonitorRecorder {
public:
    static constexpr int kRate = 48000;

    MonitorRecorder() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv = {
            "parec",        "--device=session.monitor", "--raw", "--format=s16le", "--rate=48000",
            "--channels=1", "--latency-msec=5"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int spawned = posix_spawnp(&pid_, "parec", &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
        if (spawned != 0) {
            close(fd_);
            throw std::runtime_error("cannot start parec");
        }
        reader_ = std::thread([this] { read_all(); });
    }

    ~MonitorRecorder() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        reader_.join();
        close(fd_);
    }

    // Waits until the monitor delivers samples (the recording has started).
    bool started() {
        return eventually(
            [&] {
                std::lock_guard lock(mutex_);
                return samples_.size() > kRate / 10;
            },
            5s);
    }

    // Waits until the recording reaches `t`; false when it does not within a few seconds.
    bool reaches(Steady::time_point t) {
        return eventually(
            [&] {
                std::lock_guard lock(mutex_);
                return !samples_.empty() && time_of(samples_.size()) >= t;
            },
            10s);
    }

    // The first sound recorded in [from, to), once the recording reaches `to`.
    std::optional<Steady::time_point> first_sound(Steady::time_point from, Steady::time_point to) {
        if (!reaches(to)) return std::nullopt;
        std::lock_guard lock(mutex_);
        for (size_t n = index_of(from); n < samples_.size() && time_of(n) < to; ++n) {
            if (std::abs(static_cast<int>(samples_[n])) >= kLoud) return time_of(n);
        }
        return std::nullopt;
    }

    // Seconds of sound recorded in [from, to), once the recording reaches `to`.
    double sound_in(Steady::time_point from, Steady::time_point to) {
        EXPECT_TRUE(reaches(to)) << "the monitor stopped recording";
        std::lock_guard lock(mutex_);
        size_t loud = 0;
        for (size_t n = index_of(from); n < samples_.size() && time_of(n) < to; ++n) {
            if (std::abs(static_cast<int>(samples_[n])) >= kLoud) ++loud;
        }
        return static_cast<double>(loud) / kRate;
    }

private:
    void read_all() {
        char chunk[4096];
        std::optional<char> carry;
        for (;;) {
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return;
            const auto arrived = Steady::now();
            std::lock_guard lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                if (!carry) {
                    carry = chunk[i];
                    continue;
                }
                const auto low = static_cast<uint8_t>(*carry);
                const auto high = static_cast<uint8_t>(chunk[i]);
                samples_.push_back(static_cast<int16_t>(low | (high << 8)));
                carry.reset();
            }
            const auto start = arrived - std::chrono::duration_cast<Steady::duration>(
                                             Seconds(static_cast<double>(samples_.size()) / kRate));
            if (!anchor_ || start < *anchor_) anchor_ = start;
        }
    }

    // With the lock held.
    Steady::time_point time_of(size_t n) const {
        return *anchor_ + std::chrono::duration_cast<Steady::duration>(
                              Seconds(static_cast<double>(n) / kRate));
    }
    size_t index_of(Steady::time_point t) const {
        if (!anchor_ || t <= *anchor_) return 0;
        return static_cast<size_t>(Seconds(t - *anchor_).count() * kRate);
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::mutex mutex_;
    std::vector<int16_t> samples_;
    std::optional<Steady::time_point> anchor_;
    std::thread reader_;
};

}  // namespace nelta::testing
