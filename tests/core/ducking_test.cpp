#include "core/ducking.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/capture.h"
#include "core/read_session.h"
#include "platform/fake/fake_audio_sessions.h"
#include "platform/fake/fake_process_tree.h"
#include "test_support.h"

namespace nelta {
namespace {

// Our process 1000, the web engine's helper 1001 and its own child 1002; music (2000, two
// streams), a player the user muted (3000), system sounds (process 0).
const std::vector<ProcessEntry> kProcesses = {
    {1000, 1}, {1001, 1000}, {1002, 1001}, {2000, 1}, {3000, 1}, {4000, 1},
};
const std::vector<AudioSession> kSessions = {
    {1, 1001, false}, {2, 1002, false}, {3, 2000, false},
    {4, 2000, false}, {5, 3000, true},  {6, 0, false},
};

// Runs a step at each of the loop's waits, as time passing during a read.
class SteppedClock : public Clock {
public:
    std::function<void(int pass)> step;
    std::chrono::steady_clock::time_point monotonic_now() override {
        return inner_.monotonic_now();
    }
    std::chrono::system_clock::time_point wall_now() override { return inner_.wall_now(); }
    void sleep_for(std::chrono::nanoseconds duration) override {
        inner_.advance(duration);
        slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        if (step) step(static_cast<int>(slept.size()));
    }
    std::vector<std::chrono::milliseconds> slept;

private:
    ManualClock inner_;
};

class DuckingTest : public ::testing::Test {
protected:
    void SetUp() override {
        processes.set_processes(kProcesses);
        audio.set_sessions(kSessions);
    }

    std::unique_ptr<Ducking> make(std::optional<std::filesystem::path> record = std::nullopt) {
        return std::make_unique<Ducking>(Ducking::Services{
            .audio = audio,
            .processes = processes,
            .clock = clock,
            .log = [this](std::string_view line) { log.emplace_back(line); },
            .report_error = [this](std::string_view line) { errors.emplace_back(line); },
            .playing = [this] { return playing.load(); },
            .record_file = std::move(record),
        });
    }

    bool muted(uint64_t session) { return audio.session(session)->muted; }
    // Every session that a call ever asked to change.
    std::set<uint64_t> touched() {
        std::set<uint64_t> out;
        for (const auto& call : audio.mute_calls()) out.insert(call.session_id);
        return out;
    }

