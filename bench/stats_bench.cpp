// Recording a read, computing the statistics summary and clearing the log, over a read log of
// 100,000 reads spread over two years, the size a heavy user reaches: from a handful of
// applications, and from a couple of hundred (the summary reads one row per application).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
constexpr int kCommonApps = 8;
constexpr int kManyApps = 200;

std::vector<std::string> app_names(int count) {
    static const char* const kCommon[] = {"Editor", "Browser", "Mail", "Terminal",
                                          "Reader", "Notes",   "Chat", "Slides"};
    std::vector<std::string> names(std::begin(kCommon), std::end(kCommon));
    for (int i = kCommonApps; i < count; ++i) names.push_back("Application " + std::to_string(i));
    names.resize(static_cast<size_t>(count));
    return names;
}

// The core over fakes, with its read log in a fresh temporary folder that is removed afterwards.
struct BenchApp : nelta::FakeServices {
    static std::filesystem::path make_dir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "nelta-bench-XXXXXX").string();
        return ::mkdtemp(pattern.data());
    }

    explicit BenchApp(int app_count)
        : apps(app_names(app_count)),
          dir(make_dir()),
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
        nelta::ReadEvent e;
        e.startedAt = started_at;
        e.durationMs = 2000 + (i % 50) * 1000;
        if (i % 9 != 0) e.sourceApp = apps[static_cast<size_t>(i) % apps.size()];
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

    std::vector<std::string> apps;
    std::filesystem::path dir;
    nelta::FixedPaths paths;
    nelta::ManualClock clock{system_clock::now()};
    nelta::App app;
};

BenchApp& filled_log(int app_count) {
    // Built once per number of applications and shared by the benchmarks; removed when the
    // process ends.
    static std::map<int, std::unique_ptr<BenchApp>> logs;
    auto& log = logs[app_count];
    if (!log) {
        log = std::make_unique<BenchApp>(app_count);
        log->fill(kReads);
    }
    return *log;
}

void summarise(benchmark::State& state, BenchApp& bench) {
    for (auto _ : state) {
        auto summary = nelta::stats_summary(bench.app);
        if (!summary) state.SkipWithError(summary.error().c_str());
        benchmark::DoNotOptimize(summary);
    }
}

void BM_StatsSummary(benchmark::State& state) {
    summarise(state, filled_log(kCommonApps));
}
BENCHMARK(BM_StatsSummary)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StatsSummaryManyApps(benchmark::State& state) {
    summarise(state, filled_log(kManyApps));
}
BENCHMARK(BM_StatsSummaryManyApps)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The page of history the hub's Home tab loads beside the summary.
void BM_StatsHistory(benchmark::State& state) {
    auto& bench = filled_log(kCommonApps);
    for (auto _ : state) {
        auto history = nelta::stats_history(bench.app, 40);
        if (!history) state.SkipWithError(history.error().c_str());
        benchmark::DoNotOptimize(history);
    }
}
BENCHMARK(BM_StatsHistory)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StatsRecord(benchmark::State& state) {
    auto& bench = filled_log(kCommonApps);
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

// Clearing a heavy user's log: the account's 100,000 reads deleted, then the file compacted. Each
// run clears a log filled anew for it; the fill and the removal of the folder are not timed.
void BM_StatsClear(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto bench = std::make_unique<BenchApp>(kCommonApps);
        bench->fill(kReads);
        state.ResumeTiming();
        auto cleared = nelta::stats_clear(bench->app);
        state.PauseTiming();
        if (!cleared) state.SkipWithError(cleared.error().c_str());
        bench.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StatsClear)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
