// The error-report queue and its flush, the heartbeat, the telemetry task on a manual clock and
// client_log, against a scripted loopback backend.
#include "core/telemetry.h"

#include "backend_fixture.h"
#include "core/backend.h"
#include "core/backend_routes.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;
using testing::BackendApp;
using testing::post;
using testing::read_file;
using testing::Reply;
using testing::ScriptedBackend;
using testing::SeenRequest;
using testing::write_file;

constexpr const char* kReportPath = backend_routes::kReportError;
constexpr const char* kHeartbeatPath = backend_routes::kHeartbeat;

// Builds one record through the serialiser under test, so the tests need not repeat its format.
// The number shows in both message and time: n = 1 gives "error 1" at 1001. The trailing newline
// ends the record, which lets lines be joined into a file.
std::string queue_line(int n) {
    return error_report_to_json(ErrorReport{"js:bar", "error " + std::to_string(n), "", 1000 + n})
               .dump() +
           "\n";
}

std::string queue_of(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += queue_line(i);
    return text;
}

// Reads the messages back from what the backend recorded, in order of arrival. A report answered
// with an error status is listed too, because the request did arrive.
std::vector<std::string> sent_messages(const ScriptedBackend& backend) {
    std::vector<std::string> out;
    for (const auto& r : backend.requests(kReportPath)) out.push_back(r.json()["p_message"]);
    return out;
}

// Both ends are included: numbered(1, 3) gives "error 1", "error 2" and "error 3", the same texts
// queue_line writes.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("error " + std::to_string(i));
    return out;
}

