/*
 * Runs widget windows offscreen on one shared QApplication, checks their pictures for legibility,
 * and builds a whole application around fakes for window tests. Time passes through spinUntil,
 * which pumps the main thread's events; the other waits here build on it or on the same pumping. A
 * snapshot first lets posted work settle, then grabs the widget, and for a named picture saves it
 * and hands it to the readability checks, which compare layout geometry and sampled pixels and
 * collect problems as text. WindowRig keeps its files under its own temporary folder, wires
 * settings, controller, onboarding and view models together in dependency order, and takes them
 * apart in a fixed order while still pumping events.
 */
#include "ui/UiTestSupport.h"

#include <QAbstractScrollArea>
#include <QFontInfo>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zbar.h>

#include <cctype>
#include <map>

#include "app/QtDesktop.h"
#include "displays/DisplayStore.h"
#include "displays/ScreenSnapshots.h"
#include "displays/ThumbnailRounds.h"
#include "ui/Controls.h"
#include "ui/MenuRenderer.h"
#include "ui/StatusDot.h"
#include "ui/Styles.h"

namespace jx::test {

namespace {

constexpr const char* kFontFamily = "DejaVu Sans";

}  // namespace

// Builds the application on the first call and returns the same one afterwards; it is not deleted,
// so widgets in later tests can rely on it. The font check below runs on every call, so each test
// that comes through here reports a missing font.
QApplication& uiApplication() {
  static QApplication* application = [] {
    // The platform and scaling variables are read while QApplication is constructed, so they have
    // to be set before it; changing them later would have no effect on the pictures.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Whatever the desktop would choose stays out of the pictures.
    qunsetenv("QT_QPA_PLATFORMTHEME");
    qunsetenv("QT_SCALE_FACTOR");
    // QApplication keeps a reference to argc and uses argv for its whole life, hence statics
    // rather than locals of the lambda.
    static int argc = 1;
    static char name[] = "ui-test";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    // Taken from the style just set, so the colours belong to Fusion and not to the platform.
    QApplication::setPalette(QApplication::style()->standardPalette());
    QFont font(kFontFamily);
    // A size in pixels does not depend on the screen's DPI, so text measures alike on different
    // machines.
    font.setPixelSize(13);
    QApplication::setFont(font);
    return made;
  }();
  // QFont returns the family that was asked for, QFontInfo the one actually matched, so this
  // notices a silent substitution that would shift every measured text width.
  EXPECT_EQ(QFontInfo(QApplication::font()).family(), kFontFamily)
      << "the windows' pictures need the font " << kFontFamily << " (Debian package fonts-dejavu-core)";
  return *application;
}

// Tests the condition before the deadline, so a zero limit still gives one honest answer and a
// condition that is already true costs no event processing. Events are handled on the calling
// thread in slices of at most about 5 ms, between which `done` is asked again; a single slow
// handler can therefore overrun the limit.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

namespace {

// Counts the posted work the main thread is handed, and notes when the marker the test posted arrives.
class WorkCounter final : public QObject {
 public:
  // registerEventType hands out a number in the user range, unique in the process, so the marker
  // can't be confused with the application's own events.
  static inline const QEvent::Type kMarker = static_cast<QEvent::Type>(QEvent::registerEventType());
  int work = 0;
  bool marked = false;

