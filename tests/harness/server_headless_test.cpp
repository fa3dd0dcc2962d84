// The whole program against the real local service: code sign-in, speech whole and streamed with
// the service's own word meter, account details and sign-out, and no secret in any output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <thread>

#include "build_config_defaults.h"
#include "headless_fixture.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Waits up to 30 s for `ready`; false when it never held.
bool wait_for(const std::function<bool()>& ready) {
    // A steady clock keeps the limit unaffected by changes to the system time. The deadline is
    // looked at only after a failed check, so `ready` runs at least once and can run many times;
    // callers use it to store what they found.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The service built next to the harness, on a free port with a fresh data directory.
class LocalService {
public:
    // Climbs from the executable to the build root: BUILD/tests/harness/nelta-headless becomes
    // BUILD after three parent_path calls, giving BUILD/server/nelta-server.
    static fs::path binary() {
        return fs::path(NELTA_HEADLESS_PATH).parent_path().parent_path().parent_path() / "server" /
               "nelta-server";
    }

    // Starts the service as a child process and waits until it has printed its address. If that
    // does not happen within the limit, url_ stays empty, and the test checks for this before
    // going on.
    explicit LocalService(const fs::path& root) : data_dir_(root / "service"), out_(root / "service.out") {
        fs::create_directories(data_dir_);
        // Built before the fork, so the child only has to pass existing strings to execl.
        const std::string bin = binary().string(), dir = data_dir_.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((data_dir_ / "service.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            ::execl(bin.c_str(), bin.c_str(), "--port", "0", "--data-dir", dir.c_str(), nullptr);
            ::_exit(127);
        }
        const std::string marker = "nelta-server listening on ";
        // Output goes to a file that is read again on each poll. The newline is required as well
        // as the marker, so an address that is only partly written is not taken.
        wait_for([&] {
            const std::string text = read_text(out_);
            const auto at = text.find(marker);
            if (at == std::string::npos) return false;
            const auto end = text.find('\n', at);
            if (end == std::string::npos) return false;
            url_ = text.substr(at + marker.size(), end - at - marker.size());
            return true;
        });
    }
    ~LocalService() {
        // The guard matters because a failed fork leaves -1, and kill with -1 signals every
        // process the user may signal. Waiting after SIGTERM reaps the child and ensures it has
        // ended before the fixture removes its directory.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    const std::string& url() const { return url_; }

    // "nelta-server admin ARGS --data-dir DIR"; its standard output.
    std::string admin(const std::string& args) const {
        const std::string command = "'" + binary().string() + "' admin " + args + " --data-dir '" +
                                    data_dir_.string() + "' 2>/dev/null";
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
            ::pclose(pipe);
        }
        return output;
    }

    // The latest code mailed to `email`, from the outbox ("email, type, code, sent at" by tabs).
    std::string latest_code(const std::string& email) const {
        // Each matching row overwrites the one before, so the last row listed wins; this relies on
        // the outbox listing newer mail later. The result is empty when no row matches.
        std::string code;
        std::istringstream lines(admin("outbox --email " + email));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
            if (fields.size() >= 3 && fields[0] == email) code = fields[2];
        }
        return code;
    }

private:
    fs::path data_dir_;
    fs::path out_;
    pid_t pid_ = -1;
    std::string url_;
};

// Feeds the harness one line at a time, each once the previous one has answered.
class ServerHeadlessTest : public HeadlessTest {
protected:
    // The pipe from popen goes one way, so it carries the commands and the harness's output goes
    // to a file that lines() reads. The build configuration must be on disk before the process
    // starts, as it is read once at start-up.
    void start(const std::string& backend_url) {
        std::ofstream(root_ / "build.json")
            << Json{{"backendUrl", backend_url}, {"anonKey", NELTA_DEFAULT_ANON_KEY}}.dump();
        const std::string command =
            std::string(NELTA_HEADLESS_PATH) + " --config-dir '" + (root_ / "config").string() +
            "' --data-dir '" + (root_ / "data").string() + "' --build-config '" +
            (root_ / "build.json").string() + "' > '" + (root_ / "output.jsonl").string() +
            "' 2> '" + (root_ / "stderr.txt").string() + "'";
        harness_ = ::popen(command.c_str(), "w");
        ASSERT_NE(harness_, nullptr);
    }

    // Sends one command and polls the output file for its answer. Ids must not repeat within a
    // session, because answer() returns the first line that matches. Channel messages with the
    // same id are passed over, as they have neither "ok" nor "err".
    Json call(int id, const char* cmd, const Json& args = Json::object()) {
        const std::string text =
            Json{{"id", id}, {"cmd", cmd}, {"caller", "bar"}, {"args", args}}.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), harness_);
        // Without the flush the command could stay in this process's buffer while the wait below
        // runs out.
        std::fflush(harness_);
        std::optional<Json> found;
        const bool answered = wait_for([&] { return (found = answer(lines(), id)).has_value(); });
        EXPECT_TRUE(answered) << "no answer to " << cmd;
        return found.value_or(Json::object());
    }

    // Closing the pipe ends the harness's input, so its read loop stops and it exits by itself;
    // pclose waits for that. A process ended by a signal gives -1.
    int finish() {
        const int status = ::pclose(harness_);
        harness_ = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Can be called while the harness is still writing: read_lines drops a line that does not
    // parse, so a half-written last line is picked up by a later poll.
    std::vector<Json> lines() const { return read_lines(root_ / "output.jsonl"); }

    FILE* harness_ = nullptr;
};

