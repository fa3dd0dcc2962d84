/*
 * Times the speech service from the command line and plays a scripted reading session in the
 * running app. The benchmark renews the stored session once, posts its samples one after another
 * through post_speech and prints a line for each request. The speak test works on its own thread:
 * it sends events and reads to the bar at fixed times, then exits the app. Both take time from the
 * App's clock.
 */
#include "core/tts_benchmark.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/account.h"
#include "core/app.h"
#include "core/tts.h"
#include "core/windows.h"
#include "util/clock.h"

namespace nelta {
namespace {

using namespace std::chrono_literals;

// Has 26 words, so the highest word that start_speak_test seeks to, 22, lies inside it. A shorter
// text needs other seek targets.
constexpr const char* kSpeakTestText =
    "The quarterly partner review covers revenue, churn and the three accounts we expect to "
    "renew before the end of the year. That is all for now.";
constexpr const char* kBenchModel = "eleven_flash_v2_5";
constexpr const char* kBenchDefaultVoice = "EXAVITQu4vr4xnSDxMaL";

}  // namespace

// An unset variable leaves the default in BenchOptions. One that is set but empty still counts: an
// empty NELTA_BENCH_TRANSLATE switches run_tts_bench to its translating mode.
BenchOptions bench_options_from_environment() {
    BenchOptions options;
    if (const char* engine = std::getenv("NELTA_BENCH_TRANSLATE")) options.translate_engine = engine;
    if (const char* language = std::getenv("NELTA_BENCH_LANG")) options.language = language;
    if (const char* voice = std::getenv("NELTA_BENCH_VOICE")) options.voice = voice;
    return options;
}

std::string bench_line(size_t chars, bool streamed, int64_t first_ms, int64_t total_ms,
                       const std::string& timing, const std::optional<std::string>& error) {
    // Just the fixed-width part goes through the bounded buffer; timing and error can be of any
    // length and are appended as strings. For 42 chars, streamed, 310 and 900 the padding gives
    // "first audio  310ms  complete  900ms", which keeps the columns aligned.
    char head[96];
    std::snprintf(head, sizeof head, "%3zu chars %-8s first audio %4lldms  complete %4lldms  server: ",
                  chars, streamed ? "stream" : "buffered", static_cast<long long>(first_ms),
                  static_cast<long long>(total_ms));
    std::string line = head + timing;
    if (error) line += "  ERROR " + *error;
    return line;
}

// Sign-in trouble and failed requests are printed, and the result is 0 either way, so the outcome
// has to be read from the printed lines.
int run_tts_bench(App& app, const BenchOptions& options,
                  const std::function<void(const std::string&)>& print) {
    const auto stored = stored_refresh_token(app);
    if (!stored) {
        print("not signed in");
        return 0;
    }
    // One access token serves the whole run; it is not renewed between requests.
    const auto session = refresh_session(app, *stored);
    if (!session) {
        print("could not refresh the session: " + session.error());
        return 0;
    }

    // Decides the size of the run: 3 samples, 2 modes and 3 passes make 18 requests, while
    // translating uses the second sample, buffered, for 3 requests.
    const bool translating = options.translate_engine.has_value();
    const std::vector<std::string> all_samples = {
        "Nelta reads whatever you select, out loud.",
        "The quarterly partner review covers revenue, churn and the three accounts we expect to "
        "renew before the end of the year.",
        "This is a longer opening sentence of the kind people actually select from an article, "
        "with a couple of clauses, a number like 2,400, and a name or two, so that the voice has "
        "a realistic amount to generate before it can finish."};
    const std::vector<std::string> samples =
        translating ? std::vector<std::string>{all_samples[1]} : all_samples;
    const std::vector<bool> modes = translating ? std::vector<bool>{false}
                                                : std::vector<bool>{false, true};

    for (const auto& sample : samples) {
        for (const bool streamed : modes) {
            for (int pass = 0; pass < 3; ++pass) {
                // A translated pass must not be answered from a cached translation.
                const std::string text =
                    translating ? sample + " Run " + std::to_string(pass) +
                                      (streamed ? " streamed" : "") + "."
                                : sample;
                // The voice and language options count just when translating; a plain run uses the
                // fixed voice and "en". When translating, languageCode and translateTo both carry
                // the target language.
                Json body = {{"text", text},
                             {"voiceId", translating ? options.voice : kBenchDefaultVoice},
                             {"modelId", kBenchModel},
                             {"languageCode", translating ? options.language : "en"}};
                if (translating) {
                    body["translateTo"] = options.language;
                    body["engine"] = *options.translate_engine;
                }
                body["first"] = true;
                // Written as an explicit false for buffered requests, whereas speech_request
                // leaves the key out.
                body["stream"] = streamed;

                const auto started = app.services.clock.monotonic_now();
                // The pieces are thrown away, but post_speech still notes when the first one
                // arrived. For a buffered request that is the arrival of the whole body, so first
                // and total come out close together.
                auto answer = post_speech(app, session->access_token, body, [](const Json&) {});
                const int64_t total = whole_milliseconds(app.services.clock.monotonic_now() - started);
                int64_t first = 0;
                std::string timing;
                std::optional<std::string> error;
                if (answer) {
                    if (answer->first_piece_at) first = whole_milliseconds(*answer->first_piece_at - started);
                    const Json& final_record = answer->final_record;
                    if (final_record.is_object() && final_record.contains("timing") &&
                        final_record["timing"].is_string()) {
                        timing = final_record["timing"].get<std::string>();
                    }
                } else {
                    // A failed request keeps first at 0 and timing empty, while total shows how
                    // long the failure took. The loop then goes on with the next pass.
                    error = answer.error();
                }
                print(bench_line(text.size(), streamed, first, total, timing, error));
            }
        }
    }
    return 0;
}

int run_tts_bench(App& app) {
    return run_tts_bench(app, bench_options_from_environment(), [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        // Flushed line by line, so progress shows at once even when the output goes to a pipe or a
        // file.
        std::fflush(stdout);
    });
}

// The thread keeps a reference to the App, which must outlive it. The waits add up to about 84 s:
// 5 s at the start, three head starts of 85 ms, four rounds of 14 s, 13 s before the seeks and 10
// s at the end.
void start_speak_test(App& app) {
    app.start_thread([&app] {
        Clock& clock = app.services.clock;
        const Json text = kSpeakTestText;
        clock.sleep_for(5s);
        for (int pass = 0; pass < 4; ++pass) {
            // Rounds 0 to 2 announce the text 80 ms before the read; round 3 sends the read alone,
            // so the log and the bar show both cases.
            const bool head_start = pass < 3;
            if (head_start) {
                // Only the events: a real speculative capture would race the scripted text.
                app.emit_to(kBarLabel, "nelta:arm");
                clock.sleep_for(5ms);
                app.emit_to(kBarLabel, "nelta:speculate", text);
                clock.sleep_for(80ms);
            }
            app.log("speak-test: round " + std::to_string(pass) + ", head start " +
                    (head_start ? "true" : "false"));
            test_read(app, kSpeakTestText);
            // A fixed wait that does not check whether the reading has finished; the next round
            // starts after it in any case.
            clock.sleep_for(14s);
        }
        test_read(app, kSpeakTestText);
        // Each wait comes before its seek. The jumps go forward from word 2 to 22 and then, after
        // 8 s, back to 5, so both directions are covered within one reading.
        for (const auto& [word, wait] : {std::pair{2, 2500ms}, {22, 2500ms}, {5, 8000ms}}) {
            clock.sleep_for(wait);
            app.log("speak-test: click word " + std::to_string(word));
            app.emit_to(kBarLabel, "nelta:seek", Json(word));
        }
        clock.sleep_for(10s);
        app.services.shell.exit(0);
    });
}

}  // namespace nelta
