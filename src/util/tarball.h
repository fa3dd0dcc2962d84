// What an update artefact must be before anything of it is unpacked: a gzip tarball whose every
// member lies in its one top folder. The program that installs an update and the service that
// publishes one check the same way.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace nelta {

// The member names of a gzip tarball as tar lists them; fails with tar's first line of error
// output (or why it could not run) when the file is no such tarball.
Result<std::vector<std::string>> tarball_members(const std::filesystem::path& archive,
                                                 std::chrono::milliseconds limit);

// The first member that does not lie in the folder `top`: an absolute name, one under another
// top folder, or one with a ".." part. None when all of them lie in it.
std::optional<std::string> member_outside(const std::vector<std::string>& members, const std::string& top);

}  // namespace nelta
