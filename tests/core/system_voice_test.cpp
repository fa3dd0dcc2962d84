// The system voice over the in-memory sound server: the real synthesiser speaks, and playback
// moves on a scripted clock that only the voice's own waits advance, so where playback stands
// when each message arrives is exact and the same on every run.
#include "core/system_voice.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/commands.h"
#include "platform/fake/fake_sound_output.h"
#include "test_support.h"
#include "util/clock.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

// A generous bound on how long a test waits for the voice: it only keeps a broken voice from
// hanging the suite, and is never what a test checks.
constexpr auto kHangGuard = 60s;

// The messages of every utterance, in the order they arrived, with where playback stood.
class Journal {
public:
    // The count in `played` belongs to the stream opened last at that moment, not always to the
    // utterance's own. A queued utterance that is cancelled never opens a stream, so its error
    // carries the count of the one that was speaking.
    struct Entry {
        Json message;
        uint64_t played = 0;  // samples heard on the current stream when it arrived
        size_t order = 0;     // across all utterances
    };

    // Keeps a reference, so the sound output has to outlive the journal, as it does in the
    // fixture, where it is declared first.
    explicit Journal(FakeSoundOutput& sound) : sound_(sound) {}

    // Records the utterance's messages; `react` runs on each one after it is recorded (on the
    // thread that sent it), as a page's handler would.
    VoiceMessages listener(const std::string& name, std::function<void(const Json&)> react = {}) {
        // The closure copies the name and the handler but holds a bare pointer to the journal, so
        // the journal must live until the voice has sent its last message.
        return [this, name, react](const Json& message) {
            // Read before the journal's own lock is taken, so the journal never holds its mutex
            // while it calls into the sound output.
            const auto streams = sound_.streams();
            {
                std::lock_guard lock(mutex_);
                // The order number is handed out under the same lock as the append, so numbers are
                // unique and follow the order of recording. Before any stream exists there is no
                // last one to ask, hence the zero.
                entries_[name].push_back(
                    {message, streams.empty() ? 0 : streams.back().played, next_order_++});
            }
            changed_.notify_all();
            // Runs with the lock released. A handler may call pause or cancel on the voice, and if
            // that led to another message on the same thread, the listener would lock the
            // non-recursive mutex twice. It also runs after the notify, so a waiting test can wake
            // before the handler has finished.
            if (react) react(message);
        };
    }

    std::vector<Entry> of(const std::string& name) {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the test can go through it while messages still arrive. A name that
        // has received nothing gives an empty list, because the lookup creates the entry.
        return entries_[name];
    }

    // The utterance's messages once its last one (end or error) has arrived.
    std::vector<Entry> finished(const std::string& name) {
        // Returns at once if the last message is already there, so it can be called again for the
        // same utterance. The list holds whatever has been recorded by then, so a message that
        // wrongly followed the end would show up as the last entry if it had arrived.
        return wait([](const Json& m) { return m["type"] == "end" || m["type"] == "error"; }, name);
    }

    // The first message of this type, once it has arrived.
    Entry first(const std::string& name, const std::string& type) {
        const auto entries = wait([&](const Json& m) { return m["type"] == type; }, name);
        for (const auto& e : entries) {
            if (e.message["type"] == type) return e;
        }
        // Reached only if the wait timed out, which has already failed the test. The entry then
        // has a null message and zero counts.
        return {};
    }

private:
    template <class Pred>
    std::vector<Entry> wait(Pred pred, const std::string& name) {
        std::unique_lock lock(mutex_);
        // The condition rescans the whole list under the lock, first before sleeping, so a message
        // that arrived before the call still counts and no wake-up is lost. The limit is real
        // time, not the scripted clock, which would not move if the voice were stuck.
        const bool arrived = changed_.wait_for(lock, kHangGuard, [&] {
            for (const auto& e : entries_[name]) {
                if (pred(e.message)) return true;
            }
            return false;
        });
        // An EXPECT and not an ASSERT, because ASSERT returns without a value and cannot be used
        // in a function that returns one. The caller goes on with what has arrived.
        EXPECT_TRUE(arrived) << name << " never sent the message waited for";
        return entries_[name];
    }

    FakeSoundOutput& sound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Messages by utterance name. Names must differ within a test, or the messages of two
    // utterances would run together and a wait for the second could be met by the first.
    std::map<std::string, std::vector<Entry>> entries_;
    size_t next_order_ = 0;
};

std::vector<std::string> types(const std::vector<Journal::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.message["type"].get<std::string>());
    return out;
}

