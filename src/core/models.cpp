/*
 * Finds, downloads, checks and serves offline model files for a language pair. A request starts as
 * pair text; the model list, cached on disk or fetched, is parsed into records, and the highest
 * complete, acceptable version becomes a ModelChoice with its files. Downloads stream each file to
 * a .part name and rename it once size and SHA-256 match, so a finished name with the listed size
 * counts as downloaded. Concurrent calls for one pair share a PairGuard: its download mutex admits
 * one download at a time, its files mutex covers short folder changes, and its removal counter
 * tells a running download to stop.
 */
#include "core/models.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <set>
#include <utility>

#include "core/app.h"
#include "core/commands.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/http_client.h"

namespace nelta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBadPair = "bad model pair";
constexpr const char* kNoModel = "No offline model for that language yet.";
constexpr const char* kCorrupted = "Model download was corrupted. Try again.";
constexpr const char* kBadFileName = "bad file name";
constexpr const char* kNotDownloaded = "Model isn't downloaded yet.";
constexpr const char* kRemovedWhileDownloading = "The model was removed while it was downloading.";
constexpr const char* kNoDataFolder = "There is no data folder for offline models.";

// Applies to the list request and to each model file request separately, not to a whole download.
constexpr auto kRequestTimeLimit = 300s;
// Measured from the modification time of registry.json; an older copy is fetched again.
constexpr auto kListLifetime = 24h;
// Throttles only Progress::add; skipped files and the closing event are reported at once.
constexpr auto kProgressInterval = 150ms;
// The real list is well under a megabyte; a peer sending without end must not fill the memory.
constexpr size_t kMaxListBytes = 32u << 20;
// The bar holds a model file whole; the largest real ones are tens of megabytes.
constexpr std::uint64_t kMaxFileBytes = 512u << 20;

std::string system_error_text(int error) {
    return std::strerror(error);
}

// ---- the model list ---------------------------------------------------------------------------

Result<std::string> string_field(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return fail(std::string("missing or mistyped \"") + key + "\"");
    return found->get<std::string>();
}

// Turns one list entry into a record, or fails with the first field that is wrong. The caller
// fails the whole list on that, so a single mistyped record makes the list unusable instead of
// being dropped silently.
Result<ModelRecord> parse_record(const Json& entry) {
    if (!entry.is_object()) return fail("not an object");
    ModelRecord record;
    // Each JSON key is paired with a pointer to the member it fills, so one loop reads and checks
    // all the required strings.
    const std::pair<const char*, std::string ModelRecord::*> strings[] = {
        {"fromLang", &ModelRecord::from_lang},
        {"toLang", &ModelRecord::to_lang},
        {"fileType", &ModelRecord::file_type},
        {"version", &ModelRecord::version},
    };
    for (const auto& [key, member] : strings) {
        auto value = string_field(entry, key);
        if (!value) return fail(value.error());
        record.*member = std::move(*value);
    }
    // The record's own hash is optional: absent and null both leave it empty, and make_choice then
    // falls back to the attachment's hash. Another type is an error.
    if (const auto hash = entry.find("hash"); hash != entry.end() && !hash->is_null()) {
        if (!hash->is_string()) return fail("mistyped \"hash\"");
        record.hash = hash->get<std::string>();
    }
    const auto attachment = entry.find("attachment");
    if (attachment == entry.end() || !attachment->is_object())
        return fail("missing or mistyped \"attachment\"");
    const std::pair<const char*, std::string ModelAttachment::*> attachment_strings[] = {
        {"location", &ModelAttachment::location},
        {"filename", &ModelAttachment::filename},
        {"hash", &ModelAttachment::hash},
    };
    for (const auto& [key, member] : attachment_strings) {
        auto value = string_field(*attachment, key);
        if (!value) return fail("attachment: " + value.error());
        record.attachment.*member = std::move(*value);
    }
    // Only a non-negative integer passes: -1 and 12.5 are both refused, so the conversion to an
    // unsigned 64-bit size cannot wrap or truncate.
    const auto size = attachment->find("size");
    if (size == attachment->end() || !size->is_number_unsigned())
        return fail("attachment: missing or mistyped \"size\"");
    record.attachment.size = size->get<std::uint64_t>();
    return record;
}

