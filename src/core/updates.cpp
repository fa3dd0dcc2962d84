/*
 * Finds, downloads, verifies and installs newer versions of the program, and can go back to the
 * one before. An update passes as a manifest from fetch_update_manifest to download_update, which
 * checks the file's signature, and then to install_update, which unpacks it under "versions" and
 * turns the "current" link. After that, roll_back undoes the switch or prune_versions deletes what
 * is no longer needed. Changes to the install folder happen under a lock file. Updater puts these
 * steps behind one key check and keeps the found, downloaded, installed and failed versions
 * between calls, guarded by mutex_.
 */
#include "core/updates.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "util/encoding.h"
#include "util/files.h"
#include "util/json.h"
#include "util/subprocess.h"
#include "util/tarball.h"

namespace nelta {

namespace fs = std::filesystem;

namespace {

// Tells the two accepted forms of a manifest signature apart: text that starts with this is used
// as it is, anything else is decoded as Base64 first and must then start with it.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// A download may be large and slow, but never endless.
constexpr std::chrono::minutes kDownloadLimit{30};
constexpr std::chrono::seconds kConnectLimit{15};
// Given separately to the listing of the archive and to its unpacking, so an install can spend
// twice this long on the archive.
constexpr std::chrono::seconds kUnpackLimit{180};

std::string trimmed(std::string text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && space(text[start])) ++start;
    return text.substr(start);
}

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Accepts a name only if it is a single path component: '/' is not among the allowed characters,
// and empty, "." and ".." are refused. Callers rely on this when they join the name to a folder or
// compare it with a folder's name.
bool plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_' || c == '+' || c == '~';
    });
}

// The scheme and host part of an absolute address ("https://example.org"), or empty.
std::string origin_of(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const size_t path = url.find('/', scheme + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

Result<std::string> resolve_url(const std::string& url, const std::string& base) {
    if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return url;
    if (url.find("://") != std::string::npos || url.rfind("//", 0) == 0)
        return fail("the update's address is not an http or https address");
    const std::string origin = origin_of(base);
    if (origin.empty()) return fail("the update's address is not absolute");
    if (!url.empty() && url[0] == '/') return origin + url;
    std::string directory = base.substr(0, base.find_first_of("?#"));
    directory = directory.substr(0, directory.rfind('/') + 1);
    if (directory.size() <= origin.size()) directory = origin + "/";
    return directory + url;
}

std::string last_segment(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    // The origin is cut off first; otherwise an address without a path would give its host as the
    // file name. Such an address gives an empty name here, which plain_file_name refuses.
    const size_t origin = origin_of(path).size();
    path = path.substr(origin);
    return path.substr(path.rfind('/') + 1);
}

// The value of each "key:value" word of a trusted comment (words split at blanks).
std::optional<std::string> comment_field(const std::string& comment, std::string_view key) {
    std::istringstream words(comment);
    std::string word;
    std::optional<std::string> value;
    while (words >> word) {
        // The size test comes first because word[key.size()] needs a character behind the key. For
        // the key "file", "file:a.tar.gz" gives "a.tar.gz", while "filename:x" is passed over
        // because ':' does not follow the key.
        if (word.size() > key.size() && word.compare(0, key.size(), key) == 0 &&
            word[key.size()] == ':') {
            // The same key twice with different values names nothing for sure.
            std::string found = word.substr(key.size() + 1);
            if (value && *value != found) return std::nullopt;
            value = found;
        }
    }
    return value;
}

// mkdtemp writes the chosen name over the six X's, so the pattern has to be a writable string, and
// it makes the folder accessible to its owner only. The caller has to remove the folder.
Result<fs::path> private_folder(const fs::path& base, const std::string& prefix) {
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail("cannot create a folder in " + base.string() + ": " + system_error_text(errno));
    return fs::path(pattern);
}

// The first line of a program's error output, for a message.
std::string first_line(const std::string& text) {
    const std::string line = trimmed(text.substr(0, text.find('\n')));
    return line.empty() ? "unknown error" : line;
}

// Compares the paths as text, without reading the disk. With the folder "/t/top",
// "/t/top/bin/../lib" normalises to "/t/top/lib" and is inside, while "/t/top/../x" becomes
// "/t/x", whose relative form starts with ".." and is refused. The folder itself counts as inside.
// An empty relative path means the two cannot be related, as with one absolute and one relative
// path.
bool inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty()) return false;
    const auto first = relative.begin();
    return first == relative.end() || (*first != ".." && relative.is_relative());
}

