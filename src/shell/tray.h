// The notification-area icon "main" with its menu. The entries' identifiers go to one handler;
// a left click on the icon goes to another. What each entry does is the program's business.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

class QMenu;

namespace nelta {

inline constexpr const char* kTrayIconId = "main";
inline constexpr const char* kTrayIconResource = ":/icons/nelta.svg";

struct TrayEntry {
    const char* id;
    const char* text;
};

// Top to bottom; a separator goes before the last entry.
inline constexpr std::array<TrayEntry, 6> kTrayEntries = {{
    {"home", "Home"},
    {"clipboard", "Read clipboard"},
    {"snip", "Snip and read"},
    {"settings", "Settings\u2026"},
    {"feedback", "Send feedback\u2026"},
    {"quit", "Quit Nelta"},
}};

class Tray : public QObject {
    Q_OBJECT
public:
    Tray(std::function<void(const std::string& id)> on_entry, std::function<void()> on_left_click,
         QObject* parent = nullptr);
    ~Tray() override;

    // Builds the icon and its menu and shows it; fails when the program's icon is missing.
    Status build();

    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }

private:
    void activated(QSystemTrayIcon::ActivationReason reason);

    std::function<void(const std::string&)> on_entry_;
    std::function<void()> on_left_click_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace nelta
