// Offline models: the pure rules (pairs, versions, records, the choice, names) in tables, and the
// store against a registry and file store on loopback, with real files in a temporary folder.
#include "core/models.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "backend_fixture.h"
#include "core/commands.h"
#include "util/encoding.h"

namespace nelta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The most bytes the peer hands over in one step. Holding, pacing and cutting a file all work at
// the borders of these steps.
constexpr size_t kChunk = 1024;

// ---- generated models ---------------------------------------------------------------------------

std::string generated_bytes(size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so equal seeds give equal bytes.
    // The bytes are noise, so a misplaced or changed piece shows up in a comparison.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

struct GeneratedFile {
    std::string part;
    std::string filename;
    std::string bytes;
};

// A model made of small generated files with their real hashes.
struct GeneratedModel {
    std::string from = "de";
    std::string to = "en";
    std::string version = "1.0";
    std::vector<GeneratedFile> files;

    // Builds a complete model from the three parts a version needs, each `size` bytes long, so the
    // default model has 9000 bytes in all.
    static GeneratedModel make(std::string from, std::string to, std::string version,
                               size_t size = 3000) {
        GeneratedModel model{from, to, version, {}};
        // The seed comes from the languages and the version, so that two versions of one pair get
        // different bytes; it then goes up by one per file. std::hash may differ between
        // libraries, so no test should rely on particular bytes.
        unsigned seed = static_cast<unsigned>(std::hash<std::string>{}(from + to + version));
        for (const char* part : {"model", "lex", "vocab"}) {
            // The name leaves out the version, as in "lex.deen.bin". Two versions of a pair thus
            // use the same file names and are kept apart by their folders.
            model.files.push_back({part, std::string(part) + "." + from + to + ".bin",
                                   generated_bytes(size, ++seed)});
        }
        return model;
    }

    std::string pair() const { return from + to; }
    // For example "main/deen/1.0/lex.deen.bin". The records and the peer's scripts both use this
    // text, so a file listed in the registry is found on the peer under the same key.
    std::string location(const GeneratedFile& file) const {
        return "main/" + pair() + "/" + version + "/" + file.filename;
    }
    uint64_t bytes() const {
        uint64_t total = 0;
        for (const auto& file : files) total += file.bytes.size();
        return total;
    }
    // The hash stands in the attachment alone; the record itself has no "hash" here, and tests
    // that need one add it.
    Json records() const {
        Json records = Json::array();
        for (const auto& file : files) {
            records.push_back(Json{{"fromLang", from},
                                   {"toLang", to},
                                   {"fileType", file.part},
                                   {"version", version},
                                   {"name", file.filename},
                                   {"attachment",
                                    {{"location", location(file)},
                                     {"filename", file.filename},
                                     {"hash", sha256_hex(file.bytes)},
                                     {"size", file.bytes.size()}}}});
        }
        return records;
    }
};

// Puts the records of several lists into one flat list, as a registry that offers more than one
// model or version would.
Json joined(std::initializer_list<Json> lists) {
    Json all = Json::array();
    for (const Json& list : lists)
        for (const Json& record : list) all.push_back(record);
    return all;
}

// ---- the loopback registry and file store -------------------------------------------------------

// Records at the registry's path and files under "/files/"; every file request is counted. A file
// can be answered with an error status, cut short once, held after its first chunk until
// released, and paced chunk by chunk.
class ModelPeer {
public:
    struct FileScript {
        std::string bytes;
        int status = 200;
        std::optional<size_t> cut_at;  // once: the connection drops after this many bytes
        bool hold = false;             // once: waits after the first chunk until released
    };

    ModelPeer() {
        // The handlers run on the server's threads while a test changes the records, so the body
        // and the counters are touched under the mutex.
        server_.Get(kModelRecordsPath, [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++list_requests_;
            res.set_content(list_body_, "application/json");
        });
        server_.Get("/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
            serve(req.matches[1].str(), res);
        });
        // Binding comes before the thread starts, so the port is known and url() is right as soon
        // as the constructor ends. Listening blocks and therefore needs its own thread.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits up to 5 seconds, 1000 times 5 ms, for the server to accept requests.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    // A held answer is let go first, or the server could be kept busy until that hold runs out.
    // The join has to follow stop(), since listening ends only then, and destroying a thread that
    // was not joined would end the program.
    ~ModelPeer() {
        release();
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string attachments() const { return url() + "/files"; }

    void set_records(const Json& records) { set_list_body(Json{{"data", records}}.dump()); }
    void set_list_body(std::string body) {
        std::lock_guard lock(mutex_);
        list_body_ = std::move(body);
    }
    void serve_model(const GeneratedModel& model) {
        // Sets the bytes and leaves the rest of a script alone, so a status or hold set earlier
        // survives.
        for (const auto& file : model.files) script(model.location(file)).bytes = file.bytes;
    }
    // The script of a file, to change before the request comes.
    FileScript& script(const std::string& location) {
        std::lock_guard lock(mutex_);
        // Creates an empty script with status 200 for a new location. The reference outlives the
        // lock: a std::map does not move its elements when others are added. Writes through it are
        // not locked, however, which is why they belong before the request.
        return files_[location];
    }
    // Runs between the chunks of every file (a test's clock, a pause).
    void pace(std::function<void()> between_chunks) {
        std::lock_guard lock(mutex_);
        pace_ = std::move(between_chunks);
    }

    int list_requests() const {
        std::lock_guard lock(mutex_);
        return list_requests_;
    }
    int file_requests(const std::string& location) const {
        std::lock_guard lock(mutex_);
        const auto found = file_requests_.find(location);
        // A location nobody asked for counts 0; find() is used because a const method cannot
        // insert.
        return found == file_requests_.end() ? 0 : found->second;
    }
    int all_file_requests() const {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& [location, count] : file_requests_) total += count;
        return total;
    }

    // Waits until a held file has sent its first chunk.
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        // False after 10 seconds without a hold. The flag is not set back, so this tells about the
        // first held file of a peer.
        return changed_.wait_for(lock, 10s, [this] { return holding_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // Stays set for the life of the peer: a file scripted to hold after this runs through
            // without waiting.
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    // Answers one file request. The script is copied under the lock and the answer is made from
    // the copy, so that a slow or held file does not block the counters and the other requests.
    void serve(const std::string& location, httplib::Response& res) {
        FileScript script;
        std::function<void()> pace;
        {
            std::lock_guard lock(mutex_);
            // Counted before the lookup, so requests for unknown files and for those answered with
            // an error are included.
            ++file_requests_[location];
            const auto found = files_.find(location);
            if (found == files_.end()) {
                res.status = 404;
                return;
            }
            script = found->second;
            // Cut and hold apply to one request: the copy above still has them, while the next
            // request for the same file gets it whole.
            found->second.cut_at.reset();
            found->second.hold = false;
            pace = pace_;
        }
        if (script.status != 200) {
            res.status = script.status;
            res.set_content("no", "text/plain");
            return;
        }
        // The library's content provider never answers for zero bytes: the client would wait.
        if (script.bytes.empty()) {
            res.set_content("", "application/octet-stream");
            return;
        }
        // The provider runs after this function has returned, so it has to share ownership of the
        // bytes; a reference to the local script would dangle.
        auto bytes = std::make_shared<std::string>(std::move(script.bytes));
        // The full size is announced even when the answer will be cut, which lets the client
        // notice that bytes are missing.
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [this, bytes, cut = script.cut_at, hold = script.hold, pace](
                                     size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Returning false drops the connection. With a cut at 1500
                                     // the steps send 1024 bytes, then 476, and the third call, at
                                     // offset 1500, ends here.
                                     if (cut && offset >= *cut) return false;
                                     // An offset above 0 means that the first chunk has gone out.
                                     // The second call therefore waits, with the client already
                                     // holding part of the file.
                                     if (hold && offset > 0) wait_while_held();
                                     if (pace) pace();
                                     size_t n = std::min(length, kChunk);
                                     // The subtraction cannot wrap, because an offset at or past
                                     // the cut has already returned above.
                                     if (cut) n = std::min(n, *cut - offset);
                                     return sink.write(bytes->data() + offset, n);
                                 });
    }

    // Tells the test that the file is held, then waits for release(). The limit of 10 seconds
    // keeps a test that failed early from hanging; after it the file simply goes on.
    void wait_while_held() {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [this] { return released_; });
    }

    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    // Mutable so that the const counters can lock it too.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // A readable list without records, until a test sets its own.
    std::string list_body_ = R"({"data":[]})";
    std::map<std::string, FileScript> files_;
    std::map<std::string, int> file_requests_;
    std::function<void()> pace_;
    int list_requests_ = 0;
    bool holding_ = false;
    bool released_ = false;
};

// ---- the core over fakes, pointed at the peer ---------------------------------------------------

BuildConfig models_config(const std::string& registry, const std::string& attachments) {
    // Takes the default configuration and replaces the two addresses, so that the store talks to
    // the loopback peer.
    BuildConfig config = default_build_config();
    config.model_registry = registry;
    config.model_attachments = attachments;
    return config;
}

// One app over fakes, with a model store and its commands, working in the folders under `root`.
// The order of the members matters: the app is built from the paths and the clock, and the store
// from the app, so they have to be declared in that order. The clock is not in the initializer
// list but is built in its turn all the same.
struct ModelsApp : FakeServices {
    ModelsApp(const fs::path& root, const std::string& registry, const std::string& attachments)
        : root_dir(root),
          paths(root / "config", root / "data", root / "tmp"),
          app(models_config(registry, attachments), services(paths, clock), 3),
          shared_store(std::make_shared<ModelStore>(app)),
          store(*shared_store) {
        register_model_commands(shared_store, registry_);
    }
    // The usual case, with both addresses taken from one peer. The other constructor lets them
    // differ, as when the registry cannot be reached.
    ModelsApp(const fs::path& root, const ModelPeer& peer)
        : ModelsApp(root, peer.url(), peer.attachments()) {}

    fs::path models() const { return root_dir / "data" / "models"; }
    // The layout on disk is models/pair/version, for example "data/models/deen/1.0" under the
    // root.
    fs::path folder(const GeneratedModel& model) const {
        return models() / model.pair() / model.version;
    }

    // Through the command surface, as a view calls it.
    Result<Json> call(const std::string& name, const Json& args) {
        // The answer may come from another thread, so the call blocks on a future. This makes it
        // usable from several test threads at once, each with its own promise.
        std::promise<Result<Json>> answer;
        registry_.dispatch(app, name, args, "bar", {},
                           [&answer](const Result<Json>& result) { answer.set_value(result); });
        return answer.get_future().get();
    }

    // The payloads of the progress events recorded so far, in order. Clear the shell's records
    // first to look at one download by itself.
    std::vector<Json> progress() const {
        std::vector<Json> payloads;
        for (const auto& record : shell.events(kModelProgressEvent))
            payloads.push_back(record["payload"]);
        return payloads;
    }

    std::string log_text() const { return read_file(root_dir / "config" / "nelta.log"); }

    fs::path root_dir;
    FixedPaths paths;
    // Starts at the real time, because files written during a test get real modification times and
    // the age of the cached list is judged by them.
    ManualClock clock{std::chrono::system_clock::now()};
    App app;
    // The commands and the test's direct calls share one store, as the program's commands do.
    std::shared_ptr<ModelStore> shared_store;
    ModelStore& store;

private:
    CommandRegistry registry_;
};

// Every file of the model is in its folder with exactly its bytes, and nothing else is there.
void expect_model_on_disk(const ModelsApp& fake, const GeneratedModel& model) {
    // Comparing complete sets of names finds leftovers too, such as a ".part" file that was not
    // renamed.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(fake.folder(model)))
        names.insert(entry.path().filename().string());
    std::set<std::string> expected;
    for (const auto& file : model.files) {
        expected.insert(file.filename);
        EXPECT_EQ(read_file(fake.folder(model) / file.filename), file.bytes) << file.filename;
    }
    EXPECT_EQ(names, expected);
}

Json progress_event(const std::string& pair, uint64_t done, uint64_t total, bool finished,
                    const Json& error) {
    // The full payload of a progress event. Tests compare whole objects, so a missing or
    // additional field fails; `error` is null when nothing went wrong.
    return Json{
        {"pair", pair}, {"done", done}, {"total", total}, {"finished", finished}, {"error", error}};
}

// ---- pure rules
// -----------------------------------------------------------------------------------

TEST(ModelPair, FourToSixLowerCaseLettersSourceFirst) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> from_to;
    };
    // The first two letters are the source and the remaining two to four the target, so "abcdef"
    // splits into "ab" and "cdef". Three or seven letters, upper case, separators and letters
    // outside ASCII are refused.
    const Case cases[] = {
        {"deen", {{"de", "en"}}}, {"enfil", {{"en", "fil"}}}, {"abcdef", {{"ab", "cdef"}}},
        {"abc", std::nullopt},    {"abcdefg", std::nullopt},  {"DEen", std::nullopt},
        {"de-en", std::nullopt},  {"", std::nullopt},         {"de\xc3\xa9n", std::nullopt},
        {"de en", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto pair = parse_model_pair(c.text);
        // Has to stop the test on a mismatch, since the lines below read either the error or the
        // value.
        ASSERT_EQ(pair.ok(), c.from_to.has_value()) << c.text;
        if (!pair) {
            EXPECT_EQ(pair.error(), "bad model pair");
            continue;
        }
        EXPECT_EQ(pair->pair, c.text);
        EXPECT_EQ(pair->from, c.from_to->first);
        EXPECT_EQ(pair->to, c.from_to->second);
    }
}

