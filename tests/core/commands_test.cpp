/*
 * Checks the path of a command from its name and JSON arguments to its single answer. Arguments
 * are first tested against the command's spec, then dispatch runs the handler inline, on the pool
 * or deferred, and the result comes back through a callback. Most dispatch tests go through one
 * helper that waits for the pool, while the deferred test keeps the reply objects itself to decide
 * when the work ends. The last test covers the other direction, events sent from the app to its
 * windows.
 */
#include "core/commands.h"

#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace nelta {
namespace {

using testing::FakeApp;

// Dispatches and waits for the answer (pool handlers answer from a pool thread).
Result<Json> call(App& app, const CommandRegistry& registry, const std::string& name, Json args,
                  const ChannelFactory& channels = {}) {
    // Starts empty and is filled by the callback. It is dereferenced below without a check, so
    // this helper only suits handlers that have answered once the pool is idle; a deferred handler
    // that keeps its reply would leave it empty.
    std::optional<Result<Json>> answer;
    std::mutex mutex;
    registry.dispatch(app, name, args, "hub", channels, [&](const Result<Json>& r) {
        std::lock_guard lock(mutex);
        answer.emplace(r);
    });
    // An inline handler needs no waiting, but a pool handler may still be running when dispatch
    // returns. Without this wait the answer could be read before it exists, and the callback could
    // write to locals of a function that has returned.
    app.pool.wait_idle();
    std::lock_guard lock(mutex);
    return *answer;
}

TEST(CommandValidation, RejectsMissingAndMistypedArgumentsNamingCommandAndKey) {
    struct Case {
        const char* command;
        Json args;
        const char* expected_error;  // empty: valid
    };
    // Null counts as absent for `limit`, yet `languageCode` must be present even though null is a
    // valid value for it. An integer argument refuses 4.5, a number argument takes 80.5 but not
    // true. Keys the spec does not know pass unchecked, as the text in `first` for elevenlabs_tts
    // shows, and an array is refused as a whole before single keys matter.
    const Case cases[] = {
        {"stats_history", {{"limit", "40"}}, "command stats_history: argument `limit` must be an integer"},
        {"stats_history", {{"limit", 4.5}}, "command stats_history: argument `limit` must be an integer"},
        {"stats_history", Json::object(), ""},
        {"stats_history", {{"limit", nullptr}}, ""},
        {"open_accessibility_settings", Json::object(), ""},
        {"save_settings", Json::object(), "command save_settings is missing the argument `settings`"},
        {"resize_bar", {{"width", 500}, {"height", 80.5}}, ""},
        {"resize_bar", {{"width", true}, {"height", 80}}, "command resize_bar: argument `width` must be a number"},
        {"nelta_tts",
         {{"text", "hi"}, {"voiceId", "v"}, {"modelId", "m"}, {"languageCode", nullptr}, {"first", true},
          {"prevText", nullptr}, {"nextText", "n"}, {"translateTo", nullptr}, {"engine", nullptr}},
         ""},
        {"nelta_tts",
         {{"text", "hi"}, {"voiceId", "v"}, {"modelId", "m"}, {"first", true}, {"prevText", nullptr},
          {"nextText", "n"}, {"translateTo", nullptr}, {"engine", nullptr}},
         "command nelta_tts is missing the argument `languageCode`"},
        {"elevenlabs_tts", {{"text", "hi"}, {"voiceId", "v"}, {"modelId", "m"}, {"first", "ignored"}}, ""},
        {"get_settings", Json::array(), "command get_settings expects an object of arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        const CommandSpec* spec = find_command_spec(c.command);
        ASSERT_NE(spec, nullptr);
        auto valid = validate_command_args(*spec, c.args);
        if (std::string(c.expected_error).empty()) {
            EXPECT_TRUE(valid) << valid.error();
        } else {
            // Stops the test if validation passed, because the next line reads the error, which
            // exists only in a failed result.
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error(), c.expected_error);
        }
    }
}

TEST(CommandDispatch, UnknownNamesAndInvalidArgumentsNeverReachAHandler) {
    FakeApp fake;
    CommandRegistry registry;
    int runs = 0;
    // Counts its runs, so the test can tell a call refused before the handler from one whose
    // handler ran and failed.
    registry.add("stats_history", Execution::Pool, [&](App&, const CommandCall&) -> Result<Json> {
        ++runs;
        return Json::array();
    });

    // Differs from the registered name only in its capitals: lookup is case-sensitive, and the
    // error repeats the name as it was sent.
    auto unknown = call(fake.app, registry, "Stats_History", Json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown command: Stats_History");
    // A command of the surface without a handler yet is unknown too.
    EXPECT_FALSE(call(fake.app, registry, "stats_summary", Json::object()));

    // The text "40" is not converted to a number. The run count stays 0 here and becomes 1 only
    // with the integer 40 below.
    auto mistyped = call(fake.app, registry, "stats_history", {{"limit", "40"}});
    ASSERT_FALSE(mistyped);
    EXPECT_EQ(runs, 0);

    auto ok = call(fake.app, registry, "stats_history", {{"limit", 40}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, Json::array());
    EXPECT_EQ(runs, 1);
}

// A failure the handler returns arrives word for word, while a thrown exception gets the prefix
// "internal error: ". The two handlers also cover both ways of running, inline and on the pool.
TEST(CommandDispatch, HandlerErrorsAndExceptionsArriveAsPlainText) {
    FakeApp fake;
    CommandRegistry registry;
    registry.add("client_log", Execution::Inline,
                 [](App&, const CommandCall&) -> Result<Json> { return fail("limit: words used up"); });
    registry.add("stats_clear", Execution::Pool, [](App&, const CommandCall&) -> Result<Json> {
        throw std::runtime_error("boom");
    });
    auto failed = call(fake.app, registry, "client_log", {{"message", "m"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "limit: words used up");
    auto thrown = call(fake.app, registry, "stats_clear", Json::object());
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "internal error: boom");
}

TEST(CommandDispatch, ChannelMessagesArriveInOrderBeforeTheAnswer) {
    FakeApp fake;
    CommandRegistry registry;
    registry.add("nelta_tts_stream", Execution::Pool, [](App&, const CommandCall& c) -> Result<Json> {
        for (int i = 0; i < 50; ++i) c.channel("onPiece").send(Json{{"piece", i}});
        c.channel("onPiece").send(Json{{"end", true}});
        return Json(nullptr);
    });
    std::vector<Json> received;
    std::mutex mutex;
    // Whatever channel the handler asks for appends to the same vector, so the order seen there is
    // the order of sending. The lock is needed because the handler sends from a pool thread.
    ChannelFactory channels = [&](const std::string& key) {
        EXPECT_EQ(key, "onPiece");
        return std::make_shared<Channel>([&](const Json& m) {
            std::lock_guard lock(mutex);
            received.push_back(m);
        });
    };
    Json args = {{"text", "t"},          {"voiceId", "v"},   {"modelId", "m"},
                 {"languageCode", nullptr}, {"first", true}, {"prevText", nullptr},
                 {"nextText", nullptr},  {"translateTo", nullptr}, {"engine", nullptr},
                 {"onPiece", Json::object()}};
    ASSERT_TRUE(call(fake.app, registry, "nelta_tts_stream", args, channels));
    // 50 numbered pieces and the end marker. No lock is taken from here on, since the helper has
    // already waited for the pool to finish.
    ASSERT_EQ(received.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(received[i]["piece"], i);
    EXPECT_EQ(received.back()["end"], true);
}

TEST(CommandDispatch, ADeferredHandlerAnswersOnceWhenItsWorkEnds) {
    FakeApp fake;
    CommandRegistry registry;
    std::vector<CommandReply> held;
    bool throw_next = false;
    registry.add_deferred("system_voice_speak", [&](App&, const CommandCall&, CommandReply reply) {
        // Stored before the throw, so that the test still holds a reply for a call that has
        // already failed.
        held.push_back(reply);
        if (throw_next) throw std::runtime_error("broken");
    });
    const Json args = {{"text", "t"}, {"events", 1}};
    std::vector<Result<Json>> answers;
    const auto dispatch = [&] {
        registry.dispatch(fake.app, "system_voice_speak", args, "bar", {},
                          [&](const Result<Json>& r) { answers.push_back(r); });
    };

    dispatch();
    EXPECT_TRUE(answers.empty()) << "no answer until the handler gives one";
    // Answers from a foreign thread, as a real speech callback might. The join makes the write to
    // `answers` visible here before it is read, which is why no mutex is needed.
    std::thread([&] { held[0](Json{{"id", 7}}); }).join();
    held[0](Json{{"id", 8}});
    ASSERT_EQ(answers.size(), 1u) << "a second answer is dropped";
    EXPECT_EQ(*answers[0], (Json{{"id", 7}}));

    // The exception itself becomes the answer of the second call, so the reply stored for that
    // call is already used up when id 9 is sent through it.
    throw_next = true;
    dispatch();
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_FALSE(answers[1]);
    EXPECT_EQ(answers[1].error(), "internal error: broken");
    held[1](Json{{"id", 9}});
    EXPECT_EQ(answers.size(), 2u) << "the handler's late answer after its throw is dropped";

    // Arguments are checked before the handler sees them.
    registry.dispatch(fake.app, "system_voice_speak", {{"events", 1}}, "bar", {},
                      [&](const Result<Json>& r) { answers.push_back(r); });
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].error(), "command system_voice_speak is missing the argument `text`");
    // Still two replies, one for each earlier dispatch: the third call was answered by validation
    // alone.
    EXPECT_EQ(held.size(), 2u);
}

TEST(CommandEvents, AnEventToTheBarIsNotSeenByTheHub) {
    FakeApp fake;
    for (const char* label : {"bar", "settings"}) {
        WindowOptions w;
        w.label = label;
        ASSERT_TRUE(fake.shell.create_window(w));
    }
    fake.app.emit_to("bar", "nelta:toggle");
    fake.app.emit_all("nelta:auth", Json{{"signedIn", false}});
    const auto events = fake.shell.events();
    // Two windows exist, yet the broadcast is recorded once with the target "*", not once per
    // window. An event sent without a payload carries null.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["target"], "bar");
    EXPECT_EQ(events[0]["payload"], nullptr);
    EXPECT_EQ(events[1]["target"], "*");
}

}  // namespace
}  // namespace nelta
