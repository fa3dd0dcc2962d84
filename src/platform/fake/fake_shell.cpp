/*
 * Simulates the desktop shell with a table of windows and a journal of JSON entries for what was
 * asked of it. Window changes mostly go through window_op, which checks the label and scripted
 * failures, alters the window under the lock, then passes an entry to record. Events, opened
 * addresses, login item changes and exits reach the same journal. The mutex is not recursive, so
 * methods built on other methods call them without holding it.
 */
#include "platform/fake/fake_shell.h"

#include "core/build_config.h"

namespace nelta {

void FakeShell::set_observer(std::function<void(const Json&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void FakeShell::set_monitors(std::vector<MonitorRect> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void FakeShell::set_cursor(std::optional<PhysicalPoint> cursor) {
    std::lock_guard lock(mutex_);
    cursor_ = cursor;
}

// Covers creation as well as later operations, so a label can be listed before its window exists.
void FakeShell::fail_window_ops(const std::string& label) {
    std::lock_guard lock(mutex_);
    failing_labels_.insert(label);
}

void FakeShell::fail_login_item(std::string error) {
    std::lock_guard lock(mutex_);
    login_item_error_ = std::move(error);
}

void FakeShell::fail_accessibility_settings(std::string error) {
    std::lock_guard lock(mutex_);
    accessibility_settings_error_ = std::move(error);
}

std::vector<Json> FakeShell::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Filters the copy that records() returns, so the lock is not held during the search. An empty
// name matches all events.
std::vector<Json> FakeShell::events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& r : records()) {
        // The contains test has to come first: r is const, so looking up a missing key cannot
        // insert it.
        if (r.contains("event") && (name.empty() || r["event"] == name)) out.push_back(r);
    }
    return out;
}

std::vector<Json> FakeShell::window_ops(const std::string& label) const {
    std::vector<Json> out;
    for (const auto& r : records()) {
        if (r.contains("window") && (label.empty() || r["window"] == label)) out.push_back(r);
    }
    return out;
}

std::optional<FakeShell::Window> FakeShell::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // Returns a copy, which does not follow later changes to the window.
    return it->second;
}

std::optional<bool> FakeShell::login_item() const {
    std::lock_guard lock(mutex_);
    return login_item_;
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void FakeShell::clear_records() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void FakeShell::record(Json entry) {
    // The observer runs outside the lock so it may call back into the shell.
    std::function<void(const Json&)> observer;
    {
        std::lock_guard lock(mutex_);
        // The entry is stored before the observer runs, so an observer that reads records() finds
        // it there.
        records_.push_back(entry);
        observer = observer_;
    }
    if (observer) observer(entry);
}

// An unknown label is reported before a scripted failure, and both return before apply, so a
// failed operation changes no window and leaves no record.
Status FakeShell::window_op(const std::string& label, const std::string& op, Json details,
                            const std::function<void(Window&)>& apply) {
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return fail(kWindowNotFound);
        if (failing_labels_.count(label)) return fail("window operation failed");
        // Runs with the mutex held: apply may touch the Window it is given but must not call back
        // into the shell.
        if (apply) apply(it->second);
    }
    Json entry = {{"window", label}, {"op", op}};
    // Details are merged into the top level, so a move gives window, op, x and y side by side. A
    // detail named "window" or "op" would overwrite the entry's own.
    for (auto& [key, value] : details.items()) entry[key] = value;
    record(std::move(entry));
    return {};
}

Status FakeShell::create_checked_window(const WindowOptions& options) {
    {
        std::lock_guard lock(mutex_);
        // A duplicate label is refused before the scripted failure is looked at, and the existing
        // window stays as it was.
        if (windows_.count(options.label)) return fail("a window with this label exists already");
        if (failing_labels_.count(options.label)) return fail("window creation failed");
        Window window;
        window.options = options;
        window.visible = options.visible;
        window.geometry.width = options.width;
        window.geometry.height = options.height;
        if (options.position) window.geometry.position = *options.position;
        windows_.emplace(options.label, window);
    }
    Json entry = {{"window", options.label},
                  {"op", "create"},
                  {"url", options.url},
                  {"title", options.title},
                  {"width", options.width},
                  {"height", options.height},
                  {"visible", options.visible}};
    // Minimum sizes appear in the record only when set, so a test should check for the key before
    // reading it.
    if (options.min_width) entry["minWidth"] = *options.min_width;
    if (options.min_height) entry["minHeight"] = *options.min_height;
    record(std::move(entry));
    return {};
}

bool FakeShell::window_exists(const std::string& label) {
    std::lock_guard lock(mutex_);
    return windows_.count(label) > 0;
}

Status FakeShell::show_window(const std::string& label) {
    return window_op(label, "show", Json::object(), [](Window& w) {
        w.visible = true;
        // Without focus_on_show the focus flag keeps its earlier value instead of being cleared.
        if (w.options.focus_on_show) w.focused = true;
    });
}

Status FakeShell::hide_window(const std::string& label) {
    return window_op(label, "hide", Json::object(), [](Window& w) {
        w.visible = false;
        w.focused = false;
    });
}

Status FakeShell::focus_window(const std::string& label) {
    return window_op(label, "focus", Json::object(), [](Window& w) { w.focused = true; });
}

Status FakeShell::unminimize_window(const std::string& label) {
    // No state changes here; the null apply still gets the label checks and the record.
    return window_op(label, "unminimize", Json::object(), nullptr);
}

Status FakeShell::close_window(const std::string& label) {
    auto status = window_op(label, "close", Json::object(), nullptr);
    // Erased only after window_op has succeeded and recorded the close, so the observer still
    // finds the window. window_op has released the mutex by now, which makes locking again
    // possible. A second close fails as not found.
    if (status) {
        std::lock_guard lock(mutex_);
        windows_.erase(label);
    }
    return status;
}

Status FakeShell::move_checked_window(const std::string& label, PhysicalPoint position) {
    return window_op(label, "move", {{"x", position.x}, {"y", position.y}},
                     [&](Window& w) { w.geometry.position = position; });
}

Status FakeShell::resize_checked_window(const std::string& label, double width, double height,
                                        bool physical) {
    return window_op(label, "resize", {{"width", width}, {"height", height}, {"physical", physical}},
                     [&](Window& w) {
                         // Geometry is kept in physical pixels: a logical 400x300 at scale 1.5 is
                         // stored as 600x450, while a physical size is stored unchanged. The
                         // record keeps the numbers as passed in.
                         const double factor = physical ? 1.0 : w.geometry.scale;
                         w.geometry.width = width * factor;
                         w.geometry.height = height * factor;
                     });
}

Result<WindowGeometry> FakeShell::window_geometry(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(kWindowNotFound);
    return it->second.geometry;
}

Status FakeShell::set_always_on_top(const std::string& label, bool on_top) {
    return window_op(label, "always_on_top", {{"on", on_top}},
                     [&](Window& w) { w.always_on_top = on_top; });
}

Status FakeShell::raise_without_activating(const std::string& label) {
    // Makes the window visible but leaves its focus flag alone, unlike show_window.
    return window_op(label, "raise", Json::object(), [](Window& w) { w.visible = true; });
}

// Built from the ordinary operations, so the journal shows the separate steps in order: show,
// on-top off, on-top on, raise. With no cursor scripted, the move is skipped and the window
// appears where it is.
Status FakeShell::present_checked_near_pointer(const std::string& label,
                                               const NearPointerPlacement& place) {
    if (!window_exists(label)) return fail(kWindowNotFound);
    if (const auto pointer = cursor_position()) {
        // The lock is free between steps, so the window may have been closed since the check
        // above; the placement then gets a width of 0.
        const auto geometry = window_geometry(label);
        (void)move_window(label, place(*pointer, monitors(), geometry ? geometry->width : 0));
    }
    // This status alone is returned; the results of the steps around it are dropped.
    const Status shown = show_window(label);
    (void)set_always_on_top(label, false);
    (void)set_always_on_top(label, true);
    (void)raise_without_activating(label);
    return shown;
}

std::vector<MonitorRect> FakeShell::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<PhysicalPoint> FakeShell::cursor_position() {
    std::lock_guard lock(mutex_);
    return cursor_;
}

void FakeShell::emit_to(const std::string& label, const std::string& event,
                        const std::optional<Json>& payload) {
    // An event for an unknown label is dropped without a record, so a test that expects it must
    // create the window first.
    if (!window_exists(label)) return;
    record({{"event", event}, {"target", label}, {"payload", payload.value_or(nullptr)}});
}

void FakeShell::emit_all(const std::string& event, const std::optional<Json>& payload) {
    // Recorded once with target "*", however many windows exist, even none. A missing payload is
    // stored as null, just like an explicit null.
    record({{"event", event}, {"target", "*"}, {"payload", payload.value_or(nullptr)}});
}

Status FakeShell::open_url(const std::string& address) {
    record({{"open", address}});
    return {};
}

Status FakeShell::open_accessibility_settings() {
    {
        std::lock_guard lock(mutex_);
        // The failure returns before the record, so a refused request leaves no trace in the
        // journal.
        if (accessibility_settings_error_) return fail(*accessibility_settings_error_);
    }
    record({{"open", "accessibility settings"}});
    return {};
}

Status FakeShell::set_login_item(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        if (login_item_error_) return fail(*login_item_error_);
        // Set only when the change is accepted, so after a scripted failure login_item() still
        // gives the earlier value.
        login_item_ = enabled;
    }
    record({{"login_item", enabled}});
    return {};
}

std::string FakeShell::app_version() { return kAppVersion; }

// Returns to the caller and ends nothing: the code is kept for exit_code(), and a second call
// replaces it. The lock is released before record, which takes it again.
void FakeShell::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    }
    record({{"exit", code}});
}

}  // namespace nelta
