/*
 * Turns one window's geometry and flags into JSON and back, and keeps the entries of different
 * labels together in one JSON object on disk. Loading and saving both read the file afresh, so the
 * store itself holds only a path. A file that can't be opened or doesn't hold an object counts as
 * empty, and the next save starts a new object.
 */
#include "shell/window_state.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace nelta {

Json window_state_to_json(const SavedWindowState& s) {
    return Json{{"x", s.x},
                {"y", s.y},
                {"width", s.width},
                {"height", s.height},
                {"maximized", s.maximized},
                {"fullscreen", s.fullscreen},
                {"visible", s.visible},
                {"decorations", s.decorations}};
}

std::optional<SavedWindowState> window_state_from_json(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    // A missing or non-integer number, such as 10.5, rejects the whole entry, so get<int>() below
    // never meets a wrong type.
    for (const char* key : {"x", "y", "width", "height"}) {
        if (!value.contains(key) || !value[key].is_number_integer()) return std::nullopt;
    }
    SavedWindowState s;
    s.x = value["x"].get<int>();
    s.y = value["y"].get<int>();
    s.width = value["width"].get<int>();
    s.height = value["height"].get<int>();
    // Negative positions pass; a width or height of 0 or less doesn't.
    if (s.width <= 0 || s.height <= 0) return std::nullopt;
    // Flags are lenient where the numbers are not: 1 for "maximized" isn't a boolean, so it reads
    // as the fallback and the entry survives.
    const auto flag = [&](const char* key, bool fallback) {
        return value.contains(key) && value[key].is_boolean() ? value[key].get<bool>() : fallback;
    };
    s.maximized = flag("maximized", false);
    s.fullscreen = flag("fullscreen", false);
    s.visible = flag("visible", true);
    s.decorations = flag("decorations", true);
    return s;
}

WindowStateStore::WindowStateStore(std::optional<std::filesystem::path> config_dir) {
    if (config_dir) file_ = *config_dir / kWindowStateFile;
}

Json WindowStateStore::read_all() const {
    if (!file_) return Json::object();
    std::ifstream in(*file_, std::ios::binary);
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    Json all = parse_json(text.str());
    return all.is_object() ? all : Json::object();
}

std::optional<SavedWindowState> WindowStateStore::load(const std::string& label) const {
    const Json all = read_all();
    if (!all.contains(label)) return std::nullopt;
    return window_state_from_json(all[label]);
}

void WindowStateStore::save(const std::string& label, const SavedWindowState& state) const {
    if (!file_) return;
    Json all = read_all();
    all[label] = window_state_to_json(state);
    std::error_code ignored;
    std::filesystem::create_directories(file_->parent_path(), ignored);
    // Written beside and renamed over, so a crash mid-write never leaves half a file.
    const auto temp = std::filesystem::path(file_->string() + ".tmp");
    {
        // The stream lives in its own block so that it is closed before the rename below.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << all.dump(2);
        if (!out) return;
    }
    std::filesystem::rename(temp, *file_, ignored);
}

}  // namespace nelta
