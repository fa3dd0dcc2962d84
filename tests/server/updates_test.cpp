// Self-hosted updates: publishing signs with the operator's minisign key, and the service answers
// the manifest and the artefact to anyone, with no API key.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server_fixture.h"
#include "util/encoding.h"
#include "util/minisign.h"
#include "util/subprocess.h"

namespace nelta::server::testing {
namespace {

namespace fs = std::filesystem;

// Runs the server program's publish-update command against the data directory of a server that is
// already running, then fetches the results over HTTP. SetUp makes a fresh minisign key pair,
// tarball builds an archive with the folder layout a release needs, and publish signs and stores
// it, so a publication must become visible without a restart. One test follows a good archive
// through to verification with the minisign tool; the other checks that refused publications leave
// no manifest behind.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary that closes at the end of its statement, so the text is on file before
// a program started next reads it.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A failure of run_subprocess itself fails the test here and yields an empty result. How the
// program ended is left to the caller, because the refusal test expects it to fail.
SubprocessOutput run(const std::vector<std::string>& argv) {
    auto ran = run_subprocess(argv, "");
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : SubprocessOutput{};
}

class UpdatesTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The scratch folder lies beside the data directory, not in it, so keys and archives stay
        // out of what the server keeps.
        work = server->data_dir().parent_path() / "work";
        fs::create_directories(work);
        pub = work / "update.pub";
        key = work / "update.key";
        // -W makes a key without a password, so that publishing can run with nobody there to type
        // one. If this fails, the test body is skipped.
        ASSERT_TRUE(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()}).succeeded());
        // The secret key's line must never show in the service's log or an admin message.
        const std::string text = read_text(key);
        // The key file's first line is a comment and the second holds the key, so the text taken
        // runs from after the first newline to just before the next.
        const size_t at = text.find('\n') + 1;
        secret(text.substr(at, text.find('\n', at) - at));
    }

    // A tarball with one folder `top` holding a program.
    fs::path tarball(const std::string& top, const std::string& name = "built.tar.gz") {
        write_text(work / "src" / top / "bin" / "nelta", "#!/bin/sh\nexit 0\n");
        write_text(work / "src" / top / "share" / "nelta" / "install-kind", "user\n");
        // With the default name a second call overwrites the first archive, so a test must finish
        // comparing with the old one before it builds another.
        const fs::path out = work / name;
        // -C makes the archive's paths start at the top folder instead of the scratch folder;
        // publishing checks that folder against the version.
        EXPECT_TRUE(run({"tar", "-czf", out.string(), "-C", (work / "src").string(), top}).succeeded());
        fs::remove_all(work / "src");
        return out;
    }

    // The result is returned unchecked, since callers want both successes and refusals.
    SubprocessOutput publish(const fs::path& file, const std::string& version, const fs::path& key_file) {
        return run({NELTA_SERVER_PATH, "admin", "publish-update", file.string(), "--version", version,
                    "--key", key_file.string(), "--data-dir", server->data_dir().string()});
    }

    fs::path work, pub, key;
};