std::vector<Journal::Entry> boundaries(const std::vector<Journal::Entry>& entries) {
    std::vector<Journal::Entry> out;
    for (const auto& e : entries) {
        if (e.message["type"] == "boundary") out.push_back(e);
    }
    return out;
}

// What a boundary selects, as the page's text.substr(charIndex, charLength) would.
std::string selected(const std::string& text, const Json& boundary) {
    std::string out;
    // ICU strings are indexed in UTF-16 units, as the page's strings are, so the offsets can be
    // used directly. In "Look 😀 there" the emoji is at index 5 with length 2 and "there" starts at
    // 8. In the UTF-8 text "there" starts at byte 10, so slicing the std::string with these
    // offsets would cut in the wrong place.
    icu::UnicodeString::fromUTF8(text)
        .tempSubString(boundary["charIndex"].get<int32_t>(), boundary["charLength"].get<int32_t>())
        .toUTF8String(out);
    return out;
}

// Leaves every field but the text at its default, so a test shows just the settings it is about.
SpeakRequest said(std::string text) {
    SpeakRequest request;
    request.text = std::move(text);
    return request;
}

// Long enough that a pause or cancel at one of the first words falls well inside the utterance,
// with sound still to come.
const std::string kLongText =
    "The quick brown fox jumps over the lazy dog, and then it runs far away into the woods "
    "where nobody can find it again.";

struct SystemVoiceTest : ::testing::Test {
    // The order of these members matters for construction too: the sound output is built on the
    // clock, the journal on the sound output, and the voice on all that stands before it.
    ManualClock clock;
    FakeSoundOutput sound{clock};
    Journal journal{sound};
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    // Last: it stops (and sends its last messages) before what it uses goes away.
    std::unique_ptr<SystemVoice> voice = std::make_unique<SystemVoice>(
        sound, clock, [this](std::string_view line) {
            // The lock lets a test copy the lines through logged() while the voice may still be
            // writing some.
            std::lock_guard lock(log_mutex);
            log_lines.emplace_back(line);
        });

    // Samples per second of the real synthesiser. The tests use it to turn elapsed seconds into
    // sample counts instead of fixing a number.
    int rate() { return EspeakEngine::instance()->sample_rate(); }

    std::vector<std::string> logged() {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }
};

TEST_F(SystemVoiceTest, AnnouncesEachWordOfTheTextInOrderWhenItsFirstSoundIsHeard) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // Punctuation, line breaks and runs of spaces belong to no word. The expected strings are cut
    // out of the text by index and length, so a boundary that took in the comma after "world"
    // would fail although it came at the right time.
    const std::vector<Case> cases = {
        {"Hello world, this is a test.", {"Hello", "world", "this", "is", "a", "test"}},
        {"Well...  it's   fine; isn't it?", {"Well", "it's", "fine", "isn't", "it"}},
        {"Café au lait, naïve déjà", {"Café", "au", "lait", "naïve", "déjà"}},
        {"Look 😀 there", {"Look", "😀", "there"}},
        {"first line\nsecond line", {"first", "line", "second", "line"}},
    };
    // Each case gets its own name in the journal, so finished() cannot be satisfied by the end of
    // the case before.
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string name = "case " + std::to_string(i);
        voice->speak(said(c.text), journal.listener(name));
        const auto entries = journal.finished(name);

        const auto kinds = types(entries);
        ASSERT_GE(kinds.size(), 2u) << c.text;
        EXPECT_EQ(kinds.front(), "start") << c.text;
        EXPECT_EQ(kinds.back(), "end") << c.text;
        std::vector<std::string> announced;
        // Both start below any valid value, so a first word at index 0 and time 0 passes. The
        // index must grow strictly, which rules out a word announced twice, while two words may
        // share a time.
        int64_t last_index = -1;
        double last_time = -1;
        for (const auto& e : boundaries(entries)) {
            const Json& b = e.message;
            EXPECT_EQ(b["name"], "word");
            announced.push_back(selected(c.text, b));
            EXPECT_GT(b["charIndex"].get<int64_t>(), last_index) << c.text;
            EXPECT_GE(b["elapsedTime"].get<double>(), last_time) << c.text;
            last_index = b["charIndex"].get<int64_t>();
            last_time = b["elapsedTime"].get<double>();
            // Sent once the word's first sample has been played, and no later than the voice's
            // shortest wait (a millisecond) after that.
            const auto first_sample = static_cast<uint64_t>(std::llround(last_time * rate()));
            EXPECT_GT(e.played, first_sample) << c.text << ": " << announced.back();
            EXPECT_LE(e.played, first_sample + 2 + static_cast<uint64_t>(rate()) / 1000)
                << c.text << ": " << announced.back();
        }
        EXPECT_EQ(announced, c.words);
    }
}

