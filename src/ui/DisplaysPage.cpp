/*
 * Shows one card per configured virtual display, beside an arrangement map, a card for when there
 * are no displays, and a row for the manager's last error. State flows one way: refresh reads the
 * models, rereads the arrangement or resets the wanted thumbnails only when their inputs differ
 * from the last run, and hands each card a complete Shown value. Actions flow back through the
 * manager or the server, and a card changes when a later refresh shows it the result. The
 * constructor decides once whether displays can be added; if not, the map, grid and empty card
 * stay null and a notice stands in their place.
 */
#include "ui/DisplaysPage.h"

#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "displays/ArrangedScreen.h"
#include "displays/NewDisplayChoices.h"
#include "displays/ScreenSnapshots.h"
#include "displays/ThumbnailRounds.h"
#include "displays/VirtualDisplayManager.h"
#include "sharing/ServerController.h"
#include "ui/AdaptiveGrid.h"
#include "ui/ArrangementMap.h"
#include "ui/Controls.h"
#include "ui/NewDisplaySheet.h"
#include "ui/ObservedBinding.h"
#include "ui/StatusDot.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
}

// The QImage constructor used here only wraps the snapshot's memory, so copy() is what lets the
// result outlive the snapshot. No image gives a null QImage, which the thumbnail takes as its cue
// to draw the gradient.
QImage imageOf(const ScreenSnapshots::Image& image) {
  if (!image) return {};
  const auto view = image->view();
  return QImage(view.data, view.width, view.height, view.bytesPerRow, QImage::Format_RGB32).copy();
}

// The height is raised to at least 1 so that a zero never divides. A width of 0 still comes out as
// 0, which heightForWidth turns into a square.
double aspectOf(const VirtualDisplayConfiguration& configuration) {
  return static_cast<double>(configuration.width) /
         static_cast<double>(std::max<std::int64_t>(configuration.height, 1));
}

}  // namespace

