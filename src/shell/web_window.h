// One top-level window showing one view: a web view on a page that only navigates within the
// views' scheme, its bridge, and the window's flags, geometry and saved state.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWidget>
#include <optional>
#include <string>

#include "platform/shell.h"

class QWebEngineProfile;
class QWebEngineView;

namespace nelta {

class QtShell;
class WebBridge;
class WindowStateStore;

class ViewPage : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    // Only our own pages load; links elsewhere and new windows are refused.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

class WebWindow : public QWidget {
    Q_OBJECT
public:
    // `state` is null for the window whose geometry is never saved (the bar).
    WebWindow(const WindowOptions& options, const QUrl& address, QWebEngineProfile* profile,
              QtShell& shell, const WindowStateStore* state);
    ~WebWindow() override;

    const std::string& label() const { return label_; }
    WebBridge& bridge() { return *bridge_; }
    QWebEnginePage* page() const { return page_; }
    bool loaded() const { return loaded_; }

    double scale() const { return devicePixelRatioF(); }
    // Moves the window's corner to a point in logical pixels.
    void move_to(const QPoint& position);
    // Inner size in logical pixels, keeping a fixed size fixed.
    void set_inner_size(int width, int height);
    void save_state() const;

signals:
    void load_finished(bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override;

private:
    void restore_state();
    // Without a frame, the widget's corner and the client area's are the same point, so the
    // window manager's reports and the program's moves speak of one position.
    bool frameless() const { return windowFlags().testFlag(Qt::FramelessWindowHint); }

    std::string label_;
    bool resizable_;
    // Windows created hidden (bar, snip) live for the whole process: closing only hides them.
    bool persistent_;
    bool loaded_ = false;
    QWebEngineView* view_ = nullptr;
    ViewPage* page_ = nullptr;
    WebBridge* bridge_ = nullptr;
    const WindowStateStore* state_;
    QTimer save_timer_;
    // Where a frameless window is: as the program last placed it, or as the window manager last
    // reported it. Unknown until either has happened.
    std::optional<QPoint> placed_;
    // A move of the program's that the window manager has not yet reported back.
    bool placing_ = false;
};

}  // namespace nelta
