// The process's one shared state object. Each member has its own guard, held only to copy a
// value in or out, never across I/O and never two at a time.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/account_status.h"
#include "core/chord_state.h"
#include "core/session.h"
#include "core/settings.h"
#include "util/guarded.h"
#include "util/sqlite_db.h"

namespace nelta {

struct AppState {
    AppState(Settings initial_settings, std::optional<SqliteDatabase> stats_db)
        : settings(std::move(initial_settings)), stats(std::move(stats_db)) {}

    std::shared_ptr<ChordState> chords = std::make_shared<ChordState>();
    Guarded<Settings> settings;
    Guarded<std::optional<SqliteDatabase>> stats;  // absent when the read log could not be opened
    Guarded<std::optional<Session>> session;
    Guarded<AccountStatus> account;
    Guarded<std::string> own_selection;
    Guarded<std::optional<PendingSignIn>> pending_sign_in;
};

}  // namespace nelta
