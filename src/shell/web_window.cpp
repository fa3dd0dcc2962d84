#include <cstdio>
#include "shell/web_window.h"

#include <QCloseEvent>
#include <QFile>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineView>
#include <QWindow>
#include <cmath>

#include "shell/view_scheme.h"
#include "shell/web_bridge.h"
#include "shell/window_state.h"

namespace nelta {

namespace {
constexpr int kStateSaveDelayMs = 400;
}

bool ViewPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return url.scheme() == kViewScheme && url.host() == kViewHost;
}

QWebEnginePage* ViewPage::createWindow(WebWindowType) {
    return nullptr;
}

WebWindow::WebWindow(const WindowOptions& options, const QUrl& address, QWebEngineProfile* profile,
                     QtShell& shell, const WindowStateStore* state)
    : QWidget(nullptr),
      label_(options.label),
      resizable_(options.resizable),
      persistent_(!options.visible),
      state_(state) {
    Qt::WindowFlags flags = Qt::Window;
    if (!options.decorations) flags |= Qt::FramelessWindowHint;
    if (options.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    // A tool window stays out of the task bar and the window switcher.
    if (options.skip_taskbar) flags |= Qt::Tool;
    setWindowFlags(flags);
    setWindowTitle(QString::fromStdString(options.title));
    if (!persistent_) setAttribute(Qt::WA_DeleteOnClose);
    // Shown without activation, yet still focusable by a click so the view's keys work then.
    if (!options.focus_on_show) setAttribute(Qt::WA_ShowWithoutActivating);

    page_ = new ViewPage(profile, this);
    if (options.transparent) {
        setAttribute(Qt::WA_TranslucentBackground);
        page_->setBackgroundColor(Qt::transparent);
    }
    view_ = new QWebEngineView(this);
    view_->setPage(page_);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    bridge_ = new WebBridge(page_, label_, shell);
    auto* channel = new QWebChannel(page_);
    channel->registerObject(QStringLiteral("nelta"), bridge_);
    page_->setWebChannel(channel);
    connect(page_, &QWebEnginePage::loadStarted, this, [this] {
        loaded_ = false;
        bridge_->page_loading();
    });
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        loaded_ = ok;
        emit load_finished(ok);
    });

    const double ratio = devicePixelRatioF();
    int width = static_cast<int>(std::lround(options.width));
    int height = static_cast<int>(std::lround(options.height));
    if (options.physical_geometry) {
        width = static_cast<int>(std::lround(options.width / ratio));
        height = static_cast<int>(std::lround(options.height / ratio));
    }
    if (options.min_width || options.min_height) {
        setMinimumSize(static_cast<int>(options.min_width.value_or(0)),
                       static_cast<int>(options.min_height.value_or(0)));
    }
    resize(width, height);
    if (!resizable_) setFixedSize(width, height);
    if (options.position) {
        move(static_cast<int>(std::lround(options.position->x / ratio)),
             static_cast<int>(std::lround(options.position->y / ratio)));
    }
    restore_state();

    save_timer_.setSingleShot(true);
    save_timer_.setInterval(kStateSaveDelayMs);
    connect(&save_timer_, &QTimer::timeout, this, [this] { save_state(); });

    page_->load(address);
    if (options.visible) show();
}

WebWindow::~WebWindow() = default;

void WebWindow::move_to(const QPoint& position) {
    fprintf(stderr, "DBG move_to %d,%d visible=%d\n", position.x(), position.y(), isVisible());
    move(position);
    if (isVisible() || !windowFlags().testFlag(Qt::FramelessWindowHint)) return;
    // A hidden window's move stays in the widget until it is shown, and a window manager that
    // finds no position of the program's on the window when it is mapped places the window by
    // its own policy. So the native window (created now if need be) takes the position at
    // once, as the program's, and the map carries it. Only without a frame are the widget's
    // position (the frame's corner) and the native window's (the client's) the same point.
    create();
    if (QWindow* native = windowHandle()) native->setGeometry(QRect(position, size()));
}

void WebWindow::set_inner_size(int width, int height) {
    if (label_ == "bar") fprintf(stderr, "DBG size %dx%d at %d,%d visible=%d\n", width, height, x(), y(), isVisible());
    if (resizable_) {
        resize(width, height);
    } else {
        setFixedSize(width, height);
    }
}

void WebWindow::restore_state() {
    if (!state_) return;
    const auto saved = state_->load(label_);
    if (!saved) return;
    setGeometry(saved->x, saved->y, resizable_ ? saved->width : width(),
                resizable_ ? saved->height : height());
    if (saved->fullscreen) {
        setWindowState(windowState() | Qt::WindowFullScreen);
    } else if (saved->maximized) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
}

void WebWindow::save_state() const {
    if (!state_) return;
    // A maximised or full-screen window keeps the size it had before, to return to it.
    const QRect normal = (isMaximized() || isFullScreen()) && !normalGeometry().isEmpty()
                             ? normalGeometry()
                             : geometry();
    SavedWindowState saved;
    saved.x = normal.x();
    saved.y = normal.y();
    saved.width = normal.width();
    saved.height = normal.height();
    saved.maximized = isMaximized();
    saved.fullscreen = isFullScreen();
    saved.visible = isVisible();
    saved.decorations = !windowFlags().testFlag(Qt::FramelessWindowHint);
    state_->save(label_, saved);
}

void WebWindow::closeEvent(QCloseEvent* event) {
    save_timer_.stop();
    if (isVisible()) save_state();
    if (persistent_) {
        hide();
        event->ignore();
        return;
    }
    event->accept();
}

void WebWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (label_ == "bar") fprintf(stderr, "DBG move %d,%d visible=%d native=%d,%d\n", event->pos().x(), event->pos().y(), isVisible(), windowHandle() ? windowHandle()->x() : -1, windowHandle() ? windowHandle()->y() : -1);
    if (state_ && isVisible()) save_timer_.start();
}

void WebWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (state_ && isVisible()) save_timer_.start();
}

}  // namespace nelta