TEST_F(SystemVoiceTest, EndsWhenEverySampleHasBeenHeard) {
    voice->speak(said("Just this."), journal.listener("one"));
    const auto entries = journal.finished("one");
    const auto streams = sound.streams();
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_GT(streams[0].written.size(), 0u);
    // The end must not be sent when the last samples are merely written. At that point part of
    // them would still be waiting to be played, and the count would fall short of the total.
    EXPECT_EQ(entries.back().played, streams[0].written.size());
    // The cast makes this a floating-point division. With integers, 11025 samples at 22050 a
    // second would give 0 and not 0.5.
    EXPECT_DOUBLE_EQ(entries.back().message["elapsedTime"].get<double>(),
                     static_cast<double>(streams[0].written.size()) / rate());
    EXPECT_EQ(streams[0].sample_rate, rate());
    // Looked at as soon as the end has arrived, so the stream has to be closed before that message
    // is sent.
    EXPECT_FALSE(streams[0].open);
    EXPECT_TRUE(streams[0].drained) << "the stream is told that nothing more follows";
    EXPECT_EQ(streams[0].dropped, 0u);
}

TEST_F(SystemVoiceTest, SlowerRatesSpeakLonger) {
    std::vector<double> seconds;
    for (const double r : {0.5, 1.0, 2.0}) {
        const std::string name = "rate " + std::to_string(r);
        SpeakRequest request = said(kLongText);
        request.rate = r;
        voice->speak(request, journal.listener(name));
        seconds.push_back(journal.finished(name).back().message["elapsedTime"].get<double>());
    }
    // Speech does not stretch exactly in step with the rate, so a factor of 1.5 is asked for where
    // the rate changes by 2. If rate 1 took 6 seconds, rate 0.5 would need more than 9 and rate 2
    // less than 4.
    EXPECT_GT(seconds[0], seconds[1] * 1.5);
    EXPECT_GT(seconds[1], seconds[2] * 1.5);
}

TEST_F(SystemVoiceTest, PauseStopsWhereItIsAndResumeGoesOnWithEveryWordOnce) {
    // An undisturbed run of the same text gives the list of words that the paused run is compared
    // with.
    voice->speak(said(kLongText), journal.listener("whole"));
    const auto whole = boundaries(journal.finished("whole"));
    // Makes sure that the third boundary, where the next run pauses, is not near the end of the
    // text.
    ASSERT_GT(whole.size(), 6u);

    int seen = 0;
    // The pause is asked for from inside the message handler, so it falls at the third word on
    // every run and does not depend on how the test's thread is scheduled.
    voice->speak(said(kLongText), journal.listener("paused", [&](const Json& m) {
                     if (m["type"] == "boundary" && ++seen == 3) voice->pause();
                 }));
    const auto paused = journal.first("paused", "pause");
    const auto during = sound.streams().back();
    // While paused, time passes and nothing is heard.
    clock.advance(5s);
    EXPECT_EQ(sound.streams().back().played, during.played);
    EXPECT_TRUE(sound.streams().back().paused);
    EXPECT_EQ(types(journal.of("paused")).back(), "pause") << "nothing is announced while paused";

    voice->resume();
    const auto entries = journal.finished("paused");
    const auto resumed = journal.first("paused", "resume");
    EXPECT_EQ(resumed.played, paused.played) << "playback goes on from the same sample";

    const auto kinds = types(entries);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "pause"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "resume"), 1);
    EXPECT_EQ(kinds.back(), "end");
    // The synthesiser varies its timing a little from one run to the next; the words do not.
    const auto words = [](const std::vector<Journal::Entry>& found) {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& e : found) {
            out.emplace_back(e.message["charIndex"].get<int64_t>(),
                             e.message["charLength"].get<int64_t>());
        }
        return out;
    };
    const auto again = boundaries(entries);
    // Equal lists mean that no word was lost at the pause and none was announced again after the
    // resume.
    EXPECT_EQ(words(again), words(whole));
    // Elapsed time must not jump back at the resume, as it would if it were counted afresh from
    // there.
    for (size_t i = 1; i < again.size(); ++i) {
        EXPECT_GE(again[i].message["elapsedTime"].get<double>(),
                  again[i - 1].message["elapsedTime"].get<double>());
    }
    const auto stream = sound.streams().back();
    EXPECT_EQ(stream.played, stream.written.size()) << "heard to the end, nothing dropped";
    EXPECT_EQ(stream.pauses, 1u);
}

