// The focused element's selected text through AT-SPI2. Used from the selection worker's thread.
#pragma once

#include <memory>

#include "platform/selection_source.h"

namespace nelta {

namespace atspi {
class Session;
}

// A new accessibility session, to share between the selection and the format source (this
// header keeps the library's own headers out of the program's).
std::shared_ptr<atspi::Session> new_accessibility_session();

class AtspiSelectionSource : public SelectionSource {
public:
    // The session is shared with the format source.
    explicit AtspiSelectionSource(std::shared_ptr<atspi::Session> session);

    Status warm_up(std::chrono::milliseconds timeout) override;
    Result<FocusedSelection> selection(size_t max_ranges,
                                       std::chrono::milliseconds timeout) override;

private:
    std::shared_ptr<atspi::Session> session_;
};

}  // namespace nelta
