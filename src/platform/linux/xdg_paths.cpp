#include "platform/linux/xdg_paths.h"

#include <cstdlib>

namespace nelta {
namespace {

constexpr const char* kBundleId = "com.tarnwick.nelta";

// $VAR when it is an absolute path, else $HOME/fallback; none when neither can be used
// (the XDG rules ignore relative values).
std::optional<std::filesystem::path> base_dir(const char* variable, const char* home_fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') {
        return std::filesystem::path(value);
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / home_fallback;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> XdgPaths::config_dir() {
    auto base = base_dir("XDG_CONFIG_HOME", ".config");
    if (!base) return std::nullopt;
    return *base / kBundleId;
}

std::optional<std::filesystem::path> XdgPaths::data_dir() {
    auto base = base_dir("XDG_DATA_HOME", ".local/share");
    if (!base) return std::nullopt;
    return *base / kBundleId;
}

std::filesystem::path XdgPaths::temp_dir() {
    if (const char* value = std::getenv("TMPDIR"); value && *value) return value;
    return "/tmp";
}

}  // namespace nelta