  // Installed on the application object, so it sees events for the main thread's objects before
  // they are delivered. Apart from the marker, it lets everything through and merely counts.
  bool eventFilter(QObject* receiver, QEvent* event) override {
    // Has to come before the switch: the marker's type is at least QEvent::User, so the default
    // branch would count it as work and no round would ever look idle.
    if (receiver == this && event->type() == kMarker) {
      marked = true;
      return true;
    }
    switch (event->type()) {
      // Timers and repaints may recur for as long as a window is shown, for instance with an
      // animation or a blinking cursor. Counting them could keep spinUntilIdle from finishing.
      case QEvent::Timer:
      case QEvent::UpdateRequest:
      case QEvent::UpdateLater:
      case QEvent::Paint:
        break;
      case QEvent::MetaCall:
      case QEvent::LayoutRequest:
      case QEvent::PolishRequest:
      case QEvent::Polish:
      case QEvent::DeferredDelete:
        ++work;
        break;
      default:
        // The main actor's work and other posted events of the application's own.
        if (event->type() >= QEvent::User) ++work;
    }
    return false;
  }
};

}  // namespace

// The condition is always false, so this runs for the full duration, and the false that comes back
// just means the time is up.
void spinFor(std::chrono::milliseconds duration) {
  spinUntil([] { return false; }, duration);
}

// Repeats rounds until one passes with no counted work. If a binding posts a layout request, the
// first round counts work and a second is needed; should the layout post nothing more, that second
// round ends with work at 0 and the result is true. False means the limit ran out first.
bool spinUntilIdle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  WorkCounter counter;
  QCoreApplication::instance()->installEventFilter(&counter);
  bool idle = false;
  while (!idle && std::chrono::steady_clock::now() < deadline) {
    // Posted events run in order: when the marker comes back, everything posted before it has run. A round in
    // which nothing else ran leaves nothing behind it either.
    counter.work = 0;
    counter.marked = false;
    // postEvent takes ownership of the event. A marker still queued when the limit is reached is
    // discarded by the destructor of `counter`, its receiver.
    QCoreApplication::postEvent(&counter, new QEvent(WorkCounter::kMarker));
    while (!counter.marked && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Both parts matter: without the marker, a count of 0 could just mean that the queue was not
    // worked through before the deadline.
    idle = counter.marked && counter.work == 0;
  }
  QCoreApplication::instance()->removeEventFilter(&counter);
  return idle;
}

// Shows the widget if needed and leaves it shown. An empty name gives just the image, with no file
// and no readability check; a named one is also written below the build folder, replacing an
// earlier picture of that name. Failures are recorded without stopping, so the caller gets its
// image either way.
QImage snapshot(QWidget& widget, const std::string& name) {
  if (!widget.isVisible()) widget.show();
  // Posted work (bindings, layouts, deferred deletions) first.
  EXPECT_TRUE(spinUntilIdle());
  QImage image = widget.grab().toImage();
  if (!name.empty()) {
    const auto folder = std::filesystem::path(JX_BUILD_DIR) / "snapshots";
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
    expectReadable(widget, image, name);
  }
  return image;
}

namespace {

// Least distance, in pixels, between a push button's text and its edges. Both sides count: a text
// 40 px wide needs a button of at least 52, and the font's height needs 6 px more.
constexpr int kButtonSidePadding = 6;
constexpr int kButtonTopPadding = 3;

// Names the widget by class, object name if it has one, and the first 60 characters of its text,
// so a failure message can be traced back to one widget.
std::string describe(const QWidget* widget, const QString& text) {
  std::string name = widget->metaObject()->className();
  if (!widget->objectName().isEmpty()) name += " " + widget->objectName().toStdString();
  return name + " \"" + text.left(60).toStdString() + "\"";
}

// The part of `widget` that its ancestors up to `root` leave on screen, in root coordinates, and whether a
// scrolled view's edge is among what cuts it.
struct Exposure {
  // The widget's full rectangle, even where it lies outside the root.
  QRect whole;
  QRect shown;
  // Clipping by a scrolled view is no layout error, since the user can scroll the rest into sight;
  // the checks for cut-off text are skipped then.
  bool scrolled = false;
};

// Walks from the parent up to and including `root`, narrowing the visible part at each step.
// `root` must be the widget itself or one of its ancestors, as mapTo requires. For the root itself
// the loop does not run, and its whole rectangle counts as shown.
Exposure exposure(const QWidget* widget, const QWidget* root) {
  Exposure found;
  found.whole = QRect(widget->mapTo(root, QPoint(0, 0)), widget->size());
  found.shown = found.whole;
  for (const QWidget* ancestor = widget->parentWidget(); ancestor && ancestor != root->parentWidget();
       ancestor = ancestor->parentWidget()) {
    const QRect area(ancestor->mapTo(root, QPoint(0, 0)), ancestor->size());
    const QRect before = found.shown;
    found.shown = found.shown.intersected(area);
    // The content of a scroll area sits in its viewport, so the ancestor that cuts is the viewport
    // and its parent is the scroll area. A label 20 px high at y 190 in a viewport 200 px high
    // keeps 10 px and is marked as scrolled.
    if (found.shown != before && qobject_cast<const QAbstractScrollArea*>(ancestor->parentWidget()))
      found.scrolled = true;
    if (ancestor == root) break;
  }
  return found;
}

// The colour most pixels of `area` have: the background the text sits on.
QColor dominantColour(const QImage& picture, const QRect& area) {
  std::map<QRgb, int> counts;
  const QRect inside = area.intersected(picture.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[picture.pixel(x, y)];
  // An area wholly outside the picture yields an invalid colour, which callers take as nothing to
  // compare.
  if (counts.empty()) return {};
  const auto most =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return QColor::fromRgba(most->first);
}

// The foreground is the colour the widget says it uses, because antialiasing blends the drawn
// glyphs; the background is sampled, since it may come from any widget underneath. This relies on
// the text covering fewer pixels than its background.
void checkContrast(const QWidget* widget, const QString& text, const QColor& foreground, const QImage& picture,
                   const QRect& area, std::vector<std::string>& problems) {
  const QColor background = dominantColour(picture, area);
  if (!background.isValid()) return;
  const double ratio = ui::contrastRatio(foreground, background);
  // The small allowance keeps a ratio that sits exactly on the limit from failing through
  // floating-point rounding. The other contrast checks use the same one.
  if (ratio + 1e-6 < ui::kMinimumTextContrast)
    problems.push_back(describe(widget, text) + ": contrast " + QString::number(ratio, 'f', 2).toStdString() +
                       " : 1 of " + foreground.name(QColor::HexArgb).toStdString() + " on " +
                       background.name().toStdString());
}

void checkLabel(const QLabel* label, const Exposure& shown, const QImage& picture, std::vector<std::string>& problems) {
  const QString text = label->text();
  if (text.trimmed().isEmpty()) return;
  // A wrapping label may be narrower than its text on one line, so what counts is the height it
  // needs at its present width. Without wrapping, the size hint must fit in both directions.
  if (label->wordWrap()) {
    const int needed = label->heightForWidth(label->width());
    if (needed > label->height())
      problems.push_back(describe(label, text) + ": its wrapped lines need " + std::to_string(needed) +
                         " px of height, it has " + std::to_string(label->height()));
  } else {
    const QSize needed = label->sizeHint();
    if (needed.width() > label->width() || needed.height() > label->height())
      problems.push_back(describe(label, text) + ": needs " + std::to_string(needed.width()) + "x" +
                         std::to_string(needed.height()) + ", has " + std::to_string(label->width()) + "x" +
                         std::to_string(label->height()));
  }
  if (!shown.scrolled && shown.shown != shown.whole)
    problems.push_back(describe(label, text) + ": cut off by the widget around it");
  // Contrast is judged just for enabled labels shown in full; a partly hidden one could have its
  // background sampled from whatever covers its place in the picture.
  if (label->isEnabled() && shown.shown == shown.whole)
    checkContrast(label, text, label->palette().color(label->foregroundRole()), picture, shown.whole, problems);
}

void checkButton(const QAbstractButton* button, const Exposure& shown, const QImage& picture,
                 std::vector<std::string>& problems) {
  // Turns the mnemonic markup into the text that is drawn. Doubled ampersands are parked as \x01
  // first, so that removing the single ones leaves them alone: "&Save && quit" becomes "Save &
  // quit".
  const QString text = QString(button->text())
                           .replace(QStringLiteral("&&"), QStringLiteral("\x01"))
                           .remove(QLatin1Char('&'))
                           .replace(QLatin1Char('\x01'), QLatin1Char('&'));
  const auto* tool = qobject_cast<const QToolButton*>(button);
  // An icon-only tool button may still hold a text, but doesn't draw it, so there is nothing to
  // measure.
  if (text.trimmed().isEmpty() || (tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly)) return;
  const QFontMetrics metrics(button->font());
  int textWidth = metrics.horizontalAdvance(text);
  if (tool && !tool->icon().isNull() && tool->toolButtonStyle() != Qt::ToolButtonTextOnly)
    textWidth += tool->iconSize().width();
  const bool push = qobject_cast<const QPushButton*>(button) != nullptr;
  // Tool buttons are held to fitting their text, without a margin.
  const int side = push ? kButtonSidePadding : 0;
  const int top = push ? kButtonTopPadding : 0;
  if (textWidth + 2 * side > button->width() || metrics.height() + 2 * top > button->height())
    problems.push_back(describe(button, text) + ": text of " + std::to_string(textWidth) + "x" +
                       std::to_string(metrics.height()) + " too close to the edges of " +
                       std::to_string(button->width()) + "x" + std::to_string(button->height()));
  if (!shown.scrolled && shown.shown != shown.whole)
    problems.push_back(describe(button, text) + ": cut off by the widget around it");
  if (button->isEnabled() && shown.shown == shown.whole) {
    // The fill inside the frame.
    const QRect fill = shown.whole.adjusted(3, 3, -3, -3);
    checkContrast(button, text, button->palette().color(QPalette::ButtonText), picture, fill, problems);
  }
}

// The colour most pixels of the band `margin` px wide around `area` have: what a control sits on.
QColor surroundingColour(const QImage& picture, const QRect& area, int margin) {
  std::map<QRgb, int> counts;
  const QRect outer = area.adjusted(-margin, -margin, margin, margin).intersected(picture.rect());
  for (int y = outer.top(); y <= outer.bottom(); ++y)
    for (int x = outer.left(); x <= outer.right(); ++x)
      if (!area.contains(x, y)) ++counts[picture.pixel(x, y)];
  if (counts.empty()) return {};
  const auto most =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return QColor::fromRgba(most->first);
}

// A switch's track against what surrounds it, and its knob against the track, as drawn: non-text controls
// need 3 : 1 (a disabled one is exempt).
void checkSwitch(const ui::Switch* control, const Exposure& shown, const QImage& picture,
                 std::vector<std::string>& problems) {
  if (!control->isEnabled() || shown.shown != shown.whole) return;
  // trackRect is in the control's own coordinates; the shift brings it into those of the root, and
  // so of the picture.
  const QRectF track = control->trackRect().translated(shown.whole.topLeft());
  // The middle of the track's end away from the knob, and the knob's middle.
  const qreal radius = track.height() / 2;
  // On a track 36 wide and 20 high starting at x 0, the radius is 10. Switched on, the free end is
  // sampled at x 5 and the knob at x 26; switched off, at x 31 and x 10. The points assume a knob
  // resting at its end, so a picture taken in mid-animation could sample the wrong spot.
  const QPointF free(control->isOn() ? track.left() + radius / 2 : track.right() - radius / 2, track.center().y());
  const QPointF knob(control->isOn() ? track.right() - radius : track.left() + radius, track.center().y());
  if (!picture.rect().contains(free.toPoint()) || !picture.rect().contains(knob.toPoint())) return;
  const QColor trackColour = picture.pixelColor(free.toPoint());
  const QColor knobColour = picture.pixelColor(knob.toPoint());
  // Sampled around the track and not the whole control, which may be larger than what it draws.
  const QColor around = surroundingColour(picture, track.toAlignedRect(), 4);
  if (!around.isValid()) return;
  const std::string name = describe(control, control->accessibleName()) + (control->isOn() ? " (on)" : " (off)");
  if (const double ratio = ui::contrastRatio(trackColour, around); ratio + 1e-6 < ui::kMinimumControlContrast)
    problems.push_back(name + ": switch track contrast " + QString::number(ratio, 'f', 2).toStdString() + " : 1 of " +
                       trackColour.name().toStdString() + " on " + around.name().toStdString());
  if (const double ratio = ui::contrastRatio(knobColour, trackColour); ratio + 1e-6 < ui::kMinimumControlContrast)
    problems.push_back(name + ": switch knob contrast " + QString::number(ratio, 'f', 2).toStdString() + " : 1 of " +
                       knobColour.name().toStdString() + " on " + trackColour.name().toStdString());
}

// A segmented control as drawn: the chosen segment against each other one (3 : 1, as a control's parts need) and
// every segment's text against its segment's fill (4.5 : 1). A disabled control is exempt.
void checkSegments(const ui::SegmentedControl* control, const Exposure& shown, const QImage& picture,
                   std::vector<std::string>& problems) {
  if (!control->isEnabled() || shown.shown != shown.whole) return;
  const int chosen = control->selected();
  const auto inside = [&](int index) {
    // Drawn 2 px inward, so that borders and rounded corners don't count towards the fill.
    return control->segmentRect(index).translated(shown.whole.topLeft()).adjusted(2, 2, -2, -2);
  };
  // With nothing selected the colour stays invalid, and the loop then checks the texts alone.
  const QColor chosenFill = chosen >= 0 ? dominantColour(picture, inside(chosen)) : QColor();
  for (int index = 0; index < control->options().size(); ++index) {
    const QString& text = control->options()[index];
    // Comes before the `continue` below, so the chosen segment's own text is checked too.
    checkContrast(control, text, control->textColor(index == chosen), picture, inside(index), problems);
    if (index == chosen || !chosenFill.isValid()) continue;
    const QColor fill = dominantColour(picture, inside(index));
    if (const double ratio = ui::contrastRatio(chosenFill, fill); ratio + 1e-6 < ui::kMinimumControlContrast)
      problems.push_back(describe(control, control->options()[chosen]) + ": chosen segment contrast " +
                         QString::number(ratio, 'f', 2).toStdString() + " : 1 of " + chosenFill.name().toStdString() +
                         " against \"" + text.toStdString() + "\" on " + fill.name().toStdString());
  }
}

// The colour of `area` that stands out most against `background`: in a row of text, the text's own colour.
QColor strongestColour(const QImage& picture, const QRect& area, const QColor& background) {
  QColor strongest = background;
  // A colour against itself has a ratio of 1, so an area without any text gives back the
  // background, which then fails the contrast check instead of slipping through.
  double best = 1;
  const QRect inside = area.intersected(picture.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor colour = picture.pixelColor(x, y);
      if (const double ratio = ui::contrastRatio(colour, background); ratio > best) {
        best = ratio;
        strongest = colour;
      }
    }
  return strongest;
}

// A menu's rows are no widgets: each enabled row and each information row (which reads like one though no
// command) is measured as drawn, its text's colour against the row's. Disabled commands are left out, as the
// contrast rules leave them out.
void checkMenuRows(const QMenu* menu, const Exposure& shown, const QImage& picture,
                   std::vector<std::string>& problems) {
  for (auto* action : menu->actions()) {
    if (action->isSeparator() || !action->isVisible() || action->text().isEmpty()) continue;
    if (!action->isEnabled() && !ui::isInformation(action)) continue;
    const QRect row = menu->actionGeometry(action).translated(shown.whole.topLeft());
    const QColor background = dominantColour(picture, row);
    if (!background.isValid()) continue;
    // The text's colour is read from the picture, as a row has no widget whose palette could be
    // asked. An icon or check mark in the row takes part too: its colour is used if it contrasts
    // more than the text.
    const QColor text = strongestColour(picture, row, background);
    if (const double ratio = ui::contrastRatio(text, background); ratio + 1e-6 < ui::kMinimumTextContrast)
      problems.push_back(describe(menu, action->text()) + ": menu row contrast " +
                         QString::number(ratio, 'f', 2).toStdString() + " : 1 of " + text.name().toStdString() +
                         " on " + background.name().toStdString());
  }
}

}  // namespace

// Returns one line per problem, empty when there are none. `picture` must show `root` in its
// current layout, because positions are taken from the widgets now and colours from the picture.
// The root itself is examined just when it is a menu; otherwise its descendants are.
std::vector<std::string> readabilityProblems(QWidget& root, const QImage& picture) {
  std::vector<std::string> problems;
  // Drawn at one pixel per pixel of the layout.
  const QImage scaled = picture.devicePixelRatio() == 1.0 ? picture : picture.scaled(root.size());
  if (auto* menu = qobject_cast<QMenu*>(&root)) checkMenuRows(menu, exposure(&root, &root), scaled, problems);
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->size().isEmpty()) continue;
    const Exposure shown = exposure(widget, &root);
    // Widgets scrolled or clipped out of sight altogether are passed over, so a check on them
    // needs a picture in which they show.
    if (shown.shown.isEmpty()) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) checkLabel(label, shown, scaled, problems);
    if (qobject_cast<QPushButton*>(widget) || qobject_cast<QToolButton*>(widget))
      checkButton(static_cast<QAbstractButton*>(widget), shown, scaled, problems);
    if (auto* control = dynamic_cast<ui::Switch*>(widget)) checkSwitch(control, shown, scaled, problems);
    if (auto* control = dynamic_cast<ui::SegmentedControl*>(widget)) checkSegments(control, shown, scaled, problems);
    // Badges draw their own text on their own fill.
    if (auto* badge = dynamic_cast<ui::Badge*>(widget); badge && !badge->text().isEmpty() && shown.shown == shown.whole)
      checkContrast(badge, badge->text(), badge->textColor(), scaled, shown.whole.adjusted(2, 2, -2, -2), problems);
  }
  return problems;
}

