#pragma once
// The tray menu's tree drawn as a QMenu, for the tray icon and the window's menu bar alike. Section headers
// are disabled items (tray hosts drop section labels); text items are enabled items that do nothing, so what
// they say (the pairing code, the address, an error) reads in the normal text colour, never a disabled grey.

#include <QMenu>

#include <optional>

#include "shell/DisplayMenu.h"

namespace jx {
class MainActor;
}

namespace jx::ui {

// Replaces what `menu` holds with the tree. An item's action runs in its QAction's handler; whatever it changes
// reaches the menu through the models, after the handler has returned.
void renderMenu(QMenu& menu, const MenuTree& tree);

// The QAction at a path of titles (as the tree names them), or none.
QAction* findMenuAction(const QMenu& menu, const std::vector<QString>& path);

// The application's menu: built from the models now and again whenever a value it read changes. The rebuild
// is posted to the main actor, so it never runs inside the action that caused it, and it is skipped when what
// the menu shows is the same (an open submenu stays open through a change that does not concern it).
class DisplayMenuPresenter {
 public:
  DisplayMenuPresenter(MainActor& mainActor, DisplayMenuModels models);
  QMenu* menu() const { return menu_.get(); }

 private:
  DisplayMenuModels models_;
  std::optional<DisplayMenuState> shown_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace jx::ui