TEST(ModelVersions, NumbersFirstThenReleasesAbovePreReleases) {
    // Plain text order would put "1.10" before "1.9" and "10" before "2". The long number does not
    // fit in 64 bits and counts as 0, which leaves 0.5 below 0.6.
    const std::pair<const char*, const char*> ascending[] = {
        {"1.0a2", "1.0"}, {"1.0", "1.1a1"},
        {"1.1a1", "1.1"}, {"1.9", "1.10"},
        {"2", "10"},      {"", "0.1"},
        {"beta", "0"},    {"99999999999999999999.5", "0.6"},  // an unreadable part counts 0
    };
    for (const auto& [lower, higher] : ascending)
        EXPECT_LT(model_version_key(lower), model_version_key(higher)) << lower << " < " << higher;
    // Two number parts and the pre-release state decide: a third part is ignored, missing or empty
    // parts count as 0, and two pre-releases of one version, a1 and a9, rank the same.
    const std::pair<const char*, const char*> equal[] = {
        {"1.0", "1.0.7"}, {"1", "1.0"}, {"1..0", "1"}, {"1.0a1", "1.0a9"}, {"1.0b", "1.0"},
    };
    for (const auto& [a, b] : equal)
        EXPECT_EQ(model_version_key(a), model_version_key(b)) << a << " == " << b;
}