// Makes a real TCP connection and closes it at once without sending anything, so a listener on
// that port sees a short-lived client. A refused connection gives false.
bool acceptsOnLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

void expectReadable(QWidget& root, const QImage& picture, const std::string& name) {
  // Adds a non-fatal failure for each problem, so one run lists them all.
  for (const auto& problem : readabilityProblems(root, picture)) ADD_FAILURE() << name << ": " << problem;
}

// Gathers texts from the root and its descendants, hidden ones included, so wording on pages not
// yet shown is covered too. Blank texts are dropped; repeated ones stay, and markup and mnemonics
// are left as set.
std::vector<QString> userVisibleTexts(QWidget& root) {
  std::vector<QString> texts;
  const auto add = [&texts](const QString& text) {
    if (!text.trimmed().isEmpty()) texts.push_back(text);
  };
  // findChildren leaves out the widget it is called on, so the root is put in by hand; its window
  // title would be missed otherwise.
  std::vector<QWidget*> widgets = {&root};
  for (auto* child : root.findChildren<QWidget*>()) widgets.push_back(child);
  for (auto* widget : widgets) {
    if (auto* label = qobject_cast<QLabel*>(widget)) add(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(button->text());
    add(widget->toolTip());
    add(widget->accessibleName());
    add(widget->accessibleDescription());
    add(widget->windowTitle());
  }
  return texts;
}

std::vector<QString> foreignPlaceNames(const QString& text) {
  // Compiled once and kept. The \b ends stop a name from matching inside a longer word: "DOCK" is
  // found whatever its case, "docking" is not.
  static const QRegularExpression names(
      QStringLiteral("macOS|Mac OS|System Settings|System Preferences|Finder|this Mac\\b|your Mac\\b|Mac's own|"
                     "menu bar|Dock\\b|Launchpad|Spotlight|Mission Control|private window picker|"
                     // This computer's peer, which may run this program too.
                     "other Mac\\b|that Mac\\b|another Mac\\b|\\bMacs\\b|the Mac\\b|for a Mac\\b"),
      QRegularExpression::CaseInsensitiveOption);
  std::vector<QString> found;
  // Each hit is returned as written in `text`, in order and with repeats, so a failing test can
  // show the exact words. An empty result means nothing was found.
  for (auto match = names.globalMatch(text); match.hasNext();) found.push_back(match.next().captured());
  return found;
}

// A position is in the widget's own coordinates; without one, the click lands in the middle.
void click(QWidget* widget, std::optional<QPoint> position) {
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, position.value_or(widget->rect().center()));
}

