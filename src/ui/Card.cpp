/*
 * Builds the parts a settings page is put together from: labels, cards, headings, rows, groups and
 * the scrolling page around them. The widgets are made with a parent and belong to Qt's object
 * tree; a control or accessory passed in is reparented, so it is deleted with its new parent.
 * SettingRow uses a CardTitle when it has a symbol and makes its own labels otherwise.
 * ScrollingPage starts with a PageHeader, and addPart() puts further parts below it in the order
 * of the calls.
 */
#include "ui/Card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/Symbols.h"

namespace jx::ui {

namespace {

constexpr int kCornerRadius = 14;

// The symbol beside a heading, as tall as the heading's first line so the two line up.
QLabel* headingSymbol(const std::string& name, const QFont& titleFont, int width, QWidget* parent) {
  auto* label = new QLabel(parent);
  const int lineHeight = QFontMetrics(titleFont).height();
  // With a width of 20, a line height of 16 gives a symbol of 18, while a line height of 24 is
  // held to 20.
  const int size = std::min(width, lineHeight + 2);
  // The parent is dereferenced here and must not be null. Its pixel ratio is read once, so the
  // pixmap keeps the density it had when built.
  label->setPixmap(symbolPixmap(name, size, tintColor(parent), parent->devicePixelRatioF()));
  // The label keeps the full width even for a smaller symbol, so titles under each other start at
  // the same place.
  label->setFixedSize(width, lineHeight);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

}  // namespace

QLabel* textLabel(const QString& text, TextStyle style, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Qt would otherwise guess the format, and a name containing tags could be shown as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  setTextStyle(label, style);
  return label;
}

QLabel* wrappingLabel(const QString& text, TextStyle style, QWidget* parent) {
  auto* label = textLabel(text, style, parent);
  // Word wrap makes the label's height follow its width.
  label->setWordWrap(true);
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette palette = line->palette();
  // The line is nothing but its filled background, coloured through the palette. Without a parent
  // it asks for the colour with itself.
  palette.setColor(QPalette::Window, quaternaryColor(parent ? parent : line));
  line->setPalette(palette);
  return line;
}

// Rows added to the content touch each other, since the spacing is 0; gaps have to come from the
// caller.
Card::Card(int padding, QWidget* parent) : QFrame(parent) {
  content_ = new QVBoxLayout(this);
  content_->setContentsMargins(padding, padding, padding, padding);
  content_->setSpacing(0);
  content_->setAlignment(Qt::AlignTop);
  // The height hint is the least the card accepts: a layout may stretch it but not squeeze its
  // content.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The stroke lies inside the border.
  const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(shape, kCornerRadius, kCornerRadius);
  // Filled before the border is stroked on the same path; the other way round the fill would cover
  // the inner half of the line.
  painter.fillPath(path, controlBackgroundColor(this));
  painter.setPen(QPen(quaternaryColor(this), 1));
  painter.drawPath(path);
}

CardTitle::CardTitle(const QString& title, const std::string& systemImage, std::optional<QString> subtitle,
                     QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  // Made before the symbol, which is measured against this label's font, although the symbol comes
  // first in the row.
  title_ = textLabel(title, TextStyle::headline, this);
  // Aligned to the top so that the symbol stays beside the title when the subtitle wraps over
  // several lines.
  row->addWidget(headingSymbol(systemImage, title_->font(), 20, this), 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  lines->addWidget(title_);
  if (subtitle) {
    subtitle_ = wrappingLabel(*subtitle, TextStyle::callout, this);
    setTextColor(subtitle_, secondaryColor(this));
    lines->addWidget(subtitle_);
  }
  row->addLayout(lines, 1);
}

SettingRow::SettingRow(const QString& title, std::optional<QString> detail, std::optional<std::string> systemImage,
                       QWidget* control, QWidget* parent)
    : QWidget(parent), control_(control) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  if (systemImage) {
    // The heading makes and owns both labels; the row keeps pointers to them so setDetail() works
    // the same in either form. The title is in headline style here, in body style without a
    // symbol.
    auto* heading = new CardTitle(title, *systemImage, detail, this);
    title_ = heading->titleLabel();
    detail_ = heading->subtitleLabel();
    row->addWidget(heading, 1);
  } else {
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    title_ = textLabel(title, TextStyle::body, this);
    lines->addWidget(title_);
    if (detail) {
      detail_ = wrappingLabel(*detail, TextStyle::callout, this);
      setTextColor(detail_, secondaryColor(this));
      lines->addWidget(detail_);
    }
    row->addLayout(lines, 1);
  }
  row->addSpacing(12);
  // A row without a control is allowed. The stretch given to the text pushes a control to the far
  // edge.
  if (control) {
    control->setParent(this);
    row->addWidget(control, 0, Qt::AlignVCenter);
  }
}

void SettingRow::setDetail(const QString& text) {
  // A row without a detail label ignores the text; no label is added later.
  if (detail_) detail_->setText(text);
}

SettingsGroup::SettingsGroup(const QString& title, const QString& subtitle, QWidget* accessory, QWidget* parent)
    : QWidget(parent) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 10, 0, 0);
  stack->setSpacing(12);
  auto* heading = new QHBoxLayout;
  heading->setContentsMargins(4, 0, 0, 0);
  heading->setSpacing(12);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  auto* titleLabel = textLabel(title, TextStyle::title3, this);
  // Sets the style again with the heavier weight, which textLabel() cannot take.
  setTextStyle(titleLabel, TextStyle::title3, QFont::DemiBold);
  lines->addWidget(titleLabel);
  auto* subtitleLabel = wrappingLabel(subtitle, TextStyle::callout, this);
  setTextColor(subtitleLabel, secondaryColor(this));
  lines->addWidget(subtitleLabel);
  heading->addLayout(lines, 1);
  if (accessory) {
    accessory->setParent(this);
    heading->addWidget(accessory, 0, Qt::AlignVCenter);
  }
  stack->addLayout(heading);
  // Created without a parent; addLayout() below hands it to the group, and widgets put in it later
  // become the group's children.
  content_ = new QVBoxLayout;
  content_->setSpacing(12);
  stack->addLayout(content_);
}

