// Program updates an operator self-hosts: the manifest at /updates/latest.json and the signed
// artefacts beside it, kept in the "updates" folder of the data directory. Publishing signs the
// artefact with the operator's minisign secret key and rewrites the manifest.
#pragma once

#include <filesystem>
#include <string>

#include "util/result.h"

namespace nelta::server {

class GuardedServer;

inline constexpr const char* kUpdateManifestRoute = "/updates/latest.json";

// Public, like the download pages they stand in for: no API key.
bool is_update_path(const std::string& path);

// <data dir>/updates
std::filesystem::path updates_folder(const std::filesystem::path& data_dir);

struct PublishedUpdate {
    std::string version;
    std::string file_name;
    std::string key_id;  // the signing key's id, as minisign prints it
};

// Checks that `artefact` is a gzip tarball whose one folder is "nelta-<version>/", copies it into
// the updates folder as "nelta-<version>-linux-x86_64.tar.gz", signs it (the trusted comment names
// the version and the file), and replaces the manifest so that it offers this version. The key
// file is minisign's unencrypted secret key; its contents never reach a message.
Result<PublishedUpdate> publish_update(const std::filesystem::path& data_dir,
                                       const std::filesystem::path& artefact,
                                       const std::string& version,
                                       const std::filesystem::path& key_file);

void install_update_routes(const std::filesystem::path& folder, GuardedServer& server);

}  // namespace nelta::server