TEST_F(SystemVoiceTest, CancelInterruptsTheSpeakingUtteranceAndCancelsTheQueuedOnes) {
    voice->speak(said(kLongText), journal.listener("speaking", [&](const Json& m) {
                     if (m["type"] == "boundary") voice->cancel();
                 }));
    voice->speak(said("Second."), journal.listener("queued 1"));
    voice->speak(said("Third."), journal.listener("queued 2"));

    // A single boundary shows that a cancel made inside the handler takes effect before the next
    // word is announced.
    EXPECT_EQ(types(journal.finished("speaking")),
              (std::vector<std::string>{"start", "boundary", "error"}));
    EXPECT_EQ(journal.finished("speaking").back().message["error"], "interrupted");
    for (const char* name : {"queued 1", "queued 2"}) {
        const auto entries = journal.finished(name);
        ASSERT_EQ(entries.size(), 1u) << name;
        // The whole message is compared, so an extra field would fail too. The different error
        // tells a page that this utterance never began, where "interrupted" means that it was cut
        // off.
        EXPECT_EQ(entries[0].message, (Json{{"type", "error"}, {"error", "canceled"}})) << name;
    }

    // The voice goes on with what is asked next, and the cancelled ones stay silent.
    voice->speak(said("Next."), journal.listener("next"));
    // Waiting for a further utterance to finish gives late messages of the cancelled ones time to
    // appear before their lists are counted again.
    EXPECT_EQ(types(journal.finished("next")).back(), "end");
    EXPECT_EQ(journal.of("speaking").size(), 3u);
    EXPECT_EQ(journal.of("queued 1").size(), 1u);
    EXPECT_EQ(journal.of("queued 2").size(), 1u);

    const auto streams = sound.streams();
    ASSERT_EQ(streams.size(), 2u) << "the queued utterances never opened a stream";
    EXPECT_EQ(streams[0].flushes, 1u);
    EXPECT_GT(streams[0].dropped, 0u);
    // Everything written was heard or dropped at the cancel: nothing played on after it.
    EXPECT_EQ(streams[0].played + streams[0].dropped, streams[0].written.size());
    // The count taken when the error arrived is still the final one, so playback had already
    // stopped when the page was told.
    EXPECT_EQ(streams[0].played, journal.of("speaking").back().played);
}

TEST_F(SystemVoiceTest, CancelWhilePausedInterruptsWithoutResuming) {
    voice->speak(said(kLongText), journal.listener("paused", [&](const Json& m) {
                     if (m["type"] == "boundary") voice->pause();
                 }));
    const auto paused = journal.first("paused", "pause");
    voice->cancel();
    const auto entries = journal.finished("paused");
    // No "resume" comes before the error: a cancelled pause ends the utterance directly, and the
    // sound still waiting is flushed unheard.
    EXPECT_EQ(types(entries), (std::vector<std::string>{"start", "boundary", "pause", "error"}));
    EXPECT_EQ(entries.back().message["error"], "interrupted");
    const auto stream = sound.streams().at(0);
    EXPECT_EQ(stream.flushes, 1u);
    EXPECT_EQ(stream.played, paused.played);
    EXPECT_FALSE(stream.open);
}

// Controls given while nothing speaks must not be kept for later. If one of the pauses were
// remembered, the next utterance would send a "pause" or stop its stream, and nothing here would
// resume it.
TEST_F(SystemVoiceTest, PauseResumeAndCancelWhileIdleAreHarmless) {
    voice->pause();
    voice->resume();
    voice->pause();
    voice->cancel();
    voice->speak(said("Still speaking."), journal.listener("after"));
    const auto kinds = types(journal.finished("after"));
    EXPECT_EQ(kinds.front(), "start");
    EXPECT_EQ(kinds.back(), "end");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "pause"), 0);
    EXPECT_EQ(sound.streams().at(0).pauses, 0u);
}

