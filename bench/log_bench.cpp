// The read path writes its timing lines through log_line: one open, one append, one close.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/settings.h"

namespace {

void BM_LogLine(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nelta-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    // Keep standard error out of the figures.
    std::FILE* saved = std::freopen("/dev/null", "w", stderr);
    for (auto _ : state) nelta::log_line(dir, "timing: capture 12ms, uia 9ms, copy 0ms");
    (void)saved;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLine);

void BM_SettingsRoundTrip(benchmark::State& state) {
    const std::string text = nelta::serialise_settings_file(nelta::default_settings());
    for (auto _ : state) {
        auto parsed = nelta::parse_settings_file(text);
        benchmark::DoNotOptimize(parsed);
        benchmark::DoNotOptimize(nelta::serialise_settings_file(*parsed));
    }
}
BENCHMARK(BM_SettingsRoundTrip);

}  // namespace