PageHeader::PageHeader(const QString& subtitle, QWidget* accessory, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  subtitle_ = textLabel(subtitle, TextStyle::title3, this);
  setTextColor(subtitle_, secondaryColor(this));
  row->addWidget(subtitle_);
  // Takes up the free width, so an accessory sits at the far end.
  row->addStretch(1);
  if (accessory) {
    accessory->setParent(this);
    row->addWidget(accessory);
  }
}

namespace {

// The scrolled content: exactly as tall as its parts need at the width it has. Its minimum height is left
// out, because a layout's minimum counts wrapped text at its narrowest and would leave empty space below the
// last part.
class PageContent final : public QWidget {
 public:
  // The width is still reported, because with the horizontal scroll bar off a page squeezed below
  // it could not be scrolled sideways.
  QSize minimumSizeHint() const override { return {layout() ? layout()->minimumSize().width() : 0, 0}; }
};

}  // namespace

ScrollingPage::ScrollingPage(const QString& subtitle, QWidget* parent) : QScrollArea(parent) {
  // The page takes the width of the visible area, which is what lets its wrapping labels follow
  // the window.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Made without a parent; setWidget() below takes ownership.
  auto* page = new PageContent;
  stack_ = new QVBoxLayout(page);
  stack_->setContentsMargins(28, 28, 28, 28);
  stack_->setSpacing(20);
  stack_->addWidget(new PageHeader(subtitle, nullptr, page));
  // Keeps the parts at the top when the page is taller than they are.
  stack_->addStretch(1);
  setWidget(page);
}

void ScrollingPage::addPart(QWidget* part) {
  // The stretch has to stay last, so a part goes in just before it: with header and stretch the
  // count is 2 and the first part gets index 1, the next index 2.
  stack_->insertWidget(stack_->count() - 1, part);
}

}  // namespace jx::ui
