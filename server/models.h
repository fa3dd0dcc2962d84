// The offline translation models an operator self-hosts: a folder laid out as
// <pair>/<version>/<file>, answered as the registry's records and served as its file store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace nelta::server {

class GuardedServer;

inline constexpr const char* kModelRecordsRoute =
    "/v1/buckets/main/collections/translations-models/records";
// The file store's base path; a file's location follows it.
inline constexpr const char* kModelAttachmentsRoute = "/attachments";

// Both are public, as the registry they stand in for: no API key.
bool is_model_path(const std::string& path);

struct ServedModelFile {
    std::string from;  // the pair folder's first two letters
    std::string to;    // the rest of it
    std::string version;
    std::string file_type;  // the file name up to its first "."
    std::string filename;
    std::string location;  // "translations-models/<pair>/<version>/<file>"
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string sha256;
    std::int64_t modified_ms = 0;
};

// What the folder holds now. Folders and files whose names are not plain (letters, digits, "-",
// "_", ".", "~"; no leading "."; no ".part" file) are left out, as are pair folders that are not
// 4 to 6 lower-case letters. Each file is hashed once per size and time of change.
class ModelCatalog {
public:
    explicit ModelCatalog(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // In the order pair, version, file name.
    std::vector<ServedModelFile> files();
    // {"data": [record, …]}
    Json records();
    std::optional<ServedModelFile> find(const std::string& location);

private:
    struct Digest {
        std::uint64_t size = 0;
        std::filesystem::file_time_type modified;
        std::string sha256;
    };

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::map<std::filesystem::path, Digest> digests_;
};

void install_model_routes(ModelCatalog& catalog, GuardedServer& server);

}  // namespace nelta::server