// After unpacking: only folders, files and links that stay inside `top`.
Status check_unpacked(const fs::path& top) {
    std::error_code error;
    // Links to folders are not followed with these options, so the walk stays in the unpacked
    // tree; the links are judged by their targets below.
    fs::recursive_directory_iterator it(top, fs::directory_options::none, error), end;
    if (error) return fail("cannot read the unpacked update: " + error.message());
    for (; it != end; it.increment(error)) {
        if (error) return fail("cannot read the unpacked update: " + error.message());
        const fs::path& path = it->path();
        // symlink_status looks at the entry itself. The plain status call would describe a link's
        // target, and the link test below would never match.
        const auto status = fs::symlink_status(path, error);
        if (error) return fail("cannot read the unpacked update: " + error.message());
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(path, error);
            // A relative link counts from the folder that holds it, hence parent_path(). In
            // top/bin, a link to "../lib/x" means top/lib/x and passes, while "../../x" leaves top
            // and is refused.
            if (error || target.is_absolute() || !inside(path.parent_path() / target, top))
                return fail("the update holds a link that points outside it: " +
                            path.lexically_relative(top).string());
        } else if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
            return fail("the update holds something that is not a file: " +
                        path.lexically_relative(top).string());
        }
    }
    return {};
}

// Refuses an update that could not carry on as a user install: bin/nelta must be a regular file
// its owner can execute (lstat, so a link does not count), and install-kind must say "user".
// installation_of reads that same file, so with another word there the new version would no longer
// see itself as a user install.
Status check_user_install(const fs::path& top) {
    struct stat info {};
    const fs::path program = top / "bin" / "nelta";
    if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return fail("the update has no program (bin/nelta)");
    const auto kind = read_regular_file(top / "share" / "nelta" / "install-kind");
    if (!kind || trimmed(*kind) != "user") return fail("the update is not a user-level install");
    return {};
}

}  // namespace

// Reads the kind from the install-kind file beside the program's bin folder. For a user install
// the root is three levels above bin: <root>/versions/1.2.0/bin/nelta gives <root>. The path must
// therefore name the version folder; one that goes through the "current" link is a level shorter
// and would give the folder above the root. A missing file or an unknown word gives a default
// Installation.
Installation installation_of(const fs::path& executable) {
    const fs::path bin = executable.parent_path();
    const auto kind = read_regular_file(bin.parent_path() / "share" / "nelta" / "install-kind");
    if (!kind) return {};
    const std::string word = trimmed(*kind);
    if (word == "user") return {InstallKind::User, bin.parent_path().parent_path().parent_path()};
    if (word == "deb") return {InstallKind::Package, {}};
    return {};
}

// Splits at dots and accepts digits only: "1.10.2" gives {1, 10, 2}, while "", "1.", "1..2" and
// "1.2-rc" give nothing.
std::optional<std::vector<unsigned>> parse_version(std::string_view text) {
    std::vector<unsigned> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view part = text.substr(start, dot - start);
        // At most nine digits keeps a part at or below 999999999, which fits a 32-bit unsigned, so
        // neither stoul nor the cast can overflow.
        if (part.empty() || part.size() > 9 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        parts.push_back(static_cast<unsigned>(std::stoul(std::string(part))));
        if (dot == text.size()) break;
        start = dot + 1;
    }
    return parts;
}

// Compares part by part as numbers, so "1.10" is newer than "1.9". The shorter version is filled
// with zeros, which makes "1.2" and "1.2.0" equal and neither of them newer. A version that cannot
// be parsed on either side gives false, so it never leads to an update.
bool version_newer(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate);
    auto b = parse_version(current);
    if (!a || !b) return false;
    const size_t n = std::max(a->size(), b->size());
    a->resize(n, 0);
    b->resize(n, 0);
    return *a > *b;
}

std::string artefact_name(std::string_view version) {
    return "nelta-" + std::string(version) + "-" + kUpdatePlatform + ".tar.gz";
}

