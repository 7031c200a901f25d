/*
 * Shows a small floating panel with one row per listed file transfer, plus a row asking for access
 * to the receive folder and a notice when clipboard text is too long. The panel reads its state
 * from the ServerController: a bound function first matches the rows to that state, then shows or
 * hides the window. Rows are kept by transfer id and updated in place, so a row lasts as long as
 * its transfer is listed. Button clicks go back to the controller, its file hub or its receive
 * folder and do not change the rows themselves. Sentences are cut to two lines by hand, using a
 * width worked out from the panel's fixed width and the visible buttons.
 */
#include "ui/FileTransferPanel.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "sharing/ServerController.h"
#include "ui/Controls.h"
#include "ui/ObservedBinding.h"

namespace jx::ui {

namespace {

// kInset and kIconSize also enter the width sum in layOutSentence, so the layouts and that sum
// must go on using the same values.
constexpr int kInset = 14;
constexpr int kIconSize = 30;
constexpr int kPanelCornerRadius = 14;
constexpr int kScreenMargin = 16;

const QColor kBlue(0x0A, 0x84, 0xFF);
const QColor kGreen(0x30, 0xB0, 0x50);
const QColor kOrange(0xFF, 0x95, 0x00);
const QColor kGray(0x8E, 0x8E, 0x93);

// A font sized in pixels reports a point size of -1; the lower bound of 9 turns that into a usable
// size too.
QFont calloutFont() {
  QFont font = QGuiApplication::font();
  font.setPointSizeF(std::max(9.0, font.pointSizeF()));
  return font;
}

// `text` as it fits two lines of `width` in `metrics`' font: whole when it does, else cut in the middle.
QString twoLines(const QString& text, const QFontMetrics& metrics, int width) {
  // Gives the height in pixels of the wrapped text, not a number of lines; the very tall rectangle
  // leaves only the width as a constraint.
  const auto lines = [&](const QString& candidate) {
    return metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, candidate).height();
  };
  // The spare pixel absorbs rounding: with a line spacing of 16 the limit is 33, which two lines
  // (32) meet and three (48) do not.
  const int limit = 2 * metrics.lineSpacing() + 1;
  // With no width to work with the text is returned whole, as no cut could be made to fit.
  if (width <= 0 || lines(text) <= limit) return text;
  // A word that does not break where a line ends leaves part of that line empty; try shorter until it fits.
  for (int room = 2 * width; room > metrics.averageCharWidth() * 4; room -= metrics.averageCharWidth()) {
    // Starts from two full lines and gives up one average character per try: for a width of 200
    // and characters of 7, that is 400, 393, 386 and so on.
    const QString cut = metrics.elidedText(text, Qt::ElideMiddle, room);
    if (lines(cut) <= limit) return cut;
  }
  // Reached when no try fitted, or the width is too small for the loop to run; a cut to a single
  // line's width is the last resort.
  return metrics.elidedText(text, Qt::ElideMiddle, width);
}

QLabel* wrappingText(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Peer and file names come into these texts, so markup in them must show as typed instead of
  // being read as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(calloutFont());
  label->setText(text);
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  return label;
}

// One row of the panel: the icon column and what follows it, side by side.
std::pair<QWidget*, QHBoxLayout*> makeRow(QWidget* panel, const char* name) {
  auto* row = new QWidget(panel);
  row->setObjectName(name);
  auto* columns = new QHBoxLayout(row);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(12);
  return {row, columns};
}

// A button in the small control size, with room around its text like every other button.
QPushButton* smallButton(const QString& text, QWidget* parent) {
  auto* button = textButton(text, parent);
  QFont font = calloutFont();
  // Scaling is sound because calloutFont has set a positive point size; 9 becomes 8.55.
  font.setPointSizeF(font.pointSizeF() * 0.95);
  button->setFont(font);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

struct Appearance {
  FileTransferIcon::Glyph glyph;
  QColor tint;
};

// A cancelled transfer counts as failed in its phase but gets a grey cross instead of the orange
// warning. Preparing and transferring leave the switch and share the blue arrow, which points down
// for receiving and up for sending.
Appearance appearanceOf(const FileTransferStatus& status) {
  using Kind = FileTransferPhase::Kind;
  using Glyph = FileTransferIcon::Glyph;
  switch (status.phase.kind()) {
    case Kind::finished:
      return {Glyph::checkmark, kGreen};
    case Kind::failed:
      if (status.phase.issue() == FileTransferIssue::cancelled) return {Glyph::xmark, kGray};
      return {Glyph::exclamation, kOrange};
    case Kind::waitingForPermission:
      return {Glyph::hourglass, kOrange};
    case Kind::preparing:
    case Kind::transferring:
      break;
  }
  const bool receiving = status.direction == FileTransferStatus::Direction::receiving;
  return {receiving ? Glyph::arrowDown : Glyph::arrowUp, kBlue};
}

}  // namespace

FileTransferIcon::FileTransferIcon(Glyph glyph, QColor tint, int size, QWidget* parent)
    : QWidget(parent), glyph_(glyph), tint_(tint) {
  setFixedSize(size, size);
  // Decoration only: the row's sentence says it all.
  setAccessibleName(QString());
}

FileTransferIcon* FileTransferIcon::forStatus(const FileTransferStatus& status, int size, QWidget* parent) {
  const auto appearance = appearanceOf(status);
  return new FileTransferIcon(appearance.glyph, appearance.tint, size, parent);
}

void FileTransferIcon::showStatus(const FileTransferStatus& status) {
  const auto appearance = appearanceOf(status);
  // Progress updates arrive with the same glyph and tint, so they cause no repaint here.
  if (appearance.glyph == glyph_ && appearance.tint == tint_) return;
  glyph_ = appearance.glyph;
  tint_ = appearance.tint;
  update();
}

void FileTransferIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = width();
  painter.setPen(Qt::NoPen);
  painter.setBrush(tint_);
  painter.drawEllipse(QRectF(0, 0, s, s));
  QPen pen(Qt::white, s * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Glyphs are drawn in a unit square with y growing downwards, then scaled: in a 30 pixel icon,
  // (0.5, 0.74) lands at (15, 22.2) and the pen is 3 pixels wide.
  const auto p = [s](qreal x, qreal y) { return QPointF(x * s, y * s); };
  QPainterPath path;
  switch (glyph_) {
    case Glyph::arrowUp:
      path.moveTo(p(0.5, 0.74));
      path.lineTo(p(0.5, 0.27));
      path.moveTo(p(0.31, 0.45));
      path.lineTo(p(0.5, 0.26));
      path.lineTo(p(0.69, 0.45));
      break;
    case Glyph::arrowDown:
      path.moveTo(p(0.5, 0.26));
      path.lineTo(p(0.5, 0.73));
      path.moveTo(p(0.31, 0.55));
      path.lineTo(p(0.5, 0.74));
      path.lineTo(p(0.69, 0.55));
      break;
    case Glyph::checkmark:
      path.moveTo(p(0.29, 0.52));
      path.lineTo(p(0.44, 0.67));
      path.lineTo(p(0.72, 0.35));
      break;
    case Glyph::xmark:
      path.moveTo(p(0.34, 0.34));
      path.lineTo(p(0.66, 0.66));
      path.moveTo(p(0.66, 0.34));
      path.lineTo(p(0.34, 0.66));
      break;
    case Glyph::exclamation:
      path.moveTo(p(0.5, 0.25));
      path.lineTo(p(0.5, 0.57));
      painter.drawPath(path);
      // The dot is filled without an outline, so the stroke is drawn first and the case returns
      // before the shared drawPath, which would draw with the changed pen and brush.
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      painter.drawEllipse(p(0.5, 0.73), s * 0.065, s * 0.065);
      return;
    case Glyph::hourglass:
      // The corners run top left, top right, bottom left, bottom right; closing the path adds the
      // second diagonal, so the two sides cross in the middle.
      path.moveTo(p(0.33, 0.26));
      path.lineTo(p(0.67, 0.26));
      path.lineTo(p(0.33, 0.74));
      path.lineTo(p(0.67, 0.74));
      path.closeSubpath();
      break;
    case Glyph::folder:
      pen.setWidthF(s * 0.08);
      // The painter holds its own copy of the pen, so the thinner width takes effect only once the
      // pen is set again.
      painter.setPen(pen);
      path.moveTo(p(0.25, 0.33));
      path.lineTo(p(0.43, 0.33));
      path.lineTo(p(0.48, 0.39));
      path.lineTo(p(0.75, 0.39));
      path.lineTo(p(0.75, 0.69));
      path.lineTo(p(0.25, 0.69));
      path.closeSubpath();
      break;
  }
  painter.drawPath(path);
}

FileTransferRow::FileTransferRow(ServerController& controller, const FileTransferItem& item, QWidget* parent)
    : QWidget(parent), controller_(controller), id_(item.status.id) {
  setObjectName("transferRow");
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(0, 0, 0, 0);
  // This spacing is the 12 that layOutSentence subtracts; the 10 between the sentence and the
  // buttons below is counted there as well.
  columns->setSpacing(12);
  // The sentence first: it is the row's first label.
  sentence_ = wrappingText(QString(), this);
  icon_ = FileTransferIcon::forStatus(item.status, kIconSize, this);
  columns->addWidget(icon_, 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(6);
  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  top->addWidget(sentence_, 1);
  reveal_ = smallButton(QStringLiteral("Show in Folder"), this);
  connect(reveal_, &QPushButton::clicked, this, [this] {
    // Only the id is kept, so the item is looked up at the moment of the click; a transfer that is
    // no longer listed reveals nothing.
    for (const auto& shown : controller_.fileTransfers())
      if (shown.status.id == id_) controller_.revealFileTransfer(shown);
  });
  top->addWidget(reveal_);
  dismiss_ = new QToolButton(this);
  dismiss_->setObjectName("dismiss");
  dismiss_->setText(QString::fromUtf8("\u2715"));
  dismiss_->setAutoRaise(true);
  dismiss_->setToolTip("Dismiss");
  dismiss_->setAccessibleName("Dismiss");
  dismiss_->setFocusPolicy(Qt::NoFocus);
  connect(dismiss_, &QToolButton::clicked, this, [this] { controller_.dismissFileTransfer(id_); });
  top->addWidget(dismiss_);
  cancel_ = smallButton(QStringLiteral("Cancel"), this);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    // Without a file hub there is nothing to cancel through, and the click does nothing.
    if (auto hub = controller_.fileHub()) hub->cancel(id_);
  });
  top->addWidget(cancel_);
  lines->addLayout(top);
  progress_ = new QProgressBar(this);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(6);
  // The bar counts in thousandths, which matches the value showItem computes.
  progress_->setRange(0, 1000);
  lines->addWidget(progress_);
  columns->addLayout(lines, 1);
  // Must come last: it uses the icon, the label, the buttons and the bar, and fills in the
  // sentence left empty above.
  showItem(item);
}

