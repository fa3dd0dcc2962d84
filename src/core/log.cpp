#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "core/util/time_format.h"

namespace nelta {
namespace {

// One write(2) per line so concurrent writers never interleave inside a line.
void append_line(const std::filesystem::path& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

void log_line(const std::optional<std::filesystem::path>& config_dir, std::string_view message,
              std::chrono::system_clock::time_point now) {
    if (!config_dir) return;
    std::error_code ignored;
    std::filesystem::create_directories(*config_dir, ignored);

    const auto log_file = *config_dir / "nelta.log";
    const auto size = std::filesystem::file_size(log_file, ignored);
    if (!ignored && size > kLogRotationBytes) {
        std::filesystem::rename(log_file, *config_dir / "nelta.log.1", ignored);
    }

    std::string line = format_local_timestamp(now);
    line += ' ';
    line += message;
    line += '\n';
    append_line(log_file, line);

    std::string err_line(message);
    err_line += '\n';
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, err_line.data(), err_line.size());
}

}  // namespace nelta