// Layouts ask for heightForWidth only when the size policy carries this flag; without it the
// picture would lose the display's shape as the card is resized.
DisplayThumbnail::DisplayThumbnail(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// An inactive display drops its image, so an old picture cannot pass for a live one. The aspect
// decides the height, so the layout has to be told through updateGeometry; update alone would
// repaint at the old size.
void DisplayThumbnail::show(double aspect, bool active, QImage image) {
  aspect_ = aspect;
  active_ = active;
  image_ = active ? std::move(image) : QImage();
  updateGeometry();
  update();
}

int DisplayThumbnail::heightForWidth(int width) const {
  // A width of 0 has no shape; such a card gets a square.
  if (!(aspect_ > 0) || !std::isfinite(aspect_)) return width;
  // For 1920 by 1080 the aspect is about 1.778, so a card 240 wide gets a picture 135 high.
  return static_cast<int>(std::lround(width / aspect_));
}

QSize DisplayThumbnail::sizeHint() const {
  return {240, heightForWidth(240)};
}

void DisplayThumbnail::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF area = QRectF(rect());
  QPainterPath shape;
  shape.addRoundedRect(area, 10, 10);
  // One clip rounds the corners of both the image and the gradient, since neither is drawn as a
  // rounded shape itself.
  painter.setClipPath(shape);
  if (!image_.isNull()) {
    // Fills the area; what does not fit is cut off evenly.
    const QSizeF scaled = QSizeF(image_.size()).scaled(area.size(), Qt::KeepAspectRatioByExpanding);
    // An image of 1920 by 1200 in an area of 240 by 135 is scaled by the larger ratio, 0.125, to
    // 240 by 150. It is then drawn from y = -7.5, so 7.5 is lost at the top and at the bottom.
    painter.drawImage(QRectF(area.center().x() - scaled.width() / 2, area.center().y() - scaled.height() / 2,
                             scaled.width(), scaled.height()),
                      image_);
  } else {
    QLinearGradient fill(area.topLeft(), area.bottomRight());
    fill.setColorAt(0, withAlpha(tintColor(this), active_ ? 0.55 : 0.18));
    fill.setColorAt(1, withAlpha(colors::cyan, active_ ? 0.45 : 0.12));
    painter.fillRect(area, fill);
    // On the pale gradient of an inactive display white would not read; the state text takes the accent's
    // dark end instead.
    const QColor ink = active_ ? withAlpha(Qt::white, 0.95) : withAlpha(tintColor(this).darker(170), 0.9);
    const QPixmap symbol =
        symbolPixmap(active_ ? "display" : "display.trianglebadge.exclamationmark", 28, ink, devicePixelRatioF());
    const QFont font = textFont(TextStyle::caption, QFont::Medium);
    const QString text = active_ ? QStringLiteral("Active") : QStringLiteral("Inactive");
    const QFontMetricsF metrics(font);
    const double total = 28 + 6 + metrics.height();
    const double top = area.center().y() - total / 2;
    painter.drawPixmap(QPointF(area.center().x() - 14, top), symbol);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QRectF(area.x(), top + 34, area.width(), metrics.height()), Qt::AlignHCenter, text);
  }
  // The clip has to go before the outline, or it would also trim the line along the rounded edge.
  // The half-pixel inset centres the one-pixel pen inside the widget, so that no part of its width
  // falls outside.
  painter.setClipping(false);
  painter.setPen(QPen(withAlpha(Qt::black, 0.08), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

void DisplayThumbnail::mouseDoubleClickEvent(QMouseEvent* event) {
  // Follows the same rule as the card's button and menu, which offer a preview only while the
  // display is active.
  if (active_ && onDoubleClick) onDoubleClick();
  QWidget::mouseDoubleClickEvent(event);
}

// The dialog deletes itself once it is closed, so a pointer kept to it must be one that notices.
// The note about restarting is made only when the display is active at this moment; it does not
// follow later changes.
RenameDialog::RenameDialog(const QString& name, bool active, std::function<void(const QString&)> rename,
                           QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Rename Display"));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(20, 20, 20, 16);
  stack->setSpacing(12);
  auto* title = textLabel(QStringLiteral("Rename Display"), TextStyle::headline, this);
  stack->addWidget(title);
  if (active) {
    message_ = wrappingLabel(QStringLiteral("Renaming briefly restarts the display."), TextStyle::callout, this);
    setTextColor(message_, secondaryColor(this));
    stack->addWidget(message_);
  }
  field_ = new QLineEdit(name, this);
  field_->setPlaceholderText(QStringLiteral("Name"));
  field_->setAccessibleName(QStringLiteral("Name"));
  field_->setMinimumWidth(260);
  stack->addWidget(field_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = textButton(QStringLiteral("Cancel"), this);
  // Push buttons in a dialog are auto-default unless told otherwise, so a focused Cancel would
  // take the Return key. With this off, Return stays with Rename.
  cancel->setAutoDefault(false);
  buttons->addWidget(cancel);
  rename_ = textButton(QStringLiteral("Rename"), this);
  rename_->setDefault(true);
  makeProminent(rename_);
  buttons->addWidget(rename_);
  stack->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(rename_, &QPushButton::clicked, this, [this, rename = std::move(rename)] {
    if (field_->text().trimmed().isEmpty()) return;
    // Taken before accept() closes a dialog that deletes itself. The callback gets the text as
    // typed, spaces at either end included; trimming serves only to test for a blank name.
    const QString typed = field_->text();
    accept();
    rename(typed);
  });
  const auto validate = [this] { rename_->setEnabled(!field_->text().trimmed().isEmpty()); };
  connect(field_, &QLineEdit::textChanged, this, validate);
  // The field was filled before textChanged was connected, so the button's first state has to be
  // set by hand. A name of spaces alone leaves it disabled.
  validate();
}

// Builds every lasting widget once, in the look of an inactive display. The name, the badges and
// the watcher count stay empty until show() fills them, so a new card needs a show() before it
// means anything.
DisplayCard::DisplayCard(WindowModels& models, std::function<void()> onPreview, QWidget* parent)
    : QFrame(parent), models_(models), onPreview_(std::move(onPreview)) {
  setObjectName("displayCard");
  setAttribute(Qt::WA_Hover);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(14, 14, 14, 14);
  stack->setSpacing(12);

  thumbnail_ = new DisplayThumbnail(this);
  thumbnail_->onDoubleClick = [this] {
    if (onPreview_) onPreview_();
  };
  stack->addWidget(thumbnail_);

  auto* nameRow = new QHBoxLayout;
  nameRow->setSpacing(8);
  dot_ = new StatusDot(StatusDot::State::off, this);
  nameRow->addWidget(dot_);
  name_ = textLabel(QString(), TextStyle::headline, this);
  name_->setMinimumWidth(40);
  // With the Ignored policy a long name does not widen the card; the label takes whatever the dot
  // and the watcher badge leave, and never less than the 40 set above.
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  nameRow->addWidget(name_, 1);
  watching_ = new Badge(QString(), std::string("dot.radiowaves.left.and.right"), colors::green, this);
  watching_->hide();
  nameRow->addWidget(watching_);
  stack->addLayout(nameRow);

  badgeRow_ = new QWidget(this);
  auto* badges = new QHBoxLayout(badgeRow_);
  badges->setContentsMargins(0, 0, 0, 0);
  badges->setSpacing(6);
  // This stretch stays last in the row. show() inserts badges in front of it by index, which keeps
  // them packed to the left.
  badges->addStretch(1);
  stack->addWidget(badgeRow_);

  auto* actions = new QHBoxLayout;
  // One of the two shows: "Preview" in the standard look while active, the prominent "Reactivate
  // Display" while not.
  preview_ = textButton(QStringLiteral("Preview"), this);
  preview_->setIcon(symbolIcon("eye", primaryColor(this)));
  connect(preview_, &QPushButton::clicked, this, [this] {
    if (onPreview_) onPreview_();
  });
  actions->addWidget(preview_);
  reactivate_ = textButton(QStringLiteral("Reactivate Display"), this);
  makeProminent(reactivate_);
  // Must follow makeProminent, which sets the ButtonText colour that the icon is drawn in.
  reactivate_->setIcon(symbolIcon("arrow.clockwise", reactivate_->palette().color(QPalette::ButtonText)));
  connect(reactivate_, &QPushButton::clicked, this, [this] { reactivate(); });
  actions->addWidget(reactivate_);
  preview_->hide();
  actions->addStretch(1);
  options_ = new QToolButton(this);
  options_->setAutoRaise(true);
  options_->setIconSize(QSize(20, 20));
  options_->setIcon(symbolIcon("ellipsis.circle", primaryColor(this)));
  options_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  connect(options_, &QToolButton::clicked, this, [this] {
    // Made anew for each press, so its entries and check marks match the display as last shown.
    // exec() blocks until the menu closes, and the local pointer then frees it.
    auto menu = optionsMenu();
    menu->exec(options_->mapToGlobal(QPoint(0, options_->height())));
  });
  actions->addWidget(options_);
  stack->addLayout(actions);
}

// Returns a copy of the row's direct children, so a caller may delete badges while going through
// it. The watcher badge belongs to the card itself and is not among them.
std::vector<Badge*> DisplayCard::badges() const {
  const auto found = badgeRow_->findChildren<Badge*>(Qt::FindDirectChildrenOnly);
  return {found.begin(), found.end()};
}

// Takes the whole state at once and keeps it, because the menu, the rename dialog and the removal
// later read the id, name and active flag from shown_.
void DisplayCard::show(Shown shown) {
  shown_ = std::move(shown);
  const auto& configuration = shown_.configuration;
  thumbnail_->show(aspectOf(configuration), shown_.active, shown_.snapshot);
  dot_->setState(shown_.active ? StatusDot::State::on : StatusDot::State::off);
  name_->setText(qtext(configuration.name));
  name_->setToolTip(qtext(configuration.name));
  watching_->setVisible(shown_.watching > 0);
  watching_->setText(QString::number(shown_.watching) + QStringLiteral(" watching"));
  options_->setToolTip(QStringLiteral("More Options for ") + qtext(configuration.name));
  options_->setAccessibleName(options_->toolTip());

  // Deleted at once rather than later: a deleted widget leaves its layout immediately, so the
  // indices below start from an empty row. The size goes to 0, Retina to 1 if present, and the
  // refresh rate to 2, or to 1 without Retina.
  for (auto* badge : badges()) delete badge;
  auto* row = static_cast<QHBoxLayout*>(badgeRow_->layout());
  int at = 0;
  row->insertWidget(at++, new Badge(QString::number(configuration.width) + QStringLiteral(" \u00d7 ") +
                                        QString::number(configuration.height),
                                    std::nullopt, secondaryColor(this), badgeRow_));
  if (configuration.hiDPI)
    row->insertWidget(at++, new Badge(QStringLiteral("Retina"), std::nullopt, tintColor(this), badgeRow_));
  row->insertWidget(at++,
                    new Badge(qtext(configuration.refreshRateLabel()), std::nullopt, secondaryColor(this), badgeRow_));

  preview_->setVisible(shown_.active);
  reactivate_->setVisible(!shown_.active);
}

QPushButton* DisplayCard::primaryButton() const {
  return shown_.active ? preview_ : reactivate_;
}

// Serves both the options button and the right click, and the caller owns the result. Each action
// is connected with the card as its context, so if the card is destroyed while the menu is open,
// choosing an entry does nothing.
std::unique_ptr<QMenu> DisplayCard::optionsMenu() {
  // Not the card's child: the card may go (Remove) while its menu is still held.
  auto menu = std::make_unique<QMenu>();
  const auto id = shown_.configuration.id;
  auto& manager = models_.server.manager();
  connect(menu->addAction(QStringLiteral("Rename\u2026")), &QAction::triggered, this, [this] { rename(); });
  auto* rates = menu->addMenu(QStringLiteral("Refresh Rate"));
  for (double rate : kRefreshRateChoices) {
    auto* choice = rates->addAction(qtext(refreshRateChoiceLabel(rate)));
    choice->setCheckable(true);
    // An exact comparison: a saved rate that equals none of the choices leaves every entry
    // unchecked.
    choice->setChecked(shown_.configuration.refreshRate == rate);
    connect(choice, &QAction::triggered, this, [&manager, id, rate] { manager.setRefreshRate(id, rate); });
  }
  if (shown_.active) {
    connect(menu->addAction(QStringLiteral("Preview")), &QAction::triggered, this, [this] {
      if (onPreview_) onPreview_();
    });
    if (shown_.canCopyStreamLink)
      connect(menu->addAction(QStringLiteral("Copy Stream Link (MJPEG)")), &QAction::triggered, this,
              [this] { copyStreamLink(); });
  } else {
    connect(menu->addAction(QStringLiteral("Reactivate Display")), &QAction::triggered, this, [this] { reactivate(); });
  }
  menu->addSeparator();
  // The ampersand is doubled so that a display called "R&D" is listed by that name instead of
  // turning the D into a mnemonic.
  auto* remove = menu->addAction(QStringLiteral("Remove ") + qtext(shown_.configuration.name).replace('&', "&&"));
  remove->setObjectName("remove");
  connect(remove, &QAction::triggered, this, [this] { this->remove(); });
  return menu;
}

// Asking again while a dialog exists returns that one instead of opening a second. The callback
// holds the display's id, not the card, so the new name goes to the display the dialog was opened
// for.
RenameDialog* DisplayCard::rename() {
  if (renameDialog_) return renameDialog_;
  const auto id = shown_.configuration.id;
  auto& manager = models_.server.manager();
  renameDialog_ = new RenameDialog(
      qtext(shown_.configuration.name), shown_.active,
      [&manager, id](const QString& name) { manager.rename(id, name.toStdString()); }, this);
  renameDialog_->open();
  return renameDialog_;
}

void DisplayCard::reactivate() {
  models_.server.manager().reactivate(shown_.configuration.id);
}

void DisplayCard::copyStreamLink() {
  // Asked again at the moment of the click, because the server may have stopped since the menu was
  // built; without an address nothing is copied.
  const auto base = models_.server.serverURL();
  if (!base) return;
  spawnDetached(models_.mainActor.executor(), models_.server.copyStreamLink(*base, shown_.configuration.id),
                "copy stream link");
}

// Only hands the removal over. The card stays until updateCards finds that its id is no longer
// among the configurations.
void DisplayCard::remove() {
  spawnDetached(models_.mainActor.executor(), models_.server.manager().remove(shown_.configuration.id),
                "remove display");
}

void DisplayCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The 7 left free below make room for the shadow. In a card 200 high the area ends at 193, so
  // the hover shadow, 6 lower, ends at 199 and is not cut off.
  const QRectF area = QRectF(rect()).adjusted(2, 1, -2, -7);
  // The shadow: deeper while the pointer is over the card.
  QPainterPath shadow;
  shadow.addRoundedRect(area.translated(0, hovering_ ? 6 : 2), 16, 16);
  painter.fillPath(shadow, withAlpha(Qt::black, hovering_ ? 0.12 : 0.04));
  QPainterPath shape;
  shape.addRoundedRect(area, 16, 16);
  painter.fillPath(shape, controlBackgroundColor(this));
  painter.setPen(QPen(hovering_ ? withAlpha(tintColor(this), 0.6) : quaternaryColor(this), 1));
  painter.drawPath(shape);
}

void DisplayCard::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QFrame::enterEvent(event);
}

void DisplayCard::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QFrame::leaveEvent(event);
}

