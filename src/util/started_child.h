// Starting a program that says when it is up: it inherits the write end of a pipe as a known
// descriptor (named on its command line as "--started-fd=N") and writes "started" there once it
// is ready. The starter waits, bounded, and tells a program that started from one that exited or
// never said so. The new version of the program after an update is started this way, so that a
// version that cannot start leaves the old one running.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace nelta {

inline constexpr const char* kStartedFdArgument = "--started-fd=";

// Starts `program` with `args` followed by "--started-fd=N", in a session of its own, and waits up
// to `limit` for it to report. On success the program runs on by itself. When it exits first,
// closes the pipe without a word, or stays silent past the limit, it is ended (a stubborn one is
// killed) together with the processes it started in its group, and the failure says which.
Status start_and_await_started(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds limit);

// In the started program: takes "--started-fd=N" out of the arguments and returns N. The
// descriptor is made close-on-exec at once, so that nothing this process starts holds it.
std::optional<int> take_started_fd(std::vector<std::string>& args);

// Says "started" on the descriptor and closes it. Failures are ignored: the starter then treats
// this process as one that never started.
void report_started(int fd);

}  // namespace nelta
