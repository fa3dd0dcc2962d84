// The updater against real peers: manifests and artefacts over loopback HTTP, real tarballs
// unpacked by tar into a real install layout, and real processes standing in for a new version.
#include "core/updates.h"

#include <fcntl.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "tests/core/test_support.h"
#include "util/encoding.h"
#include "util/started_child.h"
#include "util/subprocess.h"

namespace nelta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The version laid out as installed and handed to the updater as the running one. The versions
// published below are chosen around it: 0.3.17 is a downgrade, while 0.3.19, 0.3.20 and 0.3.25 are
// newer. Changing it means changing the literal "0.3.18" paths and messages in the tests too.
constexpr const char* kCurrent = "0.3.18";

// Runs a command and fails the test with its error output unless it exits cleanly. The fatal
// assertions need a void function and return from this helper alone, so a caller carries on after
// a failure here.
void must_run(const std::vector<std::string>& argv) {
    auto ran = run_subprocess(argv, "");
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(ran->succeeded()) << ran->err;
}

// A version folder as the install holds it; `program` is the text of bin/nelta.
void lay_out_version(const fs::path& folder, const std::string& program) {
    write_file(folder / "bin" / "nelta", program);
    // Mode 0755, set on the file itself because a freshly written file is not executable. tar
    // records the mode, so the unpacked program can be started through "current".
    fs::permissions(folder / "bin" / "nelta", fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
    // This marker makes installation_of() see a user-level install. An archive whose marker says
    // something else, such as "deb", is refused at install.
    write_file(folder / "share" / "nelta" / "install-kind", "user\n");
    write_file(folder / "share" / "applications" / "nelta.desktop", "[Desktop Entry]\nName=Nelta\n");
}

// "nelta-<V>-linux-x86_64.tar.gz" with its one folder "nelta-<V>/"; `adjust` may change the
// folder before it is packed.
fs::path make_artefact(const fs::path& work, const std::string& version, const std::string& program,
                       const std::function<void(const fs::path&)>& adjust = {}) {
    // Each version has its own source folder, so several artefacts can be built in one work
    // folder. Building the same version twice reuses the folder and replaces the archive.
    const fs::path source = work / ("src-" + version);
    const fs::path folder = source / ("nelta-" + version);
    lay_out_version(folder, program);
    if (adjust) adjust(folder);
    const fs::path artefact = work / artefact_name(version);
    // With -C the member names start at "nelta-<V>/" and carry nothing of the temporary path. The
    // installer expects that one top folder.
    must_run({"tar", "-czf", artefact.string(), "-C", source.string(), "nelta-" + version});
    return artefact;
}

// An update store on loopback: manifests at /updates/latest.json and files under /files/. A
// file may be cut off partway (the length announced, the connection dropped).
class UpdatePeer {
public:
    UpdatePeer() {
        server_.Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++manifest_requests_;
            res.status = manifest_status_;
            res.set_content(manifest_, "application/json");
        });
        server_.Get("/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test changes the manifest and files
            // from its own, so both sides take mutex_.
            std::lock_guard lock(mutex_);
            const auto found = files_.find(req.matches[1].str());
            if (found == files_.end()) {
                res.status = 404;
                return;
            }
            // A copy, because a content provider runs after this handler has returned and let go
            // of the lock. By then a test may have replaced the entry in files_.
            const std::string bytes = found->second;
            if (!cut_at_) {
                res.set_content(bytes, "application/gzip");
                return;
            }
            const size_t cut = *cut_at_;
            // Announces the full length but delivers the first `cut` bytes. For a 1000-byte file
            // cut at 500, the first call writes bytes 0 to 499 and the next one, at offset 500,
            // returns false, which ends the connection with 500 bytes outstanding.
            res.set_content_provider(bytes.size(), "application/gzip",
                                     [bytes, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= cut) return false;  // drops the connection
                                         sink.write(bytes.data() + offset, cut - offset);
                                         return true;
                                     });
        });
        // Binding comes before the thread starts, so port_ is settled and origin() can be used as
        // soon as the constructor returns. The system picks the port, which lets several peers run
        // at once.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits for the listener, for about five seconds at most (1000 times 5 ms), so that a
        // test's first request, or an early stop(), does not come before the server runs.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    ~UpdatePeer() {
        // stop() makes listen_after_bind() return, which lets the thread end. The join must
        // follow, since destroying a joinable std::thread terminates the process, and the thread
        // still uses server_.
        server_.stop();
        thread_.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string endpoint() const { return origin() + "/updates/latest.json"; }

    void set_manifest(const Json& manifest, int status = 200) {
        std::lock_guard lock(mutex_);
        manifest_ = manifest.dump();
        manifest_status_ = status;
    }
    void set_file(const std::string& name, std::string bytes) {
        std::lock_guard lock(mutex_);
        files_[name] = std::move(bytes);
    }
    // Applies to all files served from now on and is never reset, so a test that needs a whole
    // download uses a peer on which this was not called.
    void cut_files_at(size_t bytes) {
        std::lock_guard lock(mutex_);
        cut_at_ = bytes;
    }
    // Counts requests that reached the manifest handler, failed statuses included. Tests use it to
    // prove that an endpoint was, or was not, asked.
    int manifest_requests() {
        std::lock_guard lock(mutex_);
        return manifest_requests_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::string manifest_ = "{}";
    int manifest_status_ = 200;
    std::map<std::string, std::string> files_;
    // Empty means that files are sent whole. A value is the number of bytes sent before the
    // connection drops.
    std::optional<size_t> cut_at_;
    int manifest_requests_ = 0;
};