void DisplayCard::contextMenuEvent(QContextMenuEvent* event) {
  auto menu = optionsMenu();
  menu->exec(event->globalPos());
}

DisplaysPage::DisplaysPage(WindowModels& models, bool& choosingPreset, QWidget* parent)
    : ScrollingPage(QString(), parent), models_(models), choosingPreset_(choosingPreset) {
  setObjectName("displaysPage");
  // The base class has made the header with an empty sentence; refresh writes the real one through
  // this label. It stays null if no header is found, so its users test it.
  if (auto* header = page()->findChild<PageHeader*>()) subtitle_ = header->subtitleLabel();
  if (models_.makeThumbnails) rounds_ = models_.makeThumbnails();
  if (rounds_) snapshots_ = rounds_->snapshots();

  if (models_.canAddDisplays) {
    addArrangementCard();
    grid_ = new QWidget(page());
    gridLayout_ = new AdaptiveGrid(240, 380, 16, 16, grid_);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    grid_->setSizePolicy(policy);
    addPart(grid_);
    addEmptyCard();
  } else {
    unavailable_ = new Card(18, page());
    unavailable_->content()->addWidget(
        new CardTitle(QStringLiteral("Virtual Displays Aren't Available"), "exclamationmark.triangle",
                      QStringLiteral("Virtual displays aren't supported by this X server."), unavailable_));
    addPart(unavailable_);
  }
  addErrorRow();
  followScreens();

  // Comes before the binding because the first refresh only records what the map depends on and
  // does not read the arrangement itself.
  readArrangement();
  bindObserved(this, models_.mainActor, [this] { refresh(); });
}