TEST(ModelRecords, ReadsTheNamedFieldsAndRefusesAListWithAMissingOne) {
    const Json good = GeneratedModel::make("de", "en", "1.0").records()[0];
    // Changes a copy of the good record and wraps it as a list of one, so the cases stay
    // independent of each other.
    const auto with = [&good](const std::function<void(Json&)>& change) {
        Json record = good;
        change(record);
        return Json{{"data", {record}}}.dump();
    };
    struct Case {
        std::string body;
        std::string error;  // empty: readable
    };
    // Unknown fields are ignored and a null "hash" reads as none, but one bad record refuses the
    // whole list. The message names the record by its index from 0 and the field at fault. Sizes
    // must be whole and not negative.
    const Case cases[] = {
        {with([](Json&) {}), ""},
        {with([](Json& r) {
             r["extra"] = {1, 2};
         }),
         ""},
        {with([](Json& r) { r["hash"] = nullptr; }), ""},
        {with([](Json& r) { r.erase("fromLang"); }), "record 0: missing or mistyped \"fromLang\""},
        {with([](Json& r) { r["version"] = 1.0; }), "record 0: missing or mistyped \"version\""},
        {with([](Json& r) { r["hash"] = 5; }), "record 0: mistyped \"hash\""},
        {with([](Json& r) { r.erase("attachment"); }),
         "record 0: missing or mistyped \"attachment\""},
        {with([](Json& r) { r["attachment"].erase("location"); }),
         "record 0: attachment: missing or mistyped \"location\""},
        {with([](Json& r) { r["attachment"]["size"] = -1; }),
         "record 0: attachment: missing or mistyped \"size\""},
        {with([](Json& r) { r["attachment"]["size"] = "12"; }),
         "record 0: attachment: missing or mistyped \"size\""},
        {with([](Json& r) { r["attachment"]["size"] = 1.5; }),
         "record 0: attachment: missing or mistyped \"size\""},
        {R"({"data":[1]})", "record 0: not an object"},
        {R"({"data":{}})", "no \"data\" array"},
        {R"([])", "no \"data\" array"},
        {"<html>", "not JSON (at byte 1)"},
        {std::string(300, '[') + std::string(300, ']'), "nested too deeply"},
    };
    for (const auto& c : cases) {
        const auto records = parse_model_records(c.body);
        // The body is shortened in the failure message because the nesting case is 600 brackets
        // long.
        ASSERT_EQ(records.ok(), c.error.empty()) << c.body.substr(0, 80);
        if (!records) {
            EXPECT_EQ(records.error(), c.error);
            continue;
        }
        ASSERT_EQ(records->size(), 1u);
        const ModelRecord& record = records->front();
        EXPECT_EQ(record.from_lang, "de");
        EXPECT_EQ(record.to_lang, "en");
        EXPECT_EQ(record.file_type, "model");
        EXPECT_EQ(record.version, "1.0");
        // Holds for the readable rows: the hash is absent in some and null in the other, and both
        // give an empty optional.
        EXPECT_FALSE(record.hash);
        EXPECT_EQ(record.attachment.location, good["attachment"]["location"]);
        EXPECT_EQ(record.attachment.filename, good["attachment"]["filename"]);
        EXPECT_EQ(record.attachment.hash, good["attachment"]["hash"]);
        EXPECT_EQ(record.attachment.size, 3000u);
    }
    // Sizes are unsigned 64-bit.
    const auto huge = parse_model_records(
        with([](Json& r) { r["attachment"]["size"] = std::numeric_limits<uint64_t>::max(); }));
    // The largest 64-bit value would change if it went through a signed integer or a double on the
    // way.
    ASSERT_TRUE(huge) << huge.error();
    EXPECT_EQ(huge->front().attachment.size, std::numeric_limits<uint64_t>::max());
}

// Records for choosing: "version:part,part,…" per version, for the pair de→en.
std::vector<ModelRecord> listing(
    std::initializer_list<std::pair<std::string, std::string>> versions) {
    // Makes one record per part, all with size 10, an attachment hash of 64 times 'a' and no hash
    // of their own.
    std::vector<ModelRecord> records;
    for (const auto& [version, parts] : versions) {
        size_t start = 0;
        while (start <= parts.size()) {
            // For the last part find() returns npos, and min() turns that into the end of the
            // text. With "model,vocab" the parts are 0 to 5 and 6 to 11; then start becomes 12,
            // past the length 11, and the loop ends.
            const size_t end = std::min(parts.find(',', start), parts.size());
            const std::string part = parts.substr(start, end - start);
            const std::string name = part + "." + version + ".bin";
            records.push_back(ModelRecord{"de",
                                          "en",
                                          part,
                                          version,
                                          std::nullopt,
                                          {"main/" + name, name, std::string(64, 'a'), 10}});
            start = end + 1;
        }
    }
    return records;
}

TEST(ModelChoice, TheHighestCompleteVersionWins) {
    struct Case {
        const char* name;
        std::vector<ModelRecord> records;
        std::optional<std::string> version;
    };
    // A version is complete with a model, a lex and either one shared vocabulary or both a source
    // and a target one. An incomplete version is passed over however high it is, and the order in
    // the list does not matter. A pre-release of a higher version still beats an older release:
    // 1.2a1 over 1.1.
    std::vector<Case> cases = {
        {"highest lacks lex", listing({{"1.0", "model,lex,vocab"}, {"1.1", "model,vocab"}}), "1.0"},
        {"release above its pre-release",
         listing({{"1.1", "model,lex,vocab"}, {"1.1a1", "model,lex,vocab"}}), "1.1"},
        {"pre-release listed last",
         listing({{"1.1a1", "model,lex,vocab"}, {"1.1", "model,lex,vocab"}}), "1.1"},
        {"pre-release of a higher version",
         listing({{"1.1", "model,lex,vocab"}, {"1.2a1", "model,lex,vocab"}}), "1.2a1"},
        {"numbers, not text", listing({{"1.9", "model,lex,vocab"}, {"1.10", "model,lex,vocab"}}),
         "1.10"},
        {"source and target vocabularies", listing({{"2.0", "model,lex,srcvocab,trgvocab"}}),
         "2.0"},
        {"a source vocabulary alone",
         listing({{"2.0", "model,lex,srcvocab"}, {"1.0", "model,lex,vocab"}}), "1.0"},
        {"no model part", listing({{"1.0", "lex,vocab"}}), std::nullopt},
        {"nothing complete", listing({{"1.0", "model,vocab"}, {"2.0", "lex,srcvocab"}}),
         std::nullopt},
        {"no records", {}, std::nullopt},
    };
    // Another pair's complete model does not count for this one.
    auto other = listing({{"3.0", "model,lex,vocab"}});
    for (auto& record : other) record.to_lang = "fr";
    cases.push_back({"another pair", other, std::nullopt});

    const ModelPair deen = *parse_model_pair("deen");
    for (const auto& c : cases) {
        const ModelSearch search = choose_model(c.records, deen);
        ASSERT_EQ(search.chosen.has_value(), c.version.has_value()) << c.name;
        // An incomplete version is not a refused one; that list is for versions turned down
        // because of their names or sizes.
        EXPECT_TRUE(search.refused.empty()) << c.name;
        if (c.version) {
            EXPECT_EQ(search.chosen->version, *c.version) << c.name;
        }
    }
}