// Whether a cached list was written less than a day ago.
bool list_is_fresh(const fs::path& cache, std::chrono::system_clock::time_point now) {
    // A file that is missing or whose time cannot be read counts as not fresh, which sends
    // model_list to the network. The file clock's time is converted to system time because the two
    // clocks may have different epochs.
    std::error_code error;
    const auto written = fs::last_write_time(cache, error);
    if (error) return false;
    return now - std::chrono::file_clock::to_sys(written) < kListLifetime;
}

// ---- choosing a version -----------------------------------------------------------------------

bool has_part(const std::vector<const ModelRecord*>& records, std::string_view part) {
    return std::any_of(records.begin(), records.end(),
                       [part](const ModelRecord* r) { return r->file_type == part; });
}

// A version is usable with a model, a lex and its vocabulary, which is either one shared "vocab"
// or the pair "srcvocab" and "trgvocab". For example, model, lex and srcvocab alone are not
// complete.
bool is_complete(const std::vector<const ModelRecord*>& records) {
    return has_part(records, "model") && has_part(records, "lex") &&
           (has_part(records, "vocab") ||
            (has_part(records, "srcvocab") && has_part(records, "trgvocab")));
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Why these records cannot be put on disk, or none. The version names a folder too.
std::optional<std::string> unsafe_reason(const std::string& version,
                                         const std::vector<const ModelRecord*>& records) {
    // The version becomes a folder name below the pair's folder, so it must pass the same test as
    // a file name.
    if (!safe_model_file_name(version)) return "unsafe version " + in_quotes(version);
    std::set<std::string> names;
    std::uint64_t bytes = 0;
    for (const ModelRecord* record : records) {
        const ModelAttachment& file = record->attachment;
        if (!safe_model_file_name(file.filename))
            return "unsafe file name " + in_quotes(file.filename);
        // Such a name would be taken for a file still downloading, or clash with one.
        if (fs::path(file.filename).extension() == ".part")
            return "unsafe file name " + in_quotes(file.filename);
        // Two records with one name would land on the same path, the later rename replacing the
        // earlier file.
        if (!names.insert(file.filename).second)
            return "file name " + in_quotes(file.filename) + " listed twice";
        if (!safe_model_location(file.location))
            return "unsafe location " + in_quotes(file.location);
        // Checks the running sum so that make_choice can add the same sizes without overflow. The
        // total also serves as the progress total.
        if (__builtin_add_overflow(bytes, file.size, &bytes)) return "sizes too large";
    }
    return std::nullopt;
}

// Copies what is needed out of the records, so the choice stays valid after the list is gone.
// Expects records that passed unsafe_reason, which has ruled out an overflowing sum. The record's
// own hash wins over the attachment's; the winner is what fetch_file compares with the digest of
// the received bytes.
ModelChoice make_choice(const std::string& version,
                        const std::vector<const ModelRecord*>& records) {
    ModelChoice choice{version, {}, 0};
    for (const ModelRecord* record : records) {
        const ModelAttachment& a = record->attachment;
        choice.files.push_back(ModelFile{.part = record->file_type,
                                         .filename = a.filename,
                                         .location = a.location,
                                         .sha256 = record->hash.value_or(a.hash),
                                         .size = a.size});
        choice.bytes += a.size;
    }
    return choice;
}

// ---- files ------------------------------------------------------------------------------------

// A regular file's whole contents.
Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error) return fail(error.message());
    if (!fs::is_regular_file(status)) return fail(system_error_text(EISDIR));
    // This first limit avoids reading an oversized file at all. A failure to get the size is let
    // through here, since the read and the second check on the actual contents still follow; that
    // second check also covers a file that grew in between.
    const auto size = fs::file_size(path, error);
    if (!error && size > kMaxFileBytes) return fail("The model file is too large to load.");
    // Read without blocking on what is not a regular file (a FIFO swapped in meanwhile).
    const auto contents = read_regular_file(path);
    if (!contents) return fail(system_error_text(EIO));
    if (contents->size() > kMaxFileBytes) return fail("The model file is too large to load.");
    return std::vector<std::uint8_t>(contents->begin(), contents->end());
}