void DisplaysPage::addArrangementCard() {
  arrangement_ = new Card(18, page());
  arrangement_->content()->setSpacing(14);
  arrangement_->content()->addWidget(new CardTitle(
      QStringLiteral("Display Arrangement"), "rectangle.3.group",
      QStringLiteral("Drag displays to match your workspace. Virtual display positions are saved."), arrangement_));
  auto& manager = models_.server.manager();
  map_ =
      new ArrangementMap([&manager](const ArrangedScreen& screen,
                                    DisplayArrangement::Point origin) { manager.move(screen.id, screen.name, origin); },
                         arrangement_);
  arrangement_->content()->addWidget(map_);
  addPart(arrangement_);
}

void DisplaysPage::addEmptyCard() {
  empty_ = new Card(32, page());
  empty_->content()->setSpacing(14);
  auto* symbol = new QLabel(empty_);
  symbol->setPixmap(symbolPixmap("display.2", 44, tintColor(this), devicePixelRatioF()));
  empty_->content()->addWidget(symbol, 0, Qt::AlignHCenter);
  auto* title = textLabel(QStringLiteral("Add an Extra Screen to This Computer"), TextStyle::title2, empty_);
  setTextStyle(title, TextStyle::title2, QFont::DemiBold);
  empty_->content()->addWidget(title, 0, Qt::AlignHCenter);
  auto* explanation = wrappingLabel(QStringLiteral("A virtual display gives this computer extra workspace. Move "
                                                   "windows onto it, then view it on another device."),
                                    TextStyle::body, empty_);
  explanation->setAlignment(Qt::AlignHCenter);
  explanation->setMaximumWidth(420);
  explanation->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setTextColor(explanation, secondaryColor(this));
  // Centred at most 420 wide, and as tall as its wrapped lines.
  auto* centred = new QHBoxLayout;
  centred->addStretch(1);
  // The stretch of 100 against 1 and 1 gives the text nearly all the width until its maximum stops
  // it. In a row of 500 it is held at 420, and the remaining 80 is split into 40 on each side.
  centred->addWidget(explanation, 100);
  centred->addStretch(1);
  empty_->content()->addLayout(centred);
  auto* add = textButton(QStringLiteral("Add Display\u2026"), empty_);
  add->setObjectName("emptyAddDisplay");
  makeProminent(add);
  connect(add, &QPushButton::clicked, this, [this] {
    // The flag has to be set first, since presentSheetIfAsked returns at once without it.
    choosingPreset_ = true;
    presentSheetIfAsked();
  });
  empty_->content()->addWidget(add, 0, Qt::AlignHCenter);
  addPart(empty_);
}

