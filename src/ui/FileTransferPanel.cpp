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
#include "ui/ObservedBinding.h"

namespace jx::ui {

namespace {

constexpr int kInset = 14;
constexpr int kIconSize = 30;
constexpr int kCornerRadius = 14;
constexpr int kScreenMargin = 16;

const QColor kBlue(0x0A, 0x84, 0xFF);
const QColor kGreen(0x30, 0xB0, 0x50);
const QColor kOrange(0xFF, 0x95, 0x00);
const QColor kGray(0x8E, 0x8E, 0x93);

QFont calloutFont() {
  QFont font = QGuiApplication::font();
  font.setPointSizeF(std::max(9.0, font.pointSizeF()));
  return font;
}

// A label of peer-supplied text: shown as plain text, wrapped, at most two lines, cut in the middle beyond.
QLabel* sentence(const QString& text, int width, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(calloutFont());
  const QFontMetrics metrics(label->font());
  // Two lines' worth, less a little for the words that do not break where the line ends.
  const int room = std::max(40, 2 * width - metrics.averageCharWidth() * 6);
  label->setText(metrics.elidedText(text, Qt::ElideMiddle, room));
  label->setMaximumHeight(2 * metrics.lineSpacing() + 2);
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

QPushButton* smallButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  QFont font = button->font();
  font.setPointSizeF(font.pointSizeF() * 0.9);
  button->setFont(font);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

}  // namespace

FileTransferIcon::FileTransferIcon(Glyph glyph, QColor tint, int size, QWidget* parent)
    : QWidget(parent), glyph_(glyph), tint_(tint) {
  setFixedSize(size, size);
  // Decoration only: the row's sentence says it all.
  setAccessibleName(QString());
}

FileTransferIcon* FileTransferIcon::forStatus(const FileTransferStatus& status, int size, QWidget* parent) {
  using Kind = FileTransferPhase::Kind;
  switch (status.phase.kind()) {
    case Kind::finished:
      return new FileTransferIcon(Glyph::checkmark, kGreen, size, parent);
    case Kind::failed:
      if (status.phase.issue() == FileTransferIssue::cancelled)
        return new FileTransferIcon(Glyph::xmark, kGray, size, parent);
      return new FileTransferIcon(Glyph::exclamation, kOrange, size, parent);
    case Kind::waitingForPermission:
      return new FileTransferIcon(Glyph::hourglass, kOrange, size, parent);
    case Kind::preparing:
    case Kind::transferring:
      break;
  }
  const bool receiving = status.direction == FileTransferStatus::Direction::receiving;
  return new FileTransferIcon(receiving ? Glyph::arrowDown : Glyph::arrowUp, kBlue, size, parent);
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
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      painter.drawEllipse(p(0.5, 0.73), s * 0.065, s * 0.065);
      return;
    case Glyph::hourglass:
      path.moveTo(p(0.33, 0.26));
      path.lineTo(p(0.67, 0.26));
      path.lineTo(p(0.33, 0.74));
      path.lineTo(p(0.67, 0.74));
      path.closeSubpath();
      break;
    case Glyph::folder:
      pen.setWidthF(s * 0.08);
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

FileTransferPanel::FileTransferPanel(ServerController& controller, MainActor& mainActor, Clock& clock)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      controller_(controller),
      mainActor_(mainActor),
      clock_(clock) {
  setObjectName("transferPanel");
  setWindowTitle("Vellumar Redozo");
  // The user keeps typing where they were.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(kInset, kInset, kInset, kInset);
  layout_->setSpacing(12);
  bindObserved(this, mainActor_, [this] {
    rebuild();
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
  fitContent();
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    const QRect usable = screen->availableGeometry();
    move(usable.x() + usable.width() - width() - kScreenMargin, usable.y() + kScreenMargin);
  }
  show();
  raise();
}

QString FileTransferPanel::requestText(const std::string& peerName, const std::string& firstName,
                                       std::int64_t itemCount) {
  std::string items = itemCount < 2 ? firstName : firstName + " and " + std::to_string(itemCount - 1) + " more";
  return QString::fromStdString(peerName + " wants to send " + items +
                                ". To save it, Vellumar Redozo needs access to your Downloads folder.");
}

void FileTransferPanel::rebuild() {
  while (QLayoutItem* item = layout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  // Shown at once, so that the height fitted below counts them.
  const auto add = [this](QWidget* row) {
    layout_->addWidget(row);
    row->show();
  };
  const auto& request = controller_.receiveFolder().request();
  if (request) add(requestRow());
  // The transfer that waits for the question is shown by the question.
  std::vector<const FileTransferItem*> listed;
  for (const auto& item : controller_.fileTransfers())
    if (!request || item.status.id != request->id) listed.push_back(&item);
  const std::size_t first = listed.size() > kVisibleRows ? listed.size() - kVisibleRows : 0;
  std::vector<const FileTransferItem*> shown(listed.begin() + static_cast<std::ptrdiff_t>(first), listed.end());
  for (const auto* item : shown) add(transferRow(*item));
  if (controller_.clipboardTooLong()) add(clipboardRow());
  followDismissals(shown);
  fitContent();
}

void FileTransferPanel::fitContent() {
  // Fixed width, the height its content needs; a resize keeps the top edge where it is.
  layout_->activate();
  const int height = layout_->hasHeightForWidth() ? layout_->totalHeightForWidth(kWidth)
                                                  : layout_->totalSizeHint().height();
  setFixedSize(kWidth, std::max(height, 2 * kInset));
}

QWidget* FileTransferPanel::requestRow() {
  const auto request = *controller_.receiveFolder().request();
  auto [row, columns] = makeRow(this, "requestRow");
  columns->addWidget(new FileTransferIcon(FileTransferIcon::Glyph::folder, kBlue, kIconSize, row), 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(10);
  auto* text = new QLabel(requestText(request.peerName, request.firstName, request.itemCount), row);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setFont(calloutFont());
  lines->addWidget(text);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* notNow = smallButton("Not Now", row);
  notNow->setFlat(true);
  auto* proceed = smallButton("Continue", row);
  proceed->setDefault(true);
  buttons->addWidget(notNow);
  buttons->addWidget(proceed);
  lines->addLayout(buttons);
  columns->addLayout(lines, 1);
  QObject::connect(notNow, &QPushButton::clicked, [this] { controller_.receiveFolder().finishRequest(false); });
  QObject::connect(proceed, &QPushButton::clicked, [this] { controller_.receiveFolder().continueRequest(); });
  return row;
}

QWidget* FileTransferPanel::transferRow(const FileTransferItem& item) {
  using Kind = FileTransferPhase::Kind;
  const FileTransferStatus& status = item.status;
  const Uuid id = status.id;
  auto [row, columns] = makeRow(this, "transferRow");
  columns->addWidget(FileTransferIcon::forStatus(status, kIconSize, row), 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(6);
  auto* top = new QHBoxLayout;
  top->setSpacing(10);

  std::vector<QAbstractButton*> buttons;
  const bool over = status.isOver();
  if (status.phase.is(Kind::finished) && status.direction == FileTransferStatus::Direction::receiving) {
    auto* reveal = smallButton("Show in Finder", row);
    QObject::connect(reveal, &QPushButton::clicked, [this, item] { controller_.revealFileTransfer(item); });
    buttons.push_back(reveal);
  }
  if (over) {
    auto* dismiss = new QToolButton(row);
    dismiss->setObjectName("dismiss");
    dismiss->setText(QString::fromUtf8("\u2715"));
    dismiss->setAutoRaise(true);
    dismiss->setToolTip("Dismiss");
    dismiss->setAccessibleName("Dismiss");
    dismiss->setFocusPolicy(Qt::NoFocus);
    QObject::connect(dismiss, &QToolButton::clicked, [this, id] { controller_.dismissFileTransfer(id); });
    buttons.push_back(dismiss);
  } else {
    auto* cancel = smallButton("Cancel", row);
    QObject::connect(cancel, &QPushButton::clicked, [this, id] {
      if (auto hub = controller_.fileHub()) hub->cancel(id);
    });
    buttons.push_back(cancel);
  }
  int buttonsWidth = 0;
  for (auto* button : buttons) buttonsWidth += button->sizeHint().width() + 10;
  const int textWidth = kWidth - 2 * kInset - kIconSize - 12 - buttonsWidth;
  const std::string summary = status.summary(item.peerName, ReceiveFolderChoice::displayName(item.folder));
  top->addWidget(sentence(QString::fromStdString(summary), textWidth, row), 1);
  for (auto* button : buttons) top->addWidget(button);
  lines->addLayout(top);
  if (status.phase.is(Kind::transferring)) {
    auto* progress = new QProgressBar(row);
    progress->setTextVisible(false);
    progress->setFixedHeight(6);
    progress->setRange(0, 1000);
    const std::uint64_t total = std::max<std::uint64_t>(status.totalBytes, 1);
    const std::uint64_t done = std::min(status.doneBytes, status.totalBytes);
    progress->setValue(static_cast<int>(static_cast<unsigned __int128>(done) * 1000 / total));
    lines->addWidget(progress);
  }
  columns->addLayout(lines, 1);
  return row;
}

QWidget* FileTransferPanel::clipboardRow() {
  auto [row, columns] = makeRow(this, "clipboardRow");
  columns->addWidget(new FileTransferIcon(FileTransferIcon::Glyph::exclamation, kOrange, kIconSize, row));
  auto* text = new QLabel("That text is too long to sync to your other Mac.", row);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setFont(calloutFont());
  columns->addWidget(text, 1);
  return row;
}

void FileTransferPanel::followDismissals(const std::vector<const FileTransferItem*>& shown) {
  std::map<Uuid, Dismissal> kept;
  for (const auto* item : shown) {
    const Uuid id = item->status.id;
    const auto kind = item->status.phase.kind();
    auto existing = dismissals_.find(id);
    if (existing != dismissals_.end() && existing->second.phase == kind) {
      kept.emplace(id, std::move(existing->second));
      continue;
    }
    Dismissal dismissal{kind, nullptr};
    if (auto delay = item->status.dismissDelay())
      dismissal.timer = clock_.schedule(mainActor_.executor(), *delay, [this, id] { controller_.dismissFileTransfer(id); });
    kept.emplace(id, std::move(dismissal));
  }
  // Rows that went away take their timers with them.
  dismissals_ = std::move(kept);
}

void FileTransferPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor background = palette().color(QPalette::Window);
  background.setAlpha(245);
  painter.setBrush(background);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
}

}  // namespace jx::ui
