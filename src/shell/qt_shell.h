// The window shell on Qt: windows by label, events into pages, monitors, the cursor, the opener
// and the login item. Every Shell method may be called from any thread; work that touches Qt
// objects runs on the GUI thread (calls from other threads wait for it there).
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/shell.h"
#include "shell/window_state.h"

class QWebEngineProfile;

namespace nelta {

class App;
class CommandRegistry;
class Updater;
class ViewSchemeHandler;
class WebBridge;
class WebWindow;

// The address of a view file: "index.html?view=bar" -> nelta://app/index.html?view=bar.
QUrl view_address(const std::string& relative);

class QtShell : public QObject, public Shell {
    Q_OBJECT
public:
    // `config_dir` holds the window-state file; none keeps window state in memory only.
    explicit QtShell(std::optional<std::filesystem::path> config_dir, QObject* parent = nullptr);
    ~QtShell() override;

    // Commands from pages go to this App and registry from now on.
    void attach(App& app, const CommandRegistry& registry);
    // Runs when the view's page in the window `label` has finished loading.
    void on_window_loaded(std::function<void(const std::string& label, bool ok)> callback);
    // Called on the GUI thread after a window is destroyed (closed by the user or a command).
    void on_window_closed(std::function<void(const std::string& label)> callback);
    // The "restart" operation of the views: set by the program, which knows how to relaunch. It
    // calls `done` when this process stays after all (the failure is the page's answer); a
    // restart that goes ahead need not call it.
    using RestartDone = std::function<void(const Status&)>;
    void on_restart(std::function<void(RestartDone done)> restart);
    // The updater the views' "updater.*" operations use; without one they answer that updates
    // come with the build.
    void attach_updater(Updater& updater);
    // Stops answering calls from other threads (the event loop is ending).
    void close_down();
    // Saves the state of every window that has one.
    void save_window_states();
    QWebEngineProfile* profile() const { return profile_.get(); }
    // GUI thread only: the window with this label, or null.
    WebWindow* find_window(const std::string& label) const;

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

    // From the bridges (GUI thread).
    void dispatch_from_view(WebBridge& bridge, int id, const std::string& command,
                            const std::string& args);
    void shell_operation_from_view(WebBridge& bridge, int id, const std::string& operation,
                                   const std::string& args);
    void emit_from_view(const QString& name, const QString& payload);

protected:
    Status create_checked_window(const WindowOptions& options) override;
    Status move_checked_window(const std::string& label, PhysicalPoint position) override;
    Status resize_checked_window(const std::string& label, double width, double height,
                                 bool physical) override;
    Status present_checked_near_pointer(const std::string& label,
                                        const NearPointerPlacement& place) override;

private:
    // Runs fn on the GUI thread and returns its result; `closed` when the loop has ended.
    template <class Fn>
    auto on_gui(Fn fn, decltype(fn()) closed) -> decltype(fn());
    // Runs fn on the GUI thread: now when called there, else queued in call order.
    void on_gui_later(std::function<void()> fn);
    Status window_op(const std::string& label, const std::function<void(WebWindow&)>& op);
    void deliver_event(const std::string* label, const QString& name, const QString& payload);
    Result<Json> run_shell_operation(WebWindow& window, const std::string& operation,
                                     const Json& args, WebBridge& bridge, int id, bool& answered);
    // Runs an updater step on a thread of its own and answers the page from there.
    void run_update_step(const std::string& operation, const Json& args, WebBridge& bridge, int id);

    App* app_ = nullptr;
    const CommandRegistry* registry_ = nullptr;
    std::unique_ptr<QWebEngineProfile> profile_;
    std::unique_ptr<ViewSchemeHandler> scheme_handler_;
    WindowStateStore state_store_;
    std::map<std::string, QPointer<WebWindow>> windows_;  // GUI thread only
    std::function<void(const std::string&, bool)> loaded_callback_;
    std::function<void(const std::string&)> closed_callback_;
    std::function<void(RestartDone)> restart_;
    Updater* updater_ = nullptr;
    std::atomic<bool> closed_{false};
};

}  // namespace nelta
