// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace nelta {

class Paths {
public:
    virtual ~Paths() = default;

    // The per-user config directory (settings, read log, log, error queue); none when the user's
    // configuration folder cannot be resolved.
    virtual std::optional<std::filesystem::path> config_dir() = 0;
    // The per-user data folder (offline models); none when it cannot be resolved.
    virtual std::optional<std::filesystem::path> data_dir() = 0;
    // The user's temporary directory (read-log fallback).
    virtual std::filesystem::path temp_dir() = 0;
};

}  // namespace nelta
