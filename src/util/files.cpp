/*
 * Reads, replaces, streams and appends files through POSIX descriptors, and creates directories.
 * Reads and the looping writes carry on after EINTR and after partial transfers; a failing call's
 * errno is turned into text before later cleanup can change it. NewFile owns one descriptor, with
 * -1 meaning none, so create comes first, then any number of writes, then close to learn whether
 * closing failed.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace nelta {

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> contents;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::string text;
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            if (got == 0) {
                // Set only at end of file, so a read error midway yields none rather than a
                // partial text, while an empty file yields an empty string.
                contents = std::move(text);
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return contents;
}

Status replace_file(const std::filesystem::path& path, const std::string& contents) {
    // Staying in the target's directory keeps the rename within one file system: "/a/conf" gives
    // "/a/.conf.XXXXXX", whose X's mkstemp fills in.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());  // mode 0600
    if (fd < 0) return fail(std::strerror(errno));
    // Takes errno by value, since close and unlink may overwrite it.
    const auto give_up = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::strerror(error));
    };
    size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up(errno);
        written += static_cast<size_t>(n);
    }
    // Must precede the rename, or a crash could leave the new name on unwritten data.
    if (::fsync(fd) != 0) return give_up(errno);
    // Does not use give_up, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(std::strerror(error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(std::strerror(error));
    }
    return {};
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(std::strerror(errno));
    return NewFile(fd);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

NewFile::~NewFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status NewFile::close() {
    // Cleared before closing, so the destructor won't close the same number again, even after a
    // failure.
    const auto fd = static_cast<int>(std::exchange(handle_, -1));
    if (::close(fd) != 0) return fail(std::strerror(errno));
    return {};
}

bool append_to_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    // A short write is reported, not continued: a second write could land after another appender's
    // text.
    return written == static_cast<ssize_t>(text.size());
}

void create_private_directories(const std::filesystem::path& directory) {
    std::error_code ec;
    if (directory.empty() || std::filesystem::exists(directory, ec)) return;
    // Parents come first because mkdir makes one level; for "a/b", "a" is made before "a/b".
    if (directory.has_parent_path() && directory.parent_path() != directory) {
        create_private_directories(directory.parent_path());
    }
    // A failure shows up in the write that follows.
    (void)::mkdir(directory.c_str(), 0700);
}

}  // namespace nelta