std::string repeat(const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

class Telemetry : public ::testing::Test {
protected:
    std::filesystem::path queue() const { return fake.config_dir() / kErrorQueueFile; }

    ScriptedBackend backend;
    // Must stay declared after the backend: its initialiser needs the backend's URL, and reverse
    // destruction takes the app down while the server still exists.
    BackendApp fake{backend.url()};
};

TEST_F(Telemetry, FlushSendsTheFirstTwentyInOrderThenDeletesTheQueue) {
    backend.reply(post(kReportPath), 204, "");
    // Five more than one flush sends. The file is deleted all the same, so reports 21 to 25 are
    // dropped and not kept for a later flush.
    write_file(queue(), queue_of(25));

    flush_error_queue(fake.app);
    EXPECT_EQ(sent_messages(backend), numbered(1, 20));
    EXPECT_FALSE(std::filesystem::exists(queue()));

    const auto first = backend.requests(kReportPath).at(0);
    EXPECT_EQ(first.header("apikey"), testing::kTestAnonKey);
    EXPECT_EQ(first.header("Authorization"), std::string("Bearer ") + testing::kTestAnonKey);
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    // The time 1001 comes from queue_line(1), which adds 1000 to its number. Comparing dumped text
    // pins the order of the keys as well as their values.
    const Json expected = {{"p_install", "install-1"},
                           {"p_version", kAppVersion},
                           {"p_os", os_description()},
                           {"p_kind", "js:bar"},
                           {"p_message", "error 1"},
                           {"p_stack", ""},
                           {"p_at", 1001}};
    EXPECT_EQ(first.json().dump(), expected.dump());
}

TEST_F(Telemetry, ARefusedReportStopsTheFlushAndKeepsTheWholeQueue) {
    int calls = 0;
    // The counter runs on across both flushes, so just the third request overall gets a 500. The
    // second flush makes requests 4 to 8, and all of them succeed.
    backend.on(post(kReportPath), [&](const SeenRequest&) {
        ++calls;
        return Reply{calls == 3 ? 500 : 200, "{}"};
    });
    const std::string original = queue_of(5);
    write_file(queue(), original);

    flush_error_queue(fake.app);
    EXPECT_EQ(sent_messages(backend), numbered(1, 3));
    // The file is unchanged byte for byte: the two reports already accepted are not taken out, so
    // a report can reach the service more than once.
    EXPECT_EQ(read_file(queue()), original);

    flush_error_queue(fake.app);  // the first two go again
    // Eight requests in total: 1, 2, 3 from the flush that stopped, then 1 to 5 from the one that
    // ran through.
    auto expected = numbered(1, 3);
    for (const auto& m : numbered(1, 5)) expected.push_back(m);
    EXPECT_EQ(sent_messages(backend), expected);
    EXPECT_FALSE(std::filesystem::exists(queue()));
}

// A 400 is handled differently from the 500 above. It rejects that one report, so the flush logs
// the loss and goes on, where a 500 ends the flush and keeps the queue for another try.
TEST_F(Telemetry, AReportTheServiceRefusesIsDroppedAndTheRestGoOn) {
    int calls = 0;
    backend.on(post(kReportPath), [&](const SeenRequest&) {
        ++calls;
        return Reply{calls == 2 ? 400 : 200, R"({"message": "Missing or mistyped parameter p_kind."})"};
    });
    write_file(queue(), queue_of(4));
    flush_error_queue(fake.app);
    // The refused second report appears here as well, since the list holds what was received and
    // not what was accepted.
    EXPECT_EQ(sent_messages(backend), numbered(1, 4));
    EXPECT_FALSE(std::filesystem::exists(queue()));
    EXPECT_NE(read_file(fake.config_dir() / "nelta.log").find("telemetry: an error report was refused by the service and dropped"),
              std::string::npos);
}

TEST_F(Telemetry, UnansweredFlushKeepsTheQueueAndBadLinesAreSkipped) {
    BackendApp offline(testing::unreachable_url());
    const std::string original = queue_of(2);
    write_file(offline.config_dir() / kErrorQueueFile, original);
    flush_error_queue(offline.app);
    EXPECT_EQ(read_file(offline.config_dir() / kErrorQueueFile), original);

    backend.reply(post(kReportPath), 200, "{}");
    // Three kinds of unusable line: text that is not JSON, an object without a message, and an
    // empty line. None yields a report, so no request is made.
    write_file(queue(), "not json\n{\"kind\":\"js:bar\"}\n\n");
    flush_error_queue(fake.app);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(std::filesystem::exists(queue()));  // nothing to send: left as it is

    // "[1]" is valid JSON but not an object, so it is skipped like the garbage. Once the usable
    // reports are sent the whole file goes, bad lines included.
    write_file(queue(), "garbage\n" + queue_line(1) + "[1]\n" + queue_line(2));
    flush_error_queue(fake.app);
    EXPECT_EQ(sent_messages(backend), numbered(1, 2));
    EXPECT_FALSE(std::filesystem::exists(queue()));
}

TEST_F(Telemetry, AReportQueuedDuringAFlushIsKept) {
    bool appended = false;
    // The handler runs while the flush is waiting for its answer, which puts the append in the
    // middle of the flush. The flag limits it to the first request, so there is one late report
    // and not two.
    backend.on(post(kReportPath), [&](const SeenRequest&) {
        if (!appended) {
            appended = true;
            append_error_report(fake.app, ErrorReport{"snip", "late", "", 7});
        }
        return Reply{200, "{}"};
    });
    write_file(queue(), queue_of(2));
    flush_error_queue(fake.app);
    // The late report is not sent by the running flush, which works from the lines it read at the
    // start. Only those lines leave the file; deleting the file outright would lose the new one.
    EXPECT_EQ(sent_messages(backend), numbered(1, 2));
    EXPECT_EQ(read_file(queue()), R"({"kind":"snip","message":"late","stack":"","at":7})"
                                  "\n");
}

TEST_F(Telemetry, LongTextsAreCutByCharactersBeforeTheyAreQueued) {
    backend.reply(post(kReportPath), 200, "{}");
    // This character takes two bytes in UTF-8, so the message is 1200 characters but 2400 bytes. A
    // limit counted in bytes would keep 250 of them instead of 500, and an odd limit could split
    // one.
    const std::string message = repeat("\u00E9", 1200);
    const std::string stack = repeat("s", 5000);
    append_error_report(fake.app, ErrorReport{repeat("k", 20000), message, stack, 5});
    // Parsing the whole file as one value works because it holds a single record.
    const Json queued = Json::parse(read_file(queue()));
    EXPECT_EQ(queued["kind"], repeat("k", kReportKindLimit));
    EXPECT_EQ(queued["message"], repeat("\u00E9", 500));
    EXPECT_EQ(queued["stack"], repeat("s", 4000));

    flush_error_queue(fake.app);
    const Json body = backend.requests(kReportPath).at(0).json();
    // The flush sends the texts as they were queued, so the limits have already been applied by
    // the time a report is read back.
    EXPECT_EQ(body["p_message"], repeat("\u00E9", 500));
    EXPECT_EQ(body["p_stack"], repeat("s", 4000));
}

TEST_F(Telemetry, ReportErrorAppendsAlwaysAndFlushesOnlyWhenTelemetryIsOn) {
    backend.reply(post(kReportPath), 200, "{}");
    fake.app.state().settings.with([](Settings& s) { s.telemetry = false; });
    // A fixed wall time makes the queued "at" predictable. It is in milliseconds since the epoch,
    // so the 123 ms survive into the file.
    fake.clock.set_wall(std::chrono::system_clock::time_point(1700000000123ms));

    report_error(fake.app, "js:hub", "TypeError: x is undefined", "");
    // Lets work handed to the app's threads finish first. Without it the check for no requests
    // could pass merely because a flush had not started yet.
    fake.app.wait_idle();
    EXPECT_EQ(
        read_file(queue()),
        R"({"kind":"js:hub","message":"TypeError: x is undefined","stack":"","at":1700000000123})"
        "\n");
    EXPECT_TRUE(backend.requests().empty());

    fake.app.state().settings.with([](Settings& s) { s.telemetry = true; });
    // The second report joins the one still in the file from the time telemetry was off, and a
    // single flush sends both, oldest first.
    report_error(fake.app, "promise:bar", "rejected", "at f (bar.js:3)");
    fake.app.wait_idle();
    EXPECT_EQ(sent_messages(backend),
              (std::vector<std::string>{"TypeError: x is undefined", "rejected"}));
    EXPECT_FALSE(std::filesystem::exists(queue()));
}

TEST(Heartbeat, CountsTodaysReadsOrSendsZero) {
    // The first round has no read log and must still send a heartbeat, with zero reads. The second
    // round beats once before and once after two reads, so it expects counts of 0 and 2.
    for (const bool with_read_log : {false, true}) {
        ScriptedBackend backend;
        backend.reply(post(kHeartbeatPath), 200, "");
        BackendApp fake(backend.url(), default_settings(), with_read_log);
        send_heartbeat(fake.app, "install-9");
        if (with_read_log) {
            fake.add_read("");
            fake.add_read("me@x.y");
            send_heartbeat(fake.app, "install-9");
        }
        const auto seen = backend.requests(kHeartbeatPath);
        // Has to be an ASSERT: the lines below index into the list, and a missing request would
        // make them read past its end.
        ASSERT_EQ(seen.size(), with_read_log ? 2u : 1u);
        EXPECT_EQ(seen[0].json().dump(), (Json{{"p_install", "install-9"},
                                               {"p_version", kAppVersion},
                                               {"p_os", os_description()},
                                               {"p_reads", 0},
                                               {"p_errors", 0}})
                                             .dump());
        if (with_read_log) {
            EXPECT_EQ(seen[1].json()["p_reads"], 2);
        }
        EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + testing::kTestAnonKey);
    }
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix "linux ".
    EXPECT_EQ(os_description().rfind("linux ", 0), 0u);
}