void FileTransferRow::showItem(const FileTransferItem& item) {
  using Kind = FileTransferPhase::Kind;
  const FileTransferStatus& status = item.status;
  icon_->showStatus(status);
  const bool over = status.isOver();
  // Only a finished transfer that was received offers its folder; a sent one just gets the dismiss
  // button.
  reveal_->setVisible(status.phase.is(Kind::finished) && status.direction == FileTransferStatus::Direction::receiving);
  dismiss_->setVisible(over);
  cancel_->setVisible(!over);
  const bool moving = status.phase.is(Kind::transferring);
  progress_->setVisible(moving);
  if (moving) {
    // A total of 0 would divide by zero, so it counts as 1; done is capped at the real total,
    // which then gives 0.
    const std::uint64_t total = std::max<std::uint64_t>(status.totalBytes, 1);
    const std::uint64_t done = std::min(status.doneBytes, status.totalBytes);
    // 1,500,000 of 2,000,000 bytes gives 750. The product is taken in 128 bits because in 64 it
    // would overflow beyond roughly 1.8e16 bytes.
    progress_->setValue(static_cast<int>(static_cast<unsigned __int128>(done) * 1000 / total));
  }
  // The whole sentence is kept in text_, so each cut starts from the full text and not from an
  // earlier cut.
  text_ = QString::fromStdString(status.summary(item.peerName, ReceiveFolderChoice::displayName(item.folder)));
  // Has to follow the setVisible calls above, since the room for the sentence depends on which
  // buttons are hidden.
  layOutSentence();
}

