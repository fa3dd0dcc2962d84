// The speech benchmark (first-audio and completion times of buffered and streamed answers, with
// the stored sign-in) and the scripted bar test that drives a running program's bar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nelta {

class App;

// The speech benchmark's choices; from NELTA_BENCH_TRANSLATE, NELTA_BENCH_LANG and
// NELTA_BENCH_VOICE in the program.
struct BenchOptions {
    std::optional<std::string> translate_engine;  // none: no translation
    std::string language = "es";
    std::string voice = "EXAVITQu4vr4xnSDxMaL";
};
BenchOptions bench_options_from_environment();

// One output line of the benchmark.
std::string bench_line(size_t chars, bool streamed, int64_t first_ms, int64_t total_ms,
                       const std::string& timing, const std::optional<std::string>& error);

// Runs the benchmark with the stored sign-in, printing each line through `print`; returns the
// process exit code (always 0).
int run_tts_bench(App& app, const BenchOptions& options,
                  const std::function<void(const std::string&)>& print);
// The same, with the options from the environment and the lines on standard output.
int run_tts_bench(App& app);

// Starts the scripted bar test on a thread of its own; it ends the program when done.
void start_speak_test(App& app);

}  // namespace nelta
