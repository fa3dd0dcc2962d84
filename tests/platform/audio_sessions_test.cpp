// Other applications' streams on a real PulseAudio server: paplay playing a tone is the other
// application, the session sink's monitor tells what is heard, and the server's stream-restore
// module tells what the server remembers. A server of the test's own is stopped and started again
// under a connection kept open. And without any sound server at all.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/pulse_audio_sessions.h"
#include "tests/platform/child_process.h"
#include "tests/platform/monitor_recorder.h"
#include "tests/platform/platform_fixture.h"
#include "tests/util/temp_dir.h"

namespace nelta::testing {
namespace {

// A local server's answers come in well under this; a call without a server must not take longer.
constexpr auto kPrompt = 3s;

// A mono 16-bit WAV file of a 440 Hz tone.
void write_tone(const std::filesystem::path& path, double seconds) {
    constexpr uint32_t kRate = 8000;
    const auto samples = static_cast<uint32_t>(kRate * seconds);
    const auto put = [](std::ofstream& out, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    std::ofstream out(path, std::ios::binary);
    out << "RIFF";
    put(out, 36 + samples * 2, 4);
    out << "WAVEfmt ";
    put(out, 16, 4);
    put(out, 1, 2);  // PCM
    put(out, 1, 2);  // one channel
    put(out, kRate, 4);
    put(out, kRate * 2, 4);
    put(out, 2, 2);
    put(out, 16, 2);
    out << "data";
    put(out, samples * 2, 4);
    for (uint32_t i = 0; i < samples; ++i) {
        const double phase = 2 * M_PI * 440 * static_cast<double>(i) / kRate;
        put(out, static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(phase))), 2);
    }
}

// Another application: paplay playing the tone under a name of its own, on the default output
// unless `device` names another, on the session's server unless `server` names another.
class Player {
public:
    Player(const std::filesystem::path& wav, const std::string& name,
           const std::string& device = {}, const std::string& server = {}) {
        std::vector<std::string> argv;
        if (!server.empty()) argv = {"env", "PULSE_SERVER=" + server};
        argv.insert(argv.end(), {"paplay", "--client-name=" + name});
        if (!device.empty()) argv.push_back("--device=" + device);
        argv.push_back(wav.string());
        process_ = std::make_unique<ChildProcess>(argv);
    }
    uint32_t pid() const { return static_cast<uint32_t>(process_->pid()); }

private:
    std::unique_ptr<ChildProcess> process_;
};

// The process's session as listed, once it is.
std::optional<AudioSession> session_of(AudioSessions& audio, uint32_t pid,
                                       std::chrono::milliseconds timeout = 5s) {
    std::optional<AudioSession> found;
    eventually(
        [&] {
            auto listed = audio.sessions();
            if (!listed) return false;
            for (const auto& session : *listed) {
                if (session.process_id == pid) found = session;
            }
            return found.has_value();
        },
        timeout);
    return found;
}

bool is_listed(AudioSessions& audio, uint64_t id) {
    auto sessions = audio.sessions();
    EXPECT_TRUE(sessions) << sessions.error();
    if (!sessions) return false;
    return std::any_of(sessions->begin(), sessions->end(),
                       [&](const AudioSession& s) { return s.id == id; });
}

// The process's stream as pactl lists it, on whichever output; empty when there is none.
std::string pactl_listing_of(uint32_t pid) {
    const std::string all = output_of({"pactl", "list", "sink-inputs"});
    const auto owner = all.find("application.process.id = \"" + std::to_string(pid) + "\"");
    if (owner == std::string::npos) return {};
    const auto start = all.rfind("Sink Input #", owner);
    const auto end = all.find("Sink Input #", owner);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool at_half_volume(uint32_t pid) {
    return pactl_listing_of(pid).find(" 50% ") != std::string::npos;
}

// A module loaded into the session's server for one test.
class LoadedModule {
public:
    explicit LoadedModule(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"pactl", "load-module"});
        index_ = output_of(arguments);
        while (!index_.empty() && index_.back() == '\n') index_.pop_back();
    }
    ~LoadedModule() {
        if (loaded()) output_of({"pactl", "unload-module", index_});
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool loaded() const {
        return !index_.empty() && index_.find_first_not_of("0123456789") == std::string::npos;
    }

private:
    std::string index_;
};

// A name no earlier stream of this server used, so nothing is remembered for it yet.
std::string fresh_name(const std::string& what) {
    static int count = 0;
    return "nelta-test-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
}

struct PulseAudioSessionsTest : ::testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr)
            << "run through tests/env/desktop-session.sh --sound";
        write_tone(wav, 60);
    }

    TempDir dir;
    std::filesystem::path wav = dir.path() / "tone.wav";
    PulseAudioSessions audio;
};

