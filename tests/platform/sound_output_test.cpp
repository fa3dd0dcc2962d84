// Sound through a real PulseAudio server (the session's own, whose only output is a null sink),
// checked by what arrives at the sink's monitor: the stream alone, then the system voice speaking,
// pausing, resuming and being cancelled. And without any sound server at all.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/system_voice.h"
#include "platform/linux/pulse_sound_output.h"
#include "tests/platform/platform_fixture.h"
#include "util/clock.h"

extern char** environ;

namespace nelta::testing {
namespace {

using Steady = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Louder than this (about -50 dBFS) is sound.
constexpr int kLoud = 100;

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
        std::vector<std::string> argv = {"parec", "--device=session.monitor", "--raw",
                                         "--format=s16le", "--rate=48000", "--channels=1",
                                         "--latency-msec=5"};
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
        return eventually([&] {
            std::lock_guard lock(mutex_);
            return samples_.size() > kRate / 10;
        }, 5s);
    }

    // Waits until the recording reaches `t`; false when it does not within a few seconds.
    bool reaches(Steady::time_point t) {
        return eventually([&] {
            std::lock_guard lock(mutex_);
            return !samples_.empty() && time_of(samples_.size()) >= t;
        }, 10s);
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

std::vector<int16_t> tone(int rate, double seconds) {
    std::vector<int16_t> out(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
    }
    return out;
}

TEST(PulseSoundOutput, PlaysPausesAndFlushesAStreamAsTheMonitorHearsIt) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through tests/env/desktop-session.sh --sound";
    MonitorRecorder monitor;
    ASSERT_TRUE(monitor.started());
    PulseSoundOutput output;
    constexpr int kRate = 22050;
    auto opened = output.open(kRate);
    ASSERT_TRUE(opened) << opened.error();
    SoundStream& stream = **opened;
    const auto samples = tone(kRate, 4);
    size_t written = 0;
    uint64_t last_played = 0;
    // Keeps the stream fed and checks its position, for `seconds`.
    const auto feed_for = [&](double seconds) {
        const auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(Seconds(seconds));
        while (Steady::now() < until) {
            auto room = stream.writable();
            ASSERT_TRUE(room) << room.error();
            const size_t count = std::min(*room, samples.size() - written);
            ASSERT_TRUE(stream.write(std::span<const int16_t>(samples).subspan(written, count)));
            written += count;
            auto played = stream.played();
            ASSERT_TRUE(played) << played.error();
            EXPECT_GE(*played, last_played) << "the position never goes back";
            EXPECT_LE(*played, written) << "nothing is heard that was not written";
            last_played = *played;
            std::this_thread::sleep_for(10ms);
        }
    };
    EXPECT_FALSE(stream.write(std::vector<int16_t>(kRate * 60, 0))) << "more than it has room for";

    const auto began = Steady::now();
    feed_for(0.8);
    EXPECT_GT(last_played, 0u);
    EXPECT_GT(monitor.sound_in(began, began + 800ms), 0.3) << "the tone reaches the sink";

    ASSERT_TRUE(stream.set_paused(true));
    const auto paused_at = Steady::now();
    const uint64_t at_pause = *stream.played();
    feed_for(0.8);
    EXPECT_LE(last_played - at_pause, kRate / 20u) << "the position stops with the sound";
    EXPECT_EQ(monitor.sound_in(paused_at + 300ms, paused_at + 800ms), 0) << "paused: silence";

    ASSERT_TRUE(stream.set_paused(false));
    const auto resumed_at = Steady::now();
    feed_for(0.8);
    EXPECT_GT(last_played, at_pause + kRate / 4) << "the position moves again";
    EXPECT_GT(monitor.sound_in(resumed_at, resumed_at + 800ms), 0.3) << "resumed: the tone again";

    ASSERT_TRUE(stream.flush());
    const auto flushed_at = Steady::now();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(monitor.sound_in(flushed_at + 300ms, flushed_at + 600ms), 0) << "flushed: silence";
}

TEST(PulseSoundOutput, ADrainedStreamReachesEverySampleWritten) {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through tests/env/desktop-session.sh --sound";
    PulseSoundOutput output;
    constexpr int kRate = 22050;
    auto opened = output.open(kRate);
    ASSERT_TRUE(opened) << opened.error();
    SoundStream& stream = **opened;
    // Less than the stream collects before it starts on its own.
    const auto samples = tone(kRate, 0.01);
    ASSERT_TRUE(stream.write(samples));
    ASSERT_TRUE(stream.drain());
    EXPECT_TRUE(eventually([&] { return stream.played().value() == samples.size(); }, 5s));
    EXPECT_FALSE(stream.write(samples)) << "nothing is written after the drain";
}

// An utterance's messages, with when each arrived.
class Heard {
public:
    struct Entry {
        Json message;
        Steady::time_point at;
    };

    VoiceMessages listener() {
        return [this](const Json& m) {
            std::lock_guard lock(mutex_);
            entries_.push_back({m, Steady::now()});
            changed_.notify_all();
        };
    }

