// Updates of a user-level install: the manifest from the first update endpoint that answers,
// the artefact downloaded into a private temporary folder and checked against the build's
// minisign key, unpacked beside the running version, and the "current" link switched to it (and
// back again when the new version does not start).
//
// Layout of a user-level install (root = <prefix>/lib/nelta), shared with the install script:
//   versions/<V>/bin/nelta, versions/<V>/share/nelta/install-kind ("user"), …
//   current -> versions/<V>   (relative; switched by renaming "current.new" over it)
//   previous                  a file naming the version in use before the last switch ("<V>\n")
//   .lock                     held (flock) by whoever changes the install
// Two versions are kept, the current and the previous one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.h"
#include "util/minisign.h"
#include "util/result.h"

namespace nelta {

inline constexpr const char* kUpdatePlatform = "linux-x86_64";
inline constexpr const char* kUpdatesUnavailable = "Updates come with your build.";
inline constexpr const char* kNoUpdateKey = "This build has no update key.";
inline constexpr const char* kUpdatesFromPackageManager =
    "Nelta was installed from a system package: updates come from the package manager.";

enum class InstallKind { BuildTree, User, Package };

struct Installation {
    InstallKind kind = InstallKind::BuildTree;
    // The user-level install's root; empty for the other kinds.
    std::filesystem::path root;
};

// Told by <directory of the executable>/../share/nelta/install-kind: "user" (the root is three
// folders above the executable's), "deb", or no file (a build tree).
Installation installation_of(const std::filesystem::path& executable);

// Dotted decimal numbers ("0.3.19"); none for anything else.
std::optional<std::vector<unsigned>> parse_version(std::string_view text);
// True when both are versions and `candidate` is the greater.
bool version_newer(std::string_view candidate, std::string_view current);

// The artefact's file name for a version: "nelta-<V>-linux-x86_64.tar.gz".
std::string artefact_name(std::string_view version);

// One version on offer, for this platform.
struct UpdateManifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;        // absolute
    std::string file_name;  // the last segment of the url
    std::string signature;  // the .minisig text
};

// {"version", "notes", "pub_date", "platforms": {"<platform>": {"url", "signature"}}}; a url
// without a scheme is taken relative to the manifest's own address. The signature may be the
// .minisig text or its Base64.
Result<UpdateManifest> parse_update_manifest(std::string_view body, const std::string& manifest_url,
                                             const std::string& platform = kUpdatePlatform);

// Asks each endpoint in order until one answers with a manifest; all of them together get
// `limit`. Fails with every endpoint's failure when none answers.
Result<UpdateManifest> fetch_update_manifest(const HttpClient& http,
                                             const std::vector<std::string>& endpoints,
                                             std::chrono::milliseconds limit);

// A downloaded, verified artefact in a private temporary folder, removed with the object.
class DownloadedUpdate {
public:
    DownloadedUpdate(std::filesystem::path dir, UpdateManifest manifest);
    ~DownloadedUpdate();
    DownloadedUpdate(const DownloadedUpdate&) = delete;
    DownloadedUpdate& operator=(const DownloadedUpdate&) = delete;

    const UpdateManifest& manifest() const { return manifest_; }
    const std::filesystem::path& folder() const { return dir_; }
    std::filesystem::path file() const { return dir_ / manifest_.file_name; }

private:
    std::filesystem::path dir_;
    UpdateManifest manifest_;
};

// Bytes received so far and the whole length when the server said it.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Checks that the signature is by `key` over the file and that its trusted comment names the
// manifest's version and file ("version:<V>" and "file:<name>", among other words), and that the
// version is newer than `current_version`.
Status verify_update(const minisign::PublicKey& key, const UpdateManifest& manifest,
                     const std::filesystem::path& file, const std::string& current_version);

// Downloads the artefact into a new private folder under `temp_base` and verifies it; on any
// failure the folder is gone again.
Result<std::unique_ptr<DownloadedUpdate>> download_update(const HttpClient& http,
                                                          const UpdateManifest& manifest,
                                                          const minisign::PublicKey& key,
                                                          const std::string& current_version,
                                                          const std::filesystem::path& temp_base,
                                                          const DownloadProgress& progress);

// The version folder "current" points at ("versions/0.3.18"), as written in the link.
Result<std::string> current_target(const std::filesystem::path& root);
// Points "current" at `target` (relative to the root) in one rename.
Status switch_current(const std::filesystem::path& root, const std::string& target);
// The version named in "previous"; none without one.
std::optional<std::string> previous_version(const std::filesystem::path& root);

struct InstalledUpdate {
    std::filesystem::path root;
    std::string version;
    std::string target;    // "versions/<new>"
    std::string previous;  // what "current" pointed at before
    std::string earlier;   // the version "previous" named before (empty: there was none)
};

// Unpacks the artefact beside the installed versions (refusing entries that leave its folder,
// links that point outside it, and anything but folders, files and links), checks that it is a
// user-level install of the manifest's version, moves it to versions/<V> and switches "current".
Result<InstalledUpdate> install_update(const std::filesystem::path& root,
                                       const DownloadedUpdate& update);

// Points "current" (and "previous") back where they were and removes the new version's folder.
Status roll_back(const InstalledUpdate& installed);

// Removes every version folder but the current and the previous one's, and what interrupted
// installs left behind, so that updates do not fill the disk.
Status prune_versions(const std::filesystem::path& root);

// The window shell's updater for the views: check, download, install, and what was installed for
// the restart. Each step fails with the text the views show. Thread-safe.
class Updater {
public:
    struct Options {
        std::vector<std::string> endpoints;
        std::string key;  // the build's public key, as configured
        std::string current_version;
        Installation installation;
        std::filesystem::path temp_base;  // where private download folders are made
    };

    explicit Updater(Options options);
    ~Updater();

    // None when the offered version is not newer than this one.
    Result<std::optional<UpdateManifest>> check(std::chrono::milliseconds limit);
    // Downloads and verifies the version the last check found; the version.
    Result<std::string> download(const DownloadProgress& progress);
    // Installs the downloaded version; the download is removed either way.
    Result<InstalledUpdate> install();
    // The installed version waiting for the restart, if any.
    std::optional<InstalledUpdate> installed() const;
    // After the new version failed to start: the old one becomes current again, any download
    // is dropped, and that version is not offered again by this process.
    Status roll_back_installed();
    // After the new version started: the versions before the previous one are removed.
    Status finish_installed();

    const Installation& installation() const { return options_.installation; }
    // Why this installation does not update itself (a build tree, a system package, no usable
    // key), in words for the user; none when it does.
    std::optional<std::string> unavailable_reason() const;

private:
    Result<minisign::PublicKey> usable_key() const;

    Options options_;
    HttpClient http_;
    mutable std::mutex mutex_;  // guards the three below, never held across the network
    std::optional<UpdateManifest> found_;
    std::shared_ptr<DownloadedUpdate> downloaded_;
    std::optional<InstalledUpdate> installed_;
    std::optional<std::string> failed_version_;  // installed once, and it did not start
    std::mutex download_mutex_;  // one download at a time
};

}  // namespace nelta