TEST_F(SystemVoiceTest, UtterancesPlayOneAfterAnotherWithoutOverlapping) {
    voice->speak(said("The first one speaks."), journal.listener("first"));
    voice->speak(said("Then the second."), journal.listener("second"));
    const auto first = journal.finished("first");
    const auto second = journal.finished("second");
    EXPECT_EQ(first.back().message["type"], "end");
    EXPECT_EQ(second.back().message["type"], "end");
    // The order number runs across all utterances, so comparing the last message of one with the
    // first of the other shows that they do not interleave.
    EXPECT_LT(first.back().order, second.front().order) << "the second starts after the first ends";

    const auto streams = sound.streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].played, streams[0].written.size()) << "the first was heard to its end";
    // Equality is allowed because the scripted clock moves only while the voice waits, so closing
    // one stream and opening the next can fall on the same instant.
    EXPECT_LE(streams[0].closed_at, streams[1].opened_at);
}

TEST_F(SystemVoiceTest, ReportsWhyAnUtteranceCannotBeSpoken) {
    struct Case {
        const char* name;
        SpeakRequest request;
        bool without_sound_server;
        const char* error;
    };
    // Starts from a request that can be spoken and changes one thing, so the error can only come
    // from that change.
    const auto with = [](auto change) {
        SpeakRequest r = said("Some words.");
        change(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"no sound server", said("Some words."), true, "audio-hardware"},
        // Counted in UTF-16 units: the emoji is two of them, so one character too many.
        {"too long", said("😀" + std::string(kSystemVoiceTextLimit - 1, ' ')), false, "text-too-long"},
        {"rate too high", with([](SpeakRequest& r) { r.rate = 10.5; }), false, "invalid-argument"},
        {"rate too low", with([](SpeakRequest& r) { r.rate = 0.05; }), false, "invalid-argument"},
        {"pitch too high", with([](SpeakRequest& r) { r.pitch = 2.5; }), false, "invalid-argument"},
        {"volume below zero", with([](SpeakRequest& r) { r.volume = -0.1; }), false, "invalid-argument"},
        {"no voice for the language", with([](SpeakRequest& r) { r.lang = "zz-ZZ"; }), false,
         "language-unavailable"},
    };
    for (const auto& c : cases) {
        // Set anew for every case: the empty value lifts the failure set by the first case, so
        // that later ones are not judged with the sound server still missing.
        sound.fail_open(c.without_sound_server ? std::optional<std::string>("no server") : std::nullopt);
        voice->speak(c.request, journal.listener(c.name));
        // The error is the sole message. A "start" before it would tell the page that speech had
        // begun.
        EXPECT_EQ(types(journal.finished(c.name)), std::vector<std::string>{"error"}) << c.name;
        EXPECT_EQ(journal.finished(c.name).back().message["error"], c.error) << c.name;
    }
    EXPECT_TRUE(sound.streams().empty()) << "no sound is started for what cannot be spoken";
}

TEST_F(SystemVoiceTest, LimitsAreInclusive) {
    // One letter and limit minus one spaces make exactly the limit, one unit less than the text
    // refused in the test above. Volume 0 still has to run through to its end.
    SpeakRequest request = said("a" + std::string(kSystemVoiceTextLimit - 1, ' '));
    request.rate = 10;
    request.pitch = 0;
    request.volume = 0;
    voice->speak(request, journal.listener("at the limits"));
    EXPECT_EQ(types(journal.finished("at the limits")).back(), "end");
}

// Unlike a language that no voice speaks, a voice name that is not found is no error.
TEST_F(SystemVoiceTest, AnUnknownVoiceSpeaksWithTheDefault) {
    SpeakRequest request = said("Hello.");
    request.voice = "no such voice";
    voice->speak(request, journal.listener("unknown"));
    EXPECT_EQ(types(journal.finished("unknown")).back(), "end");
}

TEST_F(SystemVoiceTest, ASoundServerThatGoesAwayEndsTheUtterance) {
    voice->speak(said(kLongText), journal.listener("broken", [&](const Json& m) {
                     // Breaks the stream at a word, so the failure comes while sound is playing
                     // and not when the stream is opened.
                     if (m["type"] == "boundary") sound.break_streams("the server went away");
                 }));
    const auto entries = journal.finished("broken");
    EXPECT_EQ(entries.back().message, (Json{{"type", "error"}, {"error", "audio-hardware"}}));
    const auto lines = logged();
    // The page gets just the general error, and the reason goes to the log. The log is read as
    // soon as the error has arrived, so the line has to be written before that message is sent.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l == "system voice: the sound output failed: the server went away";
    }));
}