Result<UpdateManifest> parse_update_manifest(std::string_view body, const std::string& manifest_url,
                                             const std::string& platform) {
    const Json doc = parse_json(body);
    if (!doc.is_object()) return fail("the manifest is not a JSON object");
    // A key that is missing and one whose value is not a string give the same empty result, so
    // each caller decides whether that is an error or a default.
    const auto text = [](const Json& object, const char* key) -> std::optional<std::string> {
        if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
        return object[key].get<std::string>();
    };
    UpdateManifest manifest;
    const auto version = text(doc, "version");
    if (!version || !parse_version(*version)) return fail("the manifest names no version");
    manifest.version = *version;
    manifest.notes = text(doc, "notes").value_or("");
    manifest.pub_date = text(doc, "pub_date").value_or("");
    if (!doc.contains("platforms") || !doc["platforms"].is_object() ||
        !doc["platforms"].contains(platform) || !doc["platforms"][platform].is_object())
        return fail("the manifest offers nothing for " + platform);
    const Json& entry = doc["platforms"][platform];
    const auto url = text(entry, "url");
    if (!url || url->empty()) return fail("the manifest gives no address for " + platform);
    auto absolute = resolve_url(*url, manifest_url);
    if (!absolute) return fail(absolute.error());
    manifest.url = *absolute;
    // Taken from the resolved address, not from a field of the manifest. verify_update later
    // compares this name with the signed "file:" word, so the address must end in exactly the name
    // that was signed.
    manifest.file_name = last_segment(manifest.url);
    if (!plain_file_name(manifest.file_name))
        return fail("the update's address names no plain file: " + manifest.url);
    // An unsigned entry is kept so that the download can refuse it by name.
    std::string signature = trimmed(text(entry, "signature").value_or(""));
    // Whichever form the manifest used, the plain minisign text is what gets stored, so later
    // steps need not tell them apart.
    if (!signature.empty() && signature.rfind(kUntrustedPrefix, 0) != 0) {
        const auto decoded = base64_decode(signature);
        if (!decoded || decoded->rfind(kUntrustedPrefix, 0) != 0)
            return fail("the manifest's signature is neither a minisign signature nor its Base64");
        signature = *decoded;
    }
    manifest.signature = signature;
    return manifest;
}

// Asks the endpoints in order and returns the first manifest that parses; its version is not
// compared here. If none does, the error lists each endpoint with its own reason.
Result<UpdateManifest> fetch_update_manifest(const HttpClient& http,
                                             const std::vector<std::string>& endpoints,
                                             std::chrono::milliseconds limit) {
    using std::chrono::steady_clock;
    // One deadline covers all endpoints together. With a limit of 10 seconds, a first endpoint
    // that fails after 4 leaves at most 6 for the second.
    const auto deadline = steady_clock::now() + limit;
    std::string failures;
    const auto note = [&failures](const std::string& endpoint, const std::string& why) {
        if (!failures.empty()) failures += "; ";
        failures += endpoint + ": " + why;
    };
    for (const std::string& endpoint : endpoints) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            note(endpoint, "no time left");
            continue;
        }
        HttpRequest request;
        request.url = endpoint;
        request.headers = {{"Accept", "application/json"}};
        request.timeout = left;
        auto answer = http.send(request);
        if (!answer) {
            note(endpoint, answer.error());
            continue;
        }
        if (answer->status != 200) {
            note(endpoint, "HTTP " + std::to_string(answer->status) +
                               (answer->reason.empty() ? "" : " " + answer->reason));
            continue;
        }
        // The endpoint that answered is also the base for a relative download address in its
        // manifest.
        auto manifest = parse_update_manifest(answer->body, endpoint);
        if (!manifest) {
            note(endpoint, manifest.error());
            continue;
        }
        return manifest;
    }
    // With no endpoints the loop never ran and the collected failures would be an empty message.
    if (endpoints.empty()) return fail("no update address is configured");
    return fail(failures);
}

DownloadedUpdate::DownloadedUpdate(fs::path dir, UpdateManifest manifest)
    : dir_(std::move(dir)), manifest_(std::move(manifest)) {}

