/*
 * Runs tar to list an archive's member names, then judges those names purely as path text, so
 * nothing is unpacked. The check takes the list in the form the listing returns it.
 */
#include "util/tarball.h"

#include <algorithm>
#include <sstream>

#include "util/subprocess.h"

namespace nelta {

Result<std::vector<std::string>> tarball_members(const std::filesystem::path& archive,
                                                 std::chrono::milliseconds limit) {
    SubprocessLimits limits;
    limits.timeout = limit;
    limits.max_output = 64u << 20;  // the names of a program's files, with room to spare
    auto listing = run_subprocess({"tar", "-tzf", archive.string()}, "", limits);
    if (!listing) return fail(listing.error());
    if (!listing->succeeded()) {
        // Without a newline, find gives npos and the whole text is kept.
        std::string line = listing->err.substr(0, listing->err.find('\n'));
        return fail(line.empty() ? "tar could not read it" : line);
    }
    std::vector<std::string> members;
    std::istringstream lines(listing->out);
    for (std::string name; std::getline(lines, name);) {
        if (!name.empty()) members.push_back(name);
    }
    return members;
}

std::optional<std::string> member_outside(const std::vector<std::string>& members, const std::string& top) {
    for (const std::string& name : members) {
        const std::filesystem::path path(name);
        // An empty path has no first part, so that test must precede the dereference. With top
        // "app", "app/bin/x" passes, while "./app/x" fails on its first part "." and "app/../x" on
        // its "..".
        const bool outside = path.is_absolute() || path.begin() == path.end() || path.begin()->string() != top ||
                             std::any_of(path.begin(), path.end(), [](const std::filesystem::path& part) {
                                 return part == "..";
                             });
        if (outside) return name;
    }
    return std::nullopt;
}

}  // namespace nelta