// Compares the length only, without hashing. That suffices for files placed by fetch_file, which
// gives a file its final name only after the hash has matched. A missing or unreadable file counts
// as a mismatch.
bool has_size(const fs::path& path, std::uint64_t size) {
    std::error_code error;
    const auto length = fs::file_size(path, error);
    return !error && length == size;
}

bool all_on_disk(const fs::path& folder, const std::vector<ModelFile>& files) {
    return std::all_of(files.begin(), files.end(), [&folder](const ModelFile& file) {
        return has_size(folder / file.filename, file.size);
    });
}

// Calls visit for each entry of the folder; fails with the system's text when it cannot be listed
// or with the first failure of visit.
template <class Visit>
Status for_each_entry(const fs::path& folder, Visit&& visit) {
    std::error_code error;
    // The error code is tested before the iterator on each round, so a failure to open the folder
    // or to advance ends the loop and is reported below, not mistaken for the end of the listing.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (auto visited = visit(*entry); !visited) return visited;
    }
    if (error) return fail(error.message());
    return {};
}

// A null choice means no usable version: available is false, version is empty, bytes is 0 and
// files is an empty array, so the object has the same keys in both cases.
Json status_json(const ModelPair& pair, const ModelChoice* choice, bool downloaded) {
    Json files = Json::array();
    if (choice) {
        for (const ModelFile& file : choice->files) {
            files.push_back(Json{{"part", file.part},
                                 {"filename", file.filename},
                                 {"size", file.size},
                                 {"sha256", file.sha256}});
        }
    }
    return Json{{"pair", pair.pair},
                {"from", pair.from},
                {"to", pair.to},
                {"available", choice != nullptr},
                {"downloaded", downloaded},
                {"version", choice ? choice->version : std::string()},
                {"bytes", choice ? choice->bytes : std::uint64_t{0}},
                {"files", std::move(files)}};
}

}  // namespace

// ---- pure parts -------------------------------------------------------------------------------

Result<ModelPair> parse_model_pair(std::string_view text) {
    // The first two letters are the source language and the remaining two to four the target:
    // "ende" gives "en" and "de", "enfil" gives "en" and "fil". Allowing only a to z also means
    // the text can serve directly as a folder name.
    if (text.size() < 4 || text.size() > 6) return fail(kBadPair);
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return fail(kBadPair);
    return ModelPair{std::string(text), std::string(text.substr(0, 2)),
                     std::string(text.substr(2))};
}

Result<std::vector<ModelRecord>> parse_model_records(std::string_view body) {
    // Depth is checked on the raw text, before the parser builds a nested document from it.
    if (!json_depth_within(body)) return fail("nested too deeply");
    Json document;
    try {
        document = Json::parse(body);
    } catch (const Json::parse_error& error) {
        return fail("not JSON (at byte " + std::to_string(error.byte) + ")");
    }
    // A document that is not an object takes the end iterator, so it gets the same error as an
    // object without "data".
    const auto data = document.is_object() ? document.find("data") : document.end();
    if (data == document.end() || !data->is_array()) return fail("no \"data\" array");
    std::vector<ModelRecord> records;
    records.reserve(data->size());
    for (size_t i = 0; i < data->size(); ++i) {
        auto record = parse_record((*data)[i]);
        if (!record) return fail("record " + std::to_string(i) + ": " + record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

// Builds a sort key from the first two numbers and a flag that is false when the version contains
// an "a". "2.1" gives 2, 1, true; "1.0a1" is cut at the letter and gives 1, 0, false; "2" gives 2,
// 0, true. Further numbers are ignored, so "1.0.1" and "1.0.2" have equal keys.
ModelVersionKey model_version_key(std::string_view version) {
    const size_t lead = std::min(version.find_first_not_of("0123456789."), version.size());
    const std::string_view numbers = version.substr(0, lead);
    std::uint64_t parts[2] = {0, 0};
    size_t start = 0;
    for (std::uint64_t& part : parts) {
        // With a single number, start has moved one past the end and the second part keeps its 0.
        // An empty text still passes once and fails to parse, which gives 0 as well.
        if (start > numbers.size()) break;
        const size_t end = std::min(numbers.find('.', start), numbers.size());
        const std::string_view text = numbers.substr(start, end - start);
        const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), part);
        // An empty or overflowing number counts as 0 instead of failing the whole version.
        if (error != std::errc() || rest != text.data() + text.size()) part = 0;
        start = end + 1;
    }
    return ModelVersionKey{parts[0], parts[1], version.find('a') == std::string_view::npos};
}

// Used for versions, listed file names and the name a caller asks for. It refuses separators,
// control characters and ".." anywhere, even inside "a..b", so joining the name to a folder adds
// exactly one level. Bytes above 0x7f pass, which allows UTF-8 names.
bool safe_model_file_name(std::string_view name) {
    if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '/' || c == '\\';
    });
}