// An address nothing listens on: a port that was just free.
std::string dead_endpoint() {
    // Binding to port 0 lets the system choose a free port, and getsockname() reads which one it
    // chose. The socket never listens and is closed again, so a connection to that port is refused
    // at once instead of timing out.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/updates/latest.json";
}

// A complete manifest with a single entry, under this build's platform. `url` may be absolute,
// rooted or relative, since the parser resolves it against the endpoint it came from.
Json manifest_for(const std::string& version, const std::string& url, const std::string& signature) {
    return Json{{"version", version},
                {"notes", "Fixes."},
                {"pub_date", "2025-01-01T00:00:00Z"},
                {"platforms", {{kUpdatePlatform, {{"url", url}, {"signature", signature}}}}}};
}

// The trusted comment that goes into a signature. It is what ties the signed bytes to one file
// name and one version: for 0.3.19 it ends in "version:0.3.19", and a download compares both with
// what the manifest claims.
std::string comment_for(const std::string& version) {
    return "timestamp:1735689600 file:" + artefact_name(version) + " version:" + version;
}

// Counts direct children, hidden ones such as ".incoming-*" included, so it also shows up
// leftovers. The folder must exist: the iterator throws otherwise.
size_t entries_in(const fs::path& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

// An install of 0.3.18 at <dir>/lib/nelta, an update store, and the signing key.
class UpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "lib" / "nelta";
        lay_out_version(root / "versions" / kCurrent, "#!/bin/sh\nexit 0\n");
        // The link's target is relative, so it resolves from `root` to versions/0.3.18. The tests
        // compare this exact text with read_symlink(), and installs and rollbacks are expected to
        // write the same form.
        fs::create_directory_symlink(std::string("versions/") + kCurrent, root / "current");
        fs::create_directories(temp);
        fs::create_directories(work);
    }

    // Publishes an artefact for `version` signed with `signing` (the comment naming `signed_as`).
    void publish(const std::string& version, const std::string& program = "#!/bin/sh\nexit 0\n",
                 std::optional<std::string> signed_as = std::nullopt,
                 const minisign::SecretKey* signing = nullptr) {
        const fs::path artefact = make_artefact(work, version, program);
        auto signature = minisign::sign_file(signing ? *signing : key, artefact,
                                             comment_for(signed_as.value_or(version)));
        ASSERT_TRUE(signature) << signature.error();
        peer.set_file(artefact_name(version), read_file(artefact));
        // The rooted address is resolved against the endpoint, so the artefact is fetched from
        // this same peer whatever port it got.
        peer.set_manifest(manifest_for(version, "/files/" + artefact_name(version), *signature));
        // Kept so that a test can put a genuine signature into a manifest that makes a different
        // claim.
        last_signature = *signature;
    }

    // Builds an updater over the fixture's install, peer and temporary folder. An empty
    // `build_key` stands for the fixture's own public key, so a test that wants a build without a
    // key passes a blank " " instead. The root is given for a user install and left empty for the
    // other kinds.
    Updater updater(InstallKind kind = InstallKind::User, std::string build_key = "") {
        return Updater(Updater::Options{
            .endpoints = {peer.endpoint()},
            .key = build_key.empty() ? minisign::public_key_line(key.public_key()) : build_key,
            .current_version = kCurrent,
            .installation = {kind, kind == InstallKind::User ? root : fs::path()},
            .temp_base = temp,
        });
    }

    Result<UpdateManifest> fetched() { return fetch_update_manifest(HttpClient(), {peer.endpoint()}, 15s); }

    // Downloads without an Updater, so a test can hand in a manifest or key of its own and see the
    // check's exact error. The empty last argument means no progress reports.
    Result<std::unique_ptr<DownloadedUpdate>> download(const UpdateManifest& manifest,
                                                       const minisign::PublicKey& with) {
        return download_update(HttpClient(), manifest, with, kCurrent, temp, {});
    }

    // Declared first because root, temp and work are derived from its path. Members are destroyed
    // in reverse order, so the peer stops before the folder goes.
    TempDir dir;
    fs::path root;
    fs::path temp = dir.path() / "tmp";
    fs::path work = dir.path() / "work";
    // A fresh key pair for each test. The updater gets the public half unless a test passes
    // another key.
    minisign::SecretKey key = minisign::generate_key();
    UpdatePeer peer;
    std::string last_signature;
};

TEST(UpdateVersions, ComparedNumberByNumber) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    for (const Case& c : {Case{"0.3.19", "0.3.18", true}, Case{"0.3.18", "0.3.18", false},
                          Case{"0.3.17", "0.3.18", false}, Case{"0.10.0", "0.9.9", true},
                          Case{"0.3.18.1", "0.3.18", true}, Case{"0.3.18.0", "0.3.18", false},
                          Case{"1", "0.99.99", true}, Case{"0.3.x", "0.3.18", false},
                          Case{"", "0.3.18", false}, Case{"0.3.19-beta", "0.3.18", false},
                          Case{"0..19", "0.3.18", false}}) {
        EXPECT_EQ(version_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    }
}

