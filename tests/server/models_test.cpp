// The self-hosted model registry: records worked out from the files an operator lays out, and the
// files themselves, over real HTTP without an API key; nothing outside the listed files is served.
#include "server/models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "raw_connection.h"
#include "server_process.h"
#include "util/encoding.h"

namespace nelta::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The standard fixes the output of mt19937, so one seed gives the same bytes on every platform.
// Each draw gives its low eight bits, so zero bytes and line ends turn up too, which a transfer in
// text mode would spoil.
std::string generated_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// Replaces a file that is already there. The stream is a temporary that closes at the end of its
// statement, so the bytes have been handed to the system before a test asks the service for them.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives each test a fresh service told to read `models`, a folder inside a temporary root. The
// service keeps its data directory elsewhere, so a test can put files beside the models folder as
// well as in it.
class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nelta-models-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
        root = ::mkdtemp(pattern.data());
        models = root / "models";
        fs::create_directories(models);
        server =
            std::make_unique<ServerProcess>(NELTA_SERVER_PATH, "test-anon-key",
                                            std::vector<std::string>{"--models", models.string()});
    }
    void TearDown() override {
        // The service ends before its folder goes, so it never sees the files vanish while it
        // runs.
        server.reset();
        fs::remove_all(root);
    }

    // The records as a client without an API key gets them.
    Json records() const {
        const auto answer = server->get(kModelRecordsRoute, "", false);
        // The ASSERT macros return without a value, so a helper that returns one has to use EXPECT
        // and carry on.
        EXPECT_EQ(answer.status, 200) << answer.body;
        const Json body = body_json(answer);
        EXPECT_TRUE(body.is_object() && body["data"].is_array()) << answer.body;
        return body.value("data", Json::array());
    }
    // Takes the location just as a record gives it, so a test can follow a record to its file as a
    // client would.
    HttpResponse attachment(const std::string& location) const {
        return server->get(std::string(kModelAttachmentsRoute) + "/" + location, "", false);
    }

    fs::path root;
    fs::path models;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ModelRegistryTest, RecordsDescribeEveryFileWithItsRealSizeAndHash) {
    // The map sorts by path, which is also the order the records are expected in. The files cover
    // an empty one, one of 3145733 bytes that fills no whole number of blocks, a second version of
    // one pair and a target language of three letters.
    const std::map<std::string, std::string> files = {
        {"deen/1.0/lex.50.50.deen.s2t.bin", generated_bytes(1000, 1)},
        {"deen/1.0/model.deen.intgemm.alphas.bin", generated_bytes(3 * 1024 * 1024 + 5, 2)},
        {"deen/1.0/vocab.deen.spm", generated_bytes(700, 3)},
        {"deen/1.1a1/model.deen.intgemm.alphas.bin", generated_bytes(10, 4)},
        {"enfil/2.0/trgvocab.enfil.spm", ""},
    };
    for (const auto& [path, bytes] : files) write_file(models / path, bytes);

    const Json data = records();
    ASSERT_EQ(data.size(), files.size());
    size_t i = 0;
    for (const auto& [path, bytes] : files) {  // in the order pair, version, name
        // The size check above stops the test if records are missing, so this index stays in
        // range.
        const Json& record = data[i++];
        const fs::path relative(path);
        const std::string pair = relative.begin()->string();
        const std::string version = std::next(relative.begin())->string();
        const std::string name = relative.filename().string();
        // The first two letters are the source language and the rest is the target: "enfil" splits
        // into "en" and "fil".
        EXPECT_EQ(record["fromLang"], pair.substr(0, 2)) << path;
        EXPECT_EQ(record["toLang"], pair.substr(2)) << path;
        EXPECT_EQ(record["version"], version) << path;
        // The type is the name up to its first dot, so "lex.50.50.deen.s2t.bin" gives "lex".
        EXPECT_EQ(record["fileType"], name.substr(0, name.find('.'))) << path;
        const Json& file = record["attachment"];
        EXPECT_EQ(file["filename"], name) << path;
        EXPECT_EQ(file["size"], bytes.size()) << path;
        EXPECT_EQ(file["hash"], sha256_hex(bytes)) << path;
        EXPECT_EQ(file["location"], "translations-models/" + path) << path;

        const auto served = attachment(file["location"].get<std::string>());
        EXPECT_EQ(served.status, 200) << path;
        EXPECT_EQ(served.body.size(), bytes.size()) << path;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary.
        EXPECT_TRUE(served.body == bytes) << path;
        EXPECT_EQ(served.header("Content-Type").value_or(""), "application/octet-stream");
        EXPECT_EQ(served.header("Content-Length").value_or(""), std::to_string(bytes.size())) << path;
    }
}

