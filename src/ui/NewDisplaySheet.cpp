/*
 * Builds the modal sheet that adds a display from a preset tile or a typed size, with the tile
 * button and the size form it uses. setRetina is the hub: it stores the density, updates the
 * control, the warning and the note, and has fillPresets rebuild the tiles, so it needs all those
 * widgets in place. A click on a tile or the form's add button hands the size to the manager and
 * accepts the sheet without waiting for a result. The refresh rate is not held here: the control
 * writes it to the manager and is set from the manager's value through bindObserved.
 */
#include "ui/NewDisplaySheet.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/Resources.h"
#include "core/SettingsStore.h"
#include "displays/NewDisplayChoices.h"
#include "displays/VirtualDisplayManager.h"
#include "ui/AdaptiveGrid.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/ObservedBinding.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

// Shared by sizeHint and paintEvent, so the height a tile asks for has room for the preview band
// it paints.
constexpr int kPreviewAreaHeight = 58;

// The static is built on the first call and kept until the program ends, so the tiles look up
// their symbols in one instance, not one per paint.
const SymbolImages& bundledSymbols() {
  static const BundledSymbolImages symbols(defaultResourcesFolder());
  return symbols;
}

// QString::number writes plain digits without grouping, so 1920 and 1080 give "1920 × 1080" in any
// locale.
QString sizeText(std::int64_t width, std::int64_t height) {
  return QString::number(width) + QStringLiteral(" \u00d7 ") + QString::number(height);
}

// The note shown while Retina is chosen: what it costs.
QWidget* hiDPIWarning(QWidget* parent) {
  // A local class can't carry Q_OBJECT and needs none here, as it adds no signals or slots and
  // only overrides paintEvent.
  class Warning final : public QWidget {
   public:
    explicit Warning(QWidget* parent) : QWidget(parent) {}

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath shape;
      // The 1 pixel outline is centred on the path, so half a pixel of inset keeps it wholly
      // inside the widget; without it the outer half would be clipped.
      shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
      painter.fillPath(shape, withAlpha(colors::orange, 0.12));
      painter.setPen(QPen(withAlpha(colors::orange, 0.35), 1));
      painter.drawPath(shape);
    }
  };
  auto* warning = new Warning(parent);
  auto* row = new QHBoxLayout(warning);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  auto* symbol = new QLabel(warning);
  const int size = QFontMetrics(textFont(TextStyle::body)).height();
  symbol->setPixmap(symbolPixmap("exclamationmark.triangle.fill", size, colors::orange, warning->devicePixelRatioF()));
  row->addWidget(symbol, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  auto* title = textLabel(QStringLiteral("Retina Uses More Resources"), TextStyle::callout, warning);
  setTextStyle(title, TextStyle::callout, QFont::DemiBold);
  lines->addWidget(title);
  auto* detail = wrappingLabel(QStringLiteral("Retina displays send four times as many pixels as Standard. This can "
                                              "use more processing power and network bandwidth."),
                               TextStyle::callout, warning);
  setTextColor(detail, secondaryColor(warning));
  lines->addWidget(detail);
  row->addLayout(lines, 1);
  return warning;
}

}  // namespace

