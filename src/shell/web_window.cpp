#include "shell/web_window.h"

#include <xcb/xcb.h>

#include <QCloseEvent>
#include <QFile>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineView>

#include "core/geometry.h"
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
    int width = to_pixels(options.width);
    int height = to_pixels(options.height);
    if (options.physical_geometry) {
        width = to_pixels(options.width / ratio);
        height = to_pixels(options.height / ratio);
    }
    if (options.min_width || options.min_height) {
        setMinimumSize(static_cast<int>(options.min_width.value_or(0)),
                       static_cast<int>(options.min_height.value_or(0)));
    }
    resize(width, height);
    if (!resizable_) setFixedSize(width, height);
    if (options.position) {
        move(to_pixels(options.position->x / ratio),
             to_pixels(options.position->y / ratio));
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
    if (frameless()) {
        placed_ = position;
        placing_ = true;
    }
    move(position);
}

void WebWindow::set_inner_size(int width, int height) {
    const QSize size(width, height);
    if (!isVisible() || !placed_) {
        if (resizable_) {
            resize(size);
        } else {
            setFixedSize(size);
        }
        return;
    }
    // Qt resizes a shown window at the position it last recorded, and that can be the corner of
    // the window manager's frame, read while the manager was still placing the window: the
    // resize would then move the window into that corner. So the resize carries the place the
    // window was last given or reported at. A fixed size's bounds first widen to let the new
    // size in, then close on it, so no bound change resizes the window on its own.
    if (!resizable_) {
        setMinimumSize(minimumSize().boundedTo(size));
        setMaximumSize(maximumSize().expandedTo(size));
    }
    setGeometry(QRect(*placed_, size));
    if (!resizable_) setFixedSize(size);
}

bool WebWindow::nativeEvent(const QByteArray& type, void* message, qintptr* result) {
    // A window manager tells a client where it put the window with a synthetic ConfigureNotify
    // in root coordinates (ICCCM 4.1.5), never from the middle of placing it. Reports sent
    // before the program's last move are stale: until one names the place moved to, they are
    // passed over.
    if (type == "xcb_generic_event_t" && frameless()) {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (event->response_type == (XCB_CONFIGURE_NOTIFY | 0x80)) {
            const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            const double ratio = scale();
            const QPoint reported(to_pixels(configure->x / ratio),
                                  to_pixels(configure->y / ratio));
            if (configure->window == winId() && (!placing_ || reported == placed_)) {
                placed_ = reported;
                placing_ = false;
            }
        }
    }
    return QWidget::nativeEvent(type, message, result);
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
    if (state_ && isVisible()) save_timer_.start();
}

void WebWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (state_ && isVisible()) save_timer_.start();
}

}  // namespace nelta