TEST(ModelChoice, TheChosenVersionBringsAllItsFilesWithTheRecordHashFirst) {
    // Besides the three required parts the version has a fourth, which has to be brought along as
    // well. Index 1 is its lex record and index 3 its qualityModel record.
    auto records = listing({{"1.0", "model,lex,vocab,qualityModel"}, {"0.9", "model,lex,vocab"}});
    records[1].hash = std::string(64, 'b');
    records[3].attachment.size = 7;
    const ModelSearch search = choose_model(records, *parse_model_pair("deen"));
    ASSERT_TRUE(search.chosen);
    const ModelChoice& chosen = *search.chosen;
    ASSERT_EQ(chosen.files.size(), 4u);
    const char* parts[] = {"model", "lex", "vocab", "qualityModel"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(chosen.files[i].part, parts[i]);
        EXPECT_EQ(chosen.files[i].filename, std::string(parts[i]) + ".1.0.bin");
        EXPECT_EQ(chosen.files[i].location, "main/" + chosen.files[i].filename);
    }
    // The hash in the record wins over the one in its attachment; where the record has none, as
    // for the model part, the attachment's is used.
    EXPECT_EQ(chosen.files[1].sha256, std::string(64, 'b'));
    EXPECT_EQ(chosen.files[0].sha256, std::string(64, 'a'));
    // The sum over the four files: 10 + 10 + 10 + 7.
    EXPECT_EQ(chosen.bytes, 37u);
}

TEST(ModelNames, NamesThatWouldLeaveTheirPlaceAreRefused) {
    // File names come from the registry and become paths. Both kinds of slash are refused on every
    // platform, as are control characters and two dots in a row, even inside a name such as
    // "a..b". A leading dot alone is allowed. The length 10 keeps the NUL inside the string.
    const std::pair<std::string, bool> file_names[] = {
        {"model.deen.intgemm.alphas.bin", true},
        {"vocab.deen.spm", true},
        {".hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../model.bin", false},
        {"a..b", false},
        {"/etc/passwd", false},
        {"sub/model.bin", false},
        {"sub\\model.bin", false},
        {"C:\\model.bin", false},
        {std::string("model\0.bin", 10), false},
        {"model\n.bin", false},
    };
    for (const auto& [name, safe] : file_names)
        EXPECT_EQ(safe_model_file_name(name), safe) << "file name: " << name;

    // A location is appended to the attachment address, so nothing may change the host, climb up
    // or start a query. Percent signs are refused as well, since "%2e%2e" means ".." once decoded.
    // One leading slash is fine, two would name another host.
    const std::pair<std::string, bool> locations[] = {
        {"main-workspace/translations-models/0a1b-2c3d.bin", true},
        {"/main/file.bin", true},
        {"file~1_2-3.bin", true},
        {"", false},
        {"https://elsewhere.example/file.bin", false},
        {"x://y", false},
        {"//elsewhere.example/file.bin", false},
        {"main/../../admin", false},
        {"..", false},
        {"main\\file.bin", false},
        {"main/file.bin?x=1", false},
        {"main/file bin", false},
        {"main/%2e%2e/file.bin", false},
        {"@elsewhere.example/x", false},
        {std::string("main/\0x", 7), false},
    };
    for (const auto& [location, safe] : locations)
        EXPECT_EQ(safe_model_location(location), safe) << "location: " << location;
}

TEST(ModelNames, PartFilesAndAttachmentAddresses) {
    // The last extension is replaced by ".part". A name without an extension, or one whose only
    // dot comes first, gets it appended.
    const std::pair<const char*, const char*> parts[] = {
        {"model.deen.intgemm.alphas.bin", "model.deen.intgemm.alphas.part"},
        {"vocab.deen.spm", "vocab.deen.part"},
        {"lex", "lex.part"},
        {".hidden", ".hidden.part"},
    };
    for (const auto& [name, part] : parts) EXPECT_EQ(model_part_name(name), part);

    // Exactly one slash joins the two, whether the base ends with one, the location starts with
    // one, or neither does.
    const std::tuple<const char*, const char*, const char*> urls[] = {
        {"https://files.example", "main/a.bin", "https://files.example/main/a.bin"},
        {"https://files.example/", "main/a.bin", "https://files.example/main/a.bin"},
        {"https://files.example/base", "/main/a.bin", "https://files.example/base/main/a.bin"},
    };
    for (const auto& [base, location, url] : urls)
        EXPECT_EQ(model_attachment_url(base, location), url);
}

TEST(ModelChoice, AVersionWithAnUnsafeNameIsPassedOverAndReported) {
    struct Case {
        const char* name;
        std::function<void(ModelRecord&)> spoil;  // applied to version 2.0's lex record
        std::string reason;
    };
    // The part file name is refused because "model.2.0.bin" is written to "model.2.0.part" first,
    // so the two files would collide. In the size case 10 plus the largest 64-bit value would wrap
    // round to 9, so the sum has to be checked before it is used.
    const Case cases[] = {
        {"file name", [](ModelRecord& r) { r.attachment.filename = "../lex.bin"; },
         "unsafe file name \"../lex.bin\""},
        {"location", [](ModelRecord& r) { r.attachment.location = "https://elsewhere.example/x"; },
         "unsafe location \"https://elsewhere.example/x\""},
        {"part file name", [](ModelRecord& r) { r.attachment.filename = "model.2.0.part"; },
         "unsafe file name \"model.2.0.part\""},
        {"repeated name", [](ModelRecord& r) { r.attachment.filename = "model.2.0.bin"; },
         "file name \"model.2.0.bin\" listed twice"},
        {"overflowing size",
         [](ModelRecord& r) { r.attachment.size = std::numeric_limits<uint64_t>::max(); },
         "sizes too large"},
    };
    for (const auto& c : cases) {
        // Version 1.0 stays intact, so that each spoiled 2.0 leaves something to fall back on.
        auto records = listing({{"2.0", "model,lex,vocab"}, {"1.0", "model,lex,vocab"}});
        c.spoil(records[1]);
        const ModelSearch search = choose_model(records, *parse_model_pair("deen"));
        ASSERT_TRUE(search.chosen) << c.name;
        EXPECT_EQ(search.chosen->version, "1.0") << c.name;
        // The reason is prefixed with the version it belongs to, and the good version adds no
        // entry.
        EXPECT_EQ(search.refused, std::vector<std::string>{"2.0: " + c.reason}) << c.name;
    }
    // A version is a folder name too.
    auto records = listing({{"../x", "model,lex,vocab"}});
    // "../x" would leave the pair's folder when joined to a path. Here no other version exists, so
    // nothing is chosen.
    const ModelSearch search = choose_model(records, *parse_model_pair("deen"));
    EXPECT_FALSE(search.chosen);
    EXPECT_EQ(search.refused, std::vector<std::string>{"../x: unsafe version \"../x\""});
}

