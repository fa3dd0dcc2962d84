// The window shell as the core sees it: windows by label, events, monitors, the cursor, the opener,
// the login item and process control. The Qt shell implements it; the headless harness and the
// tests use recording implementations. Every method may be called from any thread; the
// implementation posts to its event loop where it has one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"
#include "platform/geometry.h"

namespace nelta {

struct WindowOptions {
    std::string label;
    std::string url;  // relative to the views' root, e.g. "index.html?view=bar"
    std::string title = "Nelta";
    double width = 800;  // logical pixels unless `physical_geometry`
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<PhysicalPoint> position;  // physical pixels; none = the shell decides
    bool physical_geometry = false;  // width/height are physical pixels (the snip overlay)
    bool resizable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus_on_show = true;  // false: showing never takes the keyboard focus
};

struct WindowGeometry {
    PhysicalPoint position;
    double width = 0;  // physical pixels
    double height = 0;
    double scale = 1.0;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Creates the window; fails with the shell's text when it exists already or cannot be made.
    virtual Status create_window(const WindowOptions& options) = 0;
    // True when a window with this label exists (shown or hidden).
    virtual bool window_exists(const std::string& label) = 0;
    // Each window operation fails with the shell's text, "window not found" when the label is unknown.
    virtual Status show_window(const std::string& label) = 0;
    virtual Status hide_window(const std::string& label) = 0;
    virtual Status focus_window(const std::string& label) = 0;
    virtual Status unminimize_window(const std::string& label) = 0;
    virtual Status close_window(const std::string& label) = 0;
    virtual Status move_window(const std::string& label, PhysicalPoint position) = 0;
    // Inner size; logical pixels unless `physical`.
    virtual Status resize_window(const std::string& label, double width, double height,
                                 bool physical) = 0;
    virtual Result<WindowGeometry> window_geometry(const std::string& label) = 0;
    virtual Status set_always_on_top(const std::string& label, bool on_top) = 0;
    // Puts the window above all others without giving it the keyboard focus.
    virtual Status raise_without_activating(const std::string& label) = 0;

    // Monitors in physical pixels with their scale; empty when they cannot be read.
    virtual std::vector<MonitorRect> monitors() = 0;
    // Cursor position in physical pixels; none when it cannot be read.
    virtual std::optional<PhysicalPoint> cursor_position() = 0;

    // Events: to one window by label (dropped when it does not exist) or to every window.
    // A missing payload means the event carries none.
    virtual void emit_to(const std::string& label, const std::string& event,
                         const std::optional<Json>& payload) = 0;
    virtual void emit_all(const std::string& event, const std::optional<Json>& payload) = 0;

    // Opens an address or file with the default handler; fails with the handler's text.
    virtual Status open_url(const std::string& address) = 0;
    // Enables or disables the login item (autostart with "--minimized"); fails with its text.
    virtual Status set_login_item(bool enabled) = 0;
    virtual std::string app_version() = 0;
    // Ends the process's event loop with this exit code.
    virtual void exit(int code) = 0;
};

}  // namespace nelta
