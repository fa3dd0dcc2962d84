// The selected text of the focused element in another application, read through the
// accessibility service, without touching the clipboard or sending keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace nelta {

struct FocusedSelection {
    uint32_t process_id = 0;  // the focused element's process, so our own views can be told apart
    // The selected ranges' texts in document order, untrimmed; empty when nothing is selected.
    std::vector<std::string> ranges;

    bool operator==(const FocusedSelection&) const = default;
};

// Accessibility calls are bound to the thread that makes them (their own main context), so an
// object must be used from one thread only: the selection worker that owns it. Each call into the
// application is bounded by the time-out, so a hung application cannot hold the worker for long.
// Warming up connects to the accessibility service and makes one cheap call, moving that one-time
// cost out of the user's first read.
class SelectionSource {
public:
    virtual ~SelectionSource() = default;

    // Connects ahead of the first read; fails with the reason when the service cannot be reached.
    virtual Status warm_up(std::chrono::milliseconds timeout) = 0;
    // Focused process and its first max_ranges ranges; fails: no focus, no text, or no answer.
    virtual Result<FocusedSelection> selection(size_t max_ranges,
                                               std::chrono::milliseconds timeout) = 0;
};

}  // namespace nelta