void FileTransferRow::layOutSentence() {
  // The sentence takes what the icon and the shown buttons leave of the panel's width.
  int buttonsWidth = 0;
  for (QWidget* button :
       {static_cast<QWidget*>(reveal_), static_cast<QWidget*>(dismiss_), static_cast<QWidget*>(cancel_)})
    if (!button->isHidden()) buttonsWidth += button->sizeHint().width() + 10;
  // Insets, icon and spacing take 28 + 30 + 12 = 70 pixels; one visible button 60 wide takes
  // another 70 with its gap. isHidden is asked above, not isVisible, because the latter is false
  // for all buttons while the panel itself is not shown.
  const int width = FileTransferPanel::kWidth - 2 * kInset - kIconSize - 12 - buttonsWidth;
  const QString shown = twoLines(text_, QFontMetrics(sentence_->font()), width);
  if (sentence_->text() != shown) sentence_->setText(shown);
}

FileTransferPanel::FileTransferPanel(ServerController& controller, MainActor& mainActor)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      controller_(controller),
      mainActor_(mainActor) {
  setObjectName("transferPanel");
  setWindowTitle("Vellumar Redozo");
  // The user keeps typing where they were.
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Leaves the corners outside the rounded rectangle drawn in paintEvent see-through.
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(kInset, kInset, kInset, kInset);
  layout_->setSpacing(12);
  // Comes after the layout is set up, because the bound function works on layout_.
  bindObserved(this, mainActor_, [this] {
    // Runs even when the panel ends up hidden, so that rows whose transfer or request is gone are
    // still taken out.
    followController();
    if (wantsPanel())
      showPanel();
    else
      hide();
  });
}

