// Formatting runs of the focused element's selection through AT-SPI2 text attribute runs. Used
// from the format worker's thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/format_source.h"

namespace nelta {

namespace atspi {
class Session;
}

class AtspiFormatSource : public FormatSource {
public:
    // The session is shared with the selection source.
    explicit AtspiFormatSource(std::shared_ptr<atspi::Session> session);

    Result<StyledSelection> styled_selection(size_t max_ranges, size_t max_runs,
                                             std::chrono::milliseconds budget) override;

private:
    std::shared_ptr<atspi::Session> session_;
};

// A run's formatting from its text attributes ("weight", "style", "size"), with the heading
// level the element itself carries. Sizes above any real point size are Pango units (GTK reports
// sizes set by a tag that way) and are scaled to points.
StyledRun styled_run(std::string text, const std::map<std::string, std::string>& attributes,
                     uint8_t heading);

}  // namespace nelta