// The location must be a plain path relative to the configured base. The allowed characters leave
// out ":", "?", "#" and "%", so it cannot bring its own scheme, query, fragment or escape
// sequence; a leading "//" could otherwise name another host.
bool safe_model_location(std::string_view location) {
    if (location.empty() || location.find("://") != std::string_view::npos ||
        location.starts_with("//") || location.find("..") != std::string_view::npos)
        return false;
    return std::all_of(location.begin(), location.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    });
}

// Replaces the last extension: "lex.ende.bin" becomes "lex.ende.part", and a name without one
// gains it. Names differing only in the extension share a .part name, so files of one folder must
// be fetched one after another, as download does.
std::string model_part_name(const std::string& filename) {
    return fs::path(filename).replace_extension("part").string();
}

std::string model_attachment_url(std::string_view base, std::string_view location) {
    while (base.ends_with('/')) base.remove_suffix(1);
    // One slash is enough to strip, because safe_model_location has refused locations that start
    // with two.
    if (location.starts_with('/')) location.remove_prefix(1);
    return std::string(base) + "/" + std::string(location);
}

// Groups the pair's records by version and tries the versions from the highest key down. The first
// that is complete and acceptable wins. Incomplete versions are passed over silently, while
// complete but unacceptable ones are listed in refused so the caller can log them. If 2.0 has no
// lex and 1.0 is complete, 1.0 is chosen. The matching pointers refer into records, which must not
// change meanwhile.
ModelSearch choose_model(const std::vector<ModelRecord>& records, const ModelPair& pair) {
    std::vector<const ModelRecord*> matching;
    std::vector<std::string> versions;
    for (const ModelRecord& record : records) {
        if (record.from_lang != pair.from || record.to_lang != pair.to) continue;
        matching.push_back(&record);
        if (std::find(versions.begin(), versions.end(), record.version) == versions.end())
            versions.push_back(record.version);
    }
    // Versions with equal keys keep their list order, and since the search runs backwards, the one
    // listed last is tried first.
    std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
        return model_version_key(a) < model_version_key(b);
    });

    ModelSearch search;
    for (auto version = versions.rbegin(); version != versions.rend(); ++version) {
        std::vector<const ModelRecord*> files;
        for (const ModelRecord* record : matching)
            if (record->version == *version) files.push_back(record);
        if (!is_complete(files)) continue;
        if (auto why = unsafe_reason(*version, files)) {
            search.refused.push_back(*version + ": " + *why);
            continue;
        }
        search.chosen = make_choice(*version, files);
        break;
    }
    return search;
}

// ---- the store --------------------------------------------------------------------------------

struct ModelStore::Resolved {
    ModelPair pair;
    // Empty when the list has no usable version for the pair. That is not an error here: status
    // reports it as unavailable, while download and file each turn it into their own message.
    std::optional<ModelChoice> choice;
};

// "nelta:model-progress" for one download: bytes on disk against the model's total, at most one
// event per interval while a file streams, and one that says it ended.
class ModelStore::Progress {
public:
    Progress(App& app, std::string pair, std::uint64_t total)
        : app_(app), pair_(std::move(pair)), total_(total) {}