FileTransferPanel::~FileTransferPanel() = default;

bool FileTransferPanel::wantsPanel() const {
  if (controller_.receiveFolder().request()) return true;
  if (!controller_.fileTransfers().empty()) return true;
  return controller_.clipboardTooLong();
}

void FileTransferPanel::showPanel() {
  // Once up it stays where it is (the user may have moved it); it is placed anew only when shown again.
  if (isVisible()) return;
  // The position below is computed from width(), so the size has to be settled first.
  fitContent();
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  // The cursor may be on no known screen; the primary one stands in, and without any screen the
  // panel is shown unplaced.
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    const QRect usable = screen->availableGeometry();
    // Top right corner of the usable area: at 1920 wide from 0, a panel 300 wide goes to x = 1920
    // - 300 - 16 = 1604 and y = 16.
    move(usable.x() + usable.width() - width() - kScreenMargin, usable.y() + kScreenMargin);
  }
  show();
  raise();
}

QString FileTransferPanel::requestText(const std::string& peerName, const std::string& firstName,
                                       std::int64_t itemCount) {
  // Three items starting with a.txt read "a.txt and 2 more"; a count of 1 or less gives the name
  // alone.
  std::string items = itemCount < 2 ? firstName : firstName + " and " + std::to_string(itemCount - 1) + " more";
  return QString::fromStdString(peerName + " wants to send " + items +
                                ". To save it, Vellumar Redozo needs access to your Downloads folder.");
}

namespace {

// Takes `widget` out of the panel; later, as it may be the row whose button is being clicked.
void retire(QWidget* widget) {
  // Hidden at once because the deletion waits for the event loop; deleting right away could
  // destroy a button still emitting its clicked signal.
  widget->hide();
  widget->deleteLater();
}

}  // namespace