TEST(UpdateManifests, AddressesSignaturesAndRefusals) {
    // Addresses resolve as in a browser: a bare name replaces "latest.json", a leading "/" keeps
    // just the scheme and host, and a full address stands as it is.
    const std::string base = "https://updates.example.org/nelta/updates/latest.json";
    const std::string sig = "untrusted comment: x\nRUQ=\ntrusted comment: y\nAA==";
    auto relative = parse_update_manifest(manifest_for("0.3.19", "nelta-0.3.19-linux-x86_64.tar.gz", sig).dump(), base);
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(relative->url, "https://updates.example.org/nelta/updates/nelta-0.3.19-linux-x86_64.tar.gz");
    EXPECT_EQ(relative->file_name, "nelta-0.3.19-linux-x86_64.tar.gz");
    EXPECT_EQ(relative->signature, sig);
    EXPECT_EQ(relative->notes, "Fixes.");

    // The query stays in the address that is requested but is left out of the file name, which has
    // to match the name in the signature's trusted comment.
    auto rooted = parse_update_manifest(manifest_for("0.3.19", "/files/a.tar.gz?x=1", base64_encode(sig)).dump(), base);
    ASSERT_TRUE(rooted) << rooted.error();
    EXPECT_EQ(rooted->url, "https://updates.example.org/files/a.tar.gz?x=1");
    EXPECT_EQ(rooted->file_name, "a.tar.gz");
    EXPECT_EQ(rooted->signature, sig);  // the Base64 form decoded

    auto unsigned_entry = parse_update_manifest(manifest_for("0.3.19", "https://cdn.example.org/a.tar.gz", "").dump(), base);
    ASSERT_TRUE(unsigned_entry);  // refused at download, by name
    EXPECT_EQ(unsigned_entry->url, "https://cdn.example.org/a.tar.gz");
    EXPECT_EQ(unsigned_entry->signature, "");

    Json other_platform = manifest_for("0.3.19", "a.tar.gz", sig);
    // Moves the entry to another platform's name. The document stays well formed, so the refusal
    // comes from there being no entry for this platform.
    other_platform["platforms"] = {{"windows-x86_64", other_platform["platforms"][kUpdatePlatform]}};
    // Each of these breaks one thing: the JSON, its top-level type, the version, the platform, an
    // empty address, an unsupported scheme, an address ending in "/" and so without a file name,
    // and a signature that is neither minisign text nor its Base64 form.
    for (const std::string& bad : {std::string("not json"), std::string("[]"),
                                   manifest_for("x.y", "a.tar.gz", sig).dump(),
                                   other_platform.dump(),
                                   manifest_for("0.3.19", "", sig).dump(),
                                   manifest_for("0.3.19", "ftp://example.org/a.tar.gz", sig).dump(),
                                   manifest_for("0.3.19", "files/", sig).dump(),
                                   manifest_for("0.3.19", "a.tar.gz", "not a signature").dump()}) {
        EXPECT_FALSE(parse_update_manifest(bad, base)) << bad;
    }
}

// Covers two ways to fail, no connection at all and an HTTP error with a valid JSON body, before
// the endpoint that works. The request counts show that each live endpoint was asked once.
TEST_F(UpdatesTest, EndpointsAreTriedInOrderPastADeadOne) {
    UpdatePeer missing;  // answers, but has no manifest
    missing.set_manifest(Json{{"message", "No such endpoint."}}, 404);
    publish("0.3.19");
    const std::vector<std::string> endpoints = {dead_endpoint(), missing.endpoint(), peer.endpoint()};
    auto manifest = fetch_update_manifest(HttpClient(), endpoints, 15s);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "0.3.19");
    EXPECT_EQ(manifest->url, peer.origin() + "/files/" + artefact_name("0.3.19"));
    EXPECT_EQ(missing.manifest_requests(), 1);
    EXPECT_EQ(peer.manifest_requests(), 1);

    // The first that answers is used: the later ones are not asked.
    auto first = fetch_update_manifest(HttpClient(), {peer.endpoint(), missing.endpoint()}, 15s);
    ASSERT_TRUE(first);
    // Still 1 from the first fetch, which proves that this second fetch stopped at the peer.
    EXPECT_EQ(missing.manifest_requests(), 1);

    // None answers: each one's failure is named.
    auto none = fetch_update_manifest(HttpClient(), {endpoints[0], missing.endpoint()}, 15s);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find(endpoints[0] + ": "), std::string::npos) << none.error();
    EXPECT_NE(none.error().find(missing.endpoint() + ": HTTP 404"), std::string::npos) << none.error();
}

