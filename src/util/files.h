// Whole-file reads and writes for the program's own small files (settings), done so that a
// crash, a full disk or an odd file in the way never leaves the user's data half written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nelta {

// The contents of a regular file (a link to one is followed); none for anything else (missing,
// a directory, a FIFO, a device) or when it cannot be read. Never blocks on a FIFO.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Writes `contents` to a new file beside `path` (mode 0600), flushes it to disk and renames it
// over `path`, so readers see the old file or the new one, never a part. A link at `path` is
// replaced, not written through. On failure `path` is untouched; the error is the system's text.
Status replace_file(const std::filesystem::path& path, const std::string& contents);

// A file written from its start (an existing one is truncated), closed when the object goes.
// A link at the path is not followed: creating fails, so a link planted in a folder cannot send
// the writes elsewhere. Failures are the system's text.
class NewFile {
public:
    static Result<NewFile> create(const std::filesystem::path& path);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile();

    Status write(std::string_view bytes);
    Status close();

private:
    explicit NewFile(intptr_t handle) : handle_(handle) {}
    intptr_t handle_;  // a file descriptor, or a Windows handle; -1 when closed
};

// Appends `text` in one write at the end of the file, creating it private to the user (0600), so
// concurrent appenders (threads or processes) never interleave inside it. False when it could not
// be opened or not all of it was written.
bool append_to_file(const std::filesystem::path& path, std::string_view text);

// Creates the directory and its parents; a directory this creates is private to the user (0700).
void create_private_directories(const std::filesystem::path& directory);

}  // namespace nelta