    FakeAudioSessions audio;
    FakeProcessTree processes;
    SteppedClock clock;
    std::atomic<bool> playing{true};
    std::vector<std::string> log, errors;
    testing::TempDir dir;
};

TEST_F(DuckingTest, ReadMutesOthersAndNewcomersThenRestoresOnlyWhatItMuted) {
    auto ducking = make();
    clock.step = [&](int pass) {
        if (pass == 1) audio.add_session({7, 4000, false});  // a video starts mid-read
        if (pass == 3) playing = false;                      // the read ends
    };
    ducking->run_loop(ducking->bump_generation());

    EXPECT_EQ(log, (std::vector<std::string>{"ducking: muted 1 other audio sessions",
                                             "ducking: muted 1 more sessions mid-read"}));
    EXPECT_EQ(clock.slept,
              std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(700)));
    // One mute for the music's process (its second stream waits for the restore), one for the
    // video; the restore unmutes both of the music's streams and the video's.
    EXPECT_EQ(audio.mute_calls(), (std::vector<FakeAudioSessions::MuteCall>{{3, true, true},
                                                                            {7, true, true},
                                                                            {3, false, true},
                                                                            {4, false, true},
                                                                            {7, false, true}}));
    EXPECT_FALSE(muted(3) || muted(4) || muted(7));
    EXPECT_TRUE(muted(5));  // the user's own mute stays
    EXPECT_EQ(touched().count(1) + touched().count(2) + touched().count(6), 0u);
    EXPECT_TRUE(errors.empty());
}

TEST_F(DuckingTest, NewerReadKeepsTheMutesAndTheEndOfReadRestoresThem) {
    auto ducking = make();
    const uint64_t first = ducking->bump_generation();
    clock.step = [&](int) { (void)ducking->bump_generation(); };  // the next read took over
    ducking->run_loop(first);
    EXPECT_TRUE(muted(3));
    EXPECT_EQ(clock.slept.size(), 1u);

    ducking->logged_restore();
    EXPECT_EQ(log.back(), "ducking: restored 2 sessions");
    EXPECT_FALSE(muted(3) || muted(4));
    ducking->logged_restore();  // nothing left: no sound server call at all
    EXPECT_EQ(log.back(), "ducking: restored 0 sessions");
    EXPECT_EQ(audio.listings(), 2u);
}

TEST_F(DuckingTest, SoundServerFailuresNeitherStopTheReadNorLeaveAnythingMuted) {
    auto ducking = make();
    audio.fail_listing("connection refused");
    EXPECT_EQ(ducking->mute_other_sessions(), 0u);
    EXPECT_EQ(errors,
              std::vector<std::string>{"ducking: session enumeration failed: connection refused"});
    audio.fail_listing(std::nullopt);
    EXPECT_EQ(ducking->restore_sessions(), 0u);
    EXPECT_EQ(audio.listings(), 1u);  // nothing recorded, nothing to restore

    // One stream refuses; the others are muted, and the refusing process is retried next pass.
    audio.add_session({8, 4000, false});
    audio.refuse_mute(3);
    EXPECT_EQ(ducking->mute_other_sessions(), 2u);  // 2000's second stream, and 4000
    EXPECT_TRUE(muted(4) && muted(8));
    EXPECT_FALSE(muted(3));
    // Without the process list our helpers cannot be told apart; our own process is still spared.
    processes.fail_with("no /proc");
    audio.add_session({9, 1000, false});
    EXPECT_EQ(ducking->mute_other_sessions(), 2u);  // the helpers 1001 and 1002
    EXPECT_FALSE(muted(9));

    // The server went away and came back with new streams: the record is emptied anyway.
    audio.set_sessions({{20, 2000, false}});
    EXPECT_EQ(ducking->restore_sessions(), 1u);
    EXPECT_EQ(ducking->restore_sessions(), 0u);
}

TEST_F(DuckingTest, NextRunRestoresWhatAnEndedRunLeftMuted) {
    const auto record = dir.path() / "data" / "muted-audio.json";
    {
        auto killed = make(record);
        EXPECT_EQ(killed->mute_other_sessions(), 1u);
        EXPECT_TRUE(std::filesystem::exists(record));
    }  // ends mid-read without restoring
    EXPECT_TRUE(muted(3));

    auto next = make(record);
    next->restore_previous_run();
    EXPECT_FALSE(muted(3) || muted(4));
    EXPECT_TRUE(muted(5));
    EXPECT_EQ(log.back(), "ducking: restored 2 sessions left muted by the previous run");
    EXPECT_FALSE(std::filesystem::exists(record));

    // A damaged record restores nothing and touches nothing.
    testing::write_file(record, "{\"processes\": [\"2000\", -1, 99999999999]}");
    const size_t calls = audio.mute_calls().size();
    make(record)->restore_previous_run();
    EXPECT_EQ(audio.mute_calls().size(), calls);
}

class DuckingCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::internal::CaptureStderr();
        fake.app.create_state(default_settings(), std::nullopt);
        install_ducking(fake.app, registry);
        fake.app.reads = make_read_session(fake.app);
        fake.processes.set_processes(kProcesses);
        fake.audio.set_sessions(kSessions);
    }
    void TearDown() override { ::testing::internal::GetCapturedStderr(); }

    void set_playing(bool playing) {
        registry.dispatch(fake.app, "set_playing", {{"playing", playing}}, "bar", {},
                          [](const Result<Json>& r) { ASSERT_TRUE(r); });
    }
    std::string log_text() { return testing::read_file(fake.config_dir() / "nelta.log"); }

    testing::FakeApp fake;
    CommandRegistry registry;
};

TEST_F(DuckingCommandTest, OffTouchesNothing) {
    set_playing(true);
    EXPECT_TRUE(fake.app.reads->playing());
    set_playing(false);
    fake.app.wait_idle();
    EXPECT_FALSE(fake.app.reads->playing());
    EXPECT_EQ(fake.audio.listings(), 0u);
    EXPECT_EQ(log_text().find("ducking"), std::string::npos);
}

TEST_F(DuckingCommandTest, OnMutesForTheReadAndRestoresAtItsEnd) {
    fake.app.state().settings.with([](Settings& s) { s.duckAudio = true; });
    set_playing(true);
    fake.app.ducking->wait_acted();  // the first pass is made and logged
    EXPECT_TRUE(fake.audio.session(3)->muted);
    EXPECT_NE(log_text().find("ducking: muted 1 other audio sessions"), std::string::npos);
    set_playing(false);
    fake.app.ducking->wait_acted();
    EXPECT_FALSE(fake.audio.session(3)->muted || fake.audio.session(4)->muted);
    EXPECT_TRUE(fake.audio.session(5)->muted);
    EXPECT_NE(log_text().find("ducking: restored 2 sessions"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(fake.root.path() / "data" / "muted-audio.json"));
}

}  // namespace
}  // namespace nelta