// ---- the store against a loopback peer
// -----------------------------------------------------------

class ModelStoreTest : public ::testing::Test {
protected:
    // The peer starts and the model is generated before the app is built, as the order of the
    // members below demands: the app needs the peer's port. Records and files are in place before
    // a test makes its first request.
    ModelStoreTest() : model(GeneratedModel::make("de", "en", "1.0")), fake(root.path(), peer) {
        peer.set_records(model.records());
        peer.serve_model(model);
    }

    // Indexes follow the order of make(): 0 is the model, 1 the lex and 2 the vocabulary.
    int requests_of(size_t file) const {
        return peer.file_requests(model.location(model.files[file]));
    }

    // Members are destroyed in reverse, so the app and its store go while the peer still answers,
    // and the temporary folder goes last.
    TempDir root;
    ModelPeer peer;
    GeneratedModel model;
    ModelsApp fake;
};

TEST_F(ModelStoreTest, DownloadsVerifiesAndServesTheModel) {
    const auto before = fake.store.status("deen");
    ASSERT_TRUE(before) << before.error();
    Json files = Json::array();
    for (const auto& file : model.files) {
        files.push_back(Json{{"part", file.part},
                             {"filename", file.filename},
                             {"size", file.bytes.size()},
                             {"sha256", sha256_hex(file.bytes)}});
    }
    EXPECT_EQ(*before, (Json{{"pair", "deen"},
                             {"from", "de"},
                             {"to", "en"},
                             {"available", true},
                             {"downloaded", false},
                             {"version", "1.0"},
                             {"bytes", model.bytes()},
                             {"files", files}}));

    const auto downloaded = fake.call("model_download", {{"pair", "deen"}});
    ASSERT_TRUE(downloaded) << downloaded.error();
    Json expected = *before;
    // A finished download answers with the status again, changed in this one field, so a view does
    // not need a second call.
    expected["downloaded"] = true;
    EXPECT_EQ(*downloaded, expected);
    expect_model_on_disk(fake, model);
    for (size_t i = 0; i < model.files.size(); ++i) EXPECT_EQ(requests_of(i), 1);
    EXPECT_EQ(peer.list_requests(), 1);  // the day-long cache served the rest
    EXPECT_NE(fake.log_text().find("model download: deen"), std::string::npos);

    const auto events = fake.progress();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), progress_event("deen", model.bytes(), model.bytes(), true, nullptr));
    // The finished event comes once and last. Adding 1 on the left avoids subtracting from an
    // unsigned size.
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i]["finished"].get<bool>());

    // The bar gets each file's bytes whole, as a binary answer.
    const auto bytes =
        fake.call("model_file", {{"pair", "deen"}, {"filename", model.files[1].filename}});
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_TRUE(bytes->is_binary());
    const auto& binary = bytes->get_binary();
    EXPECT_EQ(std::string(binary.begin(), binary.end()), model.files[1].bytes);

    const auto installed = fake.call("models_installed", Json::object());
    ASSERT_TRUE(installed) << installed.error();
    // The answer is a pair: the list of language pairs, then the bytes they take on disk.
    EXPECT_EQ(*installed, (Json::array({Json::array({"deen"}), model.bytes()})));

    // A second download finds every file complete and fetches nothing.
    fake.shell.clear_records();
    ASSERT_TRUE(fake.store.download("deen"));
    // The count is still that of the first download, one request for each of the three files.
    EXPECT_EQ(peer.all_file_requests(), 3);
    // A file that is already complete moves the progress on by its whole size, hence steps of
    // 3000, and the finished event follows.
    const uint64_t sizes[] = {3000, 6000, 9000};
    std::vector<Json> expected_events;
    for (uint64_t done : sizes)
        expected_events.push_back(progress_event("deen", done, 9000, false, nullptr));
    expected_events.push_back(progress_event("deen", 9000, 9000, true, nullptr));
    EXPECT_EQ(fake.progress(), expected_events);
}

TEST_F(ModelStoreTest, TheListIsCachedForADayAndThenFetchedAnew) {
    ASSERT_TRUE(fake.store.status("deen"));
    const fs::path cache = fake.models() / "registry.json";
    // The cache holds the body as the server sent it, not a rewritten form.
    EXPECT_EQ(read_file(cache), (Json{{"data", model.records()}}.dump()));  // byte for byte
    ASSERT_TRUE(fake.store.status("deen"));
    EXPECT_EQ(peer.list_requests(), 1);

    // 23 hours old: still used.
    const auto now = fake.clock.wall_now();
    // File times have their own clock in C++20, so the wall time has to be converted before it can
    // be stored. Setting the time back ages the cache without any waiting.
    fs::last_write_time(cache, std::chrono::file_clock::from_sys(now - 23h));
    ASSERT_TRUE(fake.store.status("deen"));
    EXPECT_EQ(peer.list_requests(), 1);

    // 25 hours old: fetched anew, and the new list takes effect and is cached.
    fs::last_write_time(cache, std::chrono::file_clock::from_sys(now - 25h));
    const auto newer = GeneratedModel::make("de", "en", "1.1");
    peer.set_records(joined({model.records(), newer.records()}));
    const auto status = fake.store.status("deen");
    ASSERT_TRUE(status) << status.error();
    // Shows that the new list was really used: 1.1 is complete and higher, so it replaces 1.0.
    EXPECT_EQ((*status)["version"], "1.1");
    EXPECT_EQ(peer.list_requests(), 2);
    ASSERT_TRUE(fake.store.status("deen"));
    EXPECT_EQ(peer.list_requests(), 2);

    // An unreadable cache is fetched anew as well.
    write_file(cache, "{not json");
    // The broken file was written just now, so its age alone would have kept it in use.
    ASSERT_TRUE(fake.store.status("deen"));
    EXPECT_EQ(peer.list_requests(), 3);
}