// The object owns its folder, so the downloaded file exists only as long as the object does;
// install_update has to finish reading it before then. Errors are dropped because a destructor has
// no one to report them to.
DownloadedUpdate::~DownloadedUpdate() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// Checks the file on disk in a fixed order: newer version, signature present and readable,
// signature valid for the file, and last the signed version and file name. The words of the
// trusted comment are used only after verify_file has accepted the signature.
Status verify_update(const minisign::PublicKey& key, const UpdateManifest& manifest,
                     const fs::path& file, const std::string& current_version) {
    if (!version_newer(manifest.version, current_version)) {
        return fail("Nelta " + manifest.version + " is not newer than this version (" +
                    current_version + "); it was not installed.");
    }
    if (manifest.signature.empty()) return fail("The update is not signed.");
    auto signature = minisign::parse_signature(manifest.signature);
    if (!signature) return fail("The update's signature cannot be read: " + signature.error() + ".");
    if (auto valid = minisign::verify_file(key, *signature, file); !valid)
        return fail("The update's signature is not valid: " + valid.error() + ".");
    // The signed words, not the manifest, say what the file is: a manifest that offers an older
    // (validly signed) artefact under a newer version fails here.
    const auto version = comment_field(signature->trusted_comment, "version");
    const auto name = comment_field(signature->trusted_comment, "file");
    // A word missing from the comment is an empty optional, which differs from any string, so a
    // signature that does not name both version and file is refused too.
    if (version != manifest.version || name != manifest.file_name) {
        return fail("The update's signature is for " + name.value_or("another file") + " " +
                    version.value_or("of no version") + ", not for " + manifest.file_name + " " +
                    manifest.version + ".");
    }
    return {};
}

