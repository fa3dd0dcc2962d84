// Paths fixed by the caller (tests, the headless harness); a missing config directory plays a
// user whose configuration folder cannot be resolved.
#pragma once

#include "platform/paths.h"

namespace nelta {

class FixedPaths : public Paths {
public:
    FixedPaths(std::optional<std::filesystem::path> config, std::optional<std::filesystem::path> data,
               std::filesystem::path temp)
        : config_(std::move(config)), data_(std::move(data)), temp_(std::move(temp)) {}

    std::optional<std::filesystem::path> config_dir() override { return config_; }
    std::optional<std::filesystem::path> data_dir() override { return data_; }
    std::filesystem::path temp_dir() override { return temp_; }

private:
    std::optional<std::filesystem::path> config_;
    std::optional<std::filesystem::path> data_;
    std::filesystem::path temp_;
};

}  // namespace nelta