WindowRig::WindowRig() : WindowRig(Options{}) {}

WindowRig::Options WindowRig::setupAt(std::optional<std::string> step, bool screenRecording, bool controlPermission) {
  Options options;
  options.setupStep = std::move(step);
  options.screenRecording = screenRecording;
  options.controlPermission = controlPermission;
  return options;
}

// Members are initialised in the order of their declaration, so folder_ has to be declared before
// the settings, data folder and autostart entry whose paths start from it. The body then builds
// each part after those it is handed. Several callbacks capture `this`, so the rig must stay where
// it was constructed.
WindowRig::WindowRig(Options options)
    : application_(uiApplication()),
      settings_(folder_.path() / "config" / "defaults.json"),
      dataFolder_(folder_.path() / "data", options.dataReader),
      addresses_(options.addresses),
      autostart_(folder_.path() / "autostart") {
  std::filesystem::create_directories(folder_.path() / "config");
  // With virtual time, what runs on env_ sees virtualClock_ instead of the real clock. The local
  // network check gets checkEnv_, with a clock of its own, so the two can be moved independently.
  Clock& clock = options.virtualTime ? static_cast<Clock&>(virtualClock_) : static_cast<Clock&>(clock_);
  env_.emplace(Environment{actor_, pool_, clock, random_, settings_, dataFolder_, false, "127.0.0.1"});
  setup_.screenRecording = options.screenRecording;
  setup_.controlPermission = options.controlPermission;
  // The same option feeds the setup fake and the capture access, so onboarding and the capturing
  // side agree about the permission.
  access_.granted = options.screenRecording;
  checkEnv_.emplace(Environment{actor_, pool_, checkClock_, random_, settings_, dataFolder_, false, "127.0.0.1"});
  // Stored before onboarding_ is built, so the step is in place whenever it is read.
  if (options.setupStep) settings_.set(Onboarding::kStepKey, *options.setupStep);
  if (options.savedDisplays > 0) {
    std::vector<VirtualDisplayConfiguration> saved;
    for (int index = 0; index < options.savedDisplays; ++index) {
      VirtualDisplayConfiguration configuration;
      configuration.id = Uuid::random(random_);
      configuration.name = "Display " + std::to_string(index + 1);
      configuration.width = 1280;
      configuration.height = 720;
      saved.push_back(configuration);
    }
    // Written through a store of its own on the same folder, before the controller exists, so the
    // displays look like those left by an earlier run. With savedDisplays at 2 they are "Display
    // 1" and "Display 2".
    DisplayStore(DataFolder(folder_.path() / "data"), log::logger("store")).save(saved);
  }

  ServerController::Options controllerOptions;
  // Port 0 asks the system for a free port, so rigs in parallel test runs don't collide;
  // connectViewer asks the controller for the one it got.
  controllerOptions.ports = {0, 0, 0, 0, 0};
  controllerOptions.advertise = false;
  controllerOptions.watchNetwork = false;
  // connectViewer pairs with the same digits, so the two must change together.
  controllerOptions.pin = "482913";
  controllerOptions.hardwareEncoders = options.hardwareEncoders;
  // Reads the member at each call, so a test may change the addresses while the rig is running.
  controllerOptions.lanAddresses = [this] { return addresses_; };
  controllerOptions.localHostName = [] { return std::optional<std::string>(); };
  // The desktop's clipboard, as the application copies to it.
  controllerOptions.copyText = desktop::copyText;
  // Received files, and the receive folder's probe, stay in the test's own folder.
  controllerOptions.downloadsFolder = folder_.path() / "Downloads";
  // Copied to a local because the poster outlives `options`, which ends with this constructor.
  // Posted input events are swallowed, so a test can't move the real pointer or type.
  const bool permitted = options.controlPermission;
  EventPoster poster{
      .hasAccess = [permitted] { return permitted; }, .requestAccess = [] {}, .post = [](const SystemEvent&) {}};
  controller_ = ServerController::create(
      *env_, SharingPlatform{displays_, bridge_, capture_, access_, nullptr, poster, {}}, std::move(controllerOptions));
  // The autostart entry is given the running test binary, found through the /proc link, and lies
  // in the rig's folder, not in the user's session.
  loginItem_.emplace(actor_, AutostartEntry(autostart_, std::filesystem::read_symlink("/proc/self/exe")));
  onboarding_.emplace(*env_, setup_.system());
  check_.emplace(*checkEnv_, browse_.browse());
  previews_ = std::make_unique<ui::PreviewWindows>(*env_, controller_->manager(), controller_->captures(), access_);
  // Stays empty when thumbnails are off. Otherwise the fake grabber returns one fixed colour
  // whatever size is asked for, which keeps pictures repeatable.
  std::function<std::shared_ptr<ThumbnailRounds>()> makeThumbnails;
  if (options.thumbnails) {
    makeThumbnails = [this] {
      return ThumbnailRounds::create(
          *env_, std::make_shared<ScreenSnapshots>(
                     *env_, displays_,
                     std::make_unique<FakeScreenGrabber>([](std::int64_t, std::int64_t) { return kThumbnailColour; }),
                     access_));
    };
  }
  models_.emplace(ui::WindowModels{.mainActor = actor_,
                                   .server = *controller_,
                                   .loginItem = *loginItem_,
                                   .onboarding = *onboarding_,
                                   .localNetworkCheck = *check_,
                                   .captureAccess = access_,
                                   .settings = settings_,
                                   .canAddDisplays = options.canAddDisplays,
                                   .makeThumbnails = std::move(makeThumbnails),
                                   .openPreview = [this](const Uuid& id) { previews_->open(id); },
                                   .quit = [this] { ++quits_; }});
}

