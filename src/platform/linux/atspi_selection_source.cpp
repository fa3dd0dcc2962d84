#include "platform/linux/atspi_selection_source.h"

#include <algorithm>

#include "platform/linux/atspi_session.h"

namespace nelta {
namespace {

constexpr std::chrono::milliseconds kFirstAsk{10};

// Makes one call to the application, asked again with doubling waits until it is answered or
// wait_ms is spent. A GTK application that receives a question while blocked in a call of its own
// (reporting each of the chord's key presses and releases to the accessibility registry) can
// leave it undispatched until another message reaches it: each new ask wakes it, and the late
// answers to the earlier asks are dropped. On return the library's wait is wait_ms again.
template <typename Call>
auto ask_until_answered(int wait_ms, GError** error, Call call) {
    for (int spent = 0, ask = static_cast<int>(kFirstAsk.count());; spent += ask, ask *= 2) {
        ask = std::min(ask, wait_ms - spent);
        atspi_set_timeout(ask, ask);
        auto answer = call(error);
        if (!*error || spent + ask >= wait_ms) {
            atspi_set_timeout(wait_ms, wait_ms);
            return answer;
        }
        g_error_free(*error);
        *error = nullptr;
    }
}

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
    GError* error = nullptr;
    const int wait_ms = static_cast<int>(std::max<int64_t>(1, timeout.count()));
    const int count = ask_until_answered(wait_ms, &error, [&](GError** e) {
        return atspi_text_get_n_selections(text.get(), e);
    });
    if (error) {
        g_error_free(error);
        return fail("the selection cannot be read");
    }
    for (int i = 0; i < count && out.ranges.size() < max_ranges; ++i) {
        AtspiRange* range = ask_until_answered(wait_ms, &error, [&](GError** e) {
            return atspi_text_get_selection(text.get(), i, e);
        });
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
        gchar* piece = ask_until_answered(wait_ms, &error, [&](GError** e) {
            return atspi_text_get_text(text.get(), start, end, e);
        });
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
