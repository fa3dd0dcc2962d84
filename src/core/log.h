// The diagnostic log: "nelta.log" in the config directory, rotated once to "nelta.log.1", with a
// copy of every message on standard error. Never fails towards the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nelta {

inline constexpr std::uintmax_t kLogRotationBytes = 524288;
// A longer message is cut here: one outside text must not rotate the history away.
inline constexpr size_t kLogMessageLimit = 4096;

// The message as it goes into the log: control characters escaped ("\n", "\x00"…), cut to the
// limit with "…".
std::string printable_log_message(std::string_view message);

// Appends "<local time with ms> <message>\n" (one open, append, close), rotating first when the
// file is larger than the threshold, then writes the message to standard error. Without a config
// directory nothing is written anywhere.
void log_line(const std::optional<std::filesystem::path>& config_dir, std::string_view message,
              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace nelta