PresetTile::PresetTile(DisplayPreset preset, double scale, QWidget* parent)
    : QAbstractButton(parent), preset_(std::move(preset)), scale_(scale) {
  // The initialiser list has moved from preset, so the body must read preset_.
  setText(QString::fromStdString(preset_.name));
  setAccessibleName(QString::fromStdString(preset_.name) + QStringLiteral(", ") +
                    sizeText(preset_.width, preset_.height));
  // The painted name may be cut short in a narrow tile; the tooltip gives it in full, with the
  // size.
  setToolTip(accessibleName());
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

// With a scale of 0.02, a 1920 by 1080 preset gives a preview of 38.4 by 21.6. Nothing is clamped
// here, so fitting the preview band rests on the scale given to the constructor.
QSizeF PresetTile::previewSize() const {
  return {static_cast<double>(preset_.width) * scale_, static_cast<double>(preset_.height) * scale_};
}

// Adds up, from the top, what paintEvent draws: margin, preview band, gap, name, gap, size,
// margin. With text lines of 16 and 13 pixels that is 10 + 58 + 8 + 16 + 2 + 13 + 10 = 117. A
// changed distance in one method must be changed in the other.
QSize PresetTile::sizeHint() const {
  const int nameHeight = QFontMetrics(textFont(TextStyle::callout, QFont::DemiBold)).height();
  const int sizeHeight = QFontMetrics(textFont(TextStyle::caption)).height();
  return {140, 10 + kPreviewAreaHeight + 8 + nameHeight + 2 + sizeHeight + 10};
}

void PresetTile::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PresetTile::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void PresetTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Keyboard focus lights the tile just as the pointer does. The tile paints itself entirely, so
  // this is the only sign of focus it gives.
  const bool lit = hovering_ || hasFocus();
  QPainterPath shape;
  // Half the pen's width, 1.5 / 2 when lit and 1 / 2 otherwise, so that the outline stays inside
  // the widget in both states.
  const double inset = lit ? 0.75 : 0.5;
  shape.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 12, 12);
  painter.fillPath(shape, controlBackgroundColor(this));
  painter.setPen(lit ? QPen(tintColor(this), 1.5) : QPen(quaternaryColor(this), 1));
  painter.drawPath(shape);

  const QSizeF size = previewSize();
  const QRectF area(10, 10, width() - 20, kPreviewAreaHeight);
  const QRectF preview(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2, size.width(),
                       size.height());
  QPainterPath previewShape;
  previewShape.addRoundedRect(preview, 4, 4);
  QLinearGradient fill(preview.topLeft(), preview.bottomRight());
  fill.setColorAt(0, withAlpha(tintColor(this), lit ? 0.9 : 0.6));
  fill.setColorAt(1, withAlpha(colors::cyan, lit ? 0.8 : 0.5));
  painter.fillPath(previewShape, fill);
  const QPixmap symbol =
      symbolPixmap(preset_.systemImage(bundledSymbols()), 15, withAlpha(Qt::white, 0.85), devicePixelRatioF());
  // size() counts device pixels, while the painter works in logical ones. At a ratio of 2, a
  // pixmap 30 pixels wide covers 15, and centring with 30 would put it off to the left.
  const QSizeF symbolSize = QSizeF(symbol.size()) / symbol.devicePixelRatio();
  painter.drawPixmap(
      QPointF(preview.center().x() - symbolSize.width() / 2, preview.center().y() - symbolSize.height() / 2), symbol);

  QFont nameFont = textFont(TextStyle::callout, QFont::DemiBold);
  const QString name = QString::fromStdString(preset_.name);
  const double available = width() - 20;
  // Shrinks to 80% at most, then cuts.
  for (int step = 0; step < 4 && QFontMetricsF(nameFont).horizontalAdvance(name) > available; ++step)
    nameFont.setPixelSize(std::max(8, nameFont.pixelSize() - 1));
  // Measured after the loop, as the font may have shrunk by then; the cut and the position of the
  // size line below must use the font that is drawn.
  const QFontMetricsF nameMetrics(nameFont);
  // A QRectF's bottom is its top plus its height, unlike a QRect's, so the name starts at exactly
  // 10 + 58 + 8 = 76, as sizeHint counts it.
  double y = area.bottom() + 8;
  painter.setFont(nameFont);
  painter.setPen(primaryColor(this));
  painter.drawText(QRectF(10, y, available, nameMetrics.height()), Qt::AlignHCenter | Qt::AlignTop,
                   nameMetrics.elidedText(name, Qt::ElideRight, available));
  y += nameMetrics.height() + 2;
  QFont sizeFont = textFont(TextStyle::caption);
  sizeFont.setStyleHint(QFont::Monospace);
  painter.setFont(sizeFont);
  painter.setPen(secondaryColor(this));
  painter.drawText(QRectF(10, y, available, QFontMetricsF(sizeFont).height()), Qt::AlignHCenter | Qt::AlignTop,
                   sizeText(preset_.width, preset_.height));
}

