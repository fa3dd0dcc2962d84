/*
 * Owns the web-view windows and carries calls between them and the rest of the program. Native
 * callers name a window by label, and on_gui runs the work on the GUI thread while they wait;
 * events and late answers go through on_gui_later, which does not wait. Pages come in by a
 * WebBridge: dispatch_from_view hands commands to the registry, shell_operation_from_view handles
 * window, update and message requests, and answers carry the request's id. The window map belongs
 * to the GUI thread. attach has to run before page commands are accepted; after close_down,
 * waiting calls from other threads get a fallback.
 */
#include "shell/qt_shell.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWindow>
#include <optional>

#include "core/app.h"

#include "core/build_config.h"
#include "core/commands.h"
#include "core/geometry.h"
#include "core/updates.h"
#include "shell/desktop_entries.h"
#include "shell/view_scheme.h"
#include "shell/web_bridge.h"
#include "shell/web_window.h"
#include "util/encoding.h"

namespace nelta {

namespace {

// The update check's limit, whatever a page asks for.
constexpr std::chrono::milliseconds kUpdateCheckLimit{15000};

// Invalid UTF-8 in a string is replaced instead of making dump throw, so an answer can still be
// sent.
QString json_text(const Json& value) {
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A command's answer. Bytes (a model file) travel as {"__bytes": Base64}: the channel carries text
// only, and the views' transport turns the object back into an ArrayBuffer.
QString answer_text(const Json& value) {
    if (!value.is_binary()) return json_text(value);
    const auto& bytes = value.get_binary();
    const std::string encoded = base64_encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    QString text;
    // The wrapper adds 12 characters before the Base64 and 2 after, which fits the 16 spare: three
    // bytes encode to 4 characters and give a text of 18. The Base64 alphabet needs no JSON
    // escaping, so it is appended as it is.
    text.reserve(static_cast<qsizetype>(encoded.size()) + 16);
    text += QLatin1String("{\"__bytes\":\"");
    text += QLatin1String(encoded.data(), static_cast<qsizetype>(encoded.size()));
    text += QLatin1String("\"}");
    return text;
}

QString payload_text(const std::optional<Json>& payload) {
    return payload ? json_text(*payload) : QString();
}

double screen_ratio(const QScreen* screen) {
    return screen ? screen->devicePixelRatio() : 1.0;
}

// GUI thread: the monitors in physical pixels with their scale.
std::vector<MonitorRect> current_monitors() {
    std::vector<MonitorRect> list;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const double ratio = screen_ratio(screen);
        const QRect g = screen->geometry();
        list.push_back(MonitorRect{to_pixels(g.x() * ratio), to_pixels(g.y() * ratio),
                                   static_cast<uint32_t>(to_pixels(g.width() * ratio)),
                                   static_cast<uint32_t>(to_pixels(g.height() * ratio)), ratio});
    }
    return list;
}

// GUI thread: the pointer in physical pixels.
std::optional<PhysicalPoint> current_pointer() {
    const QPoint p = QCursor::pos();
    const QScreen* screen = QGuiApplication::screenAt(p);
    // screenAt finds nothing when the pointer lies outside the screens; the primary screen's ratio
    // then stands in. Without a screen there is no position to report.
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    const double ratio = screen_ratio(screen);
    return PhysicalPoint{p.x() * ratio, p.y() * ratio};
}

// GUI thread: moves a window to a physical position.
void move_physical(WebWindow& w, PhysicalPoint position) {
    // The window's own scale is used, the inverse of window_geometry: a physical x of 300 at scale
    // 1.5 moves it to 200.
    const double ratio = w.scale();
    w.move_to(QPoint(to_pixels(position.x / ratio), to_pixels(position.y / ratio)));
}

// GUI thread: the window flag that keeps it above others.
void set_stays_on_top(WebWindow& w, bool on_top) {
    // Changing a visible widget's flags re-creates (and hides) it; the native window's flag can
    // change in place.
    if (QWindow* native = w.windowHandle(); native && w.isVisible()) {
        native->setFlag(Qt::WindowStaysOnTopHint, on_top);
    } else {
        w.setWindowFlag(Qt::WindowStaysOnTopHint, on_top);
    }
}

double number_arg(const Json& args, const char* key) {
    return args.contains(key) && args[key].is_number() ? args[key].get<double>() : 0.0;
}

}  // namespace

QUrl view_address(const std::string& relative) {
    return QUrl(QStringLiteral("%1://%2/").arg(kViewScheme, kViewHost) +
                QString::fromStdString(relative));
}

QtShell::QtShell(std::optional<std::filesystem::path> config_dir, QObject* parent)
    : QObject(parent),
      profile_(std::make_unique<QWebEngineProfile>()),  // off the record: views keep nothing
      scheme_handler_(std::make_unique<ViewSchemeHandler>()),
      state_store_(std::move(config_dir)) {
    profile_->installUrlSchemeHandler(kViewScheme, scheme_handler_.get());
    // Lets a page start audio from a script or an event, without a click in that page first.
    profile_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    // The channel's client library, present in every page before the page's own scripts run.
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (library.open(QIODevice::ReadOnly)) {
        QWebEngineScript script;
        script.setName(QStringLiteral("qwebchannel"));
        script.setSourceCode(QString::fromUtf8(library.readAll()));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        // The main world is the one the page's own scripts run in; from an isolated world they
        // could not see the library's objects.
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        profile_->scripts()->insert(script);
    }
}

QtShell::~QtShell() {
    for (auto& [label, window] : windows_) delete window.data();
    windows_.clear();
}

void QtShell::attach(App& app, const CommandRegistry& registry) {
    // Only the addresses are kept, so both objects have to outlive their use here. Until this has
    // run, dispatch_from_view refuses commands.
    app_ = &app;
    registry_ = &registry;
}

void QtShell::on_window_loaded(std::function<void(const std::string&, bool)> callback) {
    loaded_callback_ = std::move(callback);
}

void QtShell::on_window_closed(std::function<void(const std::string&)> callback) {
    closed_callback_ = std::move(callback);
}

void QtShell::on_restart(std::function<void(RestartDone)> restart) {
    restart_ = std::move(restart);
}

void QtShell::attach_updater(Updater& updater) {
    updater_ = &updater;
}

void QtShell::close_down() {
    // From here on on_gui gives other threads its fallback at once, and closing windows no longer
    // reach closed_callback_. Calls made on the GUI thread still run.
    closed_ = true;
}

void QtShell::save_window_states() {
    for (auto& [label, window] : windows_) {
        if (window && window->isVisible()) window->save_state();
    }
}

// Null stands both for an unknown label and for a window already destroyed whose entry is still in
// the map.
WebWindow* QtShell::find_window(const std::string& label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.data();
}

// Runs fn on the shell's thread and returns its result. Other threads block until it is done,
// which is why fn may capture the caller's locals by reference; a caller must therefore hold no
// lock that the GUI thread is waiting for.
template <class Fn>
auto QtShell::on_gui(Fn fn, decltype(fn()) closed) -> decltype(fn()) {
    // A blocking queued call to one's own thread would deadlock, so the GUI thread calls directly,
    // even after close_down.
    if (QThread::currentThread() == thread()) return fn();
    if (closed_) return closed;
    std::optional<decltype(fn())> result;
    QMetaObject::invokeMethod(
        this, [&] { result.emplace(fn()); }, Qt::BlockingQueuedConnection);
    // result stays empty if the queued call is discarded without running; the caller then gets the
    // fallback too.
    if (!result) return closed;
    return std::move(*result);
}

// Common path of the window calls: the lookup and op happen in one step on the GUI thread, so the
// event loop cannot destroy the window between them.
Status QtShell::window_op(const std::string& label, const std::function<void(WebWindow&)>& op) {
    return on_gui(
        [&]() -> Status {
            WebWindow* window = find_window(label);
            if (!window) return fail(kWindowNotFound);
            op(*window);
            return {};
        },
        Status(fail("the window shell has stopped")));
}

Status QtShell::create_checked_window(const WindowOptions& options) {
    return on_gui(
        [&]() -> Status {
            if (find_window(options.label))
                return fail("a window labelled \"" + options.label + "\" exists already");
            const WindowStateStore* store = options.label == "bar" ? nullptr : &state_store_;
            auto* window =
                new WebWindow(options, view_address(options.url), profile_.get(), *this, store);
            windows_[options.label] = window;
            const std::string label = options.label;
            connect(window, &QObject::destroyed, this, [this, label, window] {
                const auto it = windows_.find(label);
                // By the time destroyed arrives the entry may already read as null, so null counts
                // as a match. window is only compared as an address here and must not be used,
                // since the object is going away.
                if (it != windows_.end() && (it->second.isNull() || it->second.data() == window)) {
                    windows_.erase(it);
                    // Only the window the label names: a replaced one closing says nothing.
                    if (closed_callback_ && !closed_) closed_callback_(label);
                }
            });
            connect(window, &WebWindow::load_finished, this, [this, label](bool ok) {
                if (loaded_callback_) loaded_callback_(label, ok);
            });
            return {};
        },
        Status(fail("the window shell has stopped")));
}

bool QtShell::window_exists(const std::string& label) {
    return on_gui([&] { return find_window(label) != nullptr; }, false);
}

Status QtShell::show_window(const std::string& label) {
    return window_op(label, [](WebWindow& w) { w.show(); });
}

Status QtShell::hide_window(const std::string& label) {
    return window_op(label, [](WebWindow& w) { w.hide(); });
}

Status QtShell::focus_window(const std::string& label) {
    return window_op(label, [](WebWindow& w) {
        w.raise();
        w.activateWindow();
    });
}

Status QtShell::unminimize_window(const std::string& label) {
    return window_op(label, [](WebWindow& w) {
        // Clears the minimized bit alone, so a window that was maximized comes back maximized.
        if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    });
}

Status QtShell::close_window(const std::string& label) {
    return window_op(label, [](WebWindow& w) { w.close(); });
}

Status QtShell::move_checked_window(const std::string& label, PhysicalPoint position) {
    return window_op(label, [position](WebWindow& w) { move_physical(w, position); });
}

Status QtShell::resize_checked_window(const std::string& label, double width, double height,
                                      bool physical) {
    return window_op(label, [=](WebWindow& w) {
        // set_inner_size gets device-independent units here: 600 physical at scale 1.5 becomes
        // 400, while a logical 600 is passed on as 600.
        const double ratio = physical ? w.scale() : 1.0;
        w.set_inner_size(to_pixels(width / ratio), to_pixels(height / ratio));
    });
}

Status QtShell::present_checked_near_pointer(const std::string& label,
                                             const NearPointerPlacement& place) {
    return window_op(label, [&place](WebWindow& w) {
        if (const auto pointer = current_pointer()) {
            // place works in physical pixels, so the width is converted before the call. The move
            // comes before show, so the window does not first appear in its old spot; with no
            // pointer known it is shown where it was.
            const double width = w.geometry().width() * w.scale();
            move_physical(w, place(*pointer, current_monitors(), width));
        }
        w.show();
        // Turning the flag off first makes the next call a real change even for a window that
        // already had it.
        set_stays_on_top(w, false);
        set_stays_on_top(w, true);
        // A stacking request only: the window was shown with WA_ShowWithoutActivating, so the
        // window manager leaves the keyboard focus where it is.
        w.raise();
    });
}

Result<WindowGeometry> QtShell::window_geometry(const std::string& label) {
    return on_gui(
        [&]() -> Result<WindowGeometry> {
            WebWindow* w = find_window(label);
            if (!w) return fail(kWindowNotFound);
            // Unlike the answers of window.size, the values are not rounded: a width of 333 at
            // scale 1.5 is reported as 499.5.
            const double ratio = w->scale();
            const QRect g = w->geometry();
            return WindowGeometry{PhysicalPoint{g.x() * ratio, g.y() * ratio}, g.width() * ratio,
                                  g.height() * ratio, ratio};
        },
        Result<WindowGeometry>(fail("the window shell has stopped")));
}

Status QtShell::set_always_on_top(const std::string& label, bool on_top) {
    return window_op(label, [on_top](WebWindow& w) { set_stays_on_top(w, on_top); });
}

Status QtShell::raise_without_activating(const std::string& label) {
    // A stacking request only: activation is never asked for, and the window was shown with
    // WA_ShowWithoutActivating, so the window manager leaves the keyboard focus where it is.
    return window_op(label, [](WebWindow& w) { w.raise(); });
}

std::vector<MonitorRect> QtShell::monitors() {
    return on_gui([] { return current_monitors(); }, std::vector<MonitorRect>{});
}

std::optional<PhysicalPoint> QtShell::cursor_position() {
    return on_gui([] { return current_pointer(); }, std::optional<PhysicalPoint>{});
}

// A null label means every window. The bridges are reached directly, so this has to run on the GUI
// thread; emit_to and emit_all see to that, and emit_from_view relies on its caller.
void QtShell::deliver_event(const std::string* label, const QString& name, const QString& payload) {
    for (auto& [window_label, window] : windows_) {
        if (!window || (label && window_label != *label)) continue;
        window->bridge().send_event(name, payload);
    }
}

void QtShell::emit_to(const std::string& label, const std::string& event,
                      const std::optional<Json>& payload) {
    const QString name = QString::fromStdString(event);
    // The text is made on the calling thread, because the payload reference need not outlive this
    // call. The lambda holds its own copy of label, and deliver_event gets the address of that
    // copy.
    const QString text = payload_text(payload);
    // Events never wait: from other threads they are queued in order.
    on_gui_later([this, label, name, text] { deliver_event(&label, name, text); });
}

void QtShell::emit_all(const std::string& event, const std::optional<Json>& payload) {
    const QString name = QString::fromStdString(event);
    const QString text = payload_text(payload);
    on_gui_later([this, name, text] { deliver_event(nullptr, name, text); });
}

void QtShell::emit_from_view(const QString& name, const QString& payload) {
    deliver_event(nullptr, name, payload);
}

Status QtShell::open_url(const std::string& address) {
    // xdg-open is the desktop's default-handler opener; the address is passed as one argument.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(address)})) {
        // Only a failure to start is seen here; what xdg-open does with the address afterwards is
        // not reported.
        return fail("could not start the default handler (xdg-open)");
    }
    return {};
}