    // A file already on disk.
    void skip(std::uint64_t bytes) {
        done_ += bytes;
        emit(false, nullptr);
    }
    // Restarts the interval when a file's response begins, so its first event comes only after
    // more than 150 ms of streaming.
    void start_file() { last_ = app_.services.clock.monotonic_now(); }
    void add(std::uint64_t bytes) {
        done_ += bytes;
        const auto now = app_.services.clock.monotonic_now();
        if (now - last_ > kProgressInterval) {
            emit(false, nullptr);
            last_ = now;
        }
    }
    // Ends the progress with an error and leaves the byte count where it stopped. Other events
    // carry null as the error.
    void failed(const std::string& error) { emit(true, error); }
    void finished() {
        done_ = total_;
        emit(true, nullptr);
    }

private:
    void emit(bool finished, const Json& error) {
        app_.emit_all(kModelProgressEvent, Json{{"pair", pair_},
                                                {"done", done_},
                                                {"total", total_},
                                                {"finished", finished},
                                                {"error", error}});
    }

    App& app_;
    std::string pair_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::chrono::steady_clock::time_point last_;
};

ModelStore::ModelStore(App& app) : app_(app) {}

Result<fs::path> ModelStore::models_dir() const {
    const auto data = app_.services.paths.data_dir();
    if (!data) return fail(kNoDataFolder);
    const fs::path models = *data / "models";
    std::error_code error;
    fs::create_directories(models, error);
    if (error) return fail(error.message());
    return models;
}

// Uses the cached list while it is fresh and parses; otherwise fetches a new one. Without a models
// folder the cache is skipped and each call goes to the network. An expired copy is not a
// fallback, so a failed request fails the call.
Result<std::vector<ModelRecord>> ModelStore::model_list() {
    const auto models = models_dir();
    const fs::path cache = models ? *models / "registry.json" : fs::path();
    if (models && list_is_fresh(cache, app_.services.clock.wall_now())) {
        if (const auto text = read_regular_file(cache)) {
            if (auto records = parse_model_records(*text)) return records;
        }
    }

    HttpRequest request;
    std::string url = app_.config.model_registry;
    while (url.ends_with('/')) url.pop_back();
    request.url = url + kModelRecordsPath;
    request.timeout = kRequestTimeLimit;
    std::string body;
    // Set once a response head arrives, so that only a failure before that point is labelled
    // "offline".
    bool answered = false;
    bool too_large = false;
    auto sent = HttpClient().send_streaming(
        request,
        [&](std::string_view chunk) {
            // Subtracting avoids an overflowing sum, and the difference cannot wrap because body
            // never grows beyond the limit. With 10 bytes left, a chunk of 10 is accepted and one
            // of 11 stops the transfer.
            if (chunk.size() > kMaxListBytes - body.size()) {
                too_large = true;
                return false;
            }
            body.append(chunk);
            return true;
        },
        [&](const HttpResponse&) { answered = true; });
    // Tested before the transfer result, because stopping from the callback is our own decision
    // and deserves its own message.
    if (too_large) return fail("The model list is larger than 32 MB.");
    if (!sent) return fail(answered ? sent.error() : "offline: " + sent.error());

    auto records = parse_model_records(body);
    if (!records) return fail("bad model list: " + records.error());
    // Written only after the text has parsed, so a bad answer does not replace the cached list. A
    // failed write is ignored: the records are already in memory, and a later call can fetch
    // again.
    if (models) (void)replace_file(cache, body);
    return records;
}

// The pair is checked before the list is loaded, so malformed text causes no request.
Result<ModelStore::Resolved> ModelStore::resolve(std::string_view pair_text) {
    auto pair = parse_model_pair(pair_text);
    if (!pair) return fail(pair.error());
    auto records = model_list();
    if (!records) return fail(records.error());
    ModelSearch search = choose_model(*records, *pair);
    for (const std::string& refusal : search.refused)
        app_.log("model list: " + pair->pair + " passes over " + refusal);
    return Resolved{std::move(*pair), std::move(search.chosen)};
}

