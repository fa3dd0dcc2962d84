// Offline translation models: the registry's model list with its day-long cache, the choice of a
// language pair's model, downloads checked against their hashes into the data folder with
// progress events, the files handed to the bar's translator, removal and the installed pairs.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace nelta {

class App;
class CommandRegistry;

// Where the registry's records live on its host.
inline constexpr const char* kModelRecordsPath =
    "/v1/buckets/main/collections/translations-models/records";
inline constexpr const char* kModelProgressEvent = "nelta:model-progress";

struct ModelPair {
    std::string pair;  // as asked: "deen"
    std::string from;  // the first two letters
    std::string to;    // the rest
};

// 4 to 6 lower-case ASCII letters; anything else fails with "bad model pair".
Result<ModelPair> parse_model_pair(std::string_view text);

struct ModelAttachment {
    std::string location;
    std::string filename;
    std::string hash;
    std::uint64_t size = 0;
};

// One file of a model as the registry lists it.
struct ModelRecord {
    std::string from_lang;
    std::string to_lang;
    std::string file_type;
    std::string version;
    std::optional<std::string> hash;  // when present it wins over the attachment's
    ModelAttachment attachment;
};

// The records of a registry answer ({"data": [...]}); fails naming the first missing or mistyped
// field. Fields it does not read are ignored.
Result<std::vector<ModelRecord>> parse_model_records(std::string_view body);

// Versions sort by their leading digits and dots (the first two numbers) and then by being a
// release: 1.0a2 < 1.0 < 1.1a1 < 1.1.
struct ModelVersionKey {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    bool release = false;  // no "a" in the version

    auto operator<=>(const ModelVersionKey&) const = default;
};
ModelVersionKey model_version_key(std::string_view version);

// Registry-supplied names end up in paths and addresses. A file name must stay inside the model's
// folder: not empty, not ".", no "..", no "/" or "\\", no control character (NUL included).
bool safe_model_file_name(std::string_view name);
// A location must stay a path on the file store: letters, digits, "-", "_", ".", "~" and "/",
// without "..", "://" or a leading "//".
bool safe_model_location(std::string_view location);

// The name a file has while it downloads: its extension replaced by "part" (appended when it
// has none).
std::string model_part_name(const std::string& filename);

// The file store's base address followed by the location, with one "/" between them.
std::string model_attachment_url(std::string_view base, std::string_view location);

struct ModelFile {
    std::string part;  // the record's fileType
    std::string filename;
    std::string location;
    std::string sha256;
    std::uint64_t size = 0;
};

struct ModelChoice {
    std::string version;
    std::vector<ModelFile> files;  // every record of the version, in list order
    std::uint64_t bytes = 0;
};

struct ModelSearch {
    std::optional<ModelChoice> chosen;
    // Complete versions passed over because a name would leave the model folder or the file
    // store (or their sizes overflow): "1.1: unsafe file name \"../x\"".
    std::vector<std::string> refused;
};

// The highest complete version of the pair ("model", "lex", and "vocab" or both "srcvocab" and
// "trgvocab"), with all its records; none when no version is complete and safe.
ModelSearch choose_model(const std::vector<ModelRecord>& records, const ModelPair& pair);

// The models in the application's data folder, one instance per program. Each method blocks on
// the network or the disk: callers run them on the task pool.
//
// Downloads of one pair are serialised: both would write the same ".part" files, so the second
// waits for the first and then finds the files complete. A removal does not wait; it deletes the
// pair's folder at once, and a download under way notices at its next chunk (or before it renames
// a finished file) and ends with an error, never putting a file back.
class ModelStore {
public:
    explicit ModelStore(App& app);

    Result<Json> status(std::string_view pair);
    Result<Json> download(std::string_view pair);
    // The whole file of a downloaded model; a name that could leave the folder is refused before
    // the disk is touched.
    Result<std::vector<std::uint8_t>> file(std::string_view pair, std::string_view filename);
    Status remove(std::string_view pair);
    // [installed pairs, bytes on disk].
    Result<Json> installed();

private:
    struct PairGuard {
        std::mutex download;  // one download of the pair at a time
        std::mutex files;     // the folder changes under this lock only
        std::atomic<std::uint64_t> removals{0};
    };
    struct Resolved;
    class Progress;

    Result<std::filesystem::path> models_dir() const;
    Result<std::vector<ModelRecord>> model_list();
    Result<Resolved> resolve(std::string_view pair_text);
    std::shared_ptr<PairGuard> guard(const std::string& pair);
    Status fetch_file(const ModelFile& file, const std::filesystem::path& folder, PairGuard& guard,
                      std::uint64_t removals, Progress& progress);

    App& app_;
    std::mutex guards_mutex_;
    std::map<std::string, std::shared_ptr<PairGuard>> guards_;
};

// The five model commands over one store: a removal must meet the downloads of the same store.
void register_model_commands(const std::shared_ptr<ModelStore>& store, CommandRegistry& registry);
void install_models(App& app, CommandRegistry& registry);

}  // namespace nelta
