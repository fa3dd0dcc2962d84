#include "shell/tray.h"

#include <QAction>
#include <QFile>
#include <QIcon>
#include <QMenu>

namespace nelta {

Tray::Tray(std::function<void(const std::string&)> on_entry, std::function<void()> on_left_click,
           QObject* parent)
    : QObject(parent), on_entry_(std::move(on_entry)), on_left_click_(std::move(on_left_click)) {}

Tray::~Tray() = default;

Status Tray::build() {
    const QIcon image(QString::fromLatin1(kTrayIconResource));
    if (!QFile::exists(QString::fromLatin1(kTrayIconResource)) || image.pixmap(32, 32).isNull()) {
        return fail("bundle icon missing");
    }
    menu_ = std::make_unique<QMenu>();
    for (size_t i = 0; i < kTrayEntries.size(); ++i) {
        const TrayEntry& entry = kTrayEntries[i];
        if (i + 1 == kTrayEntries.size()) menu_->addSeparator();
        QAction* action = menu_->addAction(QString::fromUtf8(entry.text));
        action->setObjectName(QString::fromLatin1(entry.id));
        action->setData(QString::fromLatin1(entry.id));
        const std::string id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] { on_entry_(id); });
    }
    icon_ = std::make_unique<QSystemTrayIcon>(image);
    icon_->setObjectName(QString::fromLatin1(kTrayIconId));
    icon_->setToolTip(QStringLiteral("Nelta"));
    // The system shows the menu on the right button; the left button is ours.
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, &Tray::activated);
    icon_->show();
    return {};
}

void Tray::activated(QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the primary button's click; double clicks, the context button and the middle
    // button do nothing here.
    if (reason == QSystemTrayIcon::Trigger) on_left_click_();
}

}  // namespace nelta
