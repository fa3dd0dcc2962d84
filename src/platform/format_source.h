// The visual structure (bold, italic, size, headings) of the focused element's selection, walked
// in pieces of uniform formatting through the accessibility service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace nelta {

struct StyledRun {
    std::string text;   // as the application returns it: untrimmed, may hold line breaks
    float size = 0;     // font size in points; 0 when not available or not uniform
    bool bold = false;  // weight 600 or more
    bool italic = false;
    uint8_t heading = 0;  // 1 to 9 for headings (a title counts as 1); 0 for everything else

    bool operator==(const StyledRun&) const = default;
};

struct StyledSelection {
    uint32_t process_id = 0;  // the focused element's process
    // One list of runs per selected range, in document order; a range that could not be read is
    // left out, a range that yielded no runs is an empty list.
    std::vector<std::vector<StyledRun>> ranges;

    bool operator==(const StyledSelection&) const = default;
};

// Bound to one thread, as SelectionSource: the format worker that owns it. The walk stops early,
// keeping what it has, once max_runs runs (all ranges together) are collected or the budget has
// passed: a long selection yields the runs of its beginning. A run ending in line breaks takes
// its attributes from the text before them, since a paragraph mark often has a size of its own.
class FormatSource {
public:
    virtual ~FormatSource() = default;

    // Runs of the first max_ranges ranges, maybe cut short; fails: no focus, no text, or no answer.
    virtual Result<StyledSelection> styled_selection(size_t max_ranges, size_t max_runs,
                                                     std::chrono::milliseconds budget) = 0;
};

}  // namespace nelta