void DisplaysPage::addErrorRow() {
  errorRow_ = new QWidget(page());
  auto* errorLine = new QHBoxLayout(errorRow_);
  errorLine->setContentsMargins(0, 0, 0, 0);
  errorLine->setSpacing(6);
  auto* errorSymbol = new QLabel(errorRow_);
  errorSymbol->setPixmap(symbolPixmap("exclamationmark.triangle.fill", QFontMetrics(textFont(TextStyle::body)).height(),
                                      colors::orange, devicePixelRatioF()));
  // The symbol is as high as one line of body text and sits at the top, so it stays beside the
  // first line when the message wraps.
  errorLine->addWidget(errorSymbol, 0, Qt::AlignTop);
  error_ = wrappingLabel(QString(), TextStyle::body, errorRow_);
  // Orange itself is too light to read as text on the page; the symbol carries it.
  setTextColor(error_, readableOn(colors::orange, palette().color(QPalette::Window)));
  errorLine->addWidget(error_, 1);
  addPart(errorRow_);
}

// A screen attached, detached, resized or moved reads the arrangement again.
void DisplaysPage::followScreens() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  const auto watch = [this](QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, &DisplaysPage::readArrangement);
  };
  for (auto* screen : QGuiApplication::screens()) watch(screen);
  // A screen attached later needs its own geometry connection, or moving or resizing it would go
  // unnoticed. The helper is captured by value because it is a local that is gone when this runs.
  connect(application, &QGuiApplication::screenAdded, this, [this, watch](QScreen* screen) {
    watch(screen);
    readArrangement();
  });
  connect(application, &QGuiApplication::screenRemoved, this, &DisplaysPage::readArrangement);
  connect(application, &QGuiApplication::primaryScreenChanged, this, &DisplaysPage::readArrangement);
}

