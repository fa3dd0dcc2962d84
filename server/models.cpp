/*
 * Lists the model files found in a folder and serves them over two routes, one for the records and
 * one for the files themselves. Both routes scan the folder anew through files(), so a file added
 * or removed shows without a restart. Only the digests outlive a scan, in a map that the mutex
 * guards. The location put into a record is also the key for a download, since find() compares it
 * with the text after the attachments route.
 */
#include "server/models.h"

#include <algorithm>
#include <fstream>
#include <tuple>

#include "server/guarded_server.h"
#include "server/http_util.h"
#include "util/encoding.h"

namespace nelta::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocationFolder = "translations-models";
constexpr size_t kReadChunk = 64 * 1024;

// Names that travel unchanged in a location and stay one path segment on any system.
bool plain_name(const std::string& name) {
    // The empty test must come first, as front() needs a character. Two dots in a row are refused
    // anywhere, so "a..b" is left out while "a.b" passes.
    if (name.empty() || name.front() == '.' || name.find("..") != std::string::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '~';
    });
}

bool pair_name(const std::string& name) {
    // files() cuts the name after two letters, so these lengths leave two to four letters for the
    // second language.
    return name.size() >= 4 && name.size() <= 6 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The folder's subfolders or regular files (links followed) with plain names, sorted by name.
std::vector<fs::path> entries(const fs::path& folder, bool directories) {
    std::vector<fs::path> found;
    std::error_code error;
    // With an error code in place of exceptions, a missing or unreadable folder gives an empty
    // list, and an error midway ends the walk with what was found so far.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        // Kept apart from the loop's own error, so that one broken link or vanished entry is
        // skipped without ending the walk.
        std::error_code ignored;
        const bool wanted =
            directories ? entry->is_directory(ignored) : entry->is_regular_file(ignored);
        if (wanted && plain_name(entry->path().filename().string())) found.push_back(entry->path());
    }
    // Directory order is unspecified; sorting at each level gives the order that files() promises.
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string> file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Sha256Hasher hasher;
    std::string buffer(kReadChunk, '\0');
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually falls short and ends the loop, but its bytes still count: 100 KiB
        // is hashed as 64 and then 36.
        hasher.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
    }
    // Reaching the end also sets the fail bit, so only bad() tells a real read error, after which
    // the digest would cover just part of the file.
    if (in.bad()) return std::nullopt;
    return to_hex(hasher.finish());
}

Json record_json(const ServedModelFile& file) {
    // Built from the folder and file names alone, so the id stays the same from scan to scan, as
    // in "enzh-1.0-model.bin".
    return Json{{"id", file.from + file.to + "-" + file.version + "-" + file.filename},
                {"name", file.filename},
                {"fromLang", file.from},
                {"toLang", file.to},
                {"fileType", file.file_type},
                {"version", file.version},
                {"last_modified", file.modified_ms},
                {"attachment",
                 {{"filename", file.filename},
                  {"location", file.location},
                  {"hash", file.sha256},
                  {"size", file.size},
                  {"mimetype", "application/octet-stream"}}}};
}

}  // namespace

bool is_model_path(const std::string& path) {
    // The closing slash keeps a longer name such as "/attachments2" from matching the prefix.
    const std::string attachments = std::string(kModelAttachmentsRoute) + "/";
    return path == kModelRecordsRoute || path.rfind(attachments, 0) == 0;
}

ModelCatalog::ModelCatalog(fs::path folder) : folder_(std::move(folder)) {}

std::vector<ServedModelFile> ModelCatalog::files() {
    // Held through the hashing as well, so requests that arrive together wait and then find the
    // digests instead of hashing the same files side by side.
    std::lock_guard lock(mutex_);
    std::vector<ServedModelFile> files;
    // Takes only the files met in this scan and replaces the stored map at the end.
    std::map<fs::path, Digest> seen;
    for (const fs::path& pair : entries(folder_, true)) {
        const std::string pair_text = pair.filename().string();
        if (!pair_name(pair_text)) continue;
        for (const fs::path& version : entries(pair, true)) {
            for (const fs::path& path : entries(version, false)) {
                const std::string name = path.filename().string();
                if (path.extension() == ".part") continue;  // still being copied in
                std::error_code error;
                const auto size = fs::file_size(path, error);
                const auto modified = fs::last_write_time(path, error);
                if (error) continue;
                // Size and time were read before any hashing, so a file that changes meanwhile no
                // longer matches on the next scan and is hashed again.
                Digest digest{size, modified, {}};
                if (const auto known = digests_.find(path); known != digests_.end() &&
                                                            known->second.size == size &&
                                                            known->second.modified == modified) {
                    digest.sha256 = known->second.sha256;
                } else if (auto hashed = file_sha256(path)) {
                    digest.sha256 = std::move(*hashed);
                } else {
                    // A file that cannot be read is left out rather than listed without a hash,
                    // and the next scan tries it again.
                    continue;
                }
                seen[path] = digest;
                // The file clock's epoch depends on the platform, so the time is converted to the
                // system clock before it is counted in milliseconds.
                const auto modified_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::file_clock::to_sys(modified).time_since_epoch());
                // For enzh/1.0/model.enzh.bin this gives from "en", to "zh", version "1.0" and
                // file type "model". A name without a dot is its own file type.
                files.push_back(ServedModelFile{
                    .from = pair_text.substr(0, 2),
                    .to = pair_text.substr(2),
                    .version = version.filename().string(),
                    .file_type = name.substr(0, name.find('.')),
                    .filename = name,
                    .location = std::string(kLocationFolder) + "/" + pair_text + "/" +
                                version.filename().string() + "/" + name,
                    .path = path,
                    .size = size,
                    .sha256 = digest.sha256,
                    .modified_ms = modified_ms.count(),
                });
            }
        }
    }
    digests_ = std::move(seen);  // files that went away are forgotten
    return files;
}

Json ModelCatalog::records() {
    Json data = Json::array();
    for (const ServedModelFile& file : files()) data.push_back(record_json(file));
    return Json{{"data", std::move(data)}};
}

std::optional<ServedModelFile> ModelCatalog::find(const std::string& location) {
    // Only a location the catalogue lists is served: no path is ever built from the request.
    for (ServedModelFile& file : files())
        if (file.location == location) return std::move(file);
    return std::nullopt;
}

// The handlers hold a reference to the catalogue, which must therefore outlive the server's use of
// them.
void install_model_routes(ModelCatalog& catalog, GuardedServer& server) {
    server.get(kModelRecordsRoute, [&catalog](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, catalog.records());
    });
    // The group also matches slashes, so it captures the whole location with its folders.
    server.get(std::string(kModelAttachmentsRoute) + "/(.+)",
               [&catalog](const httplib::Request& req, httplib::Response& res) {
                   const auto file = catalog.find(req.matches[1].str());
                   if (!file) return send_json(res, 404, Json{{"message", "No such file."}});
                   // The file can still vanish after the lookup; send_file then gives its own 404.
                   send_file(res, file->path, "application/octet-stream");
               });
}

}  // namespace nelta::server
