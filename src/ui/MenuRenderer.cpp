#include "ui/MenuRenderer.h"

#include <QAction>
#include <QKeySequence>

#include "ui/ObservedBinding.h"

namespace jx::ui {

namespace {

// A peer's name or an address is shown as it is: "&" is no shortcut mark.
QString shown(const std::string& text) {
  return QString::fromStdString(text).replace('&', QStringLiteral("&&"));
}

QString plain(QString text) {
  return text.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

void addItems(QMenu& menu, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator:
        menu.addSeparator();
        break;
      case MenuItem::Kind::section: {
        auto* header = menu.addAction(shown(item.title));
        QFont bold = header->font();
        bold.setBold(true);
        header->setFont(bold);
        header->setEnabled(false);
        break;
      }
      case MenuItem::Kind::submenu:
      case MenuItem::Kind::choice: {
        // Owned by the menu: the next rebuild deletes it with the other children.
        auto* sub = new QMenu(shown(item.title), &menu);
        addItems(*sub, item.children);
        sub->setEnabled(item.enabled);
        menu.addAction(sub->menuAction());
        break;
      }
      case MenuItem::Kind::text:
      case MenuItem::Kind::command:
      case MenuItem::Kind::check:
      case MenuItem::Kind::option: {
        auto* action = menu.addAction(shown(item.title));
        action->setEnabled(item.enabled);
        if (item.kind == MenuItem::Kind::check || item.kind == MenuItem::Kind::option) {
          action->setCheckable(true);
          action->setChecked(item.checked);
        }
        if (!item.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
        // A check mark shows the model's value: the click's own toggle is undone, and the model's change (if
        // any) rebuilds the menu.
        QObject::connect(action, &QAction::triggered, action, [action, checked = item.checked, run = item.action] {
          if (action->isCheckable()) action->setChecked(checked);
          if (run) run();
        });
        break;
      }
    }
  }
}

}  // namespace

void renderMenu(QMenu& menu, const MenuTree& tree) {
  menu.clear();
  for (auto* sub : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) sub->deleteLater();
  addItems(menu, tree);
}

QAction* findMenuAction(const QMenu& menu, const std::vector<QString>& path) {
  const QMenu* level = &menu;
  QAction* found = nullptr;
  for (const auto& title : path) {
    if (!level) return nullptr;
    found = nullptr;
    for (auto* action : level->actions())
      if (!action->isSeparator() && plain(action->text()) == title) {
        found = action;
        break;
      }
    if (!found) return nullptr;
    level = found->menu();
  }
  return found;
}

DisplayMenuPresenter::DisplayMenuPresenter(MainActor& mainActor, DisplayMenuModels models)
    : models_(std::move(models)), menu_(std::make_unique<QMenu>(QStringLiteral("Vellumar Redozo"))) {
  bindObserved(menu_.get(), mainActor, [this] {
    auto state = readDisplayMenuState(models_);
    if (shown_ == state) return;
    renderMenu(*menu_, buildDisplayMenu(state, &models_));
    shown_ = std::move(state);
  });
}

}  // namespace jx::ui