Status QtShell::open_accessibility_settings() {
    const auto command = accessibility_settings_command(qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString());
    if (!command) return fail(kNoAccessibilitySettings);
    // The search in PATH comes first so that an uninstalled settings program gives the same
    // message as an unknown desktop. front is valid because each command in the table has at least
    // a program name.
    const QString program = QStandardPaths::findExecutable(QString::fromStdString(command->front()));
    if (program.isEmpty()) return fail(kNoAccessibilitySettings);
    QStringList arguments;
    for (auto it = command->begin() + 1; it != command->end(); ++it) arguments << QString::fromStdString(*it);
    if (!QProcess::startDetached(program, arguments)) return fail(kNoAccessibilitySettings);
    return {};
}

Status QtShell::set_login_item(bool enabled) {
    const auto dirs = desktop_dirs();
    if (!dirs) return fail(dirs.error());
    return set_autostart(*dirs, running_executable(), enabled);
}

std::string QtShell::app_version() {
    return kAppVersion;
}

void QtShell::exit(int code) {
    // Queued, so this can be called from other threads and the handler now running finishes first.
    // A request made before the loop starts waits for it, where a direct exit would have no
    // effect.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); },
        Qt::QueuedConnection);
}

void QtShell::dispatch_from_view(WebBridge& bridge, int id, const std::string& command,
                                 const std::string& args_text) {
    if (!app_ || !registry_) {
        bridge.send_reply(id, false, QStringLiteral("the program is still starting"));
        return;
    }
    if (!json_depth_within(args_text)) {
        bridge.send_reply(id, false,
                          QString::fromStdString(command + ": the arguments are nested too deeply"));
        return;
    }
    // Empty text means a command without arguments. Text that does not parse, or parses to
    // something like [1], is refused, as arguments are looked up by name.
    Json args = args_text.empty() ? Json::object() : parse_json(args_text);
    if (args.is_discarded() || !args.is_object()) {
        bridge.send_reply(
            id, false, QString::fromStdString(command + ": the arguments are not a JSON object"));
        return;
    }
    QPointer<WebBridge> target(&bridge);
    // Answers from pool threads are queued to the shell, which lives as long as the loop, and
    // only there is the bridge looked at: a closed window takes its pending answers with it.
    const ChannelFactory make_channel = [this, target, args](const std::string& key) {
        // For arguments {"onProgress": {"__channel": 7}} and the key onProgress, messages go to
        // the page under channel 7. The JSON text is made on the sending thread, and only the
        // delivery to the page is queued.
        int channel_id = 0;
        if (args[key].is_object() && args[key].contains("__channel") &&
            args[key]["__channel"].is_number_integer()) {
            channel_id = args[key]["__channel"].get<int>();
        }
        return std::make_shared<Channel>([this, target, channel_id](const Json& message) {
            const QString text = json_text(message);
            on_gui_later([target, channel_id, text] {
                if (target) target->send_channel_message(channel_id, text);
            });
        });
    };
    // A success goes through answer_text, so a command may return bytes; a failure sends the error
    // text as it is. The text is built before queueing because result is only a reference.
    registry_->dispatch(*app_, command, args, bridge.label(), make_channel,
                        [this, target, id](const Result<Json>& result) {
                            const bool ok = result.ok();
                            const QString text =
                                ok ? answer_text(*result) : QString::fromStdString(result.error());
                            on_gui_later([target, id, ok, text] {
                                if (target) target->send_reply(id, ok, text);
                            });
                        });
}