TEST_F(SystemVoiceTest, LogsTheTimeToTheFirstSoundOfAnUtteranceThatDidNotWait) {
    voice->speak(said("One."), journal.listener("one"));
    voice->speak(said("Two."), journal.listener("two"));
    // Utterances are spoken in order, so the end of the second means that the first is over as
    // well.
    journal.finished("two");
    std::vector<std::string> timings;
    for (const auto& line : logged()) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a test for the prefix.
        if (line.rfind("timing: system voice first audio ", 0) == 0) timings.push_back(line);
    }
    ASSERT_EQ(timings.size(), 1u) << "the second waited behind the first";
    EXPECT_TRUE(timings[0].ends_with("ms"));
}

TEST_F(SystemVoiceTest, ListsTheInstalledVoicesWithOneDefault) {
    // Uses the voices installed on the machine, so it checks rules that hold for any list and not
    // a fixed set. It does need an American English voice, since the default must be "en-US".
    auto voices = voice->voices();
    ASSERT_TRUE(voices) << voices.error();
    ASSERT_FALSE(voices->empty());
    std::set<std::string> uris;
    int defaults = 0;
    for (const auto& v : *voices) {
        EXPECT_FALSE(v.name.empty());
        EXPECT_FALSE(v.lang.empty());
        EXPECT_TRUE(uris.insert(v.voice_uri).second) << "duplicate " << v.voice_uri;
        EXPECT_NE(v.voice_uri.rfind("mb/", 0), 0u) << v.voice_uri;
        if (v.is_default) {
            ++defaults;
            EXPECT_EQ(v.lang, "en-US");
        }
    }
    EXPECT_EQ(defaults, 1);
}

// Voices as the synthesiser lists them, for choosing among.
EspeakVoice listed(std::string name, std::string identifier,
                   std::vector<std::pair<std::string, int>> languages, bool present = true) {
    EspeakVoice v;
    v.name = std::move(name);
    v.identifier = std::move(identifier);
    v.languages = std::move(languages);
    // Derived from the identifier, so a test voice cannot contradict itself: "mb/mb-en1" is MBROLA
    // and "gmw/en" is not.
    v.mbrola = v.identifier.rfind("mb/", 0) == 0;
    v.data_present = present;
    return v;
}

// The tests pick entries by position, so keep the order and add new ones at the end. The number
// beside a language is its priority, and lower is better. The MBROLA voice has the best one for
// "en" and would be chosen for English if it were not left out.
const std::vector<EspeakVoice> kListed = {
    listed("German", "gmw/de", {{"de", 5}}),
    listed("English (Great Britain)", "gmw/en", {{"en-gb", 2}, {"en", 2}}),
    listed("English (America)", "gmw/en-US", {{"en-us", 2}, {"en", 3}}),
    listed("French (Belgium)", "roa/fr-BE", {{"fr-be", 5}, {"fr", 8}}),
    listed("French (France)", "roa/fr", {{"fr-fr", 5}, {"fr", 5}}),
    listed("Chinese (Mandarin)", "sit/cmn", {{"cmn", 5}, {"zh-cmn", 5}, {"zh", 5}}),
    listed("Norwegian", "gmq/nb", {{"nb", 5}, {"no", 5}}, false),
    listed("English MBROLA", "mb/mb-en1", {{"en", 1}}),
};

TEST(SystemVoiceChoice, ListsVoicesWithTheirDataAndMarksOneDefault) {
    const auto voices = system_voices_from(kListed);
    std::vector<std::string> uris;
    for (const auto& v : voices) uris.push_back(v.voice_uri);
    // Six of the eight remain, in the order listed: Norwegian has no data and the last is an
    // MBROLA voice. The indexes below refer to this shorter list.
    EXPECT_EQ(uris, (std::vector<std::string>{"gmw/de", "gmw/en", "gmw/en-US", "roa/fr-BE",
                                              "roa/fr", "sit/cmn"}));
    EXPECT_EQ(voices[1].lang, "en-GB");
    EXPECT_EQ(voices[2].lang, "en-US");
    EXPECT_EQ(voices[4].lang, "fr-FR");
    for (const auto& v : voices) EXPECT_EQ(v.is_default, v.voice_uri == "gmw/en-US") << v.voice_uri;

    // Without an American voice the first English one is the default, else the first of all.
    const auto without_us = system_voices_from({kListed[0], kListed[1], kListed[3]});
    EXPECT_TRUE(without_us[1].is_default && !without_us[0].is_default && !without_us[2].is_default);
    const auto no_english = system_voices_from({kListed[3], kListed[0]});
    EXPECT_TRUE(no_english[0].is_default && !no_english[1].is_default);
    // Both are filtered out, and an empty list has no default to mark.
    EXPECT_TRUE(system_voices_from({kListed[6], kListed[7]}).empty());
}

