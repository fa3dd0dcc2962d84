// The read log's operations: recording reads, the statistics summary and history, and the account
// operations the account and telemetry subsystems call. The queries and writes are here; the
// summary's arithmetic over the rows they read is in stats_summary.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;

// After a sign-in: the signed-out reads (account '') become the account's. Errors ignored.
void stats_adopt_signed_out(App& app, const std::string& email);
// After a confirmed e-mail change: reads move from the old address to the new. Errors ignored.
void stats_move_account(App& app, const std::string& old_email, const std::string& new_email);
// Deletes an account's reads, then compacts; the first error is the result.
Status stats_delete_account(App& app, const std::string& account);
// Reads filed under today's local date, over every account; "stats unavailable" without a
// connection.
Result<int64_t> stats_count_today(App& app);
void install_stats(App& app, CommandRegistry& registry);

// One finished read as the bar records it.
struct ReadEvent {
    int64_t startedAt = 0;  // milliseconds since 1970-01-01 UTC
    int64_t durationMs = 0;
    std::optional<std::string> sourceApp;
    std::string provider;
    int64_t chars = 0;
    int64_t words = 0;
    int64_t wordsReached = 0;
    double rate = 1.0;
    bool completed = false;
    std::string text;
};

// Reads the event object; fails naming the first missing or mistyped key.
Result<ReadEvent> read_event_from_json(const Json& object);

// The commands' work, for callers inside the core. Each takes the account key (where it needs
// one) before the connection lock, fails with "stats unavailable" without a connection and with
// SQLite's text on an SQL error.
Result<int64_t> stats_record(App& app, const ReadEvent& event);
Result<Json> stats_summary(App& app);
Result<Json> stats_history(App& app, int64_t limit);
Result<Json> stats_text(App& app, int64_t id);  // the text, or null for an unknown id
Status stats_delete(App& app, int64_t id);
Status stats_clear(App& app);

}  // namespace nelta