TEST_F(UpdatesTest, SignatureChecksBeforeAnythingIsKept) {
    publish("0.3.19");
    auto manifest = fetched();
    ASSERT_TRUE(manifest) << manifest.error();
    const minisign::PublicKey pub = key.public_key();

    {
        auto good = download(*manifest, pub);
        ASSERT_TRUE(good) << good.error();
        const fs::path folder = (*good)->folder();
        EXPECT_EQ(folder.parent_path(), temp);
        // The folder is open to its owner alone, so other users on the machine can neither read
        // nor swap the file between the check and the install.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(read_file((*good)->file()), read_file(work / artefact_name("0.3.19")));
    }
    EXPECT_EQ(entries_in(temp), 0u) << "the download is removed with its object";

    // Each case spoils the served file or a copy of the manifest, and expects the exact message.
    // The messages differ by cause, so a case cannot pass because some other check happened to
    // fail first.
    struct Case {
        const char* what;
        std::function<void(UpdateManifest&)> change;
        std::string expected;
    };
    const minisign::SecretKey other = minisign::generate_key();
    const std::vector<Case> cases = {
        {"tampered artefact",
         [&](UpdateManifest&) {
             std::string bytes = read_file(work / artefact_name("0.3.19"));
             // Flips one bit in the middle of the file. The length is unchanged, so the signature
             // is what catches it.
             bytes[bytes.size() / 2] ^= 0x20;
             peer.set_file(artefact_name("0.3.19"), bytes);
         },
         "The update's signature is not valid: the signature does not match the file."},
        {"unsigned",
         [](UpdateManifest& m) { m.signature.clear(); },
         "The update is not signed."},
        {"signature text mangled",
         [](UpdateManifest& m) { m.signature = "untrusted comment: x\nnonsense\n"; },
         "The update's signature cannot be read: not a minisign signature."},
        {"trusted comment rewritten",
         [](UpdateManifest& m) {
             // "version:0.3.19" is 14 characters long and so is its replacement, which leaves the
             // rest of the signature text in place. minisign signs the trusted comment too, so
             // this edit is noticed even though the file is intact.
             const size_t at = m.signature.find("version:0.3.19");
             m.signature.replace(at, 14, "version:0.3.20");
         },
         "The update's signature is not valid: the signature's trusted comment has been altered."},
        {"signed with another key",
         [&](UpdateManifest& m) {
             // A signature that is correct in itself, over the right file with the right comment,
             // but made with a key this build does not hold. The message names both key ids.
             auto signature = minisign::sign_file(other, work / artefact_name("0.3.19"), comment_for("0.3.19"));
             m.signature = *signature;
         },
         "The update's signature is not valid: the signature was made with another key (" +
             minisign::key_id_text(other.key_id) + ", expected " + minisign::key_id_text(key.key_id) + ")."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the true artefact back, because the first case replaced the served file. Without
        // this the later cases would fail on the tampered bytes and not on their own change.
        peer.set_file(artefact_name("0.3.19"), read_file(work / artefact_name("0.3.19")));
        UpdateManifest changed = *manifest;
        c.change(changed);
        auto refused = download(changed, pub);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.expected);
        EXPECT_EQ(entries_in(temp), 0u) << "nothing is left behind";
    }
}

// The bytes and the signature are genuine here, so the cryptographic check passes. What refuses
// the update is the comparison of the trusted comment with the manifest's file name and version.
TEST_F(UpdatesTest, ATamperedManifestCannotPassAnOldArtefactOffAsNew) {
    // 0.3.19's artefact, validly signed as 0.3.19, offered as 0.3.25 under 0.3.25's name.
    publish("0.3.19");
    const std::string old_artefact = read_file(work / artefact_name("0.3.19"));
    peer.set_file(artefact_name("0.3.25"), old_artefact);
    peer.set_manifest(manifest_for("0.3.25", "/files/" + artefact_name("0.3.25"), last_signature));
    auto manifest = fetched();
    ASSERT_TRUE(manifest);
    auto refused = download(*manifest, key.public_key());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update's signature is for " + artefact_name("0.3.19") +
                                   " 0.3.19, not for " + artefact_name("0.3.25") + " 0.3.25.");
    // The same artefact under its own name but a higher version.
    peer.set_manifest(manifest_for("0.3.25", "/files/" + artefact_name("0.3.19"), last_signature));
    auto relabelled = download(*fetched(), key.public_key());
    ASSERT_FALSE(relabelled);
    EXPECT_NE(relabelled.error().find("not for " + artefact_name("0.3.19") + " 0.3.25"), std::string::npos);
}

// An old release has a valid signature for ever, so the signature cannot keep it out. The download
// itself compares versions, and does not rely on check() having done so.
TEST_F(UpdatesTest, ADowngradeIsRefusedEvenWhenSigned) {
    publish("0.3.17");
    auto manifest = fetched();
    ASSERT_TRUE(manifest);
    auto refused = download(*manifest, key.public_key());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Nelta 0.3.17 is not newer than this version (0.3.18); it was not installed.");
    // Calls the check directly with a version equal to the current one. The signature's comment
    // says 0.3.17, so it disagrees with this manifest as well, yet the version is what gets
    // reported.
    auto same = verify_update(key.public_key(), [&] {
        UpdateManifest m = *manifest;
        m.version = kCurrent;
        return m;
    }(), work / artefact_name("0.3.17"), kCurrent);
    ASSERT_FALSE(same);
    EXPECT_NE(same.error().find("not newer"), std::string::npos);

    // The updater offers nothing older or equal.
    Updater updates = updater();
    auto checked = updates.check(15s);
    ASSERT_TRUE(checked) << checked.error();
    // Finding nothing newer is a success with an empty value, not an error. The download below is
    // refused because no update was found.
    EXPECT_FALSE(checked->has_value());
    auto nothing = updates.download({});
    ASSERT_FALSE(nothing);
}

