/*
 * Builds the sidebar and swaps the page beside it to match the section kept in the settings. A row
 * click, an arrow key and addDisplay all go through select, which stores the choice and, when
 * needed, has showPage mark the row, replace the page and report the title. The stored value is
 * the one record of the choice: section reads it back on every call, so no second copy can drift
 * from it. Badge numbers come separately, from an observed binding over the server's displays and
 * clients. The rows must exist before the binding and showPage run, as both walk the whole row
 * array.
 */
#include "ui/MainPages.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "core/SettingsStore.h"
#include "sharing/ServerController.h"
#include "ui/Card.h"
#include "ui/DisplaysPage.h"
#include "ui/GeneralPage.h"
#include "ui/HelpPage.h"
#include "ui/SharingPage.h"
#include "ui/ObservedBinding.h"
#include "ui/StatusDot.h"
#include "ui/Symbols.h"
#include "ui/ViewersPage.h"

namespace jx::ui {

namespace {

constexpr int kSidebarMinimumWidth = 200;
constexpr int kSidebarWidth = 220;
constexpr int kSidebarMaximumWidth = 280;

QString titleOf(MainSection section) {
  // A string_view need not end in a zero byte, so its length is passed along.
  return QString::fromUtf8(title(section).data(), title(section).size());
}

// The page of a section whose page is not built yet: its symbol and title.
QWidget* placeholderPage(MainSection section, QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* stack = new QVBoxLayout(page);
  stack->addStretch(1);
  auto* symbol = new QLabel(page);
  symbol->setPixmap(symbolPixmap(systemImage(section), 48, secondaryColor(page), page->devicePixelRatioF()));
  stack->addWidget(symbol, 0, Qt::AlignHCenter);
  auto* name = textLabel(titleOf(section), TextStyle::title2, page);
  setTextColor(name, secondaryColor(page));
  stack->addWidget(name, 0, Qt::AlignHCenter);
  stack->addStretch(1);
  return page;
}

}  // namespace

SidebarRow::SidebarRow(MainSection section, QWidget* parent) : QAbstractButton(parent), section_(section) {
  // Checkable only to carry the mark: nextCheckState is empty, so a click emits clicked without
  // toggling, and showPage sets the state from the stored section.
  setCheckable(true);
  setText(titleOf(section));
  setAccessibleName(titleOf(section));
  setFocusPolicy(Qt::StrongFocus);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 5, 6, 5);
  row->setSpacing(0);
  auto* title = textLabel(titleOf(section), TextStyle::body, this);
  auto* symbol = new QLabel(this);
  // The symbol follows the title's font: a font 17 pixels high gives a symbol of 19.
  const int size = QFontMetrics(title->font()).height() + 2;
  symbol->setPixmap(symbolPixmap(systemImage(section), size, tintColor(this), devicePixelRatioF()));
  symbol->setFixedWidth(28);
  symbol->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  row->addWidget(symbol);
  row->addSpacing(6);
  row->addWidget(title, 1);
  row->addSpacing(6);
  badge_ = new Badge(QString(), std::nullopt, secondaryColor(this), this);
  badge_->setVisible(false);
  row->addWidget(badge_);
  // The children let the mouse through, so a click on the symbol, title or badge lands on the
  // button itself.
  for (auto* child : {static_cast<QWidget*>(symbol), static_cast<QWidget*>(title), static_cast<QWidget*>(badge_)})
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SidebarRow::setBadgeCount(int count) {
  count_ = count;
  badge_->setText(QString::number(count));
  badge_->setVisible(count > 0);
}

void SidebarRow::paintEvent(QPaintEvent*) {
  const bool ringed = ringed_ && hasFocus();
  if (!isChecked() && !ringed) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  // Inset by half the 1.5 pen width, so the ring's stroke stays inside the row and is not cut off
  // at its edge.
  shape.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
  // The one mark of the chosen section.
  if (isChecked()) painter.fillPath(shape, withAlpha(tintColor(this), 0.16));
  if (ringed) {
    painter.setPen(QPen(withAlpha(tintColor(this), 0.8), 1.5));
    painter.drawPath(shape);
  }
}

void SidebarRow::focusInEvent(QFocusEvent* event) {
  ringed_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
  QAbstractButton::focusInEvent(event);
  update();
}

void SidebarRow::focusOutEvent(QFocusEvent* event) {
  ringed_ = false;
  QAbstractButton::focusOutEvent(event);
  update();
}

void SidebarRow::keyPressEvent(QKeyEvent* event) {
  // QAbstractButton would use Up and Down to move focus between buttons; an ignored event travels
  // up the parents to MainPages::keyPressEvent instead.
  if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) return event->ignore();
  QAbstractButton::keyPressEvent(event);
}