TEST_F(UpdatesTest, PublishedUpdateIsServedAndVerifiesWithTheTool) {
    // Nothing published yet.
    const HttpResponse none = server->get("/updates/latest.json", "", /*with_key=*/false);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(body_json(none)["message"], "No update has been published.");

    const fs::path artefact = tarball("nelta-0.3.19");
    const SubprocessOutput published = publish(artefact, "0.3.19", key);
    ASSERT_TRUE(published.succeeded()) << published.err;
    const auto key_id = minisign::key_id_text(minisign::parse_public_key(read_text(pub))->key_id);
    // The public name is built from the version and the platform; the local archive is called
    // built.tar.gz.
    EXPECT_EQ(published.out, "published nelta-0.3.19-linux-x86_64.tar.gz (version 0.3.19, key " + key_id +
                                 ") at /updates/latest.json\n");

    // Public: no API key needed for either.
    const HttpResponse manifest = server->get("/updates/latest.json", "", /*with_key=*/false);
    ASSERT_EQ(manifest.status, 200) << manifest.body;
    const Json doc = body_json(manifest);
    EXPECT_EQ(doc["version"], "0.3.19");
    const Json& entry = doc["platforms"]["linux-x86_64"];
    EXPECT_EQ(entry["url"], "nelta-0.3.19-linux-x86_64.tar.gz");
    // This is the whole text of a .minisig file, not just its base64 line, so it can be written
    // out and given to the tool as it is.
    const std::string signature = entry["signature"].get<std::string>();

    const HttpResponse file = server->get("/updates/nelta-0.3.19-linux-x86_64.tar.gz", "", false);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.body, read_text(artefact));

    // The tool verifies what the service signed, and the signed comment names version and file.
    const fs::path fetched = work / "fetched.tar.gz";
    const fs::path sig = work / "fetched.tar.gz.minisig";
    write_text(fetched, file.body);
    write_text(sig, signature);
    const SubprocessOutput verified =
        run({"minisign", "-V", "-p", pub.string(), "-m", fetched.string(), "-x", sig.string()});
    EXPECT_TRUE(verified.succeeded()) << verified.err;
    EXPECT_NE(verified.out.find("file:nelta-0.3.19-linux-x86_64.tar.gz version:0.3.19"), std::string::npos)
        << verified.out;
    // The signature file is served beside it too.
    EXPECT_EQ(server->get("/updates/nelta-0.3.19-linux-x86_64.tar.gz.minisig", "", false).body, signature);

    // A later publication replaces the manifest; the earlier artefact stays downloadable.
    ASSERT_TRUE(publish(tarball("nelta-0.3.20"), "0.3.20", key).succeeded());
    EXPECT_EQ(body_json(server->get("/updates/latest.json", "", false))["version"], "0.3.20");
    EXPECT_EQ(server->get("/updates/nelta-0.3.19-linux-x86_64.tar.gz", "", false).status, 200);

    // Nothing else in the data directory is reachable this way.
    for (const std::string& path : {"/updates/latest.json.tmp", "/updates/..%2Fnelta-server.sqlite",
                                    "/updates/nelta-server.sqlite", "/updates/.nelta-0.3.19-linux-x86_64.tar.gz.incoming"}) {
        // %2F is an encoded slash: decoded too late to be checked, it would lead up out of the
        // updates folder.
        EXPECT_EQ(server->get(path, "", false).status, 404) << path;
    }
}

TEST_F(UpdatesTest, PublishingRefusesWhatItCannotSignOrServe) {
    const fs::path good = tarball("nelta-0.3.19");
    // An encrypted key: minisign's key file with the password marker set.
    const std::string text = read_text(key);
    const size_t at = text.find('\n') + 1;
    // Only the two bytes that name the key derivation are changed, to "Sc" for scrypt; the length
    // and the rest stay as the tool wrote them, so the refusal must come from the marker.
    std::string bytes = *base64_decode(text.substr(at, text.find('\n', at) - at));
    bytes[2] = 'S';
    bytes[3] = 'c';
    const fs::path encrypted = work / "encrypted.key";
    write_text(encrypted, text.substr(0, at) + base64_encode(bytes) + "\n");

    struct Case {
        const char* what;
        fs::path file;
        std::string version;
        fs::path key_file;
        std::string message;
    };
    // Each row differs in one argument from a publication that would succeed: the good archive,
    // 0.3.19 and the unencrypted key. The fifth keeps the archive but asks for 0.3.20, so its
    // nelta-0.3.19 folder no longer fits.
    const std::vector<Case> cases = {
        {"encrypted key", good, "0.3.19", encrypted, "encrypted with a password"},
        {"public key given", good, "0.3.19", pub, "not a minisign secret key"},
        {"missing key", good, "0.3.19", work / "nowhere.key", "cannot read the key file"},
        {"bad version", good, "0.3.19-rc", key, "--version needs a version like 0.3.19"},
        {"folder of another version", good, "0.3.20", key, "one folder, nelta-0.3.20/"},
        {"not a tarball", pub, "0.3.19", key, "is not a gzip tarball"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SubprocessOutput refused = publish(c.file, c.version, c.key_file);
        EXPECT_FALSE(refused.succeeded());
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        for (const std::string& s : secrets) EXPECT_EQ(refused.err.find(s), std::string::npos);
    }
    // One check after the loop covers all the rows, since a manifest left by any of them would be
    // served here.
    EXPECT_EQ(server->get("/updates/latest.json", "", false).status, 404) << "nothing was published";
}

}  // namespace
}  // namespace nelta::server::testing