TEST_F(PulseAudioSessionsTest, ListsAStreamOfTheDefaultOutputAndMutesWhatIsHeard) {
    MonitorRecorder monitor;
    ASSERT_TRUE(monitor.started());
    LoadedModule elsewhere({"module-null-sink", "sink_name=elsewhere"});
    ASSERT_TRUE(elsewhere.loaded());
    Player player(wav, fresh_name("player"));
    Player other(wav, fresh_name("other"), "elsewhere");

    const auto session = session_of(audio, player.pid());
    ASSERT_TRUE(session) << "paplay's stream is not listed";
    EXPECT_FALSE(session->muted);
    ASSERT_TRUE(eventually([&] { return !pactl_listing_of(other.pid()).empty(); }));
    EXPECT_FALSE(session_of(audio, other.pid(), 0ms)) << "a stream into another output is listed";

    const auto playing = Steady::now();
    EXPECT_GT(monitor.sound_in(playing, playing + 700ms), 0.3) << "the tone reaches the sink";

    ASSERT_TRUE(audio.set_mute(session->id, true));
    const auto muted = Steady::now();
    EXPECT_TRUE(session_of(audio, player.pid()).value().muted);
    EXPECT_EQ(monitor.sound_in(muted + 300ms, muted + 1000ms), 0) << "muted: silence";

    ASSERT_TRUE(audio.set_mute(session->id, false));
    const auto unmuted = Steady::now();
    EXPECT_FALSE(session_of(audio, player.pid()).value().muted);
    EXPECT_GT(monitor.sound_in(unmuted + 300ms, unmuted + 1000ms), 0.3) << "unmuted: the tone";
}

TEST_F(PulseAudioSessionsTest, MutingAStreamThatEndedFails) {
    auto player = std::make_unique<Player>(wav, fresh_name("ended"));
    const auto session = session_of(audio, player->pid());
    ASSERT_TRUE(session);
    player.reset();
    ASSERT_TRUE(eventually([&] { return !is_listed(audio, session->id); }));

    for (const uint64_t id : {session->id, uint64_t{1} << 40}) {
        const auto status = audio.set_mute(id, true);
        ASSERT_FALSE(status) << id;
        EXPECT_FALSE(status.error().empty());
    }
}

// With the stream-restore module, which files every mute made through the server's protocol.
struct RememberedMutes : PulseAudioSessionsTest {
    void SetUp() override {
        PulseAudioSessionsTest::SetUp();
        ASSERT_TRUE(module.loaded()) << "module-stream-restore did not load";
    }

    LoadedModule module{{"module-stream-restore", "restore_device=false"}};
};

TEST_F(RememberedMutes, TheApplicationsNextStreamStartsUnmuted) {
    const std::string name = fresh_name("ours");
    // Each round's stream would start muted if the round before had left its mute remembered.
    for (int round = 0; round < 3; ++round) {
        Player player(wav, name);
        const auto session = session_of(audio, player.pid());
        ASSERT_TRUE(session) << "round " << round;
        ASSERT_FALSE(session->muted) << "round " << round << " started muted";
        ASSERT_TRUE(audio.set_mute(session->id, true));
        ASSERT_TRUE(session_of(audio, player.pid()).value().muted);
    }
    Player last(wav, name);
    const auto session = session_of(audio, last.pid());
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->muted);
}

// The module files the whole stream again on any change, such as a volume the user sets while our
// mute holds: that volume is remembered, our mute is not, even for a stream that starts while it
// still holds.
TEST_F(RememberedMutes, AChangeWhileOurMuteHoldsIsRememberedWithoutIt) {
    const std::string name = fresh_name("changed");
    Player first(wav, name);
    const auto muted = session_of(audio, first.pid());
    ASSERT_TRUE(muted);
    ASSERT_TRUE(audio.set_mute(muted->id, true));
    output_of({"pactl", "set-sink-input-volume", std::to_string(muted->id), "50%"});
    ASSERT_TRUE(eventually([&] { return at_half_volume(first.pid()); }));

    Player second(wav, name);
    const auto session = session_of(audio, second.pid());
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->muted) << "our mute was remembered";
    EXPECT_TRUE(at_half_volume(second.pid())) << pactl_listing_of(second.pid());
    EXPECT_TRUE(session_of(audio, first.pid()).value().muted) << "the first stream is still ours";
}