// A valid size goes to add and the form itself stays open; closing it is the callback's part, as
// chooseCustomSize does with accept. Cancel rejects the dialog without calling add.
CustomSizeForm::CustomSizeForm(DisplayPreset::SizeLimits limits, std::function<void(std::int64_t, std::int64_t)> add,
                               QWidget* parent)
    : QDialog(parent), limits_(limits), add_(std::move(add)) {
  setWindowTitle(QStringLiteral("Custom Size"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setSpacing(12);
  stack->addWidget(textLabel(QStringLiteral("Custom Size"), TextStyle::headline, this));
  auto* fields = new QHBoxLayout;
  fields->setSpacing(8);
  fields->addWidget(textLabel(QStringLiteral("Width"), TextStyle::body, this));
  width_ = new QLineEdit(QStringLiteral("1920"), this);
  width_->setAccessibleName(QStringLiteral("Width"));
  width_->setFixedWidth(64);
  width_->setAlignment(Qt::AlignRight);
  fields->addWidget(width_);
  auto* times = textLabel(QStringLiteral("\u00d7"), TextStyle::body, this);
  setTextColor(times, secondaryColor(this));
  fields->addWidget(times);
  fields->addWidget(textLabel(QStringLiteral("Height"), TextStyle::body, this));
  height_ = new QLineEdit(QStringLiteral("1080"), this);
  height_->setAccessibleName(QStringLiteral("Height"));
  height_->setFixedWidth(64);
  height_->setAlignment(Qt::AlignRight);
  fields->addWidget(height_);
  fields->addStretch(1);
  stack->addLayout(fields);
  range_ = textLabel(QStringLiteral("From ") + QString::fromStdString(limits_.rangeLabel()) + QStringLiteral("."),
                     TextStyle::callout, this);
  stack->addWidget(range_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = textButton(QStringLiteral("Cancel"), this);
  // Push buttons in a QDialog are auto-default, so Cancel would take over the Return key while it
  // has the focus.
  cancel_->setAutoDefault(false);
  buttons->addWidget(cancel_);
  addButton_ = textButton(QStringLiteral("Add Display"), this);
  addButton_->setDefault(true);
  makeProminent(addButton_);
  buttons->addWidget(addButton_);
  stack->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(addButton_, &QPushButton::clicked, this, [this] {
    // Parsed again at the click, not kept from validate, so the size handed over is what the
    // fields hold now. No valid size means no call.
    const auto size = validCustomSize(width_->text().toStdString(), height_->text().toStdString(), limits_);
    if (!size) return;
    if (add_) add_(size->width, size->height);
  });
  connect(width_, &QLineEdit::textChanged, this, &CustomSizeForm::validate);
  connect(height_, &QLineEdit::textChanged, this, &CustomSizeForm::validate);
  // The first texts were set before the connections, so no signal has checked them. This call
  // does, as 1920 by 1080 may lie outside the limits given.
  validate();
}

// Makes the same check with the same limits as the add button's handler, so the button is enabled
// exactly when the handler would find a size. The range text turns to the destructive colour in
// place of an error message.
void CustomSizeForm::validate() {
  const bool valid = validCustomSize(width_->text().toStdString(), height_->text().toStdString(), limits_).has_value();
  addButton_->setEnabled(valid);
  setTextColor(range_, valid ? secondaryColor(this) : destructiveTextColor(this));
}

NewDisplaySheet::NewDisplaySheet(VirtualDisplayManager& manager, SettingsStore& settings, MainActor& mainActor,
                                 QWidget* parent)
    : QDialog(parent), manager_(manager), settings_(settings), retina_(storedNewDisplayRetina(settings)) {
  setObjectName("newDisplaySheet");
  setWindowTitle(QStringLiteral("Add Display"));
  setModal(true);
  resize(kWidth, kHeight);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(18);
  stack->addLayout(makeHeader());
  stack->addLayout(makeOptions(mainActor));
  warning_ = hiDPIWarning(this);
  stack->addWidget(warning_);
  stack->addWidget(makePresetList(), 1);
  stack->addLayout(makeFooter());
  // Passes the value already held, yet still fills the list, because there are no tiles so far. It
  // also sets the warning's visibility and the footer note for the first time, so it must come
  // after the parts above.
  setRetina(retina_);
}

QLayout* NewDisplaySheet::makeHeader() {
  auto* header = new QVBoxLayout;
  header->setSpacing(4);
  auto* title = textLabel(QStringLiteral("Add Display"), TextStyle::title, this);
  QFont titleFont = textFont(TextStyle::title, QFont::Bold);
  titleFont.setPixelSize(22);
  title->setFont(titleFont);
  header->addWidget(title);
  auto* subtitle =
      textLabel(QStringLiteral("Choose a size to create your virtual display immediately."), TextStyle::body, this);
  setTextColor(subtitle, secondaryColor(this));
  header->addWidget(subtitle);
  return header;
}

// Standard or Retina, and the preferred refresh rate.
QLayout* NewDisplaySheet::makeOptions(MainActor& mainActor) {
  auto* options = new QHBoxLayout;
  options->setSpacing(16);
  // Segment 0 is Standard and 1 is Retina; the handler below and setRetina both count on this
  // order.
  kind_ = new SegmentedControl({QStringLiteral("Standard (Recommended)"), QStringLiteral("Retina (HiDPI)")}, this);
  kind_->setAccessibleName(QStringLiteral("Kind"));
  kind_->setMinimumWidth(340);
  kind_->setSelected(retina_ ? 1 : 0);
  kind_->onSelect([this](int index) { setRetina(index == 1); });
  options->addWidget(kind_);
  options->addStretch(1);
  auto* rateTitle = textLabel(QStringLiteral("Refresh Rate"), TextStyle::body, this);
  setTextColor(rateTitle, secondaryColor(this));
  options->addWidget(rateTitle);
  QStringList rates;
  for (double rate : kRefreshRateChoices) rates << QString::fromStdString(refreshRateChoiceLabel(rate));
  rate_ = new SegmentedControl(rates, this);
  rate_->setAccessibleName(QStringLiteral("Refresh Rate"));
  rate_->setMinimumWidth(140);
  // The segments were made in the order of kRefreshRateChoices, so a segment's index is also its
  // rate's index.
  rate_->onSelect(
      [this](int index) { manager_.setPreferredRefreshRate(kRefreshRateChoices[static_cast<std::size_t>(index)]); });
  options->addWidget(rate_);
  bindObserved(this, mainActor, [this] {
    const double preferred = manager_.preferredRefreshRate();
    // Stays -1 when the preferred rate is none of the choices. The comparison is exact: 59.94
    // would not match a choice of 60.
    int selected = -1;
    for (std::size_t index = 0; index < kRefreshRateChoices.size(); ++index)
      if (kRefreshRateChoices[index] == preferred) selected = static_cast<int>(index);
    rate_->setSelected(selected);
  });
  return options;
}

QWidget* NewDisplaySheet::makePresetList() {
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // Without a horizontal bar the content has to fit the width, so setWidgetResizable must stay on
  // to let it follow the viewport.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumHeight(260);
  // Made without a parent, because setWidget below hands it to the scroll area, which then owns
  // it.
  presets_ = new QWidget;
  sections_ = new QVBoxLayout(presets_);
  sections_->setContentsMargins(2, 2, 2, 2);
  sections_->setSpacing(18);
  scroll->setWidget(presets_);
  return scroll;
}

QLayout* NewDisplaySheet::makeFooter() {
  auto* footer = new QHBoxLayout;
  note_ = wrappingLabel(QString(), TextStyle::callout, this);
  setTextColor(note_, secondaryColor(this));
  footer->addWidget(note_, 1);
  custom_ = textButton(QStringLiteral("Custom Size\u2026"), this);
  custom_->setAutoDefault(false);
  connect(custom_, &QPushButton::clicked, this, &NewDisplaySheet::chooseCustomSize);
  footer->addWidget(custom_);
  cancel_ = textButton(QStringLiteral("Cancel"), this);
  cancel_->setAutoDefault(false);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  footer->addWidget(cancel_);
  return footer;
}

void NewDisplaySheet::setRetina(bool retina) {
  // Worked out before retina_ is overwritten. Choosing the density already shown keeps the tiles,
  // while the constructor's call, with an unchanged value, still fills the empty list.
  const bool refill = retina != retina_ || tiles_.empty();
  // Stored at once and not on accept, so the choice is kept even when the sheet is cancelled.
  storeNewDisplayRetina(settings_, retina);
  retina_ = retina;
  kind_->setSelected(retina ? 1 : 0);
  warning_->setVisible(retina);
  note_->setText(retina ? QStringLiteral("Retina makes text and details sharper on high-resolution screens.")
                        : QStringLiteral("Standard uses less data but may look less sharp on Retina screens."));
  if (refill) fillPresets();
}

void NewDisplaySheet::fillPresets() {
  // The pointers go first, since the widgets behind them are about to be deleted along with the
  // holders that are their parents.
  tiles_.clear();
  sectionTitles_.clear();
  // takeAt hands over the layout item but not its widget, so both are disposed of here. The
  // closing stretch comes out as an item without a widget.
  while (auto* item = sections_->takeAt(0)) {
    if (auto* widget = item->widget()) {
      // Out of sight at once; deleted when the event loop comes round.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  for (auto family : kPresetFamilies) {
    const auto presets = presetsOf(family, retina_);
    // A family with no preset at this density gets neither a heading nor an entry in
    // sectionTitles_.
    if (presets.empty()) continue;
    auto* heading = new QWidget(presets_);
    auto* headingRow = new QHBoxLayout(heading);
    headingRow->setContentsMargins(0, 0, 0, 0);
    headingRow->setSpacing(6);
    auto* symbol = new QLabel(heading);
    const int size = QFontMetrics(textFont(TextStyle::headline)).height();
    symbol->setPixmap(symbolPixmap(familySectionSymbol(family), size, secondaryColor(this), devicePixelRatioF()));
    headingRow->addWidget(symbol);
    const auto raw = rawValue(family);
    auto* title =
        textLabel(QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())), TextStyle::headline, heading);
    setTextColor(title, secondaryColor(this));
    headingRow->addWidget(title);
    headingRow->addStretch(1);
    sections_->addWidget(heading);
    sectionTitles_ << title->text();

    auto* gridHolder = new QWidget(presets_);
    auto* grid = new AdaptiveGrid(140, 0, 10, 10, gridHolder);
    // One scale for the whole family, so a preset twice as wide gets a preview twice as wide. Each
    // family has its own, so previews in two sections do not compare.
    const double scale = presetTileScale(presets);
    for (const auto& preset : presets) {
      auto* tile = new PresetTile(preset, scale, gridHolder);
      grid->addWidget(tile);
      tiles_.push_back(tile);
      // The preset is captured by value, because the list it comes from is gone by the time of the
      // click.
      connect(tile, &QAbstractButton::clicked, this, [this, preset] {
        manager_.addPreset(preset);
        accept();
      });
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    gridHolder->setSizePolicy(policy);
    sections_->addWidget(gridHolder);
  }
  // Takes up the spare height, so that a short list stays at the top.
  sections_->addStretch(1);
}

void NewDisplaySheet::chooseCustomSize() {
  // form_ is set from the first call until the form's finished signal, so a second call meanwhile
  // opens nothing.
  if (form_) return;
  // Copied so that the limits shown and the display added use the same density, even if retina_
  // changes while the form is open.
  const bool retina = retina_;
  form_ = new CustomSizeForm(
      DisplayPreset::SizeLimits::fromPresets(presetList(retina)),
      [this, retina](std::int64_t width, std::int64_t height) {
        manager_.addCustomSize(width, height, retina);
        // Accepting the form emits finished, whose handler sets form_ to null, so this is its last
        // use here. Deletion on close waits for the event loop, so this callback, which the form
        // owns, can still run to its end.
        form_->accept();
        accept();
      },
      this);
  form_->setAttribute(Qt::WA_DeleteOnClose);
  // Clears the pointer however the form ends. Otherwise it would point to a deleted form, and the
  // check at the top would keep a new one from opening.
  connect(form_, &QDialog::finished, this, [this] { form_ = nullptr; });
  // Sized before the move, which needs the final width: under a button 100 wide, a form 240 wide
  // starts at 50 - 120 = -70 from the button's left edge, and so is centred.
  form_->adjustSize();
  form_->move(custom_->mapToGlobal(QPoint(custom_->width() / 2 - form_->width() / 2, custom_->height() + 4)));
  // Returns at once, unlike exec; the outcome arrives through the callback and the finished
  // signal.
  form_->open();
}

}  // namespace jx::ui
