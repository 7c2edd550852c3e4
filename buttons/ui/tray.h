// The notification-area icon with its two-item menu, greyed while the program is busy.
#pragma once

#include "app/host.h"
#include "strings/string_table.h"

#include <QIcon>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace tovarin::buttons {

class Tray {
  public:
    // `command` receives 40002 or 40001 when the user chooses a menu item. Borrows host and strings.
    Tray(Host& host, const StringTable& strings, std::function<void(int command)> command);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void add();
    void modify();
    void remove();
    [[nodiscard]] bool shown() const;

    // The menu as the icon offers it; its items are enabled or greyed each time it opens.
    [[nodiscard]] QMenu* menu() const { return menu_.get(); }
    [[nodiscard]] QSystemTrayIcon* icon() const { return icon_.get(); }
    // Greys or enables the items by the busy flag (done whenever the menu opens).
    void updateMenu();

    // The program's icon, drawn rather than loaded so the program has no file to miss.
    static QIcon programIcon();

  private:
    Host& host_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

} // namespace tovarin::buttons