TEST(TelemetryTask, RestoresFirstThenFlushesAndBeatsAfterThirtySecondsAndEveryDay) {
    ScriptedBackend backend;
    BackendApp fake(backend.url());
    std::vector<std::string> order;
    std::vector<std::chrono::steady_clock::time_point> beats;
    std::mutex mutex;
    backend.on(post(backend_routes::token_grant("refresh_token")), [&](const SeenRequest&) {
        // The handlers run outside the test's own thread, and the three of them write to the same
        // list, so each takes the lock before it records anything.
        std::lock_guard lock(mutex);
        order.push_back("refresh");
        // The refresh is refused on purpose: a failed restore must not keep the flush and the
        // heartbeats from following.
        return Reply{400, R"({"msg":"gone"})"};
    });
    backend.on(post(kReportPath), [&](const SeenRequest&) {
        std::lock_guard lock(mutex);
        order.push_back("report");
        return Reply{200, "{}"};
    });
    backend.on(post(kHeartbeatPath), [&](const SeenRequest&) {
        std::lock_guard lock(mutex);
        order.push_back("heartbeat");
        beats.push_back(fake.clock.monotonic_now());
        // Ends the task after the second beat. Without a stop it would go on to the next day's
        // wait and join() below would never return.
        if (beats.size() == 2) fake.app.telemetry.request_stop();
        return Reply{200, ""};
    });
    // The stored token gives the restore something to refresh, and the queued report gives the
    // flush something to send. Without either, its entry would be missing from the order checked
    // below.
    ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "stored"));
    append_error_report(fake.app, ErrorReport{"panic", "from the last run", "", 1});

    // Taken before the task starts, because the task's waits are what move the manual clock. That
    // is also why the gaps below can be compared exactly, with no tolerance.
    const auto started = fake.clock.monotonic_now();
    start_telemetry_task(fake.app);
    fake.app.telemetry.join();

    EXPECT_EQ(order, (std::vector<std::string>{"refresh", "report", "heartbeat", "heartbeat"}));
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[0] - started, 30s);
    EXPECT_EQ(beats[1] - beats[0], 24h);
    EXPECT_EQ(backend.requests(kHeartbeatPath).at(0).json()["p_install"], "install-1");
}