TEST_F(UpdatesTest, ADownloadCutMidwayFailsAndLeavesNothing) {
    // Large enough to arrive in several pieces.
    publish("0.3.19", "#!/bin/sh\n# " + std::string(400000, 'n') + "\nexit 0\n");
    const size_t size = read_file(work / artefact_name("0.3.19")).size();
    // Half of the packed size, not of the script's length: the repeated letters compress to very
    // little.
    peer.cut_files_at(size / 2);
    auto manifest = fetched();
    ASSERT_TRUE(manifest);
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    auto cut = download_update(HttpClient(), *manifest, key.public_key(), kCurrent, temp,
                               [&](std::uint64_t got, std::optional<std::uint64_t> total) {
                                   reports.emplace_back(got, total);
                               });
    ASSERT_FALSE(cut);
    // rfind(text, 0) looks at position 0 alone, so a result of 0 means "starts with". The rest of
    // the message depends on how the connection ended.
    EXPECT_EQ(cut.error().rfind("Couldn't download the update: ", 0), 0u) << cut.error();
    EXPECT_EQ(entries_in(temp), 0u);
    ASSERT_FALSE(reports.empty());
    // The total comes from the announced length, so it is known from the first report although the
    // rest never arrives.
    EXPECT_EQ(reports.front().second, std::optional<std::uint64_t>(size));
    EXPECT_LE(reports.back().first, size / 2);
}

// The contract for a progress bar: a first report of 0, counts that never go down, and a last one
// equal to the total.
TEST_F(UpdatesTest, DownloadReportsProgressToTheWholeLength) {
    publish("0.3.19", "#!/bin/sh\n# " + std::string(300000, 'p') + "\nexit 0\n");
    Updater updates = updater();
    auto checked = updates.check(15s);
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->version, "0.3.19");
    std::vector<std::uint64_t> received;
    std::optional<std::uint64_t> total;
    auto version = updates.download([&](std::uint64_t got, std::optional<std::uint64_t> all) {
        received.push_back(got);
        total = all;
    });
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, "0.3.19");
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, read_file(work / artefact_name("0.3.19")).size());
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received.front(), 0u);
    EXPECT_EQ(received.back(), *total);
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    // The updater holds the verified download between download() and install(), so exactly one
    // folder is there in the meantime.
    EXPECT_EQ(entries_in(temp), 1u);
    auto installed = updates.install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(entries_in(temp), 0u) << "the download is removed once installed";
}

TEST_F(UpdatesTest, InstallSwitchesTheLinkAndRollBackRestoresIt) {
    publish("0.3.19", "#!/bin/sh\necho new\n");
    Updater updates = updater();
    // A true result says that the check worked, not that something was found. The download on the
    // next line fails if nothing was.
    ASSERT_TRUE(updates.check(15s));
    ASSERT_TRUE(updates.download({}));
    auto installed = updates.install();
    ASSERT_TRUE(installed) << installed.error();
    // Two forms of the earlier version: here the link's target, "versions/0.3.18", and in the
    // "previous" file the bare number with a newline, "0.3.18".
    EXPECT_EQ(installed->previous, "versions/0.3.18");
    EXPECT_EQ(installed->target, "versions/0.3.19");
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.19"));
    EXPECT_EQ(read_file(root / "current" / "bin" / "nelta"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(read_file(root / "current" / "share" / "nelta" / "install-kind"), "user\n");
    // No half-made link remains beside the real one once the switch is done.
    EXPECT_FALSE(fs::exists(root / "current.new"));
    EXPECT_EQ(read_file(root / "previous"), "0.3.18\n") << "as the install script names it";
    ASSERT_TRUE(updates.installed());
    // The running version is untouched beside it; only the two versions are there.
    EXPECT_TRUE(fs::exists(root / "versions" / kCurrent / "bin" / "nelta"));
    EXPECT_EQ(entries_in(root / "versions"), 2u);
    // The installed program knows its install.
    const Installation found = installation_of(fs::canonical(root / "current" / "bin" / "nelta"));
    EXPECT_EQ(found.kind, InstallKind::User);
    EXPECT_EQ(fs::canonical(found.root), fs::canonical(root));

    // Going back points the link at 0.3.18 again, deletes the 0.3.19 folder and restores
    // "previous" to what it was before the install, here absent.
    ASSERT_TRUE(updates.roll_back_installed());
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.18"));
    EXPECT_FALSE(fs::exists(root / "versions" / "0.3.19"));
    // symlink_status() does not follow links, so even a dangling link left under this name would
    // fail the test.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "previous"))) << "there was none before";
    EXPECT_FALSE(updates.installed());
}

TEST_F(UpdatesTest, TheCurrentAndThePreviousVersionAreKept) {
    // Installed earlier by the install script: two older versions, the last of them previous,
    // and what an interrupted install left.
    lay_out_version(root / "versions" / "0.3.16", "#!/bin/sh\n");
    lay_out_version(root / "versions" / "0.3.17", "#!/bin/sh\n");
    write_file(root / "previous", "0.3.17\n");
    write_file(root / "versions" / ".incoming-Ab12Cd" / "archive.tar.gz", "half");

    publish("0.3.19");
    Updater updates = updater();
    ASSERT_TRUE(updates.check(15s));
    ASSERT_TRUE(updates.download({}));
    ASSERT_TRUE(updates.install());
    EXPECT_EQ(read_file(root / "previous"), "0.3.18\n");
    // Until the new version has started, going back needs what was there.
    ASSERT_TRUE(updates.roll_back_installed());
    // install() overwrote this with 0.3.18, so going back to 0.3.17 needs the old content
    // remembered. The older folders must still exist too, which is why nothing is pruned before
    // finish_installed().
    EXPECT_EQ(read_file(root / "previous"), "0.3.17\n");
    for (const char* kept : {"0.3.16", "0.3.17", "0.3.18"}) EXPECT_TRUE(fs::exists(root / "versions" / kept)) << kept;

    // A different version, because 0.3.19 was rolled back and this updater does not offer it
    // again.
    publish("0.3.20");
    ASSERT_TRUE(updates.check(15s));
    ASSERT_TRUE(updates.download({}));
    ASSERT_TRUE(updates.install());
    // Confirms the install and prunes. The current 0.3.20 and the previous 0.3.18 stay, while
    // 0.3.16, 0.3.17 and the ".incoming-" leftover go.
    ASSERT_TRUE(updates.finish_installed());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root / "versions")) left.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"0.3.18", "0.3.20"}));
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.20"));
    EXPECT_EQ(read_file(root / "previous"), "0.3.18\n");
    EXPECT_FALSE(updates.installed());
}

