#include "platform/linux/atspi_selection_source.h"

#include <algorithm>

#include "platform/linux/atspi_session.h"

namespace nelta {
namespace {

constexpr std::chrono::milliseconds kFirstAsk{25};

}  // namespace

std::shared_ptr<atspi::Session> new_accessibility_session() {
    return std::make_shared<atspi::Session>();
}

AtspiSelectionSource::AtspiSelectionSource(std::shared_ptr<atspi::Session> session)
    : session_(std::move(session)) {}

Status AtspiSelectionSource::warm_up(std::chrono::milliseconds timeout) {
    auto use = session_->use(timeout);
    if (!use) return fail(use.error());
    // One cheap round trip to the registry, so the first read does not pay for it.
    atspi::Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    GError* error = nullptr;
    (void)atspi_accessible_get_child_count(desktop.get(), &error);
    if (error) {
        g_error_free(error);
        return fail("the accessibility registry does not answer");
    }
    return {};
}

Result<FocusedSelection> AtspiSelectionSource::selection(size_t max_ranges,
                                                         std::chrono::milliseconds timeout) {
    auto use = session_->use(timeout);
    if (!use) return fail(use.error());
    auto focus = (*use)->focused_element();
    if (!focus) return fail(focus.error());

    FocusedSelection out;
    out.process_id = focus->process_id;
    atspi::Ref<AtspiText> text(atspi_accessible_get_text_iface(focus->element.get()));
    if (!text) return fail("the focused element has no text");
    // The first question to the application gets a short wait and, unanswered, is asked again
    // with the caller's. A GTK application that receives it while blocked in a call of its own
    // (reporting the chord's key presses to the accessibility registry) can leave it undispatched
    // until another message reaches it: the second one wakes it, and both are answered at once.
    GError* error = nullptr;
    const int wait_ms = static_cast<int>(std::max<int64_t>(1, timeout.count()));
    const int first_ms = std::min(wait_ms, static_cast<int>(kFirstAsk.count()));
    atspi_set_timeout(first_ms, first_ms);
    int count = atspi_text_get_n_selections(text.get(), &error);
    atspi_set_timeout(wait_ms, wait_ms);
    if (error && first_ms < wait_ms) {
        g_error_free(error);
        error = nullptr;
        count = atspi_text_get_n_selections(text.get(), &error);
    }
    if (error) {
        g_error_free(error);
        return fail("the selection cannot be read");
    }
    for (int i = 0; i < count && out.ranges.size() < max_ranges; ++i) {
        AtspiRange* range = atspi_text_get_selection(text.get(), i, &error);
        if (error) {
            g_error_free(error);
            error = nullptr;
            continue;  // a range that cannot be read is left out
        }
        if (!range) continue;
        const int start = range->start_offset, end = range->end_offset;
        g_free(range);
        // An empty range (the caret, where nothing is selected) needs no round trip for its text.
        if (start == end && start >= 0) {
            out.ranges.emplace_back();
            continue;
        }
        gchar* piece = atspi_text_get_text(text.get(), start, end, &error);
        if (error) {
            g_error_free(error);
            error = nullptr;
            continue;
        }
        out.ranges.emplace_back(piece ? piece : "");
        g_free(piece);
    }
    return out;
}

}  // namespace nelta
