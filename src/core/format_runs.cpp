/*
 * Joins the styled ranges of a selection into one list of runs and writes runs as JSON.
 * flatten_format_runs limits and filters the list; format_payload writes whatever list it is given
 * without checking the limit again.
 */
#include "core/format_runs.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/unicode.h"

namespace nelta {
namespace {

// The float's shortest decimal text, carried as the double with that text so the JSON writer
// prints 10.5 rather than the float's binary expansion 10.5 or 0.1 rather than 0.10000000149.
Json float_number(float value) {
    if (!std::isfinite(value)) return Json(nullptr);
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return Json(std::strtod(std::string(buffer, result.ptr).c_str(), nullptr));
}

}  // namespace

std::optional<std::vector<FormatRun>> flatten_format_runs(const StyledSelection& selection) {
    std::vector<FormatRun> runs;
    for (const auto& range : selection.ranges) {
        // Ranges of 2, 0 and 1 runs give 2 + 1 + 0 + 1 + 1 = 5 entries, while empty ranges at the
        // front add no separator.
        if (!runs.empty()) runs.push_back(FormatRun{"\n", 0, false, false, 0});
        runs.insert(runs.end(), range.begin(), range.end());
        if (runs.size() >= kMaxFormatRuns) break;
    }
    // The last range may overshoot: 1990 runs, a separator and 50 more make 2041.
    if (runs.size() > kMaxFormatRuns) runs.resize(kMaxFormatRuns);
    // Checked after the cut, so text beyond the limit does not count; nor do the separators, which
    // are white space.
    for (const auto& run : runs) {
        if (!trim_white_space(run.text).empty()) return runs;
    }
    return std::nullopt;
}

Json format_run_to_json(const FormatRun& run) {
    return Json{{"text", run.text},
                {"bold", run.bold},
                {"italic", run.italic},
                {"size", float_number(run.size)},
                {"heading", run.heading}};
}

Json format_payload(const std::string& text, const std::vector<FormatRun>& runs) {
    Json list = Json::array();
    for (const auto& run : runs) list.push_back(format_run_to_json(run));
    return Json{{"text", text}, {"runs", std::move(list)}};
}

}  // namespace nelta
