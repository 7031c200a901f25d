#include "ui/MenuRenderer.h"

#include <QAction>
#include <QKeySequence>
#include <QStyleOptionMenuItem>

#include "ui/ObservedBinding.h"

namespace jx::ui {

namespace {

// Marks the QActions of information rows.
constexpr const char* kInformationProperty = "jxInformation";

// Information rows are disabled actions, so the menu neither highlights them nor acts on a click, but they are
// drawn as an enabled item at rest, in the text colour.
class LegibleMenu final : public QMenu {
 public:
  using QMenu::QMenu;

 protected:
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override {
    QMenu::initStyleOption(option, action);
    if (!isInformation(action)) return;
    option->state |= QStyle::State_Enabled;
    option->state &= ~QStyle::State_Selected;
    option->palette.setCurrentColorGroup(QPalette::Active);
  }
};

QAction* addInformation(QMenu& menu, const QString& title) {
  auto* row = menu.addAction(title);
  row->setEnabled(false);
  row->setProperty(kInformationProperty, true);
  return row;
}

// A peer's name or an address is shown as it is: "&" is no shortcut mark.
QString shown(const std::string& text) {
  return QString::fromStdString(text).replace('&', QStringLiteral("&&"));
}

QString plain(QString text) {
  return text.replace(QStringLiteral("&&"), QStringLiteral("&"));
}

void addItems(QMenu& menu, const std::vector<MenuItem>& items, MenuPlace place);

void addCommandRow(QMenu& menu, const MenuItem& item, MenuPlace place) {
  auto* action = menu.addAction(shown(item.title));
  action->setEnabled(item.enabled);
  if (item.kind == MenuItem::Kind::check || item.kind == MenuItem::Kind::option) {
    action->setCheckable(true);
    action->setChecked(item.checked);
  }
  if (!item.shortcut.empty() && place == MenuPlace::menuBar)
    action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
  // A check mark shows the model's value: the click's own toggle is undone, and the model's change (if any)
  // rebuilds the menu.
  QObject::connect(action, &QAction::triggered, action, [action, checked = item.checked, run = item.action] {
    if (action->isCheckable()) action->setChecked(checked);
    if (run) run();
  });
}

void addMenuRow(QMenu& menu, const MenuItem& item, MenuPlace place) {
  switch (item.kind) {
    case MenuItem::Kind::separator:
      menu.addSeparator();
      break;
    case MenuItem::Kind::section: {
      auto* header = addInformation(menu, shown(item.title));
      QFont bold = header->font();
      bold.setBold(true);
      header->setFont(bold);
      break;
    }
    case MenuItem::Kind::text:
      addInformation(menu, shown(item.title));
      break;
    case MenuItem::Kind::submenu:
    case MenuItem::Kind::choice: {
      // Owned by the menu: the next rebuild deletes it with the other children.
      auto* sub = new LegibleMenu(shown(item.title), &menu);
      addItems(*sub, item.children, place);
      sub->setEnabled(item.enabled);
      menu.addAction(sub->menuAction());
      break;
    }
    case MenuItem::Kind::command:
    case MenuItem::Kind::check:
    case MenuItem::Kind::option:
      addCommandRow(menu, item, place);
      break;
  }
}

void addItems(QMenu& menu, const std::vector<MenuItem>& items, MenuPlace place) {
  for (const auto& item : items) addMenuRow(menu, item, place);
}

}  // namespace

void renderMenu(QMenu& menu, const MenuTree& tree, MenuPlace place) {
  menu.clear();
  for (auto* sub : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) sub->deleteLater();
  addItems(menu, tree, place);
}

bool isInformation(const QAction* action) {
  return action && action->property(kInformationProperty).toBool();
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

DisplayMenuPresenter::DisplayMenuPresenter(MainActor& mainActor, DisplayMenuModels models, MenuPlace place)
    : models_(std::move(models)),
      place_(place),
      menu_(std::make_unique<LegibleMenu>(QStringLiteral("Vellumar Redozo"))) {
  bindObserved(menu_.get(), mainActor, [this] {
    auto state = readDisplayMenuState(models_);
    if (shown_ == state) return;
    renderMenu(*menu_, buildDisplayMenu(state, &models_), place_);
    shown_ = std::move(state);
  });
}

void DisplayMenuPresenter::setPlace(MenuPlace place) {
  if (place == place_) return;
  place_ = place;
  if (shown_) renderMenu(*menu_, buildDisplayMenu(*shown_, &models_), place_);
}

}  // namespace jx::ui