// The order matters: viewers and previews go first, then sharing stops and the displays come down,
// and after that the models and services are released before the controller they use. Events are
// pumped in between, since the pending work runs on this thread.
WindowRig::~WindowRig() {
  keptViewers_.clear();
  // Open previews give their captures back first.
  previews_.reset();
  if (controller_->isRunning()) stopSharing();
  std::optional<bool> tornDown;
  // The controller is passed as a parameter and not captured: the lambda object is gone after this
  // statement, and captures would dangle once the coroutine resumes, while parameters live in its
  // frame. The completion handler ignores the exception, so a failed teardown ends the wait as
  // well.
  asio::co_spawn(
      actor_.executor(),
      [](ServerController& controller) -> Task<void> {
        co_await controller.manager().tearDownAllDisplays();
      }(*controller_),
      [&](std::exception_ptr) { tornDown = true; });
  spinUntil([&] { return tornDown.has_value(); });
  // Deferred deletions of the windows' widgets, then the models they showed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  models_.reset();
  check_.reset();
  onboarding_.reset();
  loginItem_.reset();
  // Waits for unfinished work to let go of its shared references, so that the reset below is the
  // one that destroys the controller, while the environment it uses still exists.
  spinUntil([&] { return controller_.use_count() == 1; }, std::chrono::seconds(5));
  controller_.reset();
  EXPECT_TRUE(spinUntilIdle());
}

