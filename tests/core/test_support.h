// Shared fixtures for core tests: a temporary directory and an App over the fake services.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/app.h"
#include "core/commands.h"
#include "platform/fake/fake_services.h"
#include "platform/fake/fixed_paths.h"
#include "tests/util/scoped_time_zone.h"
#include "tests/util/temp_dir.h"
#include "util/clock.h"

namespace nelta::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The core over fakes, with its config directory in a fresh temporary folder.
struct FakeApp : FakeServices {
    explicit FakeApp(bool with_config_dir = true)
        : paths(with_config_dir ? std::optional(root.path() / "config") : std::nullopt,
                root.path() / "data", root.path() / "tmp"),
          app(default_build_config(),
              services(paths, clock), 2) {}

    std::filesystem::path config_dir() const { return root.path() / "config"; }

    TempDir root;
    FixedPaths paths;
    ManualClock clock{std::chrono::system_clock::now()};
    App app;
};

}  // namespace nelta::testing