TEST_F(ModelRegistryTest, OnlyPlainNamesInPairFoldersAreListed) {
    // The one file that must be listed, so an empty answer cannot pass for correct filtering.
    write_file(models / "deen/1.0/model.deen.bin", "m");
    const char* left_out[] = {
        "deen/1.0/.hidden.bin",     // hidden
        "deen/1.0/lex.deen.part",   // still being copied in
        "deen/1.0/vocab deen.spm",  // a space
        "deen/1.0 beta/model.deen.bin", "deen/.old/model.deen.bin",
        "deen/model.deen.bin",      // not in a version folder
        "DEEN/1.0/model.deen.bin",  // not a pair
        "de-en/1.0/model.deen.bin",     "deenfra/1.0/model.deen.bin", "notes.txt",
    };
    for (const char* path : left_out) write_file(models / path, "x");
    // A folder whose name would do for a file must not be listed either.
    fs::create_directories(models / "deen" / "1.0" / "folder.bin");

    const Json data = records();
    ASSERT_EQ(data.size(), 1u) << data.dump();
    EXPECT_EQ(data[0]["attachment"]["location"], "translations-models/deen/1.0/model.deen.bin");
    // Being left out of the records is not enough: asking for the path directly must fail as well.
    for (const char* path : left_out) {
        std::string location = std::string("translations-models/") + path;
        // A space is no part of an address: it travels as %20.
        for (size_t at = location.find(' '); at != std::string::npos; at = location.find(' '))
            location.replace(at, 1, "%20");
        EXPECT_EQ(attachment(location).status, 404) << path;
    }
}

TEST_F(ModelRegistryTest, NothingOutsideTheListedFilesIsServed) {
    // One file may be served, one lies beside the models folder and one in the service's own data
    // directory. The words in the last two are what the answers are searched for.
    write_file(models / "deen/1.0/model.deen.bin", "model");
    write_file(root / "secret.txt", "secret");
    write_file(server->data_dir() / "outbox.jsonl", "codes");
    // Sent by hand: an HTTP library would tidy the dots away before sending.
    const std::string targets[] = {
        "/attachments/translations-models/deen/1.0/../../../../secret.txt",
        "/attachments/translations-models/deen/1.0/%2e%2e/%2e%2e/%2e%2e/%2e%2e/secret.txt",
        "/attachments/translations-models/deen/1.0/..%2f..%2f..%2f..%2fsecret.txt",
        "/attachments/../data/outbox.jsonl",
        "/attachments/",
        "/attachments/translations-models/deen/1.0/model.deen.bin/",
        "/attachments//translations-models/deen/1.0/model.deen.bin",
    };
    for (const std::string& target : targets) {
        RawConnection connection(server->port());
        ASSERT_TRUE(connection.connected());
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        bool sent = false;
        const std::string answer = connection.exchange(
            [&] {
                // exchange() asks for another piece once the last has gone out, and an empty one
                // ends the sending, so the request goes out just once.
                if (sent) return std::string();
                sent = true;
                return request;
            },
            5s);
        // rfind from position 0 matches only at the start, so the status line itself must say 404.
        EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << target << "\n" << answer.substr(0, 200);
        // Some targets contain this word themselves, so an answer that repeats the address fails
        // here too.
        EXPECT_EQ(answer.find("secret"), std::string::npos) << target;
        EXPECT_EQ(answer.find("codes"), std::string::npos) << target;
    }
    // The listed file still comes back by its plain address, so the refusals above are not a
    // service that refuses everything.
    EXPECT_EQ(attachment("translations-models/deen/1.0/model.deen.bin").body, "model");
}

TEST_F(ModelRegistryTest, ChangesToTheFolderShowWithoutARestart) {
    // An empty folder is a normal state and gives an empty list, not an error.
    EXPECT_EQ(records(), Json::array());
    const fs::path file = models / "enfr/1.0/vocab.enfr.spm";
    write_file(file, "first");
    Json data = records();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["attachment"]["hash"], sha256_hex("first"));

    // The new text has 15 bytes where the old had 5, so a hash, size or body kept from the first
    // request would show.
    write_file(file, "the second text");
    data = records();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["attachment"]["hash"], sha256_hex("the second text"));
    EXPECT_EQ(data[0]["attachment"]["size"], 15);
    EXPECT_EQ(attachment("translations-models/enfr/1.0/vocab.enfr.spm").body, "the second text");

    fs::remove(file);
    // The pair and version folders are still there, but without a file they give no record.
    EXPECT_EQ(records(), Json::array());
    EXPECT_EQ(attachment("translations-models/enfr/1.0/vocab.enfr.spm").status, 404);
}

// Stands outside the fixture because that one always passes --models; here the service gets no
// such option.
TEST(ModelRegistryDefaults, TheDataDirectorysModelsFolderServesWithoutTheOption) {
    ServerProcess server(NELTA_SERVER_PATH);
    EXPECT_EQ(body_json(server.get(kModelRecordsRoute, "", false)),
              (Json{{"data", Json::array()}}));
    // Written while the service runs, so the default folder must pick up new files without a
    // restart too.
    write_file(server.data_dir() / "models/esen/1.0/lex.esen.bin", "lex");
    const Json body = body_json(server.get(kModelRecordsRoute, "", false));
    ASSERT_EQ(body["data"].size(), 1u);
    EXPECT_EQ(body["data"][0]["fromLang"], "es");
    EXPECT_EQ(body["data"][0]["fileType"], "lex");
    // The other routes still want their key.
    EXPECT_EQ(server.get("/functions/v1/translate/pairs", "", false).status, 401);
}

}  // namespace
}  // namespace nelta::server::testing