TEST_F(UpdatesTest, TheInstallIsChangedByOneAtATime) {
    publish("0.3.19");
    Updater updates = updater();
    ASSERT_TRUE(updates.check(15s));
    ASSERT_TRUE(updates.download({}));
    // The install script holds this lock while it runs (flock on ".lock").
    const int script = ::open((root / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(script, 0);
    // A flock lock belongs to the open file description, so it also conflicts with a second open
    // of the file in this same process. That is why the test can play the install script without
    // starting another one.
    ASSERT_EQ(::flock(script, LOCK_EX | LOCK_NB), 0);
    auto refused = updates.install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Another installation of Nelta is in progress; try again when it has finished.");
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.18"));
    // The refusal comes before anything is unpacked: the installed version is still alone. Pruning
    // takes the same lock and is refused as well.
    EXPECT_EQ(entries_in(root / "versions"), 1u);
    EXPECT_FALSE(prune_versions(root));
    ::close(script);

    ASSERT_TRUE(updates.download({}));
    auto installed = updates.install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.19"));
}

TEST_F(UpdatesTest, ANewVersionThatFailsToStartLeavesTheOldOneInPlace) {
    // The new version exits at once, as a broken build would.
    publish("0.3.19", "#!/bin/sh\nexit 3\n");
    Updater updates = updater();
    ASSERT_TRUE(updates.check(15s));
    ASSERT_TRUE(updates.download({}));
    ASSERT_TRUE(updates.install());
    // Started through the link, as a restart would be. The exit is noticed directly, so the 20
    // seconds are not waited out.
    auto started = start_and_await_started(root / "current" / "bin" / "nelta", {}, 20s);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "it exited with code 3 before it started");
    ASSERT_TRUE(updates.roll_back_installed());
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.18"));
    EXPECT_EQ(read_file(root / "current" / "bin" / "nelta"), "#!/bin/sh\nexit 0\n");
}

// The updater remembers the version it rolled back. Without that, each background check would
// fetch and offer the same broken release again.
TEST_F(UpdatesTest, AVersionThatDidNotStartIsDroppedAndNotOfferedAgain) {
    publish("0.3.19", "#!/bin/sh\nexit 3\n");
    Updater updates = updater();
    ASSERT_TRUE(updates.check(15s));
    ASSERT_TRUE(updates.download({}));
    ASSERT_TRUE(updates.install());
    // A background check and download while the new version is starting.
    ASSERT_TRUE(updates.check(15s));
    auto meanwhile = updates.download({});
    ASSERT_FALSE(meanwhile);
    EXPECT_EQ(meanwhile.error(), "Nelta 0.3.19 is being installed.");

    ASSERT_TRUE(updates.roll_back_installed());
    EXPECT_EQ(entries_in(temp), 0u) << "no download is kept";
    auto again = updates.check(15s);
    // Unlike "nothing newer", which is an empty success, this is an error, so the user is told why
    // the release is held back. The failed check leaves no update behind, hence the message from
    // download() below.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Nelta 0.3.19 could not start earlier, so it is not offered again.");
    auto download = updates.download({});
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error(), "No update was found: check for updates first.");

    // A later version is offered as usual.
    publish("0.3.20");
    auto later = updates.check(15s);
    ASSERT_TRUE(later) << later.error();
    ASSERT_TRUE(later->has_value());
    EXPECT_EQ((*later)->version, "0.3.20");
    auto fetched_later = updates.download({});
    ASSERT_TRUE(fetched_later) << fetched_later.error();
    EXPECT_EQ(*fetched_later, "0.3.20");
}

