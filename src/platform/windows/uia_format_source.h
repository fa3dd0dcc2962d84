// Formatting runs of the focused element's selection, walked in UI Automation's format units with
// the text pattern's attributes. The automation object lives on a worker thread of this source's
// own, separate from the selection source's, so neither waits for the other.
#pragma once

#include <optional>

#include "platform/format_source.h"
#include "platform/windows/uia_worker.h"

namespace nelta {

class UiaFormatSource : public FormatSource {
public:
    Result<StyledSelection> styled_selection(size_t max_ranges, size_t max_runs,
                                             std::chrono::milliseconds budget) override;

private:
    UiaWorker worker_;
};

// An attribute value as a number: 16- and 32-bit integers, floats and doubles as they are,
// booleans as 1 or 0; anything else (the "mixed" and "not supported" markers) is no value.
std::optional<double> uia_attribute_number(const VARIANT& value);

// A run from its text and attribute values (each absent when not available).
StyledRun uia_styled_run(std::string text, std::optional<double> size, std::optional<double> weight,
                         std::optional<double> italic, std::optional<double> style_id);

}  // namespace nelta