// Serves both the whole and the streamed command. Only the text and `first` vary; the optional
// fields are sent as explicit nulls.
Json speech_args(const std::string& text, bool first) {
    return {{"text", text},         {"voiceId", "EXAVITQu4vr4xnSDxMaL"}, {"modelId", "eleven_flash_v2_5"},
            {"languageCode", "en"}, {"translateTo", nullptr},            {"engine", nullptr},
            {"first", first},       {"prevText", nullptr},               {"nextText", nullptr},
            {"onPiece", "channel"}};
}

// One session in a fixed order: each step uses what the previous ones left, from the mailed code
// to the signed-in account and its word count. The log is searched only after the process has
// ended.
TEST_F(ServerHeadlessTest, SignInSpeakAndSignOutAgainstTheLocalService) {
    if (!fs::exists(LocalService::binary())) GTEST_SKIP() << "nelta-server is not built";
    LocalService service(root_);
    ASSERT_FALSE(service.url().empty()) << "the service did not start";
    const std::string email = "reader@example.com";
    ASSERT_NE(service.admin("create-user " + email).find("created"), std::string::npos);

    start(service.url());
    ASSERT_EQ(call(1, "auth_send_code", {{"email", email}})["ok"], nullptr);
    // Read after auth_send_code has answered, through the service's admin command, so the code
    // comes from the outbox and not from the harness.
    const std::string code = service.latest_code(email);
    ASSERT_FALSE(code.empty());
    const Json signed_in = call(2, "auth_verify", {{"email", email}, {"code", code}});
    ASSERT_TRUE(signed_in.contains("ok")) << signed_in.dump();
    EXPECT_EQ(signed_in["ok"]["signedIn"], true);
    EXPECT_EQ(signed_in["ok"]["email"], email);
    // The baseline for the meter check after the streamed speech.
    const int64_t used_before = signed_in["ok"]["wordsUsed"].get<int64_t>();
    EXPECT_EQ(call(3, "auth_status")["ok"], signed_in["ok"]);

    const Json whole = call(4, "nelta_tts", speech_args("Hello from the local service.", false));
    ASSERT_TRUE(whole.contains("ok")) << whole.dump();
    EXPECT_TRUE(whole["ok"]["audio_base64"].is_string());
    EXPECT_FALSE(whole["ok"]["audio_base64"].get<std::string>().empty());
    // The alignment arrays run in parallel, one start time for each character.
    EXPECT_EQ(whole["ok"]["alignment"]["characters"].size(),
              whole["ok"]["alignment"]["character_start_times_seconds"].size());

    // Marks where the output stood, so the loop below sees only records written from here on. With
    // 20 lines before, it starts at index 20.
    const size_t before_stream = lines().size();
    const Json streamed = call(5, "nelta_tts_stream",
                               speech_args("First sentence here. A second one follows. And a third.", true));
    ASSERT_EQ(streamed["ok"], nullptr) << streamed.dump();
    std::vector<Json> channel;
    std::vector<Json> auth;
    const auto all = lines();
    for (size_t i = before_stream; i < all.size(); ++i) {
        // Window records and events have no id; the null default makes them compare unequal to 5.
        if (all[i].value("id", Json()) == 5 && all[i].contains("channel")) channel.push_back(all[i]["channel"]);
        if (all[i].value("event", "") == "nelta:auth") auth.push_back(all[i]["payload"]);
    }
    // At least one audio piece and the end marker. This also makes back() below valid.
    ASSERT_GE(channel.size(), 2u);
    EXPECT_EQ(channel.back(), (Json{{"end", true}}));
    // `i + 1 < size` leaves out the end marker: with 4 messages it checks 0, 1 and 2.
    for (size_t i = 0; i + 1 < channel.size(); ++i) {
        EXPECT_TRUE(channel[i]["audio_base64"].is_string()) << i;
    }
    ASSERT_FALSE(auth.empty());
    // The last auth event carries the newest count, which must have grown past the value from
    // sign-in.
    EXPECT_GT(auth.back()["wordsUsed"].get<int64_t>(), used_before);
    EXPECT_EQ(auth.back()["signedIn"], true);

    const Json details = call(6, "account_details");
    ASSERT_TRUE(details.contains("ok")) << details.dump();
    EXPECT_EQ(details["ok"]["email"], email);
    EXPECT_EQ(call(7, "auth_sign_out")["ok"], nullptr);
    EXPECT_EQ(call(8, "auth_status")["ok"]["signedIn"], false);
    // Must come before the files are read below, since the process may write to them until it
    // exits.
    EXPECT_EQ(finish(), 0);

    const std::string log = read_text(root_ / "config" / "nelta.log");
    EXPECT_NE(log.find("timing: tts stream first piece "), std::string::npos);
    // The program's output holds Base64 audio, where six digits may occur by chance.
    for (const auto& where : {log, read_text(root_ / "stderr.txt")}) {
        // Depends on the earlier check that `code` is not empty, because find with an empty string
        // matches at position 0 in any text.
        EXPECT_EQ(where.find(code), std::string::npos);
    }
}

}  // namespace
}  // namespace nelta
