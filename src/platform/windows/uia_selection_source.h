// The focused element's selected text through UI Automation's text pattern. The automation
// object lives on a worker thread of this source's own, in the multithreaded apartment.
#pragma once

#include "platform/selection_source.h"
#include "platform/windows/uia_worker.h"

namespace nelta {

class UiaSelectionSource : public SelectionSource {
public:
    Status warm_up(std::chrono::milliseconds timeout) override;
    Result<FocusedSelection> selection(size_t max_ranges,
                                       std::chrono::milliseconds timeout) override;

private:
    UiaWorker worker_;
};

}  // namespace nelta
