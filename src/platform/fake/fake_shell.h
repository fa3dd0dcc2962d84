// A window shell without windows: keeps each window's state, answers monitors and cursor from
// scripted values, and reports every operation, event and opener call as one JSON record (the
// headless harness prints them; tests inspect them).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/shell.h"

namespace nelta {

class FakeShell : public Shell {
public:
    struct Window {
        WindowOptions options;
        bool visible = false;
        bool focused = false;
        bool always_on_top = false;
        WindowGeometry geometry;
    };

    // Called with every record as it happens (from the calling thread).
    void set_observer(std::function<void(const Json&)> observer);
    void set_monitors(std::vector<MonitorRect> monitors);
    void set_cursor(std::optional<PhysicalPoint> cursor);
    // Labels whose operations fail (creation included), to test best-effort paths.
    void fail_window_ops(const std::string& label);
    void fail_login_item(std::string error);
    // What open_accessibility_settings() fails with; by default it succeeds.
    void fail_accessibility_settings(std::string error);

    std::vector<Json> records() const;
    // Records that are events, window operations (optionally of one label), or opener calls.
    std::vector<Json> events(const std::string& name = {}) const;
    std::vector<Json> window_ops(const std::string& label = {}) const;
    std::optional<Window> window(const std::string& label) const;
    std::optional<bool> login_item() const;
    std::optional<int> exit_code() const;
    void clear_records();

    bool window_exists(const std::string& label) override;
    Status show_window(const std::string& label) override;
    Status hide_window(const std::string& label) override;
    Status focus_window(const std::string& label) override;
    Status unminimize_window(const std::string& label) override;
    Status close_window(const std::string& label) override;
    Result<WindowGeometry> window_geometry(const std::string& label) override;
    Status set_always_on_top(const std::string& label, bool on_top) override;
    Status raise_without_activating(const std::string& label) override;
    std::vector<MonitorRect> monitors() override;
    std::optional<PhysicalPoint> cursor_position() override;
    void emit_to(const std::string& label, const std::string& event,
                 const std::optional<Json>& payload) override;
    void emit_all(const std::string& event, const std::optional<Json>& payload) override;
    Status open_url(const std::string& address) override;
    Status open_accessibility_settings() override;
    Status set_login_item(bool enabled) override;
    std::string app_version() override;
    void exit(int code) override;

protected:
    Status create_checked_window(const WindowOptions& options) override;
    Status move_checked_window(const std::string& label, PhysicalPoint position) override;
    Status resize_checked_window(const std::string& label, double width, double height,
                                 bool physical) override;
    // Records the same operations, one by one, as the steps of a real presentation.
    Status present_checked_near_pointer(const std::string& label,
                                        const NearPointerPlacement& place) override;

private:
    // Applies op to the window under the lock and records it; fails for unknown or failing labels.
    Status window_op(const std::string& label, const std::string& op, Json details,
                     const std::function<void(Window&)>& apply);
    void record(Json entry);

    mutable std::mutex mutex_;
    std::map<std::string, Window> windows_;
    std::set<std::string> failing_labels_;
    std::vector<MonitorRect> monitors_;
    std::optional<PhysicalPoint> cursor_;
    std::optional<std::string> login_item_error_;
    std::optional<std::string> accessibility_settings_error_;
    std::optional<bool> login_item_;
    std::optional<int> exit_code_;
    std::vector<Json> records_;
    std::function<void(const Json&)> observer_;
};

}  // namespace nelta
