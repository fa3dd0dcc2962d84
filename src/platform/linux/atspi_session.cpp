#include "platform/linux/atspi_session.h"

#include <vector>

namespace nelta::atspi {
namespace {

// Frees a GError and reports whether there was one.
bool failed(GError*& error) {
    if (!error) return false;
    g_error_free(error);
    error = nullptr;
    return true;
}

bool has_state(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (!states) return false;
    const bool has = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return has;
}

Ref<AtspiAccessible> child(AtspiAccessible* parent, int index) {
    GError* error = nullptr;
    Ref<AtspiAccessible> out(atspi_accessible_get_child_at_index(parent, index, &error));
    if (failed(error)) return nullptr;
    return out;
}

int child_count(AtspiAccessible* parent) {
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(parent, &error);
    return failed(error) ? 0 : count;
}

// The top-level window that has the user's attention, across all applications.
Ref<AtspiAccessible> active_frame() {
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    const int apps = child_count(desktop.get());
    for (int a = 0; a < apps; ++a) {
        auto app = child(desktop.get(), a);
        if (!app) continue;
        const int windows = child_count(app.get());
        for (int w = 0; w < windows; ++w) {
            auto window = child(app.get(), w);
            if (window && has_state(window.get(), ATSPI_STATE_ACTIVE)) return window;
        }
    }
    return nullptr;
}

// Asks the application itself for its focused descendant in one call (the collection interface).
Ref<AtspiAccessible> focused_by_collection(AtspiAccessible* frame) {
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(frame));
    if (!collection) return nullptr;
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(
        states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
        ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    g_object_unref(states);
    GError* error = nullptr;
    GArray* matches = atspi_collection_get_matches(
        collection.get(), rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
    g_object_unref(rule);
    Ref<AtspiAccessible> found;
    if (!failed(error) && matches) {
        for (guint i = 0; i < matches->len; ++i) {
            AtspiAccessible* match = g_array_index(matches, AtspiAccessible*, i);
            if (!found && match) {
                found.reset(match);
            } else if (match) {
                g_object_unref(match);
            }
        }
    }
    if (matches) g_array_free(matches, TRUE);
    return found;
}

// The walk for applications without the collection interface, bounded so a huge tree cannot
// hold the worker.
Ref<AtspiAccessible> focused_by_walk(AtspiAccessible* frame) {
    constexpr int kMaxVisited = 2000;
    std::vector<Ref<AtspiAccessible>> pending;
    pending.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(frame)));
    for (int visited = 0; !pending.empty() && visited < kMaxVisited; ++visited) {
        Ref<AtspiAccessible> node = std::move(pending.back());
        pending.pop_back();
        if (has_state(node.get(), ATSPI_STATE_FOCUSED)) return node;
        // Descendants of an object that manages them (large lists, tables) are not walked.
        if (has_state(node.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
        const int count = child_count(node.get());
        for (int i = count - 1; i >= 0; --i) {
            if (auto c = child(node.get(), i)) pending.push_back(std::move(c));
        }
    }
    return nullptr;
}

}  // namespace

Session::Session() : context_(g_main_context_new()) {}

Session::~Session() {
    g_main_context_unref(context_);
}

Session::Use::Use(std::mutex& mutex, GMainContext* context) : lock_(mutex), context_(context) {
    g_main_context_push_thread_default(context_);
}

Session::Use::~Use() {
    g_main_context_pop_thread_default(context_);
}

Result<std::unique_ptr<Session::Use>> Session::use(std::chrono::milliseconds timeout) {
    std::unique_ptr<Use> use(new Use(mutex_, context_));
    if (!initialised_) {
        initialised_ = true;
        const int status = atspi_init();
        if (status != 0 && status != 1) {
            init_error_ = "the accessibility service cannot be reached";
        } else {
            atspi_set_main_context(context_);
        }
    }
    if (!init_error_.empty()) return fail(init_error_);
    const int ms = static_cast<int>(std::max<int64_t>(1, timeout.count()));
    atspi_set_timeout(ms, ms);
    return use;
}

Result<Focus> focused_element() {
    auto frame = active_frame();
    if (!frame) return fail("no active window");
    auto element = focused_by_collection(frame.get());
    if (!element) element = focused_by_walk(frame.get());
    if (!element) return fail("no focused element");
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(element.get(), &error);
    if (failed(error)) return fail("the focused element's process is unknown");
    return Focus{std::move(element), static_cast<uint32_t>(pid)};
}

}  // namespace nelta::atspi
