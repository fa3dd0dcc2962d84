// The selected text of the focused element in another application, read through the
// accessibility service, without touching the clipboard or sending keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace nelta {

struct FocusedSelection {
    uint32_t process_id = 0;  // the focused element's process, so our own views can be told apart
    // The selected ranges' texts in document order, untrimmed; empty when nothing is selected.
    std::vector<std::string> ranges;

    bool operator==(const FocusedSelection&) const = default;
};

// Accessibility calls are bound to the thread that makes them (their own main context), so an
// object must be used from one thread only: the selection worker that owns it.
class SelectionSource {
public:
    virtual ~SelectionSource() = default;

    // Connects to the accessibility service and makes one cheap call, so the first read pays no
    // start-up cost; fails with the reason when the service cannot be reached within timeout.
    virtual Status warm_up(std::chrono::milliseconds timeout) = 0;
    // The focused element's process and at most max_ranges selected ranges; fails when there is
    // no focused element, it exposes no text, or the application does not answer within timeout
    // (each call into it is bounded, so a hung application cannot hold the worker much longer).
    virtual Result<FocusedSelection> selection(size_t max_ranges,
                                               std::chrono::milliseconds timeout) = 0;
};

}  // namespace nelta
