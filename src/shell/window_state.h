// Window-state persistence: where each window (all but the bar) was, its size and whether it was
// maximised, full screen or decorated, kept in ".window-state.json" in the config directory so
// the hub and onboarding reopen where the user left them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/json.h"

namespace nelta {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct SavedWindowState {
    int x = 0;  // logical pixels, the window's inner area
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool decorations = true;

    bool operator==(const SavedWindowState&) const = default;
};

Json window_state_to_json(const SavedWindowState& state);
// None unless the value is an object with the four numbers; flags default as above.
std::optional<SavedWindowState> window_state_from_json(const Json& value);

class WindowStateStore {
public:
    // No directory: nothing is read or written.
    explicit WindowStateStore(std::optional<std::filesystem::path> config_dir);

    std::optional<SavedWindowState> load(const std::string& label) const;
    // Replaces this label's entry, keeping the others; errors are ignored (best-effort).
    void save(const std::string& label, const SavedWindowState& state) const;

private:
    Json read_all() const;
    std::optional<std::filesystem::path> file_;
};

}  // namespace nelta
