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
    // Moves the window (logical pixels), a hidden one's native window included.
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

private:
    void restore_state();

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
};

}  // namespace nelta