TEST(SystemVoiceChoice, PicksByVoiceThenByLanguage) {
    const auto voices = system_voices_from(kListed);
    // The choice is an index into the list, or nothing if no voice fits. It is turned into an
    // identifier here so that a failure names the voice.
    const auto uri = [&](std::optional<std::string> voice, std::optional<std::string> lang) {
        const auto chosen = choose_system_voice(voices, voice, lang);
        return chosen ? voices[*chosen].voice_uri : std::string("none");
    };
    struct Case {
        std::optional<std::string> voice;
        std::optional<std::string> lang;
        std::string chosen;
    };
    // An exact language wins first: "fr-BE" finds the Belgian voice. "fr-CA" has no exact match
    // and falls back to "fr", where the voice from France has priority 5 against 8 and wins
    // although it is listed later. For "en-AU" the British voice has the better number for "en", 2
    // against 3, yet the default is taken because it speaks English too. Case and underscores make
    // no difference.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "gmw/en-US"},
        {"roa/fr", std::nullopt, "roa/fr"},
        {"German", std::nullopt, "gmw/de"},
        {"roa/fr", "de", "roa/fr"},  // the voice wins over the language
        {"Klingon", "fr", "gmw/en-US"},  // an unknown voice is the default, whatever the language
        {"", "de", "gmw/de"},  // an empty voice is none
        {std::nullopt, "en-GB", "gmw/en"},
        {std::nullopt, "en_gb", "gmw/en"},
        {std::nullopt, "EN-us", "gmw/en-US"},
        {std::nullopt, "en", "gmw/en-US"},  // the default, where it speaks the language
        {std::nullopt, "en-AU", "gmw/en-US"},
        {std::nullopt, "fr", "roa/fr"},  // the lowest priority number
        {std::nullopt, "fr-CA", "roa/fr"},
        {std::nullopt, "fr-BE", "roa/fr-BE"},
        {std::nullopt, "de-AT", "gmw/de"},
        {std::nullopt, "zh-CN", "sit/cmn"},
        {std::nullopt, "nb", "none"},  // its data is missing
        {std::nullopt, "xx", "none"},
        {std::nullopt, "", "gmw/en-US"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uri(c.voice, c.lang), c.chosen)
            << c.voice.value_or("(no voice)") << " / " << c.lang.value_or("(no lang)");
    }
    // With no voices even the default cannot be chosen, so the answer is nothing and not index 0.
    EXPECT_EQ(choose_system_voice({}, std::nullopt, std::nullopt), std::nullopt);
}

TEST(SystemVoiceChoice, LanguageNamesBecomeBcp47Tags) {
    // Two letters after the language become a region in capitals, and four letters a script with a
    // capital first. Parts after a single "x" stay as they are: "west" has four letters but must
    // not turn into "West". Names already in the right form come back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"en-us", "en-US"},
        {"de", "de"},
        {"en-029", "en-029"},
        {"es-419", "es-419"},
        {"cmn-latn-pinyin", "cmn-Latn-pinyin"},
        {"en-gb-x-gbclan", "en-GB-x-gbclan"},
        {"chr-US-Qaaa-x-west", "chr-US-Qaaa-x-west"},
        {"hy-arevmda", "hy-arevmda"},
    };
    for (const auto& [name, tag] : cases) EXPECT_EQ(language_tag(name), tag) << name;
}

// The commands, as the views call them.
struct SystemVoiceCommands : ::testing::Test {
    SystemVoiceCommands() { install_system_voice(fake.app, registry); }

    // Turns the callback into a plain return value: it dispatches the command, then blocks until
    // the answer arrives.
    Result<Json> call(const std::string& name, const Json& args) {
        std::promise<Result<Json>> answer;
        auto future = answer.get_future();
        registry.dispatch(fake.app, name, args, "bar",
                          [this](const std::string&) {
                              // Every channel adds to the same list whatever its id, so messages
                              // pile up over the calls of a test and counts taken later include
                              // the earlier utterances.
                              return std::make_shared<Channel>([this](const Json& m) {
                                  std::lock_guard lock(mutex);
                                  messages.push_back(m);
                                  changed.notify_all();
                              });
                          },
                          [&](const Result<Json>& r) {
                              {
                                  std::lock_guard lock(mutex);
                                  // Copied before the promise is set, so it shows exactly what had
                                  // been sent when the command answered. As call() returns after
                                  // that, a test can read the copy without the lock.
                                  seen_at_answer = messages;
                              }
                              answer.set_value(r);
                          });
        EXPECT_EQ(future.wait_for(kHangGuard), std::future_status::ready) << name;
        return future.get();
    }

