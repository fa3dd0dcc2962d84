// Recording a read and computing the statistics summary over a read log of 100,000 reads spread
// over two years, the size a heavy user reaches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app.h"
#include "core/read_log.h"
#include "core/settings.h"
#include "core/stats.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fixed_paths.h"

namespace {

using namespace std::chrono;

constexpr int kReads = 100000;
constexpr int64_t kTwoYearsMs = int64_t{2} * 365 * 24 * 3600 * 1000;

// The core over fakes, with its read log in a fresh temporary folder that is removed afterwards.
struct BenchApp : nelta::FakeServices {
    static std::filesystem::path make_dir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "nelta-bench-XXXXXX").string();
        return ::mkdtemp(pattern.data());
    }

    BenchApp()
        : dir(make_dir()),
          paths(dir, dir, dir),
          app(nelta::default_build_config(),
              services(paths, clock),
              1) {
        auto db = nelta::open_read_log(dir);
        if (!db) std::abort();
        app.create_state(nelta::default_settings(), std::move(db).value());
    }
    ~BenchApp() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    nelta::ReadEvent event(int64_t started_at, int i) const {
        static const char* const kApps[] = {"Editor", "Browser", "Mail", "Terminal",
                                            "Reader", "Notes",   "Chat", "Slides"};
        nelta::ReadEvent e;
        e.startedAt = started_at;
        e.durationMs = 2000 + (i % 50) * 1000;
        if (i % 9 != 0) e.sourceApp = kApps[i % 8];
        e.provider = "nelta";
        e.words = 20 + i % 200;
        e.chars = e.words * 6;
        e.wordsReached = e.words - i % 7;
        e.rate = 1.0 + (i % 5) * 0.25;
        e.completed = i % 7 == 0;
        e.text = "A read of a few words, kept for the history of this user.";
        return e;
    }

    // Fills the log through the recording operation itself, inside one transaction so the setup
    // does not pay a disk sync per row.
    void fill(int reads) {
        const int64_t now_ms =
            duration_cast<milliseconds>(clock.wall_now().time_since_epoch()).count();
        (void)app.state().stats.with([](auto& db) { return db->exec("BEGIN;"); });
        for (int i = 0; i < reads; ++i) {
            if (!nelta::stats_record(app, event(now_ms - kTwoYearsMs / reads * i, i))) std::abort();
        }
        (void)app.state().stats.with([](auto& db) { return db->exec("COMMIT;"); });
    }

    std::filesystem::path dir;
    nelta::FixedPaths paths;
    nelta::ManualClock clock{system_clock::now()};
    nelta::App app;
};

BenchApp& filled_log() {
    // Built once and shared by the benchmarks; removed when the process ends.
    static BenchApp bench;
    static const bool filled = (bench.fill(kReads), true);
    (void)filled;
    return bench;
}

void BM_StatsSummary(benchmark::State& state) {
    auto& bench = filled_log();
    for (auto _ : state) {
        auto summary = nelta::stats_summary(bench.app);
        if (!summary) state.SkipWithError(summary.error().c_str());
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_StatsSummary)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StatsRecord(benchmark::State& state) {
    auto& bench = filled_log();
    const int64_t now_ms =
        duration_cast<milliseconds>(bench.clock.wall_now().time_since_epoch()).count();
    int i = 0;
    for (auto _ : state) {
        auto id = nelta::stats_record(bench.app, bench.event(now_ms, ++i));
        if (!id) state.SkipWithError(id.error().c_str());
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_StatsRecord)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