TEST_F(RememberedMutes, AMuteTheUserMadeStaysRememberedAfterOursCameAndWent) {
    const std::string users = fresh_name("users");
    {
        Player player(wav, users);
        const auto session = session_of(audio, player.pid());
        ASSERT_TRUE(session);
        output_of({"pactl", "set-sink-input-mute", std::to_string(session->id), "1"});
        ASSERT_TRUE(eventually([&] { return session_of(audio, player.pid()).value().muted; }));
    }
    {
        Player player(wav, fresh_name("ours"));
        const auto session = session_of(audio, player.pid());
        ASSERT_TRUE(session);
        ASSERT_TRUE(audio.set_mute(session->id, true));
        ASSERT_TRUE(audio.set_mute(session->id, false));
    }
    Player again(wav, users);
    const auto session = session_of(audio, again.pid());
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->muted) << "the user's mute was forgotten";
}

// A server of the test's own, on its own socket, that can be stopped and started again.
class PrivateServer {
public:
    explicit PrivateServer(const std::filesystem::path& dir)
        : dir_(dir), address_("unix:" + (dir / "native").string()) {
        std::filesystem::create_directories(dir / "runtime");
    }

    const std::string& address() const { return address_; }

    void start() {
        const std::string home = dir_.string();
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            // Off the session bus, whose sound server name the session's server holds.
            "env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", "HOME=" + home,
            "XDG_CONFIG_HOME=" + home, "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-n",
            "--log-level=error", "--load=module-null-sink sink_name=private",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" +
                (dir_ / "native").string()});
    }
    void stop() { process_.reset(); }
    // Stops it answering without closing anything, as a server that hangs would.
    void freeze(bool frozen) { kill(process_->pid(), frozen ? SIGSTOP : SIGCONT); }

private:
    std::filesystem::path dir_;
    std::string address_;
    std::unique_ptr<ChildProcess> process_;
};

TEST_F(PulseAudioSessionsTest, FailsPromptlyWhileTheServerIsDownAndReconnectsWhenItIsBack) {
    PrivateServer server(dir.path() / "server");
    server.start();
    PulseAudioSessions sessions("Nelta", server.address());
    ASSERT_TRUE(eventually([&] { return sessions.sessions().ok(); }, 10s))
        << "the test's own server did not start";
    {
        Player player(wav, fresh_name("before"), {}, server.address());
        EXPECT_TRUE(session_of(sessions, player.pid()));
        server.stop();
    }

    // Once on the connection the server dropped, once when there is none to be made.
    for (int call = 0; call < 2; ++call) {
        const auto asked = Steady::now();
        const auto listed = sessions.sessions();
        EXPECT_LT(Steady::now() - asked, kPrompt) << "call " << call;
        ASSERT_FALSE(listed) << "call " << call;
        EXPECT_FALSE(listed.error().empty());
    }

    server.start();
    ASSERT_TRUE(eventually([&] { return sessions.sessions().ok(); }, 10s))
        << "no connection to the server started again";
    Player player(wav, fresh_name("after"), {}, server.address());
    EXPECT_TRUE(session_of(sessions, player.pid()));
}

TEST_F(PulseAudioSessionsTest, FailsPromptlyWhileTheServerHangsAndAsksAfreshAfter) {
    PrivateServer server(dir.path() / "server");
    server.start();
    PulseAudioSessions sessions("Nelta", server.address());
    ASSERT_TRUE(eventually([&] { return sessions.sessions().ok(); }, 10s))
        << "the test's own server did not start";

    server.freeze(true);
    const auto asked = Steady::now();
    const auto listed = sessions.sessions();
    EXPECT_LT(Steady::now() - asked, kPrompt);
    server.freeze(false);
    ASSERT_FALSE(listed);
    EXPECT_FALSE(listed.error().empty());

    Player player(wav, fresh_name("after"), {}, server.address());
    EXPECT_TRUE(session_of(sessions, player.pid()));
}

// No sound server anywhere (PULSE_SERVER names a socket that does not exist).
TEST(NoSoundServerSessions, ListingAndMutingFailPromptlyWithAReason) {
    PulseAudioSessions audio;
    const auto asked = Steady::now();
    const auto listed = audio.sessions();
    const auto status = audio.set_mute(1, true);
    EXPECT_LT(Steady::now() - asked, kPrompt);
    ASSERT_FALSE(listed);
    EXPECT_FALSE(listed.error().empty());
    ASSERT_FALSE(status);
    EXPECT_FALSE(status.error().empty());
}

}  // namespace
}  // namespace nelta::testing