    // Counts last messages over all utterances so far. A timeout is not reported here: the caller
    // gets what has arrived, and its own check has to notice the gap.
    std::vector<Json> until_end(size_t ends) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kHangGuard, [&] {
            return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [](const Json& m) {
                       return m["type"] == "end" || m["type"] == "error";
                   })) >= ends;
        });
        return messages;
    }

    testing::FakeApp fake;
    CommandRegistry registry;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> messages;
    std::vector<Json> seen_at_answer;  // the channel's messages when the last call answered
};

// The views drop a call's channel when the call answers: speak answers after its last message.
TEST_F(SystemVoiceCommands, SpeakAnswersItsIdAfterTheUtterancesLastMessage) {
    // The channel is given as an object here and as a plain number in the later calls. Both forms
    // must be accepted.
    const auto first = call("system_voice_speak", {{"text", "Hi."}, {"events", {{"__channel", 1}}}});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE((*first)["id"].is_number_integer());
    ASSERT_FALSE(seen_at_answer.empty());
    EXPECT_EQ(seen_at_answer.front(), (Json{{"type", "start"}}));
    EXPECT_EQ(seen_at_answer.back()["type"], "end");

    const auto second = call("system_voice_speak",
                             {{"text", "Bye."}, {"rate", 1.5}, {"pitch", 0.5}, {"volume", 1},
                              {"voice", nullptr}, {"lang", "en-US"}, {"events", 2}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_GT((*second)["id"].get<int64_t>(), (*first)["id"].get<int64_t>());
    // Two, because the list still holds the messages of the first call.
    EXPECT_EQ(std::count(seen_at_answer.begin(), seen_at_answer.end(), Json{{"type", "start"}}),
              2);
    EXPECT_EQ(seen_at_answer.back()["type"], "end");

    // An utterance that cannot be spoken answers after its error.
    const auto refused = call("system_voice_speak", {{"text", "Hi."}, {"rate", 20}, {"events", 3}});
    // The command itself succeeds even though nothing is spoken. The failure is reported through
    // the channel, as for any other utterance.
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(seen_at_answer.back(), (Json{{"type", "error"}, {"error", "invalid-argument"}}));
    EXPECT_EQ(until_end(3).size(), seen_at_answer.size()) << "nothing after the answer";
}

TEST_F(SystemVoiceCommands, ArgumentsAreCheckedBeforeAnythingIsQueued) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"events", 1}}, "command system_voice_speak is missing the argument `text`"},
        {{{"text", 5}, {"events", 1}}, "command system_voice_speak: argument `text` must be a string"},
        {{{"text", "a"}, {"rate", "fast"}, {"events", 1}},
         "command system_voice_speak: argument `rate` must be a number"},
        {{{"text", "a"}}, "command system_voice_speak is missing the argument `events`"},
    };
    // Malformed arguments fail the command itself with a text that names the argument, unlike a
    // value out of range, which comes back as a message on the channel.
    for (const auto& [args, error] : cases) {
        const auto answer = call("system_voice_speak", args);
        ASSERT_FALSE(answer) << args.dump();
        EXPECT_EQ(answer.error(), error);
    }
    EXPECT_TRUE(fake.sound.streams().empty());
}

TEST_F(SystemVoiceCommands, ControlsAnswerNullAndVoicesListTheirFields) {
    for (const char* name : {"system_voice_pause", "system_voice_resume", "system_voice_cancel"}) {
        const auto answer = call(name, Json::object());
        ASSERT_TRUE(answer) << name;
        // The answer is a JSON null, which is a successful result and not a missing one.
        EXPECT_EQ(*answer, nullptr) << name;
    }
    const auto voices = call("system_voices", Json::object());
    ASSERT_TRUE(voices) << voices.error();
    ASSERT_TRUE(voices->is_array());
    ASSERT_FALSE(voices->empty());
    int defaults = 0;
    for (const auto& v : *voices) {
        // Exactly the five fields checked in this loop, so a field added to the answer has to be
        // added here as well.
        EXPECT_EQ(v.size(), 5u) << v.dump();
        EXPECT_TRUE(v["name"].is_string() && v["lang"].is_string() && v["voiceURI"].is_string());
        EXPECT_EQ(v["localService"], true);
        defaults += v["default"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(defaults, 1);
}

}  // namespace
}  // namespace nelta
