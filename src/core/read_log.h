// The local read log ("stats.sqlite"): opening, schema and migration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/result.h"
#include "util/sqlite_db.h"

namespace nelta {

// Reads shorter than this stay out of the statistics' averages. The read log's rollup sums the
// longer ones apart, so a file's rollup holds the value it was built with.
inline constexpr int64_t kMinAverageMs = 5000;

// Where the read log lives: the config directory, else "nelta" in the temporary directory.
std::filesystem::path read_log_directory(const std::optional<std::filesystem::path>& config_dir,
                                         const std::filesystem::path& temp_dir);

// Opens or creates "stats.sqlite" in `directory` (created when missing) with a 5000 ms busy
// time-out, creates the schema and adds to older files what they lack: the account column, the
// statistics rollup (built from their reads, once). Fails with SQLite's text.
Result<SqliteDatabase> open_read_log(const std::filesystem::path& directory);

}  // namespace nelta
