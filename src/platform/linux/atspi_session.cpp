/*
 * Finds the focused element of the active window and its process, with one thread at a time inside
 * libatspi. A caller takes a Use from Session::use(), which holds the mutex and the main context
 * until it is destroyed, and calls focused_element() on it. That tries the remembered window first
 * and scans the applications' windows only when it is no longer active. Within a window, the
 * collection query comes before the tree walk. The remembered focus, process ids and match rule
 * belong to the Session and outlast each Use.
 */
#include "platform/linux/atspi_session.h"

#include <vector>

namespace nelta::atspi {
namespace {

// Frees a GError and reports whether there was one.
bool failed(GError*& error) {
    // The pointer is nulled through the reference because GLib wants a null error on entry, so the
    // caller can pass the same variable on.
    if (!error) return false;
    g_error_free(error);
    error = nullptr;
    return true;
}

bool has_state(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    // No state set counts as not having the state, so callers move on to another object or search
    // again.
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

// Zero on failure makes the callers' loops run no times, so an application that does not answer is
// passed over.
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

// Matches the objects in the focused state.
AtspiMatchRule* new_focused_rule() {
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    // Attributes, roles and interfaces are left empty, so the state alone decides; the last FALSE
    // keeps the match from being inverted.
    AtspiMatchRule* rule = atspi_match_rule_new(
        states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
        ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    g_object_unref(states);
    return rule;
}

// Asks the application itself for its focused descendant in one call (the collection interface).
Ref<AtspiAccessible> focused_by_collection(AtspiAccessible* frame, AtspiMatchRule* rule) {
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(frame));
    if (!collection) return nullptr;
    GError* error = nullptr;
    GArray* matches = atspi_collection_get_matches(
        collection.get(), rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
    Ref<AtspiAccessible> found;
    if (!failed(error) && matches) {
        // Each match carries a reference: the first moves into `found`, further ones are dropped
        // here, since g_array_free() releases only the array's storage.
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
    // The caller keeps its own reference to the frame, so the list needs one more to own.
    pending.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(frame)));
    for (int visited = 0; !pending.empty() && visited < kMaxVisited; ++visited) {
        Ref<AtspiAccessible> node = std::move(pending.back());
        pending.pop_back();
        // Tested before the check below, so a list or table that has the focus itself is still
        // found.
        if (has_state(node.get(), ATSPI_STATE_FOCUSED)) return node;
        // Descendants of an object that manages them (large lists, tables) are not walked.
        if (has_state(node.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
        const int count = child_count(node.get());
        // Pushed last to first, as the back is taken next: children A, B, C are visited in that
        // order, each with its descendants before the next.
        for (int i = count - 1; i >= 0; --i) {
            if (auto c = child(node.get(), i)) pending.push_back(std::move(c));
        }
    }
    return nullptr;
}

Ref<AtspiAccessible> add_ref(AtspiAccessible* object) {
    return Ref<AtspiAccessible>(static_cast<AtspiAccessible*>(g_object_ref(object)));
}

// Enough for every application of a desktop; past it the map starts over rather than grow.
constexpr size_t kMaxRememberedProcesses = 256;

}  // namespace

Session::Session() : context_(g_main_context_new()) {}

Session::~Session() {
    {
        // The library's objects are released under the same rules as they were used.
        Use use(*this);
        last_focus_.reset();
        focused_rule_.reset();
    }
    // The block above has ended the Use by now; its destructor still needs the context and the
    // mutex.
    g_main_context_unref(context_);
}

Session::Use::Use(Session& session) : session_(session), lock_(session.mutex_) {
    g_main_context_push_thread_default(session_.context_);
}

Session::Use::~Use() {
    // Runs before lock_ is released, so the next thread never finds the context still held. A Use
    // must therefore end on the thread that made it.
    g_main_context_pop_thread_default(session_.context_);
}

Result<std::unique_ptr<Session::Use>> Session::use(std::chrono::milliseconds timeout) {
    std::unique_ptr<Use> use(new Use(*this));
    if (!initialised_) {
        // Set before the outcome is known: the connection is tried once, and a failure is kept in
        // init_error_ and returned to every later caller.
        initialised_ = true;
        const int status = atspi_init();
        // atspi_init() gives 0 on success and 1 when it was already initialised.
        if (status != 0 && status != 1) {
            init_error_ = "the accessibility service cannot be reached";
        } else {
            atspi_set_main_context(context_);
        }
    }
    if (!init_error_.empty()) return fail(init_error_);
    // A timeout of zero or less becomes 1 ms, as libatspi takes -1 to mean no limit.
    const int ms = static_cast<int>(std::max<int64_t>(1, timeout.count()));
    atspi_set_timeout(ms, ms);
    return use;
}

Ref<AtspiAccessible> Session::Use::focused_in(AtspiAccessible* frame) {
    if (!session_.focused_rule_) session_.focused_rule_.reset(new_focused_rule());
    auto element = focused_by_collection(frame, session_.focused_rule_.get());
    // Null stands alike for no collection interface, a failed call and no match, so the walk runs
    // in all three cases.
    if (!element) element = focused_by_walk(frame);
    return element;
}

Result<uint32_t> Session::Use::process_id(AtspiAccessible* element) {
    // The library asks the bus for the process of the element's connection every time.
    const AtspiApplication* app = element->parent.app;
    const char* bus_name = app ? app->bus_name : nullptr;
    if (bus_name) {
        if (auto it = session_.process_ids_.find(bus_name); it != session_.process_ids_.end())
            return it->second;
    }
    GError* error = nullptr;
    const guint pid = atspi_accessible_get_process_id(element, &error);
    if (failed(error)) return fail("the focused element's process is unknown");
    if (bus_name) {
        // With 256 names held, a 257th empties the map and becomes its only entry; the others are
        // asked for again when next needed.
        if (session_.process_ids_.size() >= kMaxRememberedProcesses) session_.process_ids_.clear();
        session_.process_ids_.emplace(bus_name, static_cast<uint32_t>(pid));
    }
    return static_cast<uint32_t>(pid);
}

Result<Focus> Session::Use::focused_element() {
    auto& last = session_.last_focus_;
    if (last && has_state(last->frame.get(), ATSPI_STATE_ACTIVE)) {
        // Mostly the same field still has the focus; otherwise the window is asked again.
        if (!has_state(last->element.get(), ATSPI_STATE_FOCUSED)) {
            auto element = focused_in(last->frame.get());
            // The remembered window and element stay as they were, so the next read starts from
            // the same window.
            if (!element) return fail("no focused element");
            last->element = std::move(element);
        }
        auto process = process_id(last->element.get());
        if (!process) return fail(process.error());
        return Focus{add_ref(last->element.get()), *process};
    }
    // Dropped before the scan, so a scan that fails leaves no outdated window behind.
    last.reset();

    auto frame = active_frame();
    if (!frame) return fail("no active window");
    auto element = focused_in(frame.get());
    if (!element) return fail("no focused element");
    auto process = process_id(element.get());
    if (!process) return fail(process.error());
    // Remembered only once the process is known too. The element gets a second reference here,
    // because the first moves to the caller below.
    last = LastFocus{std::move(frame), add_ref(element.get())};
    return Focus{std::move(element), *process};
}

}  // namespace nelta::atspi