Result<std::unique_ptr<DownloadedUpdate>> download_update(const HttpClient& http,
                                                          const UpdateManifest& manifest,
                                                          const minisign::PublicKey& key,
                                                          const std::string& current_version,
                                                          const fs::path& temp_base,
                                                          const DownloadProgress& progress) {
    // verify_update repeats this check and the next one after the download; making them here first
    // avoids a folder and a transfer for an update that would be refused anyway.
    if (!version_newer(manifest.version, current_version)) {
        return fail("Nelta " + manifest.version + " is not newer than this version (" +
                    current_version + "); it was not installed.");
    }
    if (manifest.signature.empty()) return fail("The update is not signed.");
    auto folder = private_folder(temp_base, "nelta-update-");
    if (!folder) return fail(folder.error());
    // From here the folder goes away with the object, whatever happens.
    auto update = std::make_unique<DownloadedUpdate>(*folder, manifest);
    std::ofstream out(update->file(), std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write the update into " + folder->string());

    HttpRequest request;
    request.url = manifest.url;
    request.timeout = kDownloadLimit;
    request.connect_timeout = kConnectLimit;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    long status = 0;
    int last_percent = -1;
    std::uint64_t last_reported = 0;
    bool write_failed = false;
    // The two callbacks work through shared locals: the header callback sets status and total, and
    // the chunk callback reads them. Returning false from the chunk callback gives up the
    // transfer.
    auto answer = http.send_streaming(
        request,
        [&](std::string_view chunk) {
            // The body of an error page must not end up in the update file. As status starts at 0,
            // data is also refused until a 200 has been seen.
            if (status != 200) return false;
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            if (!out) {
                write_failed = true;
                return false;
            }
            received += chunk.size();
            if (!progress) return true;
            // One report per whole percent (or per MiB without a length): enough for a bar.
            if (total && *total > 0) {
                // Whole percent, rounded down: 1500000 of 4000000 bytes is 37. last_percent starts
                // at -1, so 0 percent is reported as well.
                const int percent = static_cast<int>(received * 100 / std::max<std::uint64_t>(*total, 1));
                if (percent == last_percent) return true;
                last_percent = percent;
            } else if (received - last_reported < (1u << 20)) {
                return true;
            }
            last_reported = received;
            progress(received, total);
            return true;
        },
        [&](const HttpResponse& head) {
            status = head.status;
            if (const auto length = head.header("Content-Length")) {
                char* end = nullptr;
                const unsigned long long value = std::strtoull(length->c_str(), &end, 10);
                // The length counts only if the whole text is a number. Otherwise total stays
                // empty, progress goes by MiB, and the cut-off check below is skipped.
                if (end && *end == '\0' && !length->empty()) total = value;
            }
            if (progress && status == 200) progress(0, total);
        });
    // Closing flushes what is still buffered, so a full disk may show only here. It must also come
    // before verify_update, which reads the file by its path.
    out.close();
    // A failed write makes the chunk callback stop the transfer, and so does a status other than
    // 200. Both are therefore tested before the transfer's own error, which would hide the real
    // cause.
    if (write_failed || (!out && answer)) return fail("cannot write the update: the disk may be full");
    if (status != 0 && status != 200)
        return fail("Couldn't download the update: HTTP " + std::to_string(status));
    if (!answer) return fail("Couldn't download the update: " + answer.error());
    if (total && received != *total) {
        return fail("The download was cut off (" + std::to_string(received) + " of " +
                    std::to_string(*total) + " bytes).");
    }
    if (auto valid = verify_update(key, manifest, update->file(), current_version); !valid)
        return fail(valid.error());
    return update;
}

// Gives the link's text as stored, such as "versions/1.2.0", without resolving it. install_update
// keeps this text so that roll_back can restore exactly the same link.
Result<std::string> current_target(const fs::path& root) {
    std::error_code error;
    const fs::path target = fs::read_symlink(root / "current", error);
    if (error) return fail("the install has no \"current\" link: " + error.message());
    return target.string();
}

namespace {

// The install's lock, taken as the install script takes it (flock on ".lock"), so that an update
// and the script never change the install at the same time. Released with the object.
class InstallLock {
public:
    // With No, a lock held elsewhere is an error at once; with Yes, the constructor blocks until
    // it is free. The lock belongs to the opened file, so two InstallLock objects on one root also
    // exclude each other within the same process.
    enum class Wait { No, Yes };
    InstallLock(const fs::path& root, Wait wait) {
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile, such as tar. An
        // inherited copy would hold the lock for as long as that program ran, even after this
        // object had closed its own.
        fd_ = ::open((root / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error_ = "cannot open the install's lock: " + system_error_text(errno);
            return;
        }
        int taken;
        do {
            // A signal can interrupt the wait without the lock being taken, so EINTR only means
            // trying again.
            taken = ::flock(fd_, LOCK_EX | (wait == Wait::No ? LOCK_NB : 0));
        } while (taken != 0 && errno == EINTR);
        if (taken != 0) {
            error_ = errno == EWOULDBLOCK ? "Another installation of Nelta is in progress; try again when it has finished."
                                          : "cannot lock the install: " + system_error_text(errno);
        }
    }
    ~InstallLock() {
        // Closing the descriptor gives the lock up. The ".lock" file stays: if it were deleted,
        // one process could hold the old file while another locked a new one.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    // The constructor only records a failure, so every user must ask held() before touching the
    // install.
    Status held() const { return error_.empty() ? Status() : fail(error_); }

private:
    int fd_ = -1;
    std::string error_;
};

// "versions/<V>" -> "<V>"; empty for any other target.
std::string version_of_target(const std::string& target) {
    constexpr std::string_view prefix = "versions/";
    if (target.rfind(prefix, 0) != 0) return {};
    const std::string version = target.substr(prefix.size());
    // "versions/a/b" and "versions/.." have the prefix but do not name one folder directly below
    // "versions", so they give an empty result too.
    return plain_file_name(version) ? version : std::string();
}

// Names `version` in "previous" (none: removes it), the file replaced in one rename.
Status record_previous(const fs::path& root, const std::string& version) {
    const fs::path file = root / "previous";
    if (version.empty()) {
        // A file that does not exist is already the wanted state, so ENOENT is no error.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            return fail("cannot remove " + file.string() + ": " + system_error_text(errno));
        return {};
    }
    const fs::path next = root / "previous.new";
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out << version << '\n';
        // Closed before the test so that an error while flushing is caught and a half-written file
        // never replaces "previous".
        out.close();
        if (!out) {
            ::unlink(next.c_str());
            return fail("cannot write " + next.string());
        }
    }
    if (::rename(next.c_str(), file.c_str()) != 0) {
        // Saved first because the unlink that follows may change errno before the message is
        // built.
        const int error = errno;
        ::unlink(next.c_str());
        return fail("cannot write " + file.string() + ": " + system_error_text(error));
    }
    return {};
}

// symlink cannot replace an existing name, so the link is made as "<name>.new" and renamed over
// the old one. The rename is a single step, so "current" exists at every moment and leads to
// either the old or the new target. A leftover ".new" is removed first, as it would make symlink
// fail. A relative target such as "versions/1.2.0" counts from root, where the link lies.
Status switch_link(const fs::path& root, const std::string& name, const std::string& target) {
    const fs::path next = root / (name + ".new");
    ::unlink(next.c_str());
    if (::symlink(target.c_str(), next.c_str()) != 0)
        return fail("cannot make the link to " + target + ": " + system_error_text(errno));
    if (::rename(next.c_str(), (root / name).c_str()) != 0) {
        const int error = errno;
        ::unlink(next.c_str());
        return fail("cannot switch to " + target + ": " + system_error_text(error));
    }
    return {};
}

}  // namespace

// Takes no lock itself; install_update and roll_back call it while they hold one.
Status switch_current(const fs::path& root, const std::string& target) {
    return switch_link(root, "current", target);
}

// A missing file, an empty one and one whose text is not a plain name all give nothing. Whether
// the named version folder still exists is not checked.
std::optional<std::string> previous_version(const fs::path& root) {
    const auto text = read_regular_file(root / "previous");
    if (!text) return std::nullopt;
    const std::string version = trimmed(*text);
    if (!plain_file_name(version)) return std::nullopt;
    return version;
}

Result<InstalledUpdate> install_update(const fs::path& root, const DownloadedUpdate& update) {
    const UpdateManifest& manifest = update.manifest();
    const std::string top = "nelta-" + manifest.version;
    const std::string target = "versions/" + manifest.version;
    InstallLock lock(root, InstallLock::Wait::No);
    if (auto held = lock.held(); !held) return fail(held.error());
    auto previous = current_target(root);
    if (!previous) return fail(previous.error());
    // This has to stop here: the destination folder is deleted further down, and for the current
    // version that would be the installed program itself.
    if (fs::path(*previous).lexically_normal() == fs::path(target))
        return fail("Nelta " + manifest.version + " is installed already.");

    // The member names are read before anything is unpacked, so an archive with an entry outside
    // its top folder is refused before it writes to the disk.
    auto members = tarball_members(update.file(), kUnpackLimit);
    if (!members) return fail("The update could not be unpacked: " + members.error());
    if (members->empty()) return fail("The update was refused: the update is empty.");
    if (const auto outside = member_outside(*members, top))
        return fail("The update was refused: the update holds a file outside its folder " + top + ": " + *outside + ".");

    std::error_code error;
    const fs::path versions = root / "versions";
    fs::create_directories(versions, error);
    // Staging lies below "versions" so that the later rename stays within one file system; rename
    // fails across two. If the process dies here, the next prune_versions removes the leftover,
    // since its name is neither the current nor the previous version.
    auto staging = private_folder(versions, ".incoming-");
    if (!staging) return fail(staging.error());
    const auto clean_up = [&] {
        std::error_code ignored;
        fs::remove_all(*staging, ignored);
    };
    SubprocessLimits limits;
    limits.timeout = kUnpackLimit;
    // With --no-same-owner the files belong to the user who runs tar and not to the owner recorded
    // in the archive, which matters when tar runs as root.
    auto unpacked = run_subprocess({"tar", "-xzf", update.file().string(), "-C", staging->string(),
                                    "--no-same-owner", "--"},
                                   "", limits);
    if (!unpacked || !unpacked->succeeded()) {
        clean_up();
        return fail("The update could not be unpacked: " +
                    (unpacked ? first_line(unpacked->err) : unpacked.error()));
    }
    const fs::path folder = *staging / top;
    Status checked = check_unpacked(folder);
    if (checked) checked = check_user_install(folder);
    if (!checked) {
        clean_up();
        return fail("The update was refused: " + checked.error() + ".");
    }
    const fs::path destination = root / target;
    // rename cannot replace a folder that has contents, so whatever is left at the destination
    // must go first.
    fs::remove_all(destination, error);  // what a failed earlier attempt left
    if (::rename(folder.c_str(), destination.c_str()) != 0) {
        const int why = errno;
        clean_up();
        return fail("cannot move the update into place: " + system_error_text(why));
    }
    clean_up();
    if (auto switched = switch_current(root, target); !switched) {
        // "current" still leads to the old version at this point, so the new folder is unused and
        // can be deleted.
        fs::remove_all(destination, error);
        return fail(switched.error());
    }
    // What the install script's rollback goes back to (recorded after the switch: until then the
    // version it names is still the one before the current).
    const std::string earlier = previous_version(root).value_or("");
    // If the old link did not lead to a plain version folder, "previous" is left as it was. A
    // failure to write it is ignored, because the new version is already in place.
    if (const std::string before = version_of_target(*previous); !before.empty())
        (void)record_previous(root, before);
    return InstalledUpdate{root, manifest.version, target, *previous, earlier};
}

// Restores both the link and "previous", then deletes the new version. The link is turned first so
// that "current" never leads to a deleted folder; if that fails, nothing is deleted. An empty
// earlier removes the "previous" file. The caller must not hold an InstallLock on the same root,
// or this would wait for it forever.
Status roll_back(const InstalledUpdate& installed) {
    // Going back must not fail for a moment's contention: it waits for the lock.
    InstallLock lock(installed.root, InstallLock::Wait::Yes);
    if (auto held = lock.held(); !held) return held;
    if (auto switched = switch_current(installed.root, installed.previous); !switched) return switched;
    (void)record_previous(installed.root, installed.earlier);
    std::error_code ignored;
    fs::remove_all(installed.root / installed.target, ignored);
    return {};
}

// Deletes everything in "versions" except the current and the previous version, including staging
// folders left by broken installs. Holding the lock ensures that the staging folder of a running
// install is not among them.
Status prune_versions(const fs::path& root) {
    InstallLock lock(root, InstallLock::Wait::No);
    if (auto held = lock.held(); !held) return held;
    auto current = current_target(root);
    if (!current) return fail(current.error());
    // Normalised so that a link written as "./versions/1.2.0" is recognised as well.
    const std::string keep_current = version_of_target(fs::path(*current).lexically_normal().string());
    // Without a version to keep, nothing is known to be unused.
    if (keep_current.empty()) return fail("the install's current version is not a version folder: " + *current);
    const std::string keep_previous = previous_version(root).value_or("");
    std::error_code error;
    // The names are collected before any is deleted, because changing a folder while iterating
    // over it leaves open what the iterator shows next.
    std::vector<fs::path> unused;
    for (fs::directory_iterator it(root / "versions", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name != keep_current && name != keep_previous) unused.push_back(it->path());
    }
    // If the listing fails midway, nothing is deleted.
    if (error) return fail("cannot read the installed versions: " + error.message());
    std::string failures;
    for (const fs::path& path : unused) {
        // One folder that cannot be removed does not stop the others; the failures are gathered
        // into a single message.
        if (fs::remove_all(path, error); error) {
            if (!failures.empty()) failures += "; ";
            failures += path.filename().string() + ": " + error.message();
        }
    }
    if (!failures.empty()) return fail("cannot remove an old version (" + failures + ")");
    return {};
}

namespace {

std::string not_offered_again(const std::string& version) {
    return "Nelta " + version + " could not start earlier, so it is not offered again.";
}

}  // namespace

Updater::Updater(Options options) : options_(std::move(options)) {}

Updater::~Updater() = default;

// The one gate for check, download, install and unavailable_reason: only a user install with a
// readable key passes. Rolling back and finishing do not ask it, so an update already installed
// can still be completed or undone.
Result<minisign::PublicKey> Updater::usable_key() const {
    switch (options_.installation.kind) {
        case InstallKind::BuildTree: return fail(kUpdatesUnavailable);
        case InstallKind::Package: return fail(kUpdatesFromPackageManager);
        case InstallKind::User: break;
    }
    // Without the key nothing could be verified, so nothing is offered.
    if (trimmed(options_.key).empty()) return fail(kNoUpdateKey);
    auto key = minisign::parse_public_key(options_.key);
    if (!key) return fail("This build's update key is not valid.");
    return key;
}

std::optional<std::string> Updater::unavailable_reason() const {
    if (auto key = usable_key(); !key) return key.error();
    return std::nullopt;
}

// The request runs before mutex_ is taken, so a slow server does not block the other methods. A
// failed request leaves found_ as the last check set it, while an answer that offers nothing
// usable clears it, and download then refuses.
Result<std::optional<UpdateManifest>> Updater::check(std::chrono::milliseconds limit) {
    if (auto key = usable_key(); !key) return fail(key.error());
    auto manifest = fetch_update_manifest(http_, options_.endpoints, limit);
    if (!manifest) return fail(manifest.error());
    std::lock_guard lock(mutex_);
    if (!version_newer(manifest->version, options_.current_version)) {
        found_.reset();
        return std::optional<UpdateManifest>();
    }
    // Offering it again would only end the same way.
    if (failed_version_ == manifest->version) {
        found_.reset();
        return fail(not_offered_again(manifest->version));
    }
    found_ = *manifest;
    return std::optional<UpdateManifest>(*manifest);
}

Result<std::string> Updater::download(const DownloadProgress& progress) {
    auto key = usable_key();
    if (!key) return fail(key.error());
    // Held for the whole transfer, while mutex_ is taken only for short moments within it. A
    // second caller waits here and then usually finds the copy below. The order is download_mutex_
    // first, then mutex_; taking them the other way round elsewhere could deadlock.
    std::lock_guard one_at_a_time(download_mutex_);
    std::optional<UpdateManifest> manifest;
    {
        std::lock_guard lock(mutex_);
        // A copy, so that a check running during the transfer can replace found_ without changing
        // what is being downloaded.
        manifest = found_;
        if (!manifest) return fail("No update was found: check for updates first.");
        if (installed_) return fail("Nelta " + installed_->version + " is being installed.");
        // The address is compared as well as the version, so a manifest that moves the same
        // version elsewhere leads to a new download.
        if (downloaded_ && downloaded_->manifest().version == manifest->version &&
            downloaded_->manifest().url == manifest->url)
            return manifest->version;
    }
    auto update = download_update(http_, *manifest, *key, options_.current_version,
                                  options_.temp_base, progress);
    if (!update) return fail(update.error());
    std::lock_guard lock(mutex_);
    // It may have been installed, and failed to start, while this copy was on its way.
    if (failed_version_ == manifest->version)
        return fail(not_offered_again(manifest->version));
    // An earlier copy is released here, and its folder is deleted once no one else holds it.
    downloaded_ = std::shared_ptr<DownloadedUpdate>(std::move(*update));
    return manifest->version;
}

Result<InstalledUpdate> Updater::install() {
    if (auto key = usable_key(); !key) return fail(key.error());
    std::shared_ptr<DownloadedUpdate> update;
    {
        std::lock_guard lock(mutex_);
        // Taking the download out means two calls cannot install the same copy. If the install
        // fails, the copy goes with this function and has to be downloaded again.
        update = std::exchange(downloaded_, nullptr);
    }
    if (!update) return fail("No update has been downloaded.");
    // Runs without mutex_, so installed() and the other methods need not wait for the unpacking.
    auto installed = install_update(options_.installation.root, *update);
    if (!installed) return fail(installed.error());
    std::lock_guard lock(mutex_);
    installed_ = *installed;
    return *installed;
}

std::optional<InstalledUpdate> Updater::installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

// Forgets the found and downloaded updates along with the installed one, and remembers its version
// as failed so that check and download refuse it. With nothing installed it still clears those two
// and reports success.
Status Updater::roll_back_installed() {
    std::optional<InstalledUpdate> installed;
    std::shared_ptr<DownloadedUpdate> dropped;  // its folder goes once the lock is released
    {
        std::lock_guard lock(mutex_);
        installed = std::exchange(installed_, std::nullopt);
        found_.reset();
        dropped = std::exchange(downloaded_, nullptr);
        if (installed) failed_version_ = installed->version;
    }
    if (!installed) return {};
    return roll_back(*installed);
}

// Accepts the installed update: once installed_ is cleared, roll_back_installed can no longer undo
// it and download is no longer refused because of it. Pruning then keeps the current version and
// the one named in "previous". With nothing installed it does nothing and succeeds.
Status Updater::finish_installed() {
    std::optional<InstalledUpdate> installed;
    {
        std::lock_guard lock(mutex_);
        installed = std::exchange(installed_, std::nullopt);
    }
    if (!installed) return {};
    return prune_versions(installed->root);
}

}  // namespace nelta