TEST_F(ModelStoreTest, AnOldCacheIsNoFallBackWhenTheFetchFails) {
    ASSERT_TRUE(fake.store.status("deen"));
    const fs::path cache = fake.models() / "registry.json";

    // The same data folder, with the registry gone.
    ModelsApp offline(root.path(), testing::unreachable_url(), peer.attachments());
    const auto now = offline.clock.wall_now();
    fs::last_write_time(cache, std::chrono::file_clock::from_sys(now - 1h));
    const auto fresh = offline.store.status("deen");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE((*fresh)["available"].get<bool>());

    fs::last_write_time(cache, std::chrono::file_clock::from_sys(now - 25h));
    for (const char* command : {"model_status", "model_download"}) {
        const auto stale = offline.call(command, {{"pair", "deen"}});
        ASSERT_FALSE(stale) << command;
        // Only the prefix is compared, since the text after it comes from the failed connection
        // and varies.
        EXPECT_EQ(stale.error().rfind("offline: ", 0), 0u) << stale.error();
    }
    EXPECT_TRUE(fs::exists(cache));

    // An unreadable answer fails too, naming why, and leaves the cache as it was.
    const std::string cached = read_file(cache);
    peer.set_list_body("<html>busy</html>");
    // The first app sees the same 25-hour-old cache and therefore asks the peer, which now answers
    // with a page instead of a list.
    const auto unreadable = fake.store.status("deen");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "bad model list: not JSON (at byte 1)");
    EXPECT_EQ(read_file(cache), cached);
    // A download that fails before the list is known sends no progress events.
    EXPECT_TRUE(offline.progress().empty());
}

TEST_F(ModelStoreTest, APairWithoutACompleteModelIsNotAvailable) {
    GeneratedModel partial = GeneratedModel::make("en", "fr", "1.0");
    partial.files.erase(partial.files.begin() + 1);  // no lex
    peer.set_records(joined({model.records(), partial.records()}));
    const auto status = fake.store.status("enfr");
    ASSERT_TRUE(status) << status.error();
    // A missing model is a normal answer, not an error: available is false and the version, the
    // size and the files are empty. Only the download turns it into a failure.
    EXPECT_EQ(*status, (Json{{"pair", "enfr"},
                             {"from", "en"},
                             {"to", "fr"},
                             {"available", false},
                             {"downloaded", false},
                             {"version", ""},
                             {"bytes", 0},
                             {"files", Json::array()}}));
    const auto download = fake.call("model_download", {{"pair", "enfr"}});
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), "No offline model for that language yet.");
    EXPECT_TRUE(fake.progress().empty());
    EXPECT_EQ(peer.all_file_requests(), 0);
}

TEST_F(ModelStoreTest, OnlyAMissingOrShortFileIsFetched) {
    // Present but one byte short, and missing: neither counts as downloaded.
    write_file(fake.folder(model) / model.files[0].filename, model.files[0].bytes);
    // Dropping the first byte leaves 2999 of 3000 bytes, which the size is enough to reveal.
    write_file(fake.folder(model) / model.files[1].filename, model.files[1].bytes.substr(1));
    write_file(fake.folder(model) / model.files[2].filename, model.files[2].bytes);
    EXPECT_FALSE((*fake.store.status("deen"))["downloaded"].get<bool>());
    fs::remove(fake.folder(model) / model.files[2].filename);
    EXPECT_FALSE((*fake.store.status("deen"))["downloaded"].get<bool>());

    const auto downloaded = fake.store.download("deen");
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_TRUE((*downloaded)["downloaded"].get<bool>());
    // The file put there by hand was accepted as it is and not requested.
    EXPECT_EQ(requests_of(0), 0);
    EXPECT_EQ(requests_of(1), 1);
    EXPECT_EQ(requests_of(2), 1);
    expect_model_on_disk(fake, model);
}

TEST_F(ModelStoreTest, ACutConnectionResumesWithTheFilesStillMissing) {
    // The cut falls inside the second chunk, so the client gets one whole chunk and 476 bytes of
    // the next.
    peer.script(model.location(model.files[1])).cut_at = 1500;
    const auto cut = fake.store.download("deen");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().rfind("offline: ", 0), 0u) << cut.error();
    // The finished file stays; the cut one is left as its one ".part".
    EXPECT_EQ(read_file(fake.folder(model) / model.files[0].filename), model.files[0].bytes);
    EXPECT_FALSE(fs::exists(fake.folder(model) / model.files[1].filename));
    const fs::path part = fake.folder(model) / model_part_name(model.files[1].filename);
    EXPECT_EQ(fs::file_size(part), 1500u);
    EXPECT_FALSE((*fake.store.status("deen"))["downloaded"].get<bool>());
    // A lost connection ends the download without a finished event, unlike a corrupted file or an
    // error status, which send one with the error.
    for (const Json& event : fake.progress()) EXPECT_FALSE(event["finished"].get<bool>());

    const auto resumed = fake.store.download("deen");
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_TRUE((*resumed)["downloaded"].get<bool>());
    EXPECT_EQ(requests_of(0), 1);  // not fetched again
    // Two requests in all: the one that was cut and a full one afterwards. The cut applied to the
    // first request alone.
    EXPECT_EQ(requests_of(1), 2);
    EXPECT_EQ(requests_of(2), 1);
    expect_model_on_disk(fake, model);  // the ".part" was overwritten and renamed
}

TEST_F(ModelStoreTest, ACorruptedFileIsDeletedAndReported) {
    const std::string& good = model.files[1].bytes;
    std::string flipped = good;
    // Flips the lowest bit of one byte. The size stays right, so the hash alone can find this.
    flipped[1234] ^= 0x01;
    // The peer announces the length of what it really sends, so the wrong sizes arrive as complete
    // answers and have to be found by comparing them with the record.
    const std::pair<const char*, std::string> served[] = {
        {"one bit changed", flipped},
        {"one byte longer", good + "x"},
        {"much longer", good + std::string(200000, 'x')},
        {"one byte shorter", good.substr(0, good.size() - 1)},
        {"empty", ""},
    };
    for (const auto& [name, bytes] : served) {
        fake.shell.clear_records();
        peer.script(model.location(model.files[1])).bytes = bytes;
        const auto download = fake.store.download("deen");
        ASSERT_FALSE(download) << name;
        EXPECT_EQ(download.error(), "Model download was corrupted. Try again.") << name;
        // Unlike after a cut connection, the ".part" is deleted here, because its content is known
        // to be wrong.
        EXPECT_FALSE(fs::exists(fake.folder(model) / model_part_name(model.files[1].filename)))
            << name;
        EXPECT_FALSE(fs::exists(fake.folder(model) / model.files[1].filename)) << name;
        const auto events = fake.progress();
        ASSERT_FALSE(events.empty()) << name;
        EXPECT_TRUE(events.back()["finished"].get<bool>()) << name;
        EXPECT_EQ(events.back()["error"], "Model download was corrupted. Try again.") << name;
        EXPECT_EQ(events.back()["total"], model.bytes()) << name;
    }
    // The record's own hash is the one that counts.
    Json records = model.records();
    // The attachment still carries the hash of the good bytes. The flipped file can be accepted
    // only if the record's hash takes precedence over it.
    records[1]["hash"] = sha256_hex(flipped);
    peer.set_records(records);
    // The cached list would be used for a day, so a change of records needs this to take effect at
    // once.
    fs::remove(fake.models() / "registry.json");
    peer.script(model.location(model.files[1])).bytes = flipped;
    const auto taken = fake.store.download("deen");
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(read_file(fake.folder(model) / model.files[1].filename), flipped);
}