// Calls for the same pair must get the same guard, or its mutexes would exclude nobody. The map's
// mutex is held only for the lookup, and the shared pointer keeps the guard alive while a caller
// uses it.
std::shared_ptr<ModelStore::PairGuard> ModelStore::guard(const std::string& pair) {
    std::lock_guard lock(guards_mutex_);
    auto& slot = guards_[pair];
    if (!slot) slot = std::make_shared<PairGuard>();
    return slot;
}

Result<Json> ModelStore::status(std::string_view pair_text) {
    auto resolved = resolve(pair_text);
    if (!resolved) return fail(resolved.error());
    const ModelChoice* choice = resolved->choice ? &*resolved->choice : nullptr;
    // Refers to the chosen version only. With 1.0 on disk and 2.0 newly listed, this stays false
    // until 2.0 is fetched.
    bool downloaded = false;
    if (choice) {
        const auto data = app_.services.paths.data_dir();
        downloaded = data && all_on_disk(*data / "models" / resolved->pair.pair / choice->version,
                                         choice->files);
    }
    return status_json(resolved->pair, choice, downloaded);
}

// Fetches the missing files of the chosen version and returns its fresh status. Files already
// present with the right size are skipped, so repeating a failed download continues with the files
// still lacking.
Result<Json> ModelStore::download(std::string_view pair_text) {
    app_.log("model download: " + std::string(pair_text));
    auto resolved = resolve(pair_text);
    if (!resolved) return fail(resolved.error());
    if (!resolved->choice) return fail(kNoModel);
    const ModelChoice& choice = *resolved->choice;
    auto models = models_dir();
    if (!models) return fail(models.error());
    const fs::path folder = *models / resolved->pair.pair / choice.version;

    const auto pair_guard = guard(resolved->pair.pair);
    // Held until the end, so a second request for the pair waits and then finds the files on disk.
    // Where both mutexes are needed, this one is taken before files; remove takes only files and
    // so need not wait for the download.
    std::lock_guard downloading(pair_guard->download);
    Progress progress(app_, resolved->pair.pair, choice.bytes);
    std::uint64_t removals = 0;  // a removal after the folder was made ends this download
    {
        std::lock_guard files(pair_guard->files);
        // Reading the counter and making the folder happen under one lock. A removal is then
        // either complete before both, or comes later and changes the counter.
        removals = pair_guard->removals.load();
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return fail(error.message());
    }
    // Also sends the closing progress event when it returns true, so the callers below only have
    // to return the error.
    const auto removed = [&] {
        if (pair_guard->removals.load() == removals) return false;
        progress.failed(kRemovedWhileDownloading);
        return true;
    };
    for (const ModelFile& file : choice.files) {
        if (removed()) return fail(kRemovedWhileDownloading);
        if (has_size(folder / file.filename, file.size)) {
            progress.skip(file.size);
            continue;
        }
        if (auto fetched = fetch_file(file, folder, *pair_guard, removals, progress); !fetched)
            return fail(fetched.error());
    }
    // Catches a removal that came after the last file was put in place, which neither the loop nor
    // fetch_file would see.
    if (removed()) return fail(kRemovedWhileDownloading);
    progress.finished();
    return status(resolved->pair.pair);
}