    // The first message of this type; fails the test when it does not come within a while.
    Entry wait_for(const std::string& type, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        const auto found = [&]() -> const Entry* {
            for (const auto& e : entries_) {
                if (e.message["type"] == type) return &e;
            }
            return nullptr;
        };
        const bool arrived = changed_.wait_for(lock, limit, [&] { return found() != nullptr; });
        if (!arrived) {
            ADD_FAILURE() << "no \"" << type << "\" message";
            return {};
        }
        return *found();
    }

    size_t count(const std::string& type) {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                 [&](const Entry& e) { return e.message["type"] == type; }));
    }

    std::vector<Entry> all() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
};

struct SystemVoiceHeard : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr)
            << "run through tests/env/desktop-session.sh --sound";
        ASSERT_TRUE(monitor.started());
        // Started ahead, as the views' voice list does when a page loads.
        auto listed = voice.voices();
        ASSERT_TRUE(listed) << listed.error();
    }

    std::vector<std::string> logged() {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }

    MonitorRecorder monitor;
    PulseSoundOutput output;
    SystemClock clock;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    SystemVoice voice{output, clock, [this](std::string_view line) {
                          std::lock_guard lock(log_mutex);
                          log_lines.emplace_back(line);
                      }};
};

TEST_F(SystemVoiceHeard, SpeaksASentenceToTheEndWithItsWords) {
    Heard heard;
    SpeakRequest request;
    request.text = "Good morning, this is the system voice.";
    const auto asked = Steady::now();
    voice.speak(request, heard.listener());
    const auto end = heard.wait_for("end");
    ASSERT_EQ(end.message["type"], "end");
    EXPECT_EQ(heard.count("error"), 0u);
    EXPECT_EQ(heard.count("boundary"), 7u);
    EXPECT_GT(end.message["elapsedTime"].get<double>(), 1.0);

    const auto first_sound = monitor.first_sound(asked, end.at);
    ASSERT_TRUE(first_sound) << "nothing reached the sink";
    EXPECT_GT(monitor.sound_in(asked, end.at), 0.5);
    // Figures for the record, not checked: the voice's own estimate and the sink's recording.
    for (const auto& line : logged()) {
        if (line.rfind("timing:", 0) == 0) std::cout << line << "\n";
    }
    std::cout << "first sound at the sink " << std::chrono::duration_cast<std::chrono::milliseconds>(*first_sound - asked).count()
              << "ms after speak\n";
}

TEST_F(SystemVoiceHeard, PauseSilencesResumeGoesOnAndCancelStopsTheSound) {
    Heard heard;
    SpeakRequest request;
    request.text =
        "This sentence is long enough to be paused, resumed and cancelled while it is still "
        "being spoken, because it goes on and on for quite a few seconds before it comes to "
        "any kind of end at all.";
    const auto asked = Steady::now();
    voice.speak(request, heard.listener());

    heard.wait_for("start");
    // A few words in, there is sound at the sink.
    std::this_thread::sleep_for(1200ms);
    EXPECT_GT(monitor.sound_in(asked, asked + 1200ms), 0.2);

    voice.pause();
    const auto paused = heard.wait_for("pause").at;
    const size_t words_at_pause = heard.count("boundary");
    EXPECT_EQ(monitor.sound_in(paused + 300ms, paused + 1300ms), 0) << "paused: silence at the sink";
    EXPECT_EQ(heard.count("boundary"), words_at_pause) << "no word is announced while paused";

    voice.resume();
    const auto resumed = heard.wait_for("resume").at;
    EXPECT_GT(monitor.sound_in(resumed, resumed + 1500ms), 0.2) << "resumed: sound again";
    EXPECT_GT(heard.count("boundary"), words_at_pause);

    voice.cancel();
    const auto cancelled = heard.wait_for("error");
    EXPECT_EQ(cancelled.message["error"], "interrupted");
    EXPECT_EQ(monitor.sound_in(cancelled.at + 300ms, cancelled.at + 1300ms), 0)
        << "cancelled: silence soon after";
    EXPECT_EQ(heard.count("end"), 0u);
    const auto all = heard.all();
    EXPECT_EQ(all.back().message["type"], "error") << "nothing after the error";
}

// No sound server anywhere (PULSE_SERVER names a socket that does not exist).
TEST(NoSoundServer, OpeningFailsAndTheVoiceSaysSoButStillListsItsVoices) {
    PulseSoundOutput output;
    const auto opened = output.open(22050);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());

    SystemClock clock;
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    SystemVoice voice(output, clock, [&](std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    });
    auto listed = voice.voices();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_FALSE(listed->empty());

    Heard heard;
    SpeakRequest request;
    request.text = "Is anybody there?";
    voice.speak(request, heard.listener());
    const auto error = heard.wait_for("error");
    EXPECT_EQ(error.message["error"], "audio-hardware");
    EXPECT_EQ(heard.count("start"), 0u);
    std::lock_guard lock(lines_mutex);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("system voice: no sound output: ", 0) == 0;
    }));
}

}  // namespace
}  // namespace nelta::testing