// Activates the saved display at `index` and waits for the result; an index out of range, negative
// ones included, makes at() throw. If the coroutine itself throws, `failure` stays empty, and the
// isActive check is what reveals it.
void WindowRig::activate(int index) {
  const auto configuration = controller_->manager().configurations().at(static_cast<std::size_t>(index));
  std::optional<bool> done;
  std::string failure;
  asio::co_spawn(
      actor_.executor(),
      [](VirtualDisplayManager& manager, VirtualDisplayConfiguration configuration, std::string& failure) -> Task<void> {
        const auto activated = co_await manager.activate(std::move(configuration), false);
        if (!activated) failure = activated.error().localizedDescription();
      }(controller_->manager(), configuration, failure),
      [&](std::exception_ptr) { done = true; });
  EXPECT_TRUE(spinUntil([&] { return done.has_value(); }));
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(controller_->manager().isActive(configuration.id));
}

void WindowRig::offerActiveDisplays() {
  std::vector<ShareableDisplay> offered;
  // A copy of the state at this moment: displays activated later are not offered until this is
  // called again.
  for (const auto& display : displays_.activeDisplays())
    offered.push_back({display.id, display.rootBounds.width, display.rootBounds.height, display.mode.refreshRate});
  capture_.setDisplays(std::move(offered));
}