// Streams one file to its .part path while hashing it, then renames it. The callbacks record why
// they stopped in the flags below, and the code after the request turns those into an error. The
// removals argument is the counter's value when the download began; a different value means the
// pair was removed since.
Status ModelStore::fetch_file(const ModelFile& file, const fs::path& folder, PairGuard& guard,
                              std::uint64_t removals, Progress& progress) {
    const fs::path part_path = folder / model_part_name(file.filename);
    const auto removed = [&guard, removals] { return guard.removals.load() != removals; };
    const auto discard_part = [&part_path] {
        std::error_code ignored;
        fs::remove(part_path, ignored);
    };

    HttpRequest request;
    request.url = model_attachment_url(app_.config.model_attachments, file.location);
    request.timeout = kRequestTimeLimit;
    // Stays 0 until a response head arrives.
    long status = 0;
    std::string reason;
    std::optional<NewFile> part;
    std::optional<std::string> part_error;  // the .part file could not be made or written
    bool was_removed = false;
    bool too_long = false;
    // Never exceeds file.size, because a chunk that would pass it is refused before it is written;
    // the subtraction in on_chunk therefore cannot wrap. With size 100 and 90 received, a chunk of
    // 11 ends the transfer.
    std::uint64_t received = 0;
    Sha256Hasher hasher;

    const auto on_head = [&](const HttpResponse& head) {
        status = head.status;
        reason = head.reason;
        if (status < 200 || status > 299) return;
        // The check and the creation share the lock with remove, so no .part file is created after
        // a removal has been counted.
        std::lock_guard files(guard.files);
        if (removed()) {
            was_removed = true;
            return;
        }
        auto created = NewFile::create(part_path);
        if (created) {
            part.emplace(std::move(*created));
        } else {
            part_error = created.error();
        }
        progress.start_file();
    };
    const auto on_chunk = [&](std::string_view chunk) {
        if (!part) return false;  // an error status, or no file to write to
        if (removed()) {
            was_removed = true;
            return false;
        }
        // More than the registry's size is never a good file; do not let it fill the disk.
        if (chunk.size() > file.size - received) {
            too_long = true;
            return false;
        }
        if (auto written = part->write(chunk); !written) {
            part_error = written.error();
            return false;
        }
        // Runs only after a successful write, so the digest and the byte count cover the same
        // bytes that went to the file.
        hasher.update(chunk);
        received += chunk.size();
        progress.add(chunk.size());
        return true;
    };
    auto sent = HttpClient().send_streaming(request, on_chunk, on_head);

    // The causes are tested from the most specific to the most general. An error status comes
    // first because on_chunk also stops the transfer then, and the transfer's own result would
    // hide the server's answer.
    if (status != 0 && (status < 200 || status > 299)) {
        std::string message = "Model download failed (" + std::to_string(status);
        if (!reason.empty()) message += " " + reason;
        message += ").";
        progress.failed(message);
        return fail(message);
    }
    if (was_removed) {
        part.reset();
        discard_part();
        progress.failed(kRemovedWhileDownloading);
        return fail(kRemovedWhileDownloading);
    }
    if (part_error) return fail(*part_error);
    const auto corrupted = [&] {
        part.reset();
        discard_part();
        progress.failed(kCorrupted);
        return fail(kCorrupted);
    };
    if (too_long) return corrupted();
    if (!sent) return fail("offline: " + sent.error());
    // Gets here only if the request succeeded without on_head having run, since a 2xx head leaves
    // either a part, an error or the removal flag.
    if (!part) return fail("offline: the file store sent no file");
    // Closing comes before the rename, and its failure ends the fetch, so a file that could not be
    // completed does not get the final name.
    if (auto closed = part->close(); !closed) return fail(closed.error());
    // A transfer that ended early is treated like a wrong hash: the .part file is deleted and the
    // next attempt starts this file from the beginning.
    if (received != file.size || to_hex(hasher.finish()) != file.sha256) return corrupted();

    // The last check and the rename share the lock with remove, so a removal cannot slip between
    // them and leave a file behind.
    std::lock_guard files(guard.files);
    if (removed()) {
        discard_part();
        progress.failed(kRemovedWhileDownloading);
        return fail(kRemovedWhileDownloading);
    }
    std::error_code error;
    // Both names are in the same folder, so this is a plain rename; it replaces an older file of
    // that name, such as one with the wrong size.
    fs::rename(part_path, folder / file.filename, error);
    if (error) return fail(error.message());
    return {};
}

Result<std::vector<std::uint8_t>> ModelStore::file(std::string_view pair_text,
                                                   std::string_view filename) {
    // The name is not looked up among the chosen files, so this test is what keeps the path
    // directly inside the version folder.
    if (!safe_model_file_name(filename)) return fail(kBadFileName);
    auto resolved = resolve(pair_text);
    if (!resolved) return fail(resolved.error());
    const auto data = app_.services.paths.data_dir();
    if (!resolved->choice || !data) return fail(kNotDownloaded);
    const fs::path folder = *data / "models" / resolved->pair.pair / resolved->choice->version;
    // Every file of the version must be present before one is handed out, so a caller does not
    // start on a partly downloaded model.
    if (!all_on_disk(folder, resolved->choice->files)) return fail(kNotDownloaded);
    return read_whole_file(folder / std::string(filename));
}