DisplaysPage::~DisplaysPage() {
  // The rounds end with the page; a refresh under way finishes on its own.
  if (sheet_) sheet_->deleteLater();
}

void DisplaysPage::showEvent(QShowEvent* event) {
  ScrollingPage::showEvent(event);
  if (rounds_) rounds_->setShown(true);
}

void DisplaysPage::hideEvent(QHideEvent* event) {
  ScrollingPage::hideEvent(event);
  if (rounds_) rounds_->setShown(false);
}

NewDisplaySheet* DisplaysPage::sheet() const {
  return static_cast<NewDisplaySheet*>(sheet_.data());
}

QString DisplaysPage::subtitle() const {
  return subtitle_ ? subtitle_->text() : QString();
}

std::vector<DisplayCard*> DisplaysPage::cards() const {
  std::vector<DisplayCard*> ordered;
  // updateCards replaces order_ and cards_ together from the same ids, so at() finds each one.
  for (const auto& id : order_) ordered.push_back(cards_.at(id));
  return ordered;
}

DisplayCard* DisplaysPage::card(const Uuid& id) const {
  auto found = cards_.find(id);
  return found == cards_.end() ? nullptr : found->second;
}

void DisplaysPage::readArrangement() {
  screens_ = ArrangedScreen::currentArrangement(models_.server.manager());
  if (map_) map_->setScreens(screens_);
  if (arrangement_) arrangement_->setVisible(screens_.size() > 1 || !models_.server.manager().displays().empty());
}

