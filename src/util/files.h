// Whole-file reads and writes for the program's own small files (settings), done so that a
// crash, a full disk or an odd file in the way never leaves the user's data half written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace nelta {

// The contents of a regular file (a link to one is followed); none for anything else (missing,
// a directory, a FIFO, a device) or when it cannot be read. Never blocks on a FIFO.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Writes `contents` to a new file beside `path` (mode 0600), flushes it to disk and renames it
// over `path`, so readers see the old file or the new one, never a part. A link at `path` is
// replaced, not written through. On failure `path` is untouched; the error is the system's text.
Status replace_file(const std::filesystem::path& path, const std::string& contents);

// Creates the directory and its parents; a directory this creates is private to the user (0700).
void create_private_directories(const std::filesystem::path& directory);

}  // namespace nelta
