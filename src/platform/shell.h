// The window shell as the core sees it: windows by label, events, monitors, the cursor, the opener,
// the login item and process control. The Qt shell implements it; the headless harness and the
// tests use recording implementations. Every method may be called from any thread; the
// implementation posts to its event loop where it has one.
//
// Operations that take sizes or positions check them here, once, before the implementation sees
// them, so that no two implementations can disagree on what they accept.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "util/json.h"
#include "util/result.h"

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

// The failure of an operation on a label that names no window.
inline constexpr const char* kWindowNotFound = "window not found";

// Where a window goes for a pointer position, the monitors and the window's width (all physical
// pixels).
using NearPointerPlacement = std::function<PhysicalPoint(
    PhysicalPoint pointer, const std::vector<MonitorRect>& monitors, double window_width)>;

class Shell {
public:
    virtual ~Shell() = default;

    // Creates the window; fails with the shell's text when it exists already or cannot be made,
    // and with "invalid window options" for an empty label or a size that is not positive.
    Status create_window(const WindowOptions& options);
    // Fails with "invalid window position" when a coordinate is not finite.
    Status move_window(const std::string& label, PhysicalPoint position);
    // Inner size; logical pixels unless `physical`. Fails with "invalid window size" unless both
    // are positive and finite.
    Status resize_window(const std::string& label, double width, double height, bool physical);
    // In one step on the shell's own thread: places the window where `place` says for the pointer
    // (left where it is when the pointer cannot be read), shows it without taking the focus and
    // puts it above every other window, re-asserting the top-most layer over windows that
    // claimed it since. Fails with the shell's text when the window cannot be shown.
    Status present_near_pointer(const std::string& label, const NearPointerPlacement& place);

    // True when a window with this label exists (shown or hidden).
    virtual bool window_exists(const std::string& label) = 0;
    // Each window operation fails with the shell's text, "window not found" when the label is unknown.
    virtual Status show_window(const std::string& label) = 0;
    virtual Status hide_window(const std::string& label) = 0;
    virtual Status focus_window(const std::string& label) = 0;
    virtual Status unminimize_window(const std::string& label) = 0;
    virtual Status close_window(const std::string& label) = 0;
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
    // Opens the desktop's own accessibility settings; fails with a sentence the user can act on
    // where this desktop has none that is known.
    virtual Status open_accessibility_settings() = 0;
    // Enables or disables the login item (autostart with "--minimized"); fails with its text.
    virtual Status set_login_item(bool enabled) = 0;
    virtual std::string app_version() = 0;
    // Ends the process's event loop with this exit code.
    virtual void exit(int code) = 0;

protected:
    // The implementations, called with checked arguments.
    virtual Status create_checked_window(const WindowOptions& options) = 0;
    virtual Status move_checked_window(const std::string& label, PhysicalPoint position) = 0;
    virtual Status resize_checked_window(const std::string& label, double width, double height,
                                         bool physical) = 0;
    virtual Status present_checked_near_pointer(const std::string& label,
                                                const NearPointerPlacement& place) = 0;
};

}  // namespace nelta