TEST_F(ModelStoreTest, AnErrorStatusIsReportedWithItsReasonPhrase) {
    peer.script(model.location(model.files[2])).status = 404;
    const auto download = fake.call("model_download", {{"pair", "deen"}});
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), "Model download failed (404 Not Found).");
    const auto events = fake.progress();
    ASSERT_FALSE(events.empty());
    // Two files of 3000 bytes were complete when the third failed, and the progress stays at that
    // point.
    EXPECT_EQ(events.back(),
              progress_event("deen", 6000, 9000, true, "Model download failed (404 Not Found)."));
    EXPECT_FALSE(fs::exists(fake.folder(model) / model_part_name(model.files[2].filename)));
}

TEST_F(ModelStoreTest, HostileNamesAndLocationsNeverReachTheDiskOrAnotherHost) {
    const std::pair<const char*, std::function<void(Json&)>> spoilers[] = {
        {"parent file name", [](Json& a) { a["filename"] = "../../escaped.bin"; }},
        {"absolute file name", [](Json& a) { a["filename"] = "/tmp/escaped.bin"; }},
        {"nested file name", [](Json& a) { a["filename"] = "sub/escaped.bin"; }},
        {"backslash", [](Json& a) { a["filename"] = "..\\escaped.bin"; }},
        {"NUL", [](Json& a) { a["filename"] = std::string("lex\0.bin", 8); }},
        {"empty", [](Json& a) { a["filename"] = ""; }},
        {"other host", [](Json& a) { a["location"] = "http://127.0.0.1:9/steal"; }},
        {"protocol-relative", [](Json& a) { a["location"] = "//127.0.0.1:9/steal"; }},
        {"parent location", [](Json& a) { a["location"] = "main/../../v1/secret"; }},
    };
    for (const auto& [name, spoil] : spoilers) {
        Json records = model.records();
        // One bad attachment, here that of the lex, is enough to make the whole version
        // unavailable.
        spoil(records[1]["attachment"]);
        peer.set_records(records);
        fs::remove(fake.models() / "registry.json");

        const auto status = fake.store.status("deen");
        ASSERT_TRUE(status) << name << ": " << status.error();
        EXPECT_FALSE((*status)["available"].get<bool>()) << name;
        const auto download = fake.store.download("deen");
        ASSERT_FALSE(download) << name;
        EXPECT_EQ(download.error(), "No offline model for that language yet.") << name;
        const auto file = fake.store.file("deen", model.files[0].filename);
        ASSERT_FALSE(file) << name;
        // The requested name is a good one; the refusal comes from the model not being there.
        EXPECT_EQ(file.error(), "Model isn't downloaded yet.") << name;
    }
    // Checked after all the spoiled lists: even the files with good locations were not requested.
    EXPECT_EQ(peer.all_file_requests(), 0);
    EXPECT_FALSE(fs::exists(fake.models() / "deen"));
    EXPECT_FALSE(fs::exists(root.path() / "escaped.bin"));
    EXPECT_FALSE(fs::exists(root.path() / "data" / "escaped.bin"));
    EXPECT_NE(fake.log_text().find("model list: deen passes over 1.0: unsafe file name"),
              std::string::npos);

    // A safe older version is still there to fall back on.
    Json records = model.records();
    // Copies the good model as a higher version, which is then spoiled by one name, so choosing
    // 1.0 proves that 2.0 was turned down.
    for (Json& record : records) record["version"] = "2.0";
    records[0]["attachment"]["filename"] = "../model.bin";
    peer.set_records(joined({records, model.records()}));
    fs::remove(fake.models() / "registry.json");
    const auto fallback = fake.store.download("deen");
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ((*fallback)["version"], "1.0");
    expect_model_on_disk(fake, model);
}

TEST_F(ModelStoreTest, TwoDownloadsOfOnePairAtOnceBothEndWithTheWholeModel) {
    // The first download stops after its first chunk while the second one starts.
    peer.script(model.location(model.files[0])).hold = true;
    // launch::async forces a thread of its own; with the default policy the call could wait until
    // get() and the file would not be held in time.
    auto first = std::async(std::launch::async, [this] {
        return fake.call("model_download", {{"pair", "deen"}});
    });
    ASSERT_TRUE(peer.wait_until_held());
    auto second = std::async(std::launch::async, [this] {
        return fake.call("model_download", {{"pair", "deen"}});
    });
    // Gives the second call time to reach the store while the first is still held. The result has
    // to be the same if it comes later.
    std::this_thread::sleep_for(200ms);
    peer.release();

    for (auto* answer : {&first, &second}) {
        const auto result = answer->get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE((*result)["downloaded"].get<bool>());
    }
    expect_model_on_disk(fake, model);
    // One after the other: the second found the files the first had written.
    for (size_t i = 0; i < model.files.size(); ++i) EXPECT_EQ(requests_of(i), 1);
    const auto events = fake.progress();
    // Both downloads report their own end, though only one of them fetched anything.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Json& e) { return e["finished"].get<bool>(); }),
              2);
}

TEST_F(ModelStoreTest, RemovingDuringADownloadLeavesNoModelBehind) {
    // Holding the second file means that the first is already complete on disk when the removal
    // comes.
    peer.script(model.location(model.files[1])).hold = true;
    auto download = std::async(std::launch::async, [this] { return fake.store.download("deen"); });
    ASSERT_TRUE(peer.wait_until_held());
    // The file being written, once its answer has begun.
    const fs::path part = fake.folder(model) / model_part_name(model.files[1].filename);
    // The peer knows what it has sent, not what the client has written, so the file may appear a
    // little later. Waits up to 5 seconds.
    for (int i = 0; i < 1000 && !fs::exists(part); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(part));

    // The removal does not wait for the download.
    const auto removed = fake.call("model_remove", {{"pair", "deen"}});
    // Reached while the peer is still holding the file, which shows that the removal takes no turn
    // behind the download.
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, Json(nullptr));
    EXPECT_FALSE(fs::exists(fake.models() / "deen"));
    peer.release();

    const auto ended = download.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "The model was removed while it was downloading.");
    // Checked again after the end, since a download that carried on could have created the folder
    // anew.
    EXPECT_FALSE(fs::exists(fake.models() / "deen"));
    // The download stops at the removal and does not go on to the third file.
    EXPECT_EQ(requests_of(2), 0);
    EXPECT_FALSE((*fake.store.status("deen"))["downloaded"].get<bool>());
    const auto installed = fake.store.installed();
    ASSERT_TRUE(installed);
    EXPECT_EQ((*installed)[0], Json::array());
    const auto events = fake.progress();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back()["finished"].get<bool>());
    EXPECT_EQ(events.back()["error"], "The model was removed while it was downloading.");
    EXPECT_TRUE(fs::exists(fake.models() / "registry.json"));  // the list stays

    // The next download starts afresh.
    const auto again = fake.store.download("deen");
    ASSERT_TRUE(again) << again.error();
    expect_model_on_disk(fake, model);
}

