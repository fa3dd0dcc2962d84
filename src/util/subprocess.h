// Running another program to completion: its arguments as a vector (no shell ever parses them),
// the bytes of its standard input, its standard output and error collected up to a bound, and a
// deadline after which it is killed together with every process it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nelta {

struct SubprocessLimits {
    std::chrono::milliseconds timeout{10'000};
    // More standard output than this is a failure (the program is killed); more standard error
    // is cut, since it only ever explains a failure.
    std::size_t max_output = 1024 * 1024;
    std::size_t max_error = 16 * 1024;
};

struct SubprocessOutput {
    int exit_code = -1;  // when it exited by itself
    int signal = 0;      // when a signal ended it
    std::string out;
    std::string err;

    bool succeeded() const { return signal == 0 && exit_code == 0; }
};

// Runs argv[0] (looked up in PATH) in a process group of its own, writes `input` to its standard
// input and closes it, and waits for it to exit. Failures: it cannot start, it outlives the
// timeout, or it writes more than the output bound; the group is killed in the last two cases.
// An exit with a non-zero code is not a failure here; see SubprocessOutput::succeeded.
Result<SubprocessOutput> run_subprocess(const std::vector<std::string>& argv, std::string_view input,
                                        const SubprocessLimits& limits = {});

}  // namespace nelta
