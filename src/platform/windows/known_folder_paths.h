// Config and data folders in the user's profile: the roaming application-data folder for config
// (settings, read log, log, error queue) and the local one for data (offline models), each joined
// with the bundle identifier.
#pragma once

#include "platform/paths.h"

namespace nelta {

class KnownFolderPaths : public Paths {
public:
    std::optional<std::filesystem::path> config_dir() override;
    std::optional<std::filesystem::path> data_dir() override;
    std::filesystem::path temp_dir() override;
};

}  // namespace nelta