// Deletes the pair's folder with all its versions. It needs no model list and so works offline,
// and removing a pair that is not there succeeds.
Status ModelStore::remove(std::string_view pair_text) {
    auto pair = parse_model_pair(pair_text);
    if (!pair) return fail(pair.error());
    const auto data = app_.services.paths.data_dir();
    if (!data) return {};  // no folder, so nothing to remove
    const auto pair_guard = guard(pair->pair);
    std::lock_guard files(pair_guard->files);
    // Counted before deleting and under the files lock, so a running download sees the change at
    // its next check, even if the deletion below fails.
    ++pair_guard->removals;
    std::error_code error;
    fs::remove_all(*data / "models" / pair->pair, error);
    if (error) return fail(error.message());
    return {};
}

// Returns an array of two: the pair names found on disk and the total bytes of their files, for
// example [["deen", "ende"], 52000000]. It reads only the folders, not the model list, and the
// names come in whatever order the system lists them.
Result<Json> ModelStore::installed() {
    auto models = models_dir();
    if (!models) return fail(models.error());
    Json pairs = Json::array();
    std::uint64_t bytes = 0;
    auto listed = for_each_entry(*models, [&](const fs::directory_entry& entry) -> Status {
        std::error_code ignored;
        const std::string name = entry.path().filename().string();
        // Skips anything that is not a folder with a valid pair name, such as the cached
        // registry.json. A pair's folder is listed even if it is empty.
        if (!entry.is_directory(ignored) || !parse_model_pair(name)) return {};
        pairs.push_back(name);
        // Every version folder counts, files still downloading included.
        return for_each_entry(entry.path(), [&](const fs::directory_entry& version) -> Status {
            if (!version.is_directory(ignored)) return {};
            return for_each_entry(version.path(), [&](const fs::directory_entry& file) -> Status {
                std::error_code unreadable;
                if (file.is_regular_file(unreadable)) {
                    const auto size = file.file_size(unreadable);
                    // A file whose size cannot be read, perhaps because it was just renamed or
                    // removed, is left out of the sum. A folder that cannot be listed does fail
                    // the whole call.
                    if (!unreadable) bytes += size;
                }
                return {};
            });
        });
    });
    if (!listed) return fail(listed.error());
    return Json::array({std::move(pairs), bytes});
}

// ---- commands ---------------------------------------------------------------------------------

void install_models(App& app, CommandRegistry& registry) {
    register_model_commands(std::make_shared<ModelStore>(app), registry);
}

// The handlers hold the store by shared pointer, which keeps it alive as long as they are
// registered. They must share one store, because the guards that keep download and remove apart
// belong to it.
void register_model_commands(const std::shared_ptr<ModelStore>& store, CommandRegistry& registry) {
    const auto pair = [](const CommandCall& call) { return call.args["pair"].get<std::string>(); };
    registry.add("model_status", Execution::Pool, [store, pair](App&, const CommandCall& call) {
        return store->status(pair(call));
    });
    registry.add("model_download", Execution::Pool, [store, pair](App&, const CommandCall& call) {
        return store->download(pair(call));
    });
    // The bytes travel as a binary value; the transport decides their wire form.
    registry.add("model_file", Execution::Pool,
                 [store, pair](App&, const CommandCall& call) -> Result<Json> {
                     auto bytes = store->file(pair(call), call.args["filename"].get<std::string>());
                     if (!bytes) return fail(bytes.error());
                     return Json::binary(std::move(*bytes));
                 });
    registry.add("model_remove", Execution::Pool, [store, pair](App&, const CommandCall& call) {
        return null_or_error(store->remove(pair(call)));
    });
    registry.add("models_installed", Execution::Pool,
                 [store](App&, const CommandCall&) { return store->installed(); });
}

}  // namespace nelta
