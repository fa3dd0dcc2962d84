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
#include "tests/platform/monitor_recorder.h"
#include "tests/platform/platform_fixture.h"
#include "util/clock.h"

// Plays a generated tone and spoken sentences through PulseSoundOutput, then compares what the
// stream or the voice reports with what MonitorRecorder picked up in the same stretch of Steady
// time. The stream tests drive a SoundStream by hand through write, played, set_paused, flush and
// drain. The voice tests give SystemVoice a listener from Heard, which stamps each message as it
// arrives, and those stamps become the borders of the windows passed to the monitor. Windows that
// must be silent open 300 ms after the event, so sound already on its way to the sink is not held
// against it.
extern char** environ;

namespace nelta::testing {
namespace {

// A 440 Hz sine whose peak of 8000 stays well inside int16_t, so the cast cannot overflow. The
// length is cut down to whole samples: 0.01 s at 22050 is 220.5, which gives 220.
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
    // Four seconds make 88200 samples. The three feeds below last 2.4 s together, and the rest
    // covers what the stream takes in ahead of playing.
    const auto samples = tone(kRate, 4);
    // Both totals live outside the lambda because they run on over all three feeds: the tone
    // continues where it stopped, and the position is also compared across pause and resume.
    size_t written = 0;
    uint64_t last_played = 0;
    // Keeps the stream fed and checks its position, for `seconds`.
    const auto feed_for = [&](double seconds) {
        const auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(Seconds(seconds));
        while (Steady::now() < until) {
            auto room = stream.writable();
            // An ASSERT returns from the function it stands in, so this lambda must return void,
            // and a failure here ends the feed rather than the test.
            ASSERT_TRUE(room) << room.error();
            // Bounded by the stream's room and by what is left of the tone. `written` never passes
            // the tone's size, so the subtraction cannot wrap, and a used-up tone gives a count of
            // 0.
            const size_t count = std::min(*room, samples.size() - written);
            ASSERT_TRUE(stream.write(std::span<const int16_t>(samples).subspan(written, count)));
            written += count;
            // Read after the write, so that `written` already includes the samples just handed
            // over when the two are compared.
            auto played = stream.played();
            ASSERT_TRUE(played) << played.error();
            EXPECT_GE(*played, last_played) << "the position never goes back";
            EXPECT_LE(*played, written) << "nothing is heard that was not written";
            last_played = *played;
            std::this_thread::sleep_for(10ms);
        }
    };
    // A minute is 1323000 samples. The refusal has to be total: these samples are not added to
    // `written`, so accepting a part of them would upset the position checks in the feeds that
    // follow.
    EXPECT_FALSE(stream.write(std::vector<int16_t>(kRate * 60, 0))) << "more than it has room for";

    const auto began = Steady::now();
    feed_for(0.8);
    EXPECT_GT(last_played, 0u);
    EXPECT_GT(monitor.sound_in(began, began + 800ms), 0.3) << "the tone reaches the sink";

    ASSERT_TRUE(stream.set_paused(true));
    const auto paused_at = Steady::now();
    const uint64_t at_pause = *stream.played();
    // Feeding goes on during the pause, so a position that followed the writes instead of the
    // sound would be caught.
    feed_for(0.8);
    // 22050 / 20 is 1102 samples, so 50 ms of drift is allowed. The values are unsigned: a
    // position below the one at the pause would wrap to a huge number and fail too.
    EXPECT_LE(last_played - at_pause, kRate / 20u) << "the position stops with the sound";
    EXPECT_EQ(monitor.sound_in(paused_at + 300ms, paused_at + 800ms), 0) << "paused: silence";

    ASSERT_TRUE(stream.set_paused(false));
    const auto resumed_at = Steady::now();
    feed_for(0.8);
    // A quarter of a second, 5512 samples, out of the 0.8 s fed: the rest is leeway for the stream
    // to get going again.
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
    // With so few samples written, it is the drain that has to get them played.
    ASSERT_TRUE(stream.drain());
    // Polled for up to 5 s, since the samples may still be playing when drain returns. The
    // position must land on exactly 220, neither short of it nor beyond.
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

    // The listener keeps a bare pointer to this object. In these tests the voice outlives the
    // Heard, so each waits for the utterance's closing message, \"end\" or \"error\", before
    // leaving the scope.
    VoiceMessages listener() {
        return [this](const Json& m) {
            std::lock_guard lock(mutex_);
            // The time is taken under the lock, so the order of the entries is also the order of
            // their stamps.
            entries_.push_back({m, Steady::now()});
            changed_.notify_all();
        };
    }

    // The first message of this type; fails the test when it does not come within a while.
    Entry wait_for(const std::string& type, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        // Needs the lock held, by its caller or by the wait below. The pointer is good only that
        // long, because a later push_back may move the entries; hence wait_for returns a copy.
        const auto found = [&]() -> const Entry* {
            for (const auto& e : entries_) {
                if (e.message["type"] == type) return &e;
            }
            return nullptr;
        };
        // The predicate is tried before any waiting, so a message that came earlier is found at
        // once. Asking again for the same type gives the same first entry, not the next one.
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

    // A copy, so the caller can go through it without the lock while messages may still arrive.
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
        // A fatal failure in SetUp keeps the test body from running, so without a server the voice
        // is never asked to speak.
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
    // Declared last so that it is destroyed first: it is built on the output and the clock, and
    // its log callback uses the mutex and the lines above.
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
    // One boundary for each word: Good, morning, this, is, the, system, voice.
    EXPECT_EQ(heard.count("boundary"), 7u);
    EXPECT_GT(end.message["elapsedTime"].get<double>(), 1.0);

    const auto first_sound = monitor.first_sound(asked, end.at);
    ASSERT_TRUE(first_sound) << "nothing reached the sink";
    EXPECT_GT(monitor.sound_in(asked, end.at), 0.5);
    // Figures for the record, not checked: the voice's own estimate and the sink's recording.
    for (const auto& line : logged()) {
        // rfind from position 0 can match only at the start, so this picks the lines that begin
        // with \"timing:\".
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
    // \"start\" arrives after `asked` and the sleep follows it, so this window lies wholly in the
    // past.
    EXPECT_GT(monitor.sound_in(asked, asked + 1200ms), 0.2);

    voice.pause();
    // The silent window is counted from the arrival of the message, not from the call to pause().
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
    // A cancelled utterance closes with an error of this kind in place of \"end\", which the count
    // further down confirms.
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
    // Listing the voices must not depend on a working output: it succeeds on the same voice whose
    // speech fails below.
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
    // The voice still exists and may log while the lines are read. Being the last local, the lock
    // is released before the voice is destroyed, so a line logged during its destruction would not
    // block on it.
    std::lock_guard lock(lines_mutex);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("system voice: no sound output: ", 0) == 0;
    }));
}

}  // namespace
}  // namespace nelta::testing