void FileTransferPanel::followController() {
  const auto& request = controller_.receiveFolder().request();
  const std::optional<Uuid> asking = request ? std::optional<Uuid>(request->id) : std::nullopt;
  // The row's text is written once, when it is made, so a request with another id needs a new row
  // while the same id keeps the old one.
  if (requestRow_ && (!request || requestId_ != asking)) {
    retire(requestRow_);
    requestRow_ = nullptr;
  }
  if (request && !requestRow_) requestRow_ = makeRequestRow();
  requestId_ = asking;

  const auto listed = listedFileTransfers(controller_.fileTransfers(), asking);
  std::map<Uuid, FileTransferRow*> kept;
  std::vector<QWidget*> order;
  if (requestRow_) order.push_back(requestRow_);
  for (const auto* item : listed) {
    auto found = rows_.find(item->status.id);
    FileTransferRow* row = nullptr;
    if (found != rows_.end()) {
      row = found->second;
      // Reused rows leave rows_, so what remains after the loop are the transfers no longer
      // listed. With rows A and B and a list of B and C, B is updated, C is made and A is retired.
      rows_.erase(found);
      row->showItem(*item);
    } else {
      row = new FileTransferRow(controller_, *item, this);
    }
    kept.emplace(item->status.id, row);
    order.push_back(row);
  }
  for (auto& [id, row] : rows_) retire(row);
  rows_ = std::move(kept);

  // Made when first needed and then kept; later it is only shown or hidden, and it holds the last
  // place in the order even while hidden.
  if (controller_.clipboardTooLong() && !clipboardRow_) clipboardRow_ = makeClipboardRow();
  if (clipboardRow_) {
    clipboardRow_->setVisible(controller_.clipboardTooLong());
    order.push_back(clipboardRow_);
  }

  // Only an order that changed is laid out anew.
  bool same = layout_->count() == static_cast<int>(order.size());
  // The counts are compared first, which keeps order[index] within bounds.
  for (int index = 0; same && index < layout_->count(); ++index)
    same = layout_->itemAt(index)->widget() == order[index];
  if (!same) {
    while (QLayoutItem* item = layout_->takeAt(0)) delete item;
    // Deleting the layout items above does not delete their widgets, so the kept rows can simply
    // be added again in the new order.
    for (QWidget* widget : order) layout_->addWidget(widget);
  }
  // Shown at once, so that the height fitted below counts them.
  for (QWidget* widget : order)
    if (widget != clipboardRow_ || controller_.clipboardTooLong()) widget->show();
  // showPanel returns early for a visible panel, so this is the call that resizes it when rows
  // come, go or change height.
  fitContent();
}

void FileTransferPanel::fitContent() {
  // Fixed width, the height its content needs; a resize keeps the top edge where it is.
  layout_->activate();
  // Wrapped labels grow taller as they get narrower, so the height is asked for at the panel's
  // real width where the layout supports it.
  const int height =
      layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(kWidth) : layout_->totalSizeHint().height();
  // Never below the two insets, 28 pixels, even with no rows.
  setFixedSize(kWidth, std::max(height, 2 * kInset));
}

QWidget* FileTransferPanel::makeRequestRow() {
  // Dereferences the request without a check, so it may be called only while one is present, as
  // followController ensures.
  const auto request = *controller_.receiveFolder().request();
  auto [row, columns] = makeRow(this, "requestRow");
  columns->addWidget(new FileTransferIcon(FileTransferIcon::Glyph::folder, kBlue, kIconSize, row), 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(10);
  lines->addWidget(wrappingText(requestText(request.peerName, request.firstName, request.itemCount), row));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* notNow = smallButton("Not Now", row);
  notNow->setFlat(true);
  auto* proceed = smallButton("Continue", row);
  makeProminent(proceed);
  proceed->setDefault(true);
  buttons->addWidget(notNow);
  buttons->addWidget(proceed);
  lines->addLayout(buttons);
  columns->addLayout(lines, 1);
  // Neither handler touches the row; followController takes it out once the request is gone or
  // replaced. The connections end with the buttons, which belong to the row and through it to the
  // panel.
  QObject::connect(notNow, &QPushButton::clicked, [this] { controller_.receiveFolder().finishRequest(false); });
  QObject::connect(proceed, &QPushButton::clicked, [this] { controller_.receiveFolder().continueRequest(); });
  return row;
}

// The text is fixed, so the row needs no updating after it is made; followController only switches
// its visibility.
QWidget* FileTransferPanel::makeClipboardRow() {
  auto [row, columns] = makeRow(this, "clipboardRow");
  columns->addWidget(new FileTransferIcon(FileTransferIcon::Glyph::exclamation, kOrange, kIconSize, row));
  // Names the other machine, which may run this program too.
  columns->addWidget(wrappingText(QStringLiteral("That text is too long to sync to your other computer."), row), 1);
  return row;
}

void FileTransferPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor background = palette().color(QPalette::Window);
  // 245 of 255 leaves the background slightly see-through.
  background.setAlpha(245);
  painter.setBrush(background);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  // Half a pixel inwards keeps the one pixel outline inside the widget, where its outer half would
  // otherwise be clipped.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kPanelCornerRadius, kPanelCornerRadius);
}

}  // namespace jx::ui
