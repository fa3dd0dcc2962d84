// Config and data folders after the XDG base-directory rules, joined with the bundle identifier.
#pragma once

#include "platform/paths.h"

namespace nelta {

class XdgPaths : public Paths {
public:
    std::optional<std::filesystem::path> config_dir() override;
    std::optional<std::filesystem::path> data_dir() override;
    std::filesystem::path temp_dir() override;
};

}  // namespace nelta