TEST_F(ModelStoreTest, ProgressComesAtMostEvery150msWhileAFileStreams) {
    // One 64 KiB file sent in 1 KiB chunks, 40 ms of the test clock apart.
    GeneratedModel big = GeneratedModel::make("de", "en", "1.0", 64 * kChunk);
    // Keeps the large file and adds two empty ones, so that the version is complete but all
    // progress comes from one stream.
    big.files.resize(1);
    big.files.push_back({"lex", "lex.bin", ""});
    big.files.push_back({"vocab", "vocab.spm", ""});
    peer.set_records(big.records());
    peer.serve_model(big);
    fs::remove(fake.models() / "registry.json");
    peer.pace([this] {
        // Moves the test clock before each chunk, the first included. The limit on events is
        // measured against this clock, so the count does not depend on the machine's speed.
        fake.clock.advance(40ms);
        std::this_thread::sleep_for(2ms);  // so the chunks arrive one by one
    });

    ASSERT_TRUE(fake.store.download("deen"));
    const auto events = fake.progress();
    ASSERT_GE(events.size(), 3u);
    const uint64_t total = 64 * kChunk;
    EXPECT_EQ(events.back(), progress_event("deen", total, total, true, nullptr));
    // 64 × 40 ms of clock time: at most 16 events at one per 150 ms, where one per chunk would
    // be 64. The two empty files bring none.
    const size_t streaming = events.size() - 1;
    // The clock moves in steps of 40 ms, so the first moment past 150 is 160 ms, and 2560 ms hold
    // 16 such spans. The lower bound leaves room for several chunks that arrive together and give
    // one event.
    EXPECT_GE(streaming, 6u);
    EXPECT_LE(streaming, 16u);
    uint64_t done = 0;
    for (size_t i = 0; i < events.size() - 1; ++i) {
        EXPECT_FALSE(events[i]["finished"].get<bool>());
        // The bytes done may stand still but must not go back, and the total is known from the
        // first event on.
        EXPECT_GE(events[i]["done"].get<uint64_t>(), done);
        done = events[i]["done"].get<uint64_t>();
        EXPECT_EQ(events[i]["total"], total);
    }
}

TEST_F(ModelStoreTest, ModelFileRefusesUnsafeNamesBeforeAnythingElse) {
    // No data folder yet and no registry request: the refusal comes first.
    const std::string names[] = {
        "../registry.json", "a..b",        "..", "sub/model.bin",
        "sub\\model.bin",   "/etc/passwd", "",   std::string("model\0.bin", 10)};
    for (const auto& name : names) {
        const auto file = fake.call("model_file", {{"pair", "deen"}, {"filename", name}});
        ASSERT_FALSE(file) << name;
        EXPECT_EQ(file.error(), "bad file name") << name;
    }
    // Neither the network nor the disk was touched for a refused name.
    EXPECT_EQ(peer.list_requests(), 0);
    EXPECT_FALSE(fs::exists(fake.models()));

    // A model short of one file is not served, not even its complete files.
    write_file(fake.folder(model) / model.files[0].filename, model.files[0].bytes);
    write_file(fake.folder(model) / model.files[1].filename, model.files[1].bytes);
    // Two of the three files are in place and the one asked for is among them, yet it is held back
    // until the model is complete.
    const auto early =
        fake.call("model_file", {{"pair", "deen"}, {"filename", model.files[0].filename}});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Model isn't downloaded yet.");

    write_file(fake.folder(model) / model.files[2].filename, model.files[2].bytes);
    const auto ready = fake.store.file("deen", model.files[2].filename);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(std::string(ready->begin(), ready->end()), model.files[2].bytes);
    // The name is harmless but belongs to no file, so the system's own error text comes through.
    const auto missing = fake.store.file("deen", "other.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(ModelStoreTest, InstalledListsPairFoldersAndEverythingInTheirVersions) {
    ASSERT_TRUE(fake.store.download("deen"));
    // An unfinished download counts, its ".part" file included; other entries do not.
    write_file(fake.models() / "enfil" / "0.9" / "model.enfil.part", std::string(123, 'p'));
    write_file(fake.models() / "enfil" / "1.0" / "lex.bin", std::string(7, 'l'));
    // Lies beside the version folders, not inside one, so its 1000 bytes are not counted. The next
    // three entries fail as pairs: upper case, too many letters, and not a folder.
    write_file(fake.models() / "enfil" / "stray.txt", std::string(1000, 's'));
    write_file(fake.models() / "ENFR" / "1.0" / "model.bin", std::string(1000, 'x'));
    write_file(fake.models() / "toolongpair" / "1.0" / "model.bin", std::string(1000, 'x'));
    write_file(fake.models() / "abcd", std::string(1000, 'f'));  // a file, not a folder

    const auto installed = fake.call("models_installed", Json::object());
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(installed->is_array());
    ASSERT_EQ(installed->size(), 2u);
    auto pairs = (*installed)[0].get<std::vector<std::string>>();
    // The order of a directory listing is not defined, so the names are sorted before they are
    // compared.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (std::vector<std::string>{"deen", "enfil"}));
    // 9000 bytes of the downloaded model and 130 of the unfinished one.
    EXPECT_EQ((*installed)[1], model.bytes() + 123 + 7);

    // Removing is idempotent and keeps the other pairs and the list.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fake.store.remove("enfil"));
    EXPECT_EQ((*fake.store.installed())[0], (Json::array({"deen"})));
    EXPECT_TRUE(fs::exists(fake.models() / "registry.json"));
}

TEST(ModelCommands, ABadPairIsRefusedByEveryCommandThatTakesOne) {
    TempDir root;
    ModelPeer peer;
    ModelsApp fake(root.path(), peer);
    for (const char* command : {"model_status", "model_download", "model_remove"}) {
        // Too short, with a separator, in upper case, and seven letters long.
        for (const char* pair : {"de", "de-en", "DEEN", "deenfrx"}) {
            const auto answer = fake.call(command, {{"pair", pair}});
            ASSERT_FALSE(answer) << command << " " << pair;
            EXPECT_EQ(answer.error(), "bad model pair") << command << " " << pair;
        }
    }
    // The file name is acceptable here, so the error can come only from the pair.
    const auto file = fake.call("model_file", {{"pair", "d"}, {"filename", "model.bin"}});
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "bad model pair");
    EXPECT_EQ(peer.list_requests(), 0);
}

TEST(ModelCommands, WithoutADataFolderNothingIsDownloaded) {
    TempDir root;
    ModelPeer peer;
    const GeneratedModel model = GeneratedModel::make("de", "en", "1.0");
    peer.set_records(model.records());
    peer.serve_model(model);
    FakeServices services;
    // The data folder is absent, while the config and temporary folders are there.
    FixedPaths paths(root.path() / "config", std::nullopt, root.path() / "tmp");
    ManualClock clock;
    App app(models_config(peer.url(), peer.attachments()), services.services(paths, clock), 1);
    ModelStore store(app);
    // Status still works from the list alone; it cannot find any files and so reports the model as
    // not downloaded.
    const auto status = store.status("deen");
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE((*status)["available"].get<bool>());
    EXPECT_FALSE((*status)["downloaded"].get<bool>());
    const auto download = store.download("deen");
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), "There is no data folder for offline models.");
    // The download gives up before it requests a file, as there is nowhere to put it.
    EXPECT_EQ(peer.all_file_requests(), 0);
}

}  // namespace
}  // namespace nelta
