#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <map>

#include "platform/tray_icon.hpp"

namespace tray_icon {
namespace {

class QtTrayIcon final : public TrayIcon {
  public:
    QtTrayIcon(const IconSpec& spec, MenuHandler on_menu, IconHandler on_icon)
        : on_menu_(std::move(on_menu)), on_icon_(std::move(on_icon)) {
        add_entries(menu_, spec.menu);
        const QImage image(spec.image.rgba.data(), static_cast<int>(spec.image.width),
                           static_cast<int>(spec.image.height),
                           static_cast<qsizetype>(spec.image.width) * 4, QImage::Format_RGBA8888);
        icon_.setIcon(QIcon(QPixmap::fromImage(image.copy())));
        icon_.setToolTip(QString::fromStdString(spec.tooltip));
        icon_.setContextMenu(&menu_);
        // The menu's owner id, where the tray host shows one.
        menu_.setObjectName(QString::fromStdString(spec.identifier));
        QObject::connect(&icon_, &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             switch (reason) {
                                 case QSystemTrayIcon::Trigger:
                                     on_icon_(IconClick::LeftRelease);
                                     break;
                                 case QSystemTrayIcon::DoubleClick:
                                     on_icon_(IconClick::DoubleClick);
                                     break;
                                 case QSystemTrayIcon::Context:
                                     on_icon_(IconClick::RightRelease);
                                     break;
                                 case QSystemTrayIcon::MiddleClick:
                                     on_icon_(IconClick::Middle);
                                     break;
                                 default:
                                     on_icon_(IconClick::Other);
                                     break;
                             }
                         });
        icon_.show();
    }

    void set_label(std::string_view item_id, const std::string& label) override {
        if (QAction* action = find(item_id))
            action->setText(QString::fromStdString(label));
    }
    void set_enabled(std::string_view item_id, bool enabled) override {
        if (QAction* action = find(item_id))
            action->setEnabled(enabled);
    }
    void set_checked(std::string_view item_id, bool checked) override {
        if (QAction* action = find(item_id))
            action->setChecked(checked);
    }

  private:
    void add_entries(QMenu& menu, const std::vector<MenuEntry>& entries) {
        for (const MenuEntry& entry : entries) {
            // Labels are plain text: no '&' becomes an accelerator.
            QString label = QString::fromStdString(entry.label).replace('&', "&&");
            if (entry.kind == MenuEntry::Kind::Submenu) {
                QMenu* submenu = menu.addMenu(label);
                submenu->setEnabled(entry.enabled);
                add_entries(*submenu, entry.children);
                continue;
            }
            QAction* action = menu.addAction(label);
            action->setEnabled(entry.enabled);
            if (entry.kind == MenuEntry::Kind::Check) {
                action->setCheckable(true);
                action->setChecked(entry.checked);
            }
            const std::string id = entry.id;
            QObject::connect(action, &QAction::triggered, [this, id] { on_menu_(id); });
            actions_.emplace(id, action);
        }
    }

    QAction* find(std::string_view id) {
        auto it = actions_.find(std::string(id));
        return it == actions_.end() ? nullptr : it->second;
    }

    MenuHandler on_menu_;
    IconHandler on_icon_;
    QMenu menu_;
    QSystemTrayIcon icon_;
    std::map<std::string, QAction*> actions_;  // owned by the menus
};

class QtTrayLibrary final : public TrayLibrary {
  public:
    bool host_available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }

    base::Result<std::unique_ptr<TrayIcon>> create(IconSpec spec, MenuHandler on_menu,
                                                   IconHandler on_icon) override {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return base::fail(std::string("No notification area is available on this desktop."));
        if (spec.image.rgba.size() !=
            static_cast<std::size_t>(spec.image.width) * spec.image.height * 4)
            return base::fail(std::string("The tray icon image is malformed."));
        return std::unique_ptr<TrayIcon>(
            std::make_unique<QtTrayIcon>(spec, std::move(on_menu), std::move(on_icon)));
    }
};

}  // namespace

std::shared_ptr<TrayLibrary> make_tray_library() {
    return std::make_shared<QtTrayLibrary>();
}

}  // namespace tray_icon
