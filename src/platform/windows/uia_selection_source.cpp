/*
 * Answers for the selected text of the focused element by sending questions to the worker thread
 * and waiting at most the given timeout. A warm-up question can be asked beforehand; selection
 * works without it, but then bears the first-call costs itself.
 */
#include "platform/windows/uia_selection_source.h"

namespace nelta {

Status UiaSelectionSource::warm_up(std::chrono::milliseconds timeout) {
    // Creating the object and one call to the desktop's root element pay the one-time costs.
    auto answer = worker_.ask<bool>(
        [](IUIAutomation& automation) -> Result<bool> {
            ComPtr<IUIAutomationElement> root;
            // A call can succeed and still hand back no element, so the pointer is checked as
            // well.
            if (FAILED(automation.GetRootElement(root.put())) || !root) {
                return fail("UI Automation does not answer");
            }
            return true;
        },
        timeout);
    if (!answer) return fail(answer.error());
    return {};
}

Result<FocusedSelection> UiaSelectionSource::selection(size_t max_ranges,
                                                       std::chrono::milliseconds timeout) {
    return worker_.ask<FocusedSelection>(
        [max_ranges](IUIAutomation& automation) -> Result<FocusedSelection> {
            auto focused = uia_focused_selection(automation);
            if (!focused) return fail(focused.error());
            FocusedSelection out;
            out.process_id = focused->process_id;
            // The limit counts texts kept, not ranges tried: with max_ranges 2 and an unreadable
            // first range, the second and third are returned.
            for (int i = 0; i < focused->count && out.ranges.size() < max_ranges; ++i) {
                ComPtr<IUIAutomationTextRange> range;
                if (FAILED(focused->ranges->GetElement(i, range.put())) || !range) continue;
                auto text = uia_range_text(*range.get());
                if (text) out.ranges.push_back(std::move(*text));  // unreadable ranges are left out
            }
            return out;
        },
        timeout);
}

}  // namespace nelta