// The counterpart of on_gui that does not wait: fn must own what it uses, since the caller may
// have returned. closed_ is not asked, and work still queued when the shell is destroyed is
// dropped.
void QtShell::on_gui_later(std::function<void()> fn) {
    // On the GUI thread it runs at once, keeping an inline answer ahead of later events.
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void QtShell::shell_operation_from_view(WebBridge& bridge, int id, const std::string& operation,
                                        const std::string& args_text) {
    WebWindow* window = find_window(bridge.label());
    if (!window) {
        bridge.send_reply(id, false, kWindowNotFound);
        return;
    }
    Json args = args_text.empty() ? Json::object() : parse_json(args_text);
    // More lenient than dispatch_from_view: unusable arguments count as none, and the operation
    // falls back to its defaults.
    if (args.is_discarded() || !args.is_object()) args = Json::object();
    // Set by run_shell_operation when it has replied itself or will do so later. Replying here as
    // well would answer one id twice.
    bool answered = false;
    auto result = run_shell_operation(*window, operation, args, bridge, id, answered);
    if (answered) return;
    if (result) {
        bridge.send_reply(id, true, json_text(*result));
    } else {
        bridge.send_reply(id, false, QString::fromStdString(result.error()));
    }
}

Result<Json> QtShell::run_shell_operation(WebWindow& w, const std::string& op, const Json& args,
                                          WebBridge& bridge, int id, bool& answered) {
    const double ratio = w.scale();
    if (op == "window.position") {
        const QRect g = w.geometry();
        return Json{{"x", to_pixels(g.x() * ratio)}, {"y", to_pixels(g.y() * ratio)}};
    }
    if (op == "window.setPosition") {
        if (auto moved = move_window(w.label(), PhysicalPoint{number_arg(args, "x"), number_arg(args, "y")});
            !moved)
            return fail(moved.error());
        return Json(nullptr);
    }
    if (op == "window.size") {
        const QRect g = w.geometry();
        return Json{{"width", to_pixels(g.width() * ratio)},
                    {"height", to_pixels(g.height() * ratio)}};
    }
    if (op == "window.setSize") {
        // setSize takes device-independent units, while window.size answers in physical pixels; a
        // page that feeds one into the other has to divide by window.scaleFactor.
        if (auto resized = resize_window(w.label(), number_arg(args, "width"), number_arg(args, "height"),
                                         /*physical=*/false);
            !resized)
            return fail(resized.error());
        return Json(nullptr);
    }
    if (op == "window.scaleFactor") return Json(ratio);
    if (op == "window.show") {
        w.show();
        return Json(nullptr);
    }
    if (op == "window.hide") {
        w.hide();
        return Json(nullptr);
    }
    if (op == "window.close") {
        // After the answer: closing may destroy the page that asked.
        bridge.send_reply(id, true, QStringLiteral("null"));
        answered = true;
        // The window is the call's context, so the call is dropped if the window goes first, and w
        // is valid whenever it runs. The value returned below is ignored because answered is set.
        QMetaObject::invokeMethod(
            &w, [&w] { w.close(); }, Qt::QueuedConnection);
        return Json(nullptr);
    }
    if (op == "window.focus") {
        w.raise();
        w.activateWindow();
        return Json(nullptr);
    }
    if (op == "appVersion") return Json(kAppVersion);
    if (op == "config") {
        // Why updates are not offered here; null where the program updates itself.
        std::optional<std::string> no_updates = kUpdatesUnavailable;
        // The same test guards the updater operations below, so while no updater is attached both
        // give the same reason.
        if (updater_ && app_) no_updates = updater_->unavailable_reason();
        return Json{{"elevenLabsSocket", app_ ? app_->config.elevenlabs_socket : std::string()},
                    {"updatesUnavailable", no_updates ? Json(*no_updates) : Json(nullptr)}};
    }
    if (op == "updater.check" || op == "updater.download" || op == "updater.install") {
        if (!updater_ || !app_) return fail(kUpdatesUnavailable);
        answered = true;
        run_update_step(op, args, bridge, id);
        return Json(nullptr);
    }
    if (op == "restart") {
        if (!restart_) return fail("restart is not available");
        answered = true;
        QPointer<WebBridge> target(&bridge);
        // Queued so that the page's call returns before the restart begins. The completion uses
        // the bridge directly, so restart_ has to call it on the GUI thread; if the window has
        // closed by then, no answer is sent.
        QMetaObject::invokeMethod(
            this,
            [this, target, id] {
                restart_([target, id](const Status& done) {
                    if (!target) return;
                    target->send_reply(id, done.ok(),
                                       done ? QStringLiteral("null") : QString::fromStdString(done.error()));
                });
            },
            Qt::QueuedConnection);
        return Json(nullptr);
    }
    if (op == "message") {
        const auto text = [&](const char* key, const char* fallback) {
            return QString::fromStdString(args.contains(key) && args[key].is_string()
                                              ? args[key].get<std::string>()
                                              : std::string(fallback));
        };
        const QString kind = text("kind", "info");
        const auto icon = kind == "error"     ? QMessageBox::Critical
                          : kind == "warning" ? QMessageBox::Warning
                                              : QMessageBox::Information;
        auto* box = new QMessageBox(icon, text("title", kProductName), text("text", ""),
                                    QMessageBox::Ok, &w);
        // Frees the box once dismissed; as the window's child it also goes if the window is
        // destroyed while it is open.
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Modal to its window only, and answered when dismissed: the event loop never waits.
        QPointer<WebBridge> target(&bridge);
        connect(box, &QMessageBox::finished, this, [target, id](int) {
            if (target) target->send_reply(id, true, QStringLiteral("null"));
        });
        answered = true;
        box->open();
        return Json(nullptr);
    }
    return fail("unknown window operation: " + op);
}

void QtShell::run_update_step(const std::string& op, const Json& args, WebBridge& bridge, int id) {
    QPointer<WebBridge> target(&bridge);
    const std::string label = bridge.label();
    auto limit = kUpdateCheckLimit;
    // The page gives milliseconds and can only shorten the wait: 5000 gives five seconds, 60000
    // stays at 15000, and zero, a negative or a non-number is ignored.
    if (args.contains("timeout") && args["timeout"].is_number() && args["timeout"].get<double>() > 0)
        limit = std::min(limit, std::chrono::milliseconds(static_cast<long long>(args["timeout"].get<double>())));
    // The thread uses the updater and app_ without owning them, so both have to stay alive until
    // the step ends. The page's bridge may go sooner; the step still finishes and only its answer
    // is dropped.
    Updater& updater = *updater_;
    // Network, disk and unpacking: never on the event loop.
    app_->start_thread([this, &updater, op, label, limit, target, id] {
        Result<Json> answer = Json(nullptr);
        if (op == "updater.check") {
            auto found = updater.check(limit);
            if (!found) {
                answer = fail(found.error());
            } else if (found->has_value()) {
                const UpdateManifest& m = **found;
                answer = Json{{"version", m.version}, {"notes", m.notes}, {"pub_date", m.pub_date}};
            }
        } else if (op == "updater.download") {
            std::string version;
            auto done = updater.download([&](std::uint64_t received, std::optional<std::uint64_t> total) {
                // Progress goes to the asking window only. total is null while the full size is
                // unknown, so a page has to cope with a count that has no end value.
                emit_to(label, "nelta:update-progress",
                        Json{{"received", received}, {"total", total ? Json(*total) : Json(nullptr)}});
            });
            answer = done ? Result<Json>(Json(*done)) : Result<Json>(fail(done.error()));
        } else {
            auto installed = updater.install();
            answer = installed ? Result<Json>(Json{{"version", installed->version}})
                               : Result<Json>(fail(installed.error()));
        }
        if (answer) {
            app_->log("update: " + op + " done");
        } else {
            app_->log("update: " + op + " failed: " + answer.error());
        }
        const bool ok = answer.ok();
        const QString text = ok ? json_text(*answer) : QString::fromStdString(answer.error());
        on_gui_later([target, id, ok, text] {
            if (target) target->send_reply(id, ok, text);
        });
    });
}

}  // namespace nelta
