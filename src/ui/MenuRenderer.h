#pragma once
// The tray menu's tree drawn as a QMenu, for the tray icon and the window's menu bar alike. Information rows
// (text items and section headers) are no commands: they are never highlighted, a click on one does nothing and
// leaves the menu open, and yet they read in the normal text colour, never a disabled grey (the menu draws them
// as it draws an enabled item at rest).

#include <QMenu>

#include <optional>

#include "shell/DisplayMenu.h"

namespace jx {
class MainActor;
}

namespace jx::ui {

// Where the menu shows, which decides whether a key shortcut shown beside an item can work.
enum class MenuPlace {
  // A window's menu bar: the shortcuts work while the window is active, so they are shown.
  menuBar,
  // A tray icon: the tray host draws the menu itself or pops it up where no key reaches it as a shortcut, so
  // no shortcut is shown.
  tray,
};

// Replaces what `menu` holds with the tree. An item's action runs in its QAction's handler; whatever it changes
// reaches the menu through the models, after the handler has returned. Submenus are made to draw information
// rows legibly; `menu` itself does so when it is the presenter's.
void renderMenu(QMenu& menu, const MenuTree& tree, MenuPlace place);

// The QAction at a path of titles (as the tree names them), or none.
QAction* findMenuAction(const QMenu& menu, const std::vector<QString>& path);

// Whether the action is an information row: a text item or a section header.
bool isInformation(const QAction* action);

// The application's menu: built from the models now and again whenever a value it read changes. The rebuild
// is posted to the main actor, so it never runs inside the action that caused it, and it is skipped when what
// the menu shows is the same (an open submenu stays open through a change that does not concern it).
class DisplayMenuPresenter {
 public:
  DisplayMenuPresenter(MainActor& mainActor, DisplayMenuModels models, MenuPlace place = MenuPlace::tray);
  QMenu* menu() const { return menu_.get(); }
  MenuPlace place() const { return place_; }
  // Draws the menu again for its new place.
  void setPlace(MenuPlace place);

 private:
  DisplayMenuModels models_;
  MenuPlace place_;
  std::optional<DisplayMenuState> shown_;
  std::unique_ptr<QMenu> menu_;
};

}  // namespace jx::ui