TEST(TelemetryTask, AStopEndsAWaitOnTheRealClockAtOnce) {
    // The task sleeps a day between heartbeats; quitting must not wait for it. A wait that
    // ignored the stop would hold this test until its time-out.
    TelemetryTask task;
    SystemClock clock;
    // Tells three outcomes apart: -1 if the wait never returned, 1 if it ran its full time, 0 if a
    // stop cut it short.
    std::atomic<int> waited{-1};
    task.start([&] { waited = task.wait(clock, 24h) ? 1 : 0; });
    // Gives the thread time to enter the wait, so that the stop has to wake a sleeping task and
    // does not merely come before it.
    std::this_thread::sleep_for(50ms);
    task.request_stop();
    task.join();
    EXPECT_EQ(waited.load(), 0);
}

TEST(TelemetryTask, WithTelemetryOffOnlyTheRestoreRuns) {
    ScriptedBackend backend;
    backend.reply(post(backend_routes::token_grant("refresh_token")), 200,
                  testing::token_answer("a", "r", 3600, "me@x.y"));
    // The account lookup fails, yet the account counts as signed in below: the successful refresh
    // is enough for that.
    backend.reply(post(backend_routes::kMyAccount), 500, "{}");
    Settings settings = default_settings();
    settings.telemetry = false;
    BackendApp fake(backend.url(), settings);
    ASSERT_TRUE(fake.credentials.write(kCredentialService, kRefreshTokenUser, "stored"));
    // A report is waiting, so the absence of report requests shows that the flush was skipped and
    // not that it had nothing to send.
    write_file(fake.config_dir() / kErrorQueueFile, queue_of(1));

    start_telemetry_task(fake.app);
    fake.app.telemetry.join();  // ends by itself
    EXPECT_TRUE(fake.app.state().account.get().signedIn);
    EXPECT_TRUE(backend.requests(kHeartbeatPath).empty());
    EXPECT_TRUE(backend.requests(kReportPath).empty());
}

TEST(ClientLog, WritesTheFirstThreeHundredCharacters) {
    BackendApp fake(testing::unreachable_url());
    // 299 two-byte characters and the "x" make exactly 300 characters. Everything from "y" on must
    // go; a limit in bytes would stop after 150 characters and never reach the "x".
    client_log(fake.app, repeat("\u00E9", 299) + "xyz" + repeat("z", 700));
    const std::string log = fake.log_text();
    // The newline right after the "x" is part of the search, so a longer logged text would not
    // match.
    EXPECT_NE(log.find("webview: " + repeat("\u00E9", 299) + "x\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace nelta
