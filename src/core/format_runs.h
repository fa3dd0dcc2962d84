// Formatting runs of the captured selection: bold, italic, size and headings, as the bar shows them.
#pragma once

#include <optional>
#include <vector>

#include "platform/format_source.h"
#include "util/json.h"

namespace nelta {

using FormatRun = StyledRun;

inline constexpr size_t kMaxFormatRanges = 16;
inline constexpr size_t kMaxFormatRuns = 2000;

// The runs of all ranges in order with a "\n" separator run between ranges, cut at kMaxFormatRuns;
// none when no run has text beyond white space.
std::optional<std::vector<FormatRun>> flatten_format_runs(const StyledSelection& selection);

// {"text", "bold", "italic", "size", "heading"}; size in the shortest form that reads back as the
// same 32-bit float, null when not finite.
Json format_run_to_json(const FormatRun& run);
// The "nelta:format" payload: the read's exact text and its runs.
Json format_payload(const std::string& text, const std::vector<FormatRun>& runs);

}  // namespace nelta