void DisplaysPage::refresh() {
  auto& manager = models_.server.manager();
  const auto& configurations = manager.configurations();
  std::vector<DisplayId> numbers;
  MapSource source{.saved = configurations};
  for (const auto& display : manager.displays()) {
    // A display without a handle has no number yet, so it is left out of both lists. Once it gets
    // one, both lists differ from the last run, which sets the wanted thumbnails and rereads the
    // arrangement.
    if (!display.handle) continue;
    numbers.push_back(display.handle->displayID());
    source.live.push_back({numbers.back(), display.configuration, manager.isStarting(display.id())});
  }
  // activeNumbers_ is unset at first, so the first refresh passes its list on even when it is
  // empty. Later runs do so only on a change, and a different order counts as one.
  if (!activeNumbers_ || *activeNumbers_ != numbers) {
    activeNumbers_ = numbers;
    if (rounds_) rounds_->setWanted(numbers);
  }
  // The constructor has read the arrangement once already.
  if (mapSource_ && *mapSource_ != source) readArrangement();
  mapSource_ = std::move(source);

  // Counts displays with at least one watcher, not watchers: three clients on one display add 1.
  std::size_t streaming = 0;
  for (const auto& configuration : configurations)
    if (!models_.server.clientsWatching(configuration.id).empty()) ++streaming;
  if (subtitle_) subtitle_->setText(qtext(virtualDisplaysSubtitle(configurations.size(), streaming)));

  // Repeated from readArrangement because a display without a handle does not alter the live list;
  // the manager's list can thus become non-empty without a reread.
  if (arrangement_) arrangement_->setVisible(screens_.size() > 1 || !manager.displays().empty());
  if (grid_) {
    grid_->setVisible(!configurations.empty());
    empty_->setVisible(configurations.empty());
    updateCards();
  }
  const auto& error = manager.lastError.get();
  errorRow_->setVisible(error.has_value());
  error_->setText(error ? qtext(*error) : QString());
}

void DisplaysPage::updateCards() {
  auto& manager = models_.server.manager();
  const auto& configurations = manager.configurations();
  std::vector<Uuid> ids;
  for (const auto& configuration : configurations) ids.push_back(configuration.id);
  if (ids != order_) {
    // Cards are kept by their display's id, so one card's state survives changes of the others.
    while (gridLayout_->takeAt(0)) {
    }
    // Cards still wanted move from cards_ to kept, so what remains in cards_ has lost its display.
    // Going from A, B, C to C, A, D keeps the cards of C and A, makes one for D and leaves B to be
    // deleted. A mere change of order also comes through here, to lay the cards out again.
    std::map<Uuid, DisplayCard*> kept;
    for (const auto& id : ids) {
      auto found = cards_.find(id);
      if (found != cards_.end()) {
        kept[id] = found->second;
        cards_.erase(found);
      } else {
        auto* card = new DisplayCard(
            models_,
            [this, id] {
              if (models_.openPreview) models_.openPreview(id);
            },
            grid_);
        kept[id] = card;
      }
      gridLayout_->addWidget(kept[id]);
    }
    // Deferred, because a handler of the card being dropped may still be on the stack.
    for (auto& [id, card] : cards_) card->deleteLater();
    cards_ = std::move(kept);
    order_ = ids;
  }
  const bool linkable = models_.server.isRunning() && models_.server.serverURL().has_value();
  const ScreenSnapshots::Images* images = snapshots_ ? &snapshots_->images() : nullptr;
  for (const auto& configuration : configurations) {
    DisplayCard::Shown shown{.configuration = configuration};
    if (auto active = manager.activeDisplay(configuration.id)) {
      shown.active = true;
      // Cards go by the configuration's id, but snapshots by the number of the running display, so
      // the handle has to supply the key. If either is missing the snapshot stays null and the
      // card draws its gradient. imageOf copies the pixels, so each refresh costs one copy per
      // picture shown.
      if (images && active->handle) {
        auto found = images->find(active->handle->displayID());
        if (found != images->end()) shown.snapshot = imageOf(found->second);
      }
    }
    shown.watching = models_.server.clientsWatching(configuration.id).size();
    shown.canCopyStreamLink = linkable;
    cards_.at(configuration.id)->show(std::move(shown));
  }
}

// May be called at any time and as often as needed: it does nothing unless the flag is set, no
// sheet exists and displays can be added.
void DisplaysPage::presentSheetIfAsked() {
  if (!choosingPreset_ || sheet_ || !models_.canAddDisplays) return;
  sheet_ = new NewDisplaySheet(models_.server.manager(), models_.settings, models_.mainActor, this);
  sheet_->setAttribute(Qt::WA_DeleteOnClose);
  // finished comes for acceptance and cancelling alike. A flag left set would bring the sheet back
  // at the next call. open() returns at once, so the reset cannot simply follow it.
  connect(sheet_, &QDialog::finished, this, [this] { choosingPreset_ = false; });
  sheet_->open();
}

}  // namespace jx::ui
