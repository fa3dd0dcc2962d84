#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "util/files.h"
#include "util/time_format.h"

namespace nelta {

std::string printable_log_message(std::string_view message) {
    std::string out;
    out.reserve(std::min(message.size(), kLogMessageLimit) + 16);
    for (const char c : message) {
        if (out.size() >= kLogMessageLimit) {
            // Never leave half a character before the ellipsis.
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
            if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
            out += "…";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        // A newline or a NUL from outside text (a link, a view's message) must not start a line
        // of its own or end one early.
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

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

    const std::string printable = printable_log_message(message);
    std::string line = format_local_timestamp(now);
    line += ' ';
    line += printable;
    line += '\n';
    (void)append_to_file(log_file, line);

    std::string err_line = printable;
    err_line += '\n';
    // One unbuffered write, so lines from several threads do not interleave.
    std::fwrite(err_line.data(), 1, err_line.size(), stderr);
}

}  // namespace nelta
