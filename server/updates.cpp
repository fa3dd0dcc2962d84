/*
 * Signs a release tarball, stores it in the updates folder and serves that folder over HTTP.
 * Publishing checks its input before it touches the folder, then writes the artefact, its
 * signature and the manifest in that order, so the manifest is the last thing to change. The
 * folder is the one link between the two halves: the route handlers read it on each request, so a
 * new release needs no signal to a running server.
 */
#include "server/updates.h"

#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "server/guarded_server.h"
#include "server/http_util.h"
#include "server/meter.h"
#include "util/files.h"
#include "util/json.h"
#include "util/minisign.h"
#include "util/tarball.h"

namespace nelta::server {

namespace fs = std::filesystem;

namespace {

// Used twice in publish_update, as the end of the artefact's name and as the key under "platforms"
// in the manifest.
constexpr const char* kPlatform = "linux-x86_64";

// The version becomes part of a file name and of a folder name, so digits and single inner dots
// are the whole alphabet: "0.3.19" passes; "1..2", ".1" and "1.0-rc1" do not.
bool version_text(const std::string& version) {
    if (version.empty() || version.size() > 64 || version.front() == '.' || version.back() == '.')
        return false;
    bool dot = false;
    for (const char c : version) {
        if (c == '.') {
            if (dot) return false;
            dot = true;
        } else if (c >= '0' && c <= '9') {
            dot = false;
        } else {
            return false;
        }
    }
    return true;
}

// Refusing a leading dot keeps out ".." as well as the hidden ".incoming" copy that publish_update
// makes.
bool plain_name(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_' || c == '+';
    });
}

// Every member lies in "nelta-<version>/".
Status check_tarball(const fs::path& artefact, const std::string& version) {
    const std::string top = "nelta-" + version;
    auto members = tarball_members(artefact, std::chrono::seconds(120));
    if (!members) return fail(artefact.string() + " is not a gzip tarball (" + members.error() + ")");
    // An empty list has no member outside the folder, so it would pass the next check.
    if (members->empty()) return fail(artefact.string() + " is empty");
    // This also ties the content to the version: a tarball holding "nelta-0.3.18/" cannot be
    // published as 0.3.19.
    if (const auto outside = member_outside(*members, top))
        return fail("the tarball must hold one folder, " + top + "/, and nothing outside it (found " + *outside + ")");
    return {};
}

}  // namespace

// rfind from position 0 matches at the start or not at all, so "/x/updates/" and a bare "/updates"
// are both false.
bool is_update_path(const std::string& path) { return path.rfind("/updates/", 0) == 0; }

fs::path updates_folder(const fs::path& data_dir) { return data_dir / "updates"; }

Result<PublishedUpdate> publish_update(const fs::path& data_dir, const fs::path& artefact,
                                       const std::string& version, const fs::path& key_file) {
    if (!version_text(version)) return fail("--version needs a version like 0.3.19");
    // sodium_init returns 1 when the library is already running, so a negative value alone means
    // failure.
    if (sodium_init() < 0) return fail("libsodium could not start");
    auto key_text = read_regular_file(key_file);
    if (!key_text) return fail("cannot read the key file " + key_file.string());
    auto key = minisign::parse_secret_key(*key_text);
    // Wiped before the parse result is looked at, so the key text is cleared from this buffer on
    // the failure path too.
    sodium_memzero(key_text->data(), key_text->size());
    if (!key) return fail(key_file.string() + ": " + key.error());
    if (!fs::is_regular_file(artefact)) return fail(artefact.string() + " is not a file");
    if (auto checked = check_tarball(artefact, version); !checked) return fail(checked.error());

    const fs::path folder = updates_folder(data_dir);
    create_private_directories(folder);
    const std::string name = "nelta-" + version + "-" + kPlatform + ".tar.gz";
    // Copied beside its final name and renamed, so a client never downloads half of it.
    const fs::path incoming = folder / ("." + name + ".incoming");
    std::error_code error;
    // Overwriting lets a run succeed after an interrupted one has left its incoming copy behind.
    fs::copy_file(artefact, incoming, fs::copy_options::overwrite_existing, error);
    if (error) return fail("cannot copy " + artefact.string() + ": " + error.message());
    fs::rename(incoming, folder / name, error);
    if (error) {
        fs::remove(incoming, error);
        return fail("cannot store the update: " + error.message());
    }
    // One clock reading serves both the trusted comment and pub_date, so the two agree.
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    // Signs the stored copy, not the caller's file, so the signature covers the bytes clients
    // download.
    auto signature = minisign::sign_file(*key, folder / name,
                                         "timestamp:" + std::to_string(seconds) + " file:" + name +
                                             " version:" + version);
    if (!signature) return fail(signature.error());
    if (auto written = replace_file(folder / (name + ".minisig"), *signature); !written)
        return fail("cannot write the signature: " + written.error());
    // The address is relative to the manifest's own, so it holds behind any host name.
    const Json manifest = {{"version", version},
                           {"notes", ""},
                           {"pub_date", iso_time(seconds)},
                           {"platforms", {{kPlatform, {{"url", name}, {"signature", *signature}}}}}};
    if (auto written = replace_file(folder / "latest.json", manifest.dump(2) + "\n"); !written)
        return fail("cannot write the manifest: " + written.error());
    return PublishedUpdate{version, name, minisign::key_id_text(key->key_id)};
}

void install_update_routes(const fs::path& folder, GuardedServer& server) {
    server.get(kUpdateManifestRoute, [folder](const httplib::Request&, httplib::Response& res) {
        const auto manifest = read_regular_file(folder / "latest.json");
        if (!manifest) return send_json(res, 404, Json{{"message", "No update has been published."}});
        // Caches may keep the manifest but must revalidate it before use, so a new release is not
        // hidden behind an old copy.
        res.set_header("Cache-Control", "no-cache");
        res.set_content(*manifest, "application/json");
    });
    server.get("/updates/([^/]+)", [folder](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1].str();
        // The size test must come first: for a shorter name the subtraction would wrap round and
        // compare would throw. Being strict, it also refuses a bare ".tar.gz".
        const bool artefact = name.size() > 7 && name.compare(name.size() - 7, 7, ".tar.gz") == 0;
        const bool signature = name.size() > 8 && name.compare(name.size() - 8, 8, ".minisig") == 0;
        // "nelta-0.3.19-linux-x86_64.tar.gz.minisig" counts as a signature, not an artefact,
        // because the ending decides. "latest.json" has neither ending and gets a 404 here, so the
        // manifest needs its own route above.
        if (!plain_name(name) || (!artefact && !signature))
            return send_json(res, 404, Json{{"message", "No such file."}});
        send_file(res, folder / name, artefact ? "application/gzip" : "text/plain");
    });
}

}  // namespace nelta::server