TEST_F(UpdatesTest, ArchivesThatReachOutsideTheirFolderAreRefused) {
    // Makes an `adjust` function that plants a link at share/escape. The target is captured by
    // value because the inner function outlives the argument it was made from.
    const auto link = [](const std::string& target) {
        return [target](const fs::path& folder) {
            fs::create_symlink(target, folder / "share" / "escape");
        };
    };
    struct Case {
        const char* what;
        std::function<fs::path()> make;
    };
    const std::string v = "0.3.19";
    const std::vector<Case> cases = {
        {"a member above its folder",
         [&] {
             const fs::path artefact = make_artefact(work, v, "#!/bin/sh\n");
             const fs::path extra = work / "evil";
             write_file(extra, "x");
             // -P keeps tar from stripping the ".." parts, and the transform renames the one
             // member "evil" to "nelta-0.3.19/../../evil". Unpacked inside root/versions that
             // would land at root/evil, two levels above the version's own folder.
             must_run({"tar", "-czPf", artefact.string(), "-C", (work / ("src-" + v)).string(),
                       "nelta-" + v, "--transform", "s,^evil$,nelta-" + v + "/../../evil,", "-C",
                       work.string(), "evil"});
             return artefact;
         }},
        {"an absolute link", [&] { return make_artefact(work, v, "#!/bin/sh\n", link("/etc/passwd")); }},
        {"a link out of the folder", [&] { return make_artefact(work, v, "#!/bin/sh\n", link("../../../outside")); }},
        {"another top folder",
         [&] {
             // The archive has the right file name, but its top folder belongs to a different
             // version.
             const fs::path other = work / "other" / "nelta-9.9.9";
             lay_out_version(other, "#!/bin/sh\n");
             const fs::path artefact = work / artefact_name(v);
             must_run({"tar", "-czf", artefact.string(), "-C", (work / "other").string(), "nelta-9.9.9"});
             return artefact;
         }},
        {"not a user-level install",
         [&] {
             return make_artefact(work, v, "#!/bin/sh\n", [](const fs::path& folder) {
                 write_file(folder / "share" / "nelta" / "install-kind", "deb\n");
             });
         }},
        {"no program",
         [&] {
             return make_artefact(work, v, "#!/bin/sh\n",
                                  [](const fs::path& folder) { fs::remove(folder / "bin" / "nelta"); });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty folder. Otherwise the share/escape link of an earlier
        // case would still be in the reused source folder, and creating the next one would throw.
        fs::remove_all(work);
        fs::create_directories(work);
        const fs::path artefact = c.make();
        UpdateManifest manifest{v, "", "", peer.origin() + "/files/" + artefact_name(v), artefact_name(v), ""};
        fs::create_directories(temp / "held");
        fs::copy_file(artefact, temp / "held" / artefact_name(v), fs::copy_options::overwrite_existing);
        // Built by hand over a prepared folder and passed straight to install_update(), so no
        // signature check takes part. The refusals come from the install step's own look at the
        // archive, which must hold even for a validly signed one.
        DownloadedUpdate held(temp / "held", manifest);
        auto refused = install_update(root, held);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().rfind("The update was refused: ", 0), 0u) << refused.error();
        EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.18"));
        // The unpacking folder must be gone as well, since a hidden leftover would be counted
        // here.
        EXPECT_EQ(entries_in(root / "versions"), 1u) << "nothing is left beside the installed version";
        EXPECT_FALSE(fs::exists(dir.path() / "lib" / "evil"));
        EXPECT_FALSE(fs::exists(root / "evil"));
    }
}

// The kind of install is judged before the key: the first two cases have a valid key, because
// updater() fills it in for "", and are still refused for their kind. check(), download() and
// install() each give the same reason as unavailable_reason().
TEST_F(UpdatesTest, OnlyAUserInstallWithAKeyIsUpdated) {
    publish("0.3.19");
    struct Case {
        const char* what;
        InstallKind kind;
        std::string key;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"build tree", InstallKind::BuildTree, "", kUpdatesUnavailable},
        {"system package", InstallKind::Package, "", kUpdatesFromPackageManager},
        {"no key", InstallKind::User, " ", kNoUpdateKey},
        {"unreadable key", InstallKind::User, "RWQ", "This build's update key is not valid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Updater updates = updater(c.kind, c.key);
        // The views hear the same reason up front and check nothing.
        EXPECT_EQ(updates.unavailable_reason(), c.expected);
        auto checked = updates.check(15s);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), c.expected);
        auto downloaded = updates.download({});
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error(), c.expected);
        auto installed = updates.install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.expected);
    }
    // The refusal comes before any network use, which the peer's count confirms across all four
    // cases.
    EXPECT_EQ(peer.manifest_requests(), 0) << "nothing is even asked for";
    EXPECT_EQ(updater(InstallKind::User).unavailable_reason(), std::nullopt);
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.18"));
    EXPECT_EQ(entries_in(temp), 0u);
}

// The kind is read from ../share/nelta/install-kind, seen from the program's bin folder. The
// program itself need not exist, as the "usr" case shows, and where there is no marker the answer
// is a build tree.
TEST_F(UpdatesTest, TheInstallKindComesFromBesideTheProgram) {
    EXPECT_EQ(installation_of(root / "versions" / kCurrent / "bin" / "nelta").kind, InstallKind::User);
    // Four steps up from the program: bin, 0.3.18, versions, then the root that holds "current".
    EXPECT_EQ(installation_of(root / "versions" / kCurrent / "bin" / "nelta").root, root);
    const fs::path system = dir.path() / "usr";
    write_file(system / "share" / "nelta" / "install-kind", "deb\n");
    EXPECT_EQ(installation_of(system / "bin" / "nelta").kind, InstallKind::Package);
    EXPECT_EQ(installation_of(dir.path() / "build" / "src" / "shell" / "nelta").kind, InstallKind::BuildTree);
}