void WindowRig::startSharing() {
  controller_->turnOn();
  // turnOn returns before the server is up, so the running state is awaited; the controller's last
  // error is printed if it doesn't come.
  EXPECT_TRUE(spinUntil([&] { return controller_->isRunning(); })) << controller_->lastError().value_or("");
}

void WindowRig::stopSharing() {
  controller_->turnOff();
  EXPECT_TRUE(spinUntil([&] { return !controller_->isRunning(); }));
}

// Needs sharing to be running, as the port is known just then. Null means that no connection was
// made; a failed pairing is recorded as a test failure, but the viewer is still returned.
std::unique_ptr<TestViewer> WindowRig::connectViewer(const std::string& name) {
  TestViewer::Options options;
  options.port = controller_->webSocketPort().value_or(0);
  options.name = name;
  auto connected = TestViewer::connect(options);
  EXPECT_TRUE(connected);
  if (!connected) return nullptr;
  auto viewer = std::move(*connected);
  EXPECT_TRUE(whileSpinning([&] { return viewer->pairWithHello("482913"); }));
  return viewer;
}

std::vector<std::string> decodeQRCodes(const QImage& picture) {
  const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
  std::vector<unsigned char> pixels;
  for (int y = 0; y < gray.height(); ++y) {
    const auto* line = gray.constScanLine(y);
    // Scan lines are padded to a multiple of 4 bytes, while the scanner expects rows without gaps.
    // An image 101 px wide has lines of 104 bytes, of which 101 are copied; passing the buffer
    // whole would skew the code.
    pixels.insert(pixels.end(), line, line + gray.width());
  }
  zbar::ImageScanner scanner;
  // Turns every symbology off before the next call enables QR alone; in the other order QR would
  // be off as well.
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  // The bytes as encoded; the decoder would otherwise guess a character set.
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  zbar::Image image(gray.width(), gray.height(), "Y800", pixels.data(), pixels.size());
  scanner.scan(image);
  std::vector<std::string> texts;
  for (auto symbol = image.symbol_begin(); symbol != image.symbol_end(); ++symbol) texts.push_back(symbol->get_data());
  // The image borrows the buffer of `pixels`, so it is detached before both go out of scope.
  image.set_data(nullptr, 0);
  return texts;
}

// Turns a dashed name into one that GoogleTest accepts for a parameterised test, where dashes are
// not allowed: "screen-recording" becomes "ScreenRecording". Different inputs can give the same
// result, such as "a-b" and "a--b", and parameter names must be unique within a suite.
std::string parameterName(const std::string& stateName) {
  std::string name;
  bool upper = true;
  for (char c : stateName) {
    if (c == '-') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

}  // namespace jx::test