MainPages::MainPages(WindowModels& models, QWidget* parent) : QWidget(parent), models_(models) {
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  auto* split = new QSplitter(this);
  split->setChildrenCollapsible(false);
  split->setHandleWidth(1);
  columns->addWidget(split);

  auto* sidebar = new QWidget(split);
  sidebar->setObjectName("sidebar");
  sidebar->setAutoFillBackground(true);
  QPalette sidebarPalette = sidebar->palette();
  sidebarPalette.setColor(QPalette::Window, sidebarBackgroundColor(sidebar));
  sidebar->setPalette(sidebarPalette);
  sidebar->setMinimumWidth(kSidebarMinimumWidth);
  sidebar->setMaximumWidth(kSidebarMaximumWidth);
  auto* list = new QVBoxLayout(sidebar);
  // A clear band above the first row.
  list->setContentsMargins(8, 10, 8, 10);
  list->setSpacing(2);
  for (auto section : allMainSections) {
    auto* row = new SidebarRow(section, sidebar);
    // The enum value is the index: streaming is 0 and help is 4, which fills the five slots in
    // sidebar order.
    rows_[static_cast<std::size_t>(section)] = row;
    list->addWidget(row);
    connect(row, &QAbstractButton::clicked, this, [this, section] { select(section); });
  }
  list->addStretch(1);
  split->addWidget(sidebar);

  detail_ = new QWidget(split);
  auto* detailLayout = new QVBoxLayout(detail_);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  split->addWidget(detail_);
  // Extra width goes to the page. The starting sizes, 220 and 860, add up to the window's 1080.
  split->setStretchFactor(1, 1);
  split->setSizes({kSidebarWidth, kMinimumWidth});

  bindObserved(this, models_.mainActor, [this] {
    for (auto* row : rows_) row->setBadgeCount(badgeCount(row->section()));
  });
  showPage();
}

MainSection MainPages::section() const {
  return storedMainSection(models_.settings);
}

void MainPages::select(MainSection section) {
  const bool changed = storeMainSection(models_.settings, section);
  // Choosing the shown section again keeps its page as it is.
  if (changed || !page_) showPage();
}

void MainPages::addDisplay() {
  // Set before select, because a newly built DisplaysPage receives it in its constructor. The call
  // below also reaches a page that was already up and that select left in place.
  choosingPreset_ = true;
  select(MainSection::displays);
  if (auto* displays = dynamic_cast<DisplaysPage*>(page_)) displays->presentSheetIfAsked();
}

int MainPages::badgeCount(MainSection section) const {
  auto& server = models_.server;
  switch (section) {
    case MainSection::displays: {
      // Counts saved configurations whose id is not among the active displays: with A, B and C
      // saved and B active, the badge shows 2. An active display without a saved configuration
      // adds nothing.
      std::set<Uuid> active;
      for (const auto& display : server.manager().displays()) active.insert(display.id());
      const auto& saved = server.manager().configurations();
      return static_cast<int>(std::count_if(
          saved.begin(), saved.end(), [&](const auto& configuration) { return !active.contains(configuration.id); }));
    }
    case MainSection::viewers:
      return static_cast<int>(server.clients().size());
    default:
      return 0;
  }
}

void MainPages::onTitleChange(std::function<void(const QString&)> handler) {
  titleChanged_ = std::move(handler);
  // The constructor has already shown a page by the time a handler can be given, so the current
  // title is passed on at once.
  if (titleChanged_) titleChanged_(titleOf(section()));
}

void MainPages::showPage() {
  const auto current = section();
  for (auto* row : rows_) row->setChecked(row->section() == current);
  // deleteLater waits for the event loop, so a page whose own signal led here is not destroyed in
  // the middle of its call; hiding takes it off the screen until then.
  if (page_) {
    page_->hide();
    page_->deleteLater();
  }
  page_ = makePage(current);
  detail_->layout()->addWidget(page_);
  if (titleChanged_) titleChanged_(titleOf(current));
}

QWidget* MainPages::makePage(MainSection section) {
  switch (section) {
    case MainSection::general:
      return new GeneralPage(models_, detail_);
    case MainSection::help:
      return new HelpPage(detail_);
    case MainSection::viewers:
      return new ViewersPage(models_, detail_);
    case MainSection::displays:
      return new DisplaysPage(models_, choosingPreset_, detail_);
    case MainSection::streaming:
      return new StreamingPage(models_, detail_);
  }
  // Reached only by a value outside the five enumerators, since each of them has a case above.
  return placeholderPage(section, detail_);
}

void MainPages::keyPressEvent(QKeyEvent* event) {
  const int step = event->key() == Qt::Key_Up ? -1 : event->key() == Qt::Key_Down ? 1 : 0;
  if (step == 0) return QWidget::keyPressEvent(event);
  // Steps by position and stops at the ends: Down on help makes 4 + 1 = 5, clamped to 4, so the
  // choice stays and select builds no page.
  const int next = std::clamp(static_cast<int>(section()) + step, 0, static_cast<int>(allMainSections.size()) - 1);
  select(allMainSections[static_cast<std::size_t>(next)]);
  // Focus moves with the choice. A plain setFocus carries no Tab reason, so a newly focused row
  // gets no ring.
  row(section())->setFocus();
}

}  // namespace jx::ui