// The new version's side of the restart, with small scripts standing in for it.
class StartedChildTest : public ::testing::Test {
protected:
    // Writes an executable shell script. Reusing a name replaces the earlier script.
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = dir.path() / name;
        write_file(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    TempDir dir;
};

TEST_F(StartedChildTest, ReportsStartedExitedOrSilent) {
    // Reports, then runs on: success, and it is still running afterwards.
    const fs::path pid_file = dir.path() / "pid";
    auto started = start_and_await_started(
        script("good", "echo $$ > '" + pid_file.string() + "'\n[ \"$2\" = \"--started-fd=3\" ] || exit 9\n"
                       "echo started >&3\nexec 3>&-\nsleep 30\n"),
        {"--minimized"}, 20s);
    ASSERT_TRUE(started) << started.error();
    const pid_t good = std::stoi(read_file(pid_file));
    EXPECT_EQ(::kill(good, 0), 0) << "the started program runs on";
    ::kill(-good, SIGKILL);  // its session's group, its sleep included

    auto exited = start_and_await_started(script("exits", "exit 4\n"), {}, 20s);
    ASSERT_FALSE(exited);
    EXPECT_EQ(exited.error(), "it exited with code 4 before it started");

    // Closing the descriptor without writing to it does not count as a start. The wait goes on to
    // the exit and reports its code, even when that is 0.
    auto closed = start_and_await_started(script("closes", "exec 3>&-\nexit 0\n"), {}, 20s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "it exited with code 0 before it started");

    // Silent past the limit: ended, not left running.
    const fs::path silent_pid = dir.path() / "silent";
    auto silent = start_and_await_started(
        script("silent", "echo $$ > '" + silent_pid.string() + "'\nexec sleep 60\n"), {}, 300ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().rfind("it did not report that it started within", 0), 0u) << silent.error();
    const pid_t stuck = std::stoi(read_file(silent_pid));
    // Signal 0 merely tests for existence and still succeeds on a zombie, so this also requires
    // that the child was reaped before the call returned.
    EXPECT_NE(::kill(stuck, 0), 0) << "the silent program was ended";

    auto missing = start_and_await_started(dir.path() / "nowhere", {}, 20s);
    EXPECT_FALSE(missing);
}

// Whether a process is still there (a zombie waiting for its reaper counts as gone). Waits a
// little for a killed one to go: the signal is sent, its end follows.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The line reads "123 (sleep) Z ...", and the name may itself contain spaces or brackets,
        // so the last ')' is the one to count from. In this example it is at index 10 and the
        // state letter at index 12.
        const size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z'))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(StartedChildTest, AVersionThatDoesNotStartTakesWhatItStartedWithIt) {
    // A program's helpers stay in its group; one that is dropped must not leave them running.
    struct Case {
        const char* what;
        std::string body;
        std::chrono::milliseconds limit;
        std::string expected;
    };
    const fs::path helper_pid = dir.path() / "helper";
    // The helper closes its copy of descriptor 3, so it does not keep the report open. "$!" is its
    // pid. A non-interactive shell leaves background jobs in its own process group, which is how
    // ending the group reaches them.
    const std::string helper = "sleep 60 3>&- &\necho $! > '" + helper_pid.string() + "'\n";
    const std::vector<Case> cases = {
        {"silent past the limit", helper + "wait\n", 300ms, "it did not report that it started within"},
        {"exits at once", helper + "exit 1\n", 20s, "it exited with code 1 before it started"},
        // The helper holds the report open after the program has gone.
        {"exits, its helper holding the report", "sleep 60 &\necho $! > '" + helper_pid.string() + "'\nexit 2\n", 20s,
         "it exited with code 2 before it started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the pid of the previous case, so that a script which never got as far as writing
        // its own cannot be mistaken for one that did.
        fs::remove(helper_pid);
        auto result = start_and_await_started(script("helpers", c.body), {}, c.limit);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << result.error();
        const pid_t left = std::stoi(read_file(helper_pid));
        EXPECT_TRUE(gone_soon(left)) << "the helper was ended with it";
        // If a helper did survive, it is killed here so that it does not outlast the test by up to
        // a minute.
        if (!gone_soon(left)) ::kill(left, SIGKILL);
    }
}

// The child's half of the start report: the argument is recognised, removed from the list so that
// normal parsing never sees it, and the descriptor is used once to report.
TEST(StartedFd, TakenFromTheArguments) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::vector<std::string> args = {"--minimized", "--started-fd=" + std::to_string(ends[1])};
    const auto fd = take_started_fd(args);
    ASSERT_TRUE(fd);
    EXPECT_EQ(*fd, ends[1]);
    EXPECT_EQ(args, std::vector<std::string>{"--minimized"});
    // pipe() creates its ends without this flag, so finding it set shows that take_started_fd()
    // did it.
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0) << "nothing started later inherits it";
    report_started(*fd);
    char buffer[16] = {};
    // "started" and its newline make 8 bytes. The buffer is zeroed and larger than that, so the
    // text is terminated for the comparison below.
    EXPECT_EQ(::read(ends[0], buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer), "started\n");
    ::close(ends[0]);

    // One value is not a number and the other is standard output, which must not be taken for the
    // report. Both are refused, and both are still removed from the arguments.
    std::vector<std::string> bad = {"--started-fd=x", "--started-fd=1"};
    EXPECT_FALSE(take_started_fd(bad));
    EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace nelta
