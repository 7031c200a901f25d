// The Virtual Displays page on the real virtual display manager, capture registry and thumbnails over the fake
// display and capture layers: its states, each card action as the manager sees it, thumbnails, the
// arrangement map's drag, the new-display sheet and the preview window with its capture.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "capture/PreviewSession.h"
#include "displays/NewDisplayChoices.h"
#include "displays/ScreenSnapshots.h"
#include "displays/ThumbnailRounds.h"
#include "ui/ArrangementMap.h"
#include "ui/CapturePreview.h"
#include "ui/Controls.h"
#include "ui/DisplaysPage.h"
#include "ui/MainPages.h"
#include "ui/MainWindow.h"
#include "ui/NewDisplaySheet.h"
#include "ui/StatusDot.h"
#include "ui/UiTestSupport.h"

namespace jx::ui {
namespace {

using namespace std::chrono_literals;
using Rig = test::WindowRig;

// The rig starts with this many saved configurations and none of them switched on: a test that
// needs a live display calls rig.activate() with its index first.
Rig::Options saved(int count) {
  Rig::Options options;
  options.savedDisplays = count;
  return options;
}

// The main window on the Virtual Displays page.
struct Shown {
  // The window works on the rig's models, so the rig has to be created first and outlive it. The
  // section is chosen before the wait, so that the page is built and settled when a test first
  // calls page(). The check is an EXPECT because a fatal assertion cannot be used in a
  // constructor.
  explicit Shown(Rig& rig) : window(rig.models()) {
    window.show();
    window.pages()->select(MainSection::displays);
    EXPECT_TRUE(test::spinUntilIdle());
  }
  // The cast is unchecked and holds just while the displays section is selected. After selecting
  // another section, do not call this.
  DisplaysPage& page() { return *static_cast<DisplaysPage*>(window.pages()->page()); }
  MainWindow window;
};

// Matches the whole visible text, the ellipsis character included, and gives null when no entry
// has it, so a test can also ask whether an entry is offered at all.
QAction* actionNamed(QMenu& menu, const QString& text) {
  for (auto* action : menu.actions())
    if (action->text() == text) return action;
  return nullptr;
}

// Keeps the menu's order and leaves separators out. A submenu counts as one entry under its own
// title, as "Refresh Rate" does.
QStringList actionTexts(QMenu& menu) {
  QStringList texts;
  for (auto* action : menu.actions())
    if (!action->isSeparator()) texts << action->text();
  return texts;
}

// Searches the fake layer's active displays, so a display that is down gives nullopt. The result
// is a copy: one taken before a move keeps the old position.
std::optional<DisplayRect> boundsOf(test::FakeDisplays& displays, DisplayId id) {
  for (const auto& display : displays.activeDisplays())
    if (display.id == id) return display.bounds;
  return std::nullopt;
}

// Turns a position in the saved list into the number the display has while it runs. The result is
// 0 when the display is not active or has no handle, and an index past the end throws. A restart
// may hand out another number, so ask again after one.
DisplayId numberOf(Rig& rig, int index) {
  const auto id = rig.server().manager().configurations().at(static_cast<std::size_t>(index)).id;
  auto active = rig.server().manager().activeDisplay(id);
  return active && active->handle ? active->handle->displayID() : 0;
}

// The handler has run by the time this returns, so a test can check the widget right away. `at` is
// in the widget's own coordinates. `buttons` is what is held after the event: the left button for
// a press or a move, none for a release.
void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
  QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

TEST(DisplaysPage, WithoutSavedDisplaysItOffersTheFirstOne) {
  Rig rig;
  Shown shown(rig);
  auto& page = shown.page();
  EXPECT_EQ(page.subtitle(), "No virtual displays yet");
  EXPECT_TRUE(page.emptyState()->isVisible());
  EXPECT_TRUE(page.cards().empty());
  // One physical screen and no live display: no map.
  EXPECT_EQ(page.screens().size(), 1u);
  EXPECT_FALSE(page.arrangementCard()->isVisible());
  EXPECT_FALSE(page.errorLabel()->isVisible());
  // The card that says displays cannot be made does not exist at all here, whereas the arrangement
  // card exists and is hidden.
  EXPECT_EQ(page.unavailableCard(), nullptr);
  auto* add = page.emptyState()->findChild<QPushButton*>("emptyAddDisplay");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->text(), "Add Display\u2026");
  test::click(add);
  ASSERT_TRUE(test::spinUntil([&] { return page.sheet() && page.sheet()->isVisible(); }));
  // The window's pages keep their own flag for the open sheet. It has to go up with the sheet and
  // come down again after Cancel, or the two would disagree about whether a choice is pending.
  EXPECT_TRUE(shown.window.pages()->choosingPreset());
  page.sheet()->cancelButton()->click();
  // The page lets go of the sheet some time after the click, so its absence is waited for.
  EXPECT_TRUE(test::spinUntil([&] { return !page.sheet(); }));
  EXPECT_FALSE(shown.window.pages()->choosingPreset());
}

// One display is saved although none can be made: the subtitle still counts it, while the page
// builds neither a card for it nor an arrangement card. That one is null here, so test the pointer
// and not its visibility.
TEST(DisplaysPage, WhereNoVirtualDisplayCanBeMadeItSaysSo) {
  Rig::Options options = saved(1);
  options.canAddDisplays = false;
  Rig rig(options);
  Shown shown(rig);
  auto& page = shown.page();
  ASSERT_NE(page.unavailableCard(), nullptr);
  EXPECT_TRUE(page.unavailableCard()->isVisible());
  EXPECT_EQ(page.arrangementCard(), nullptr);
  EXPECT_TRUE(page.cards().empty());
  EXPECT_EQ(page.subtitle(), "1 virtual display");
}

TEST(DisplaysPage, AnInactiveDisplayShowsItsStateAndOffersOnlyWhatAnInactiveDisplayCanDo) {
  Rig rig(saved(1));
  Shown shown(rig);
  auto& page = shown.page();
  EXPECT_EQ(page.subtitle(), "1 virtual display");
  ASSERT_EQ(page.cards().size(), 1u);
  auto* card = page.cards()[0];
  // A saved display that is off adds no screen, which leaves the physical one alone and the map
  // hidden.
  EXPECT_FALSE(page.arrangementCard()->isVisible());
  EXPECT_FALSE(card->thumbnail()->active());
  EXPECT_FALSE(card->thumbnail()->showsImage());
  EXPECT_EQ(card->statusDot()->state(), StatusDot::State::off);
  EXPECT_EQ(card->nameLabel()->text(), "Display 1");
  EXPECT_FALSE(card->watchingBadge()->isVisible());
  QStringList badges;
  // The order matters: size first, refresh rate last. The test of the card actions reads the rate
  // as the last badge.
  for (auto* badge : card->badges()) badges << badge->text();
  EXPECT_EQ(badges, (QStringList{"1280 \u00d7 720", "60 Hz"}));
  EXPECT_EQ(card->primaryButton()->text(), "Reactivate Display");
  EXPECT_EQ(card->optionsButton()->toolTip(), "More Options for Display 1");
  auto menu = card->optionsMenu();
  EXPECT_EQ(actionTexts(*menu),
            (QStringList{"Rename\u2026", "Refresh Rate", "Reactivate Display", "Remove Display 1"}));
  auto* rates = actionNamed(*menu, "Refresh Rate")->menu();
  ASSERT_NE(rates, nullptr);
  EXPECT_EQ(actionTexts(*rates), (QStringList{"60 Hz", "120 Hz"}));
  // The checked entry is the saved rate. Position 0 is 60 Hz and position 1 is 120 Hz; the next
  // test picks 120 Hz by that position.
  EXPECT_TRUE(rates->actions()[0]->isChecked());
  EXPECT_FALSE(rates->actions()[1]->isChecked());
}

// The steps build on one another with the same display and the same card object: it is switched
// on, set to 120 Hz, renamed and then removed. Each waits for its result before the next begins,
// because every change reaches the card through the event loop.
TEST(DisplaysPage, CardActionsReactivateRetuneRenameAndRemoveThroughTheManager) {
  Rig rig(saved(1));
  Shown shown(rig);
  auto& page = shown.page();
  auto& manager = rig.server().manager();
  const auto id = manager.configurations()[0].id;
  auto* card = page.card(id);
  ASSERT_NE(card, nullptr);

  // Reactivate: the display comes up and the card turns active, with its preview button.
  card->primaryButton()->click();
  // On a timeout the manager's last error is printed, which usually tells more than the failed
  // wait.
  ASSERT_TRUE(test::spinUntil([&] { return manager.isActive(id); })) << manager.lastError.get().value_or("");
  ASSERT_TRUE(test::spinUntil([&] { return card->primaryButton()->text() == "Preview"; }));
  EXPECT_EQ(card->statusDot()->state(), StatusDot::State::on);
  EXPECT_TRUE(page.arrangementCard()->isVisible());
  // The physical screen and the display just switched on.
  EXPECT_EQ(page.screens().size(), 2u);
  auto menu = card->optionsMenu();
  // Sharing is off: no stream link.
  EXPECT_EQ(actionTexts(*menu), (QStringList{"Rename\u2026", "Refresh Rate", "Preview", "Remove Display 1"}));

  // Refresh rate 120: saved, and the live display restarts at that rate.
  actionNamed(*menu, "Refresh Rate")->menu()->actions()[1]->trigger();
  // The saved value and the running display are waited for separately, since saving the rate does
  // not yet mean that the display is up with it.
  ASSERT_TRUE(test::spinUntil([&] { return manager.configurations()[0].refreshRate == 120; }));
  // Being active says nothing about the rate, so the badge is part of the same condition.
  ASSERT_TRUE(test::spinUntil([&] { return manager.isActive(id) && card->badges().back()->text() == "120 Hz"; }));

  // Rename: blanks keep "Rename" off; a name with blanks around it is saved without them.
  auto* dialog = card->rename();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Rename Display");
  EXPECT_EQ(dialog->field()->text(), "Display 1");
  EXPECT_EQ(dialog->field()->placeholderText(), "Name");
  ASSERT_NE(dialog->message(), nullptr);
  EXPECT_EQ(dialog->message()->text(), "Renaming briefly restarts the display.");
  // A name of nothing but blanks counts as empty.
  dialog->field()->setText("   ");
  EXPECT_FALSE(dialog->renameButton()->isEnabled());
  dialog->field()->setText("  Studio  ");
  EXPECT_TRUE(dialog->renameButton()->isEnabled());
  dialog->renameButton()->click();
  ASSERT_TRUE(test::spinUntil([&] { return manager.configurations()[0].name == "Studio"; }));
  ASSERT_TRUE(test::spinUntil([&] { return card->nameLabel()->text() == "Studio"; }));
  // The rename restarts the display. It has to be up again before the claimed outputs are counted
  // below, or the count would already lack its output and the check for fewer outputs after the
  // removal could not hold.
  ASSERT_TRUE(test::spinUntil([&] { return manager.isActive(id); }));

  // Remove: no confirmation; the display goes down and the card goes away.
  const auto outputs = rig.displays().claimedOutputs().size();
  // The menu is asked for again because the text of its last entry carries the display's name,
  // which is now "Studio".
  menu = card->optionsMenu();
  actionNamed(*menu, "Remove Studio")->trigger();
  ASSERT_TRUE(test::spinUntil([&] { return manager.configurations().empty(); }));
  EXPECT_TRUE(test::spinUntil([&] { return page.cards().empty() && page.emptyState()->isVisible(); }));
  EXPECT_FALSE(manager.isActive(id));
  // Removing the display must also give its output back, not just drop the saved configuration.
  EXPECT_LT(rig.displays().claimedOutputs().size(), outputs);
  EXPECT_EQ(page.subtitle(), "No virtual displays yet");
}

// Two displays are saved and the second is switched on, so the test also shows that an image goes
// to the card of its own display.
TEST(DisplaysPage, AnActiveDisplaysThumbnailReplacesItsPlaceholderWithoutWaitingForTheNextRound) {
  Rig rig(saved(2));
  Shown shown(rig);
  auto& page = shown.page();
  auto* card = page.cards()[1];
  EXPECT_FALSE(card->thumbnail()->showsImage());
  rig.activate(1);
  // The loop restarts with the new display at once, well within its 3-second round.
  ASSERT_TRUE(test::spinUntil([&] { return card->thumbnail()->showsImage(); }, 2s));
  const QImage picture = card->thumbnail()->grab().toImage();
  // The mask drops the alpha byte, so the colours are compared whatever alpha the grabbed picture
  // has.
  EXPECT_EQ(picture.pixel(picture.width() / 2, picture.height() / 2) & 0xffffff, Rig::kThumbnailColour & 0xffffff);
  ASSERT_NE(page.snapshots(), nullptr);
  // One image for two saved displays: the inactive one is not captured.
  EXPECT_EQ(page.snapshots()->images().size(), 1u);
  // The inactive one keeps its placeholder.
  EXPECT_FALSE(page.cards()[0]->thumbnail()->showsImage());
}

// The page takes thumbnails only while a person can see it: not while its window is hidden (closed to the tray)
// or minimised, and not after another page was chosen.
TEST(DisplaysPage, ThumbnailsAreTakenOnlyWhileThePageShows) {
  Rig rig(saved(1));
  rig.activate(0);
  Shown shown(rig);
  ASSERT_NE(shown.page().thumbnailRounds(), nullptr);
  // Holds the rounds object itself. At the end another section is chosen, after which shown.page()
  // no longer leads to it.
  const auto rounds = shown.page().thumbnailRounds()->shared_from_this();
  EXPECT_TRUE(rounds->shown());
  ASSERT_TRUE(test::spinUntil([&] { return !shown.page().snapshots()->images().empty(); }));
  // One way to take the window out of sight and the way back. Both cases run on the same window,
  // so each has to leave it showing for the next.
  struct Case {
    std::string what;
    std::function<void(MainWindow&)> hide;
    std::function<void(MainWindow&)> show;
  };
  for (const auto& c : std::vector<Case>{
           {"closed to the tray", [](auto& window) { window.hide(); }, [](auto& window) { window.show(); }},
           {"minimised", [](auto& window) { window.showMinimized(); }, [](auto& window) { window.showNormal(); }},
       }) {
    SCOPED_TRACE(c.what);
    c.hide(shown.window);
    EXPECT_TRUE(test::spinUntil([&] { return !rounds->shown(); }));
    EXPECT_FALSE(rounds->roundScheduled());
    // Read once the page is hidden and no round is scheduled, so the number stands still until the
    // window returns. If 3 rounds had started by now, showing the window must make it exactly 4.
    const auto started = rounds->roundsStarted();
    c.show(shown.window);
    EXPECT_TRUE(test::spinUntil([&] { return rounds->shown(); }));
    // Showing again takes a round at once rather than a period later.
    EXPECT_EQ(rounds->roundsStarted(), started + 1);
  }
  shown.window.pages()->select(MainSection::general);
  // Choosing another section stops the rounds within the call, so nothing is waited for here,
  // unlike with hiding the window.
  EXPECT_FALSE(rounds->shown());
  EXPECT_FALSE(rounds->roundScheduled());
}

// Both displays are on and offered, and two viewers watch the first. The subtitle counts displays
// being watched and the badge counts viewers, so the same state reads "1 streaming" on the page
// and "2 watching" on the card.
TEST(DisplaysPage, WatchedDisplaysAreCountedAndTheirCardsShowHowManyWatch) {
  Rig::Options options = saved(2);
  options.addresses = {{"eth0", "192.168.1.20"}};
  Rig rig(options);
  rig.activate(0);
  rig.activate(1);
  rig.startSharing();
  rig.offerActiveDisplays();
  Shown shown(rig);
  auto& page = shown.page();
  const auto first = rig.server().manager().configurations()[0].id;
  // Holds the viewers for the length of the test, so that both are still watching when the page is
  // checked.
  std::vector<std::unique_ptr<test::TestViewer>> viewers;
  for (const char* name : {"Tablet", "Phone"}) {
    viewers.push_back(rig.connectViewer(name));
    ASSERT_TRUE(viewers.back());
    auto answer = test::whileSpinning([&] { return viewers.back()->watch(first); });
    ASSERT_TRUE(answer);
  }
  ASSERT_TRUE(test::spinUntil([&] { return page.subtitle() == "2 virtual displays \u00b7 1 streaming"; }))
      << page.subtitle().toStdString();
  auto* watched = page.cards()[0];
  EXPECT_TRUE(watched->watchingBadge()->isVisible());
  EXPECT_TRUE(test::spinUntil([&] { return watched->watchingBadge()->text() == "2 watching"; }))
      << watched->watchingBadge()->text().toStdString();
  // The second display is on and offered too, but nobody watches it, so its badge stays hidden.
  EXPECT_FALSE(page.cards()[1]->watchingBadge()->isVisible());
  // Sharing on with an address: the stream link is offered for active displays.
  auto menu = watched->optionsMenu();
  EXPECT_NE(actionNamed(*menu, "Copy Stream Link (MJPEG)"), nullptr);
  // Lets the viewers go while the window and the server are still there.
  viewers.clear();
}

// The page with two saved displays, both on, beside the physical screen: three tiles on the map.
struct TwoOnTheMap {
  // Both displays are switched on before the window exists, so the page opens with all its tiles
  // and a test need not wait for them to appear.
  TwoOnTheMap() : rig(saved(2)) {
    rig.activate(0);
    rig.activate(1);
    shown.emplace(rig);
  }
  DisplaysPage& page() { return shown->page(); }
  Rig rig;
  // Optional because it can be built only once the displays are on. Declared after the rig, so it
  // is destroyed before the models it uses.
  std::optional<Shown> shown;
};

TEST(DisplaysPage, DraggingATileToAnotherTilesRightEdgeMovesTheDisplayThere) {
  TwoOnTheMap two;
  auto& rig = two.rig;
  auto* map = two.page().map();
  ASSERT_TRUE(map->isVisible());
  ASSERT_EQ(map->screens().size(), 3u);
  const DisplayId first = numberOf(rig, 0), second = numberOf(rig, 1);
  const auto before = boundsOf(rig.displays(), second);
  ASSERT_TRUE(before);
  // Both tile rectangles are read before the press, while the map still has its resting layout.
  const QRectF from = map->tileRect(first);
  const QRectF onto = map->tileRect(second);
  ASSERT_FALSE(from.isEmpty());
  // Pick the first tile up at its centre and drop it with its left edge on the second one's right edge.
  const QPointF start = from.center();
  // The distance that carries the left edge 4 points past the target's right edge, with the tops
  // level. With a left edge at 10 and a right edge at 100 the tile moves 94 and ends at 104. The
  // display must still land exactly on the edge, so snapping has to take up those 4 points.
  const QPointF end = start + QPointF(onto.right() - from.left() + 4, onto.top() - from.top());
  sendMouse(map, QEvent::MouseButtonPress, start, Qt::LeftButton);
  // Ten equal steps, the last of them exactly at `end`, so the release comes where the pointer
  // already is.
  for (int step = 1; step <= 10; ++step)
    sendMouse(map, QEvent::MouseMove, start + (end - start) * (step / 10.0), Qt::LeftButton);
  // Checked while the button is still down: the guide belongs to the drag.
  EXPECT_FALSE(map->snapGuide().isEmpty());
  sendMouse(map, QEvent::MouseButtonRelease, end, Qt::NoButton);
  ASSERT_TRUE(map->dropped().has_value());
  // The displays follow the drop later, so this waits. Both bounds are read anew in each pass,
  // since what counts is how the two lie to each other and not a fixed coordinate.
  EXPECT_TRUE(test::spinUntil([&] {
    const auto moved = boundsOf(rig.displays(), first);
    const auto other = boundsOf(rig.displays(), second);
    return moved && other && moved->x == other->maxX();
  })) << rig.server().manager().lastError.get().value_or("");
  EXPECT_FALSE(rig.server().manager().lastError.get().has_value());
}

// A rename restarts the display on the same output with the same size (the last one started stays the last), and a
// move from elsewhere than the map keeps the set of displays: the map shows each at once all the same.
TEST(DisplaysPage, TheMapShowsARenameAndAMoveAtOnce) {
  TwoOnTheMap two;
  auto& rig = two.rig;
  auto& page = two.page();
  auto* map = page.map();
  auto& manager = rig.server().manager();
  const auto renamed = manager.configurations()[1].id;
  const DisplayId first = numberOf(rig, 0), second = numberOf(rig, 1);
  // Looks the tile up anew on each call and returns a copy, so no reference into the map's list is
  // kept while that list changes.
  const auto tile = [&](DisplayId number) -> std::optional<ArrangedScreen> {
    for (const auto& screen : map->screens())
      if (screen.id == number) return screen;
    return std::nullopt;
  };
  ASSERT_TRUE(tile(second));
  ASSERT_EQ(tile(second)->name, "Display 2");

  manager.rename(renamed, "Studio Monitor");
  ASSERT_TRUE(test::spinUntil([&] { return manager.configurations()[1].name == "Studio Monitor"; }));
  EXPECT_TRUE(test::spinUntil([&] { return tile(second) && tile(second)->name == "Studio Monitor"; }))
      << (tile(second) ? tile(second)->name : "no tile");
  // numberOf gives 0 for a display that is down, so the restart has to be over before the number
  // is compared.
  ASSERT_TRUE(test::spinUntil([&] { return manager.isActive(renamed); }));
  // The premise of the test: with the number unchanged, the set of displays looks the same as
  // before, and the new name has to reach the map all the same.
  ASSERT_EQ(numberOf(rig, 1), second) << "the rename moved the display to another output";
  const auto text = map->tileText(second);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->nameLines.join(' '), "Studio Monitor");
  test::snapshot(page, "displays-map-after-rename");

  const auto other = boundsOf(rig.displays(), second);
  ASSERT_TRUE(other);
  // The manager is called directly, without the map. The target is the other display's right edge
  // at the same height: one that starts at x 1000 and is 1280 wide gives 2280.
  manager.move(first, "Display 1", {static_cast<double>(other->maxX()), static_cast<double>(other->y)});
  // The display layer has the new position when move() returns, so it is read without waiting; the
  // map learns of it through the event loop and is waited for.
  ASSERT_EQ(boundsOf(rig.displays(), first)->x, other->maxX()) << manager.lastError.get().value_or("");
  EXPECT_TRUE(
      test::spinUntil([&] { return tile(first) && tile(first)->frame.x == static_cast<double>(other->maxX()); }));
}

TEST(DisplaysPage, APressThatDoesNotMoveOrAnImmovableTileMovesNothing) {
  Rig rig(saved(1));
  rig.activate(0);
  Shown shown(rig);
  auto* map = shown.page().map();
  const DisplayId id = numberOf(rig, 0);
  std::vector<DisplayArrangement::Point> moves;
  // A map of the test's own whose callback just records the moves asked for, so an unwanted one
  // shows up in the list and never reaches the manager.
  ArrangementMap probe([&](const ArrangedScreen&, DisplayArrangement::Point to) { moves.push_back(to); });
  // The same size as the page's map, so the tiles have the room they have there.
  probe.resize(map->size());
  // A copy, which the test can change below without touching the screens of the page's map.
  auto screens = map->screens();
  probe.setScreens(screens);
  // Used for both presses: the second list differs in canMove alone, so the tile stays where it
  // is.
  const QPointF at = probe.tileRect(id).center();
  // Under the 3-point threshold: no drag.
  sendMouse(&probe, QEvent::MouseButtonPress, at, Qt::LeftButton);
  sendMouse(&probe, QEvent::MouseMove, at + QPointF(2, 0), Qt::LeftButton);
  EXPECT_FALSE(probe.drag().has_value());
  sendMouse(&probe, QEvent::MouseButtonRelease, at + QPointF(2, 0), Qt::NoButton);
  EXPECT_TRUE(moves.empty());
  // A tile in a mirror set does not move.
  for (auto& screen : screens) screen.canMove = false;
  probe.setScreens(screens);
  sendMouse(&probe, QEvent::MouseButtonPress, at, Qt::LeftButton);
  // 200 points is far beyond the threshold, so nothing but canMove can be what holds the tile
  // back.
  sendMouse(&probe, QEvent::MouseMove, at + QPointF(-200, 0), Qt::LeftButton);
  sendMouse(&probe, QEvent::MouseButtonRelease, at + QPointF(-200, 0), Qt::NoButton);
  EXPECT_FALSE(probe.drag().has_value());
  EXPECT_TRUE(moves.empty());
  // A map of 16 points or less draws nothing and has no tiles to drag.
  probe.setScreens(map->screens());
  probe.setFixedSize(16, 16);
  EXPECT_FALSE(probe.layout().has_value());
  EXPECT_TRUE(probe.tileRect(id).isEmpty());
  // Grabbing makes the map paint itself, so this also runs the painting code with no layout to
  // draw from.
  const QImage picture = probe.grab().toImage();
  EXPECT_FALSE(picture.isNull());
}

TEST(NewDisplaySheet, TheToolbarOpensItAndItsDefaultStateIsStandard) {
  Rig rig;
  MainWindow window(rig.models());
  window.show();
  ASSERT_TRUE(test::spinUntilIdle());
  ASSERT_NE(window.addDisplayButton(), nullptr);
  window.addDisplayButton()->click();
  // The button switches the section within the click, while the sheet appears later and is waited
  // for. The page can be fetched only now, since the cast needs the displays section.
  ASSERT_EQ(window.pages()->section(), MainSection::displays);
  auto& page = *static_cast<DisplaysPage*>(window.pages()->page());
  ASSERT_TRUE(test::spinUntil([&] { return page.sheet() && page.sheet()->isVisible(); }));
  auto* sheet = page.sheet();
  EXPECT_FALSE(sheet->retina());
  EXPECT_FALSE(sheet->warning()->isVisible());
  EXPECT_EQ(sheet->footerNote()->text(), "Standard uses less data but may look less sharp on Retina screens.");
  EXPECT_EQ(sheet->kindControl()->options(), (QStringList{"Standard (Recommended)", "Retina (HiDPI)"}));
  EXPECT_EQ(sheet->refreshRateControl()->options(), (QStringList{"60 Hz", "120 Hz"}));
  EXPECT_EQ(sheet->refreshRateControl()->selected(), 0);
  EXPECT_EQ(sheet->sectionTitles(), (QStringList{"Mac", "iPad", "iPhone", "Common Sizes"}));
  EXPECT_EQ(sheet->presetTiles().size(), DisplayPreset::standard().size());
  // Every family's largest preview fits 104 by 54 and one of the two binds.
  for (auto family : kPresetFamilies) {
    // The largest width and height are gathered separately and may come from different tiles. If a
    // family's largest display were 1920 by 1080, filling the width of 104 would make it 58.5
    // high, so the height binds instead: the scale is 0.05 and the preview 96 by 54.
    double widest = 0, tallest = 0;
    for (auto* tile : sheet->presetTiles()) {
      if (tile->preset().family != family) continue;
      widest = std::max(widest, tile->previewSize().width());
      tallest = std::max(tallest, tile->previewSize().height());
    }
    // Scaling is in floating point, hence the tolerance. Reaching neither limit would mean the
    // family is drawn smaller than it could be.
    EXPECT_TRUE(std::abs(widest - 104) < 1e-6 || std::abs(tallest - 54) < 1e-6);
  }
  // Choosing Retina: the warning, the Retina list and its note; the choice is kept for the next sheet.
  sheet->kindControl()->segmentRect(1);
  test::click(sheet->kindControl(), sheet->kindControl()->segmentRect(1).center());
  EXPECT_TRUE(sheet->retina());
  // isHidden() tells whether the label itself was hidden and does not depend on its parents being
  // on screen, as isVisible() does.
  EXPECT_FALSE(sheet->warning()->isHidden());
  EXPECT_EQ(sheet->footerNote()->text(), "Retina makes text and details sharper on high-resolution screens.");
  EXPECT_TRUE(sheet->presetTiles().front()->preset().hiDPI);
  EXPECT_EQ(rig.settings().boolean(kNewDisplayHiDPIKey, false), true);
  // 120 Hz is for displays made afterwards.
  test::click(sheet->refreshRateControl(), sheet->refreshRateControl()->segmentRect(1).center());
  // The manager has the new rate at once; the control shows it after the change has come back
  // through the event loop.
  EXPECT_EQ(rig.server().manager().preferredRefreshRate(), 120);
  EXPECT_TRUE(test::spinUntil([&] { return sheet->refreshRateControl()->selected() == 1; }));
  // Escape has to do what Cancel does: close the sheet and clear the flag that a preset is being
  // chosen.
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_TRUE(test::spinUntil([&] { return !page.sheet(); }));
  EXPECT_FALSE(window.pages()->choosingPreset());
}

TEST(NewDisplaySheet, APresetTileAndACustomSizeEachMakeADisplayAndCloseTheSheet) {
  Rig rig;
  Shown shown(rig);
  auto& page = shown.page();
  auto& manager = rig.server().manager();
  shown.window.pages()->addDisplay();
  ASSERT_TRUE(test::spinUntil([&] { return page.sheet() != nullptr; }));
  auto* tile = page.sheet()->presetTiles().back();
  // Copied before the click, because the tile goes away with the sheet and the size is still
  // needed for the checks.
  const auto preset = tile->preset();
  test::click(tile);
  EXPECT_TRUE(test::spinUntil([&] { return !page.sheet(); }));
  ASSERT_TRUE(test::spinUntil([&] { return manager.configurations().size() == 1; }))
      << manager.lastError.get().value_or("");
  EXPECT_EQ(manager.configurations()[0].width, preset.width);
  EXPECT_EQ(manager.configurations()[0].height, preset.height);
  // The first display's card is waited for before the sheet is opened again, so the count of two
  // at the end starts from a settled page.
  ASSERT_TRUE(test::spinUntil([&] { return page.cards().size() == 1; }));

  shown.window.pages()->addDisplay();
  ASSERT_TRUE(test::spinUntil([&] { return page.sheet() != nullptr; }));
  auto* sheet = page.sheet();
  sheet->customSizeButton()->click();
  ASSERT_TRUE(test::spinUntil([&] { return sheet->customSizeForm() && sheet->customSizeForm()->isVisible(); }));
  auto* form = sheet->customSizeForm();
  EXPECT_EQ(form->widthField()->text(), "1920");
  EXPECT_EQ(form->heightField()->text(), "1080");
  // The allowed range is worked out from the standard presets, so the expected text follows when
  // that list changes.
  const auto limits = DisplayPreset::SizeLimits::fromPresets(DisplayPreset::standard());
  EXPECT_EQ(form->rangeLabel()->text(), "From " + QString::fromStdString(limits.rangeLabel()) + ".");
  EXPECT_TRUE(form->addButton()->isEnabled());
  // A size must be a whole number. The invalid text switches the button off and turns the range
  // line to the colour for errors.
  form->widthField()->setText("19.20");
  EXPECT_FALSE(form->addButton()->isEnabled());
  EXPECT_EQ(form->rangeLabel()->palette().color(QPalette::WindowText), destructiveTextColor(form));
  // Return with an invalid size does nothing.
  QTest::keyClick(form->widthField(), Qt::Key_Return);
  EXPECT_EQ(manager.configurations().size(), 1u);
  // Blanks around the number are allowed, and the saved width is then plain 1920.
  form->widthField()->setText(" 1920 ");
  EXPECT_TRUE(form->addButton()->isEnabled());
  form->addButton()->click();
  EXPECT_TRUE(test::spinUntil([&] { return !page.sheet(); }));
  ASSERT_TRUE(test::spinUntil([&] { return manager.configurations().size() == 2; }))
      << manager.lastError.get().value_or("");
  EXPECT_EQ(manager.configurations()[1].width, 1920);
  EXPECT_EQ(manager.configurations()[1].height, 1080);
  // The sheet was left on Standard, and a custom size takes its kind from there.
  EXPECT_FALSE(manager.configurations()[1].hiDPI);
  EXPECT_TRUE(test::spinUntil([&] { return page.cards().size() == 2; }));
}

TEST(CapturePreview, ShowsTheDisplaysFramesAndFiguresAndGivesTheCaptureBackWhenClosed) {
  Rig rig(saved(1));
  rig.activate(0);
  rig.offerActiveDisplays();
  Shown shown(rig);
  auto& page = shown.page();
  const auto id = rig.server().manager().configurations()[0].id;
  ASSERT_TRUE(test::spinUntil([&] { return page.card(id)->primaryButton()->text() == "Preview"; }));
  page.card(id)->primaryButton()->click();
  auto* window = rig.previews().window(id);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Display 1");
  EXPECT_EQ(window->size(), QSize(CapturePreviewWindow::kDefaultWidth, CapturePreviewWindow::kDefaultHeight));
  // The window exists at once but its capture arrives later. The stream is fetched after this
  // wait, since before it there may be none to take.
  ASSERT_TRUE(test::spinUntil([&] { return window->session().holdsCapture(); }));
  // One entry in the registry for the one open preview. It must be gone after the window closes,
  // which is how the test sees the capture given back.
  EXPECT_EQ(rig.server().captures().entries().size(), 1u);
  // Opening it again brings the same window forward.
  EXPECT_EQ(rig.previews().open(id), window);
  auto stream = rig.capture().streams().back();
  // Every pass delivers another frame, until at least one has been shown and the figures begin
  // with the display's size.
  ASSERT_TRUE(test::spinUntil(
      [&] {
        stream->deliverFrame();
        return window->frameView()->framesShown() > 0 &&
               window->statisticsLabel()->text().startsWith("1280 \u00d7 720  \u00b7  ");
      },
      5s))
      << window->statisticsLabel()->text().toStdString();
  EXPECT_FALSE(window->messageLabel()->isVisible());
  // Renaming the display renames the window.
  rig.server().manager().rename(id, "Studio");
  EXPECT_TRUE(test::spinUntil([&] { return window && window->windowTitle() == "Studio"; }));
  window->close();
  // Giving the capture back and forgetting the window both happen after close() returns, so each
  // has its own wait.
  EXPECT_TRUE(test::spinUntil([&] { return rig.server().captures().entries().empty(); }));
  EXPECT_TRUE(test::spinUntil([&] { return rig.previews().window(id) == nullptr; }));
}

TEST(CapturePreview, AWindowClosedWhileItsCaptureStartsGivesTheCaptureBackWhenItArrives) {
  Rig rig(saved(1));
  rig.activate(0);
  rig.offerActiveDisplays();
  const auto id = rig.server().manager().configurations()[0].id;
  // Has to come before the preview is opened: from here on a capture that is asked for stays
  // pending until letStartsGo().
  rig.capture().holdStarts();
  auto* window = rig.previews().open(id);
  // Makes sure the request is really under way. A window closed before that would never have asked
  // for a capture, which is a different case.
  ASSERT_TRUE(test::spinUntil([&] { return rig.capture().startCalls() == 1; }));
  EXPECT_TRUE(test::spinUntil([&] { return window->messageLabel()->text() == "Starting Preview\u2026"; }));
  window->close();
  // The window is gone before the capture it asked for arrives.
  ASSERT_TRUE(test::spinUntil([&] { return rig.previews().window(id) == nullptr; }));
  rig.capture().letStartsGo();
  // The late capture finds no window. It must leave the registry, and its stream must stop as
  // well, or the display would go on being captured for nobody.
  EXPECT_TRUE(test::spinUntil([&] { return rig.server().captures().entries().empty(); }));
  EXPECT_TRUE(test::spinUntil([&] { return rig.capture().runningStreams() == 0; }));
}

// A preview asked for again right after its window closed (before the closed window is deleted) is a new window
// with a capture of its own, not the closed one.
TEST(CapturePreview, APreviewOpenedRightAfterAnEarlierCloseIsANewWindowThatShowsTheDisplay) {
  Rig rig(saved(1));
  rig.activate(0);
  rig.offerActiveDisplays();
  const auto id = rig.server().manager().configurations()[0].id;
  // A QPointer turns null when its window is deleted, which lets the test wait for the deletion
  // below without touching a dead object.
  QPointer<CapturePreviewWindow> first = rig.previews().open(id);
  ASSERT_TRUE(test::spinUntil([&] { return first->session().holdsCapture(); }));
  first->close();
  // Checked without running the event loop: a closed window is no longer found by its id even
  // though the object still exists.
  EXPECT_EQ(rig.previews().window(id), nullptr);
  auto* second = rig.previews().open(id);
  // The first window has not been deleted yet, so the two addresses are sure to differ if the
  // windows do.
  EXPECT_NE(second, first.data());
  EXPECT_FALSE(second->closed());
  ASSERT_TRUE(test::spinUntil([&] { return second->session().holdsCapture(); }));
  EXPECT_TRUE(test::spinUntil([&] { return !first; })) << "the closed window goes";
  // The deletion of the first window must not take away the entry that now belongs to the second,
  // as both go by the same display id.
  EXPECT_EQ(rig.previews().window(id), second);
  auto stream = rig.capture().streams().back();
  EXPECT_TRUE(test::spinUntil([&] {
    stream->deliverFrame();
    return second->frameView()->framesShown() > 0;
  }));
  second->close();
  EXPECT_TRUE(test::spinUntil([&] { return rig.server().captures().entries().empty(); }));
}

// Renaming the display restarts its output: the open preview goes on with the new output's frames.
TEST(CapturePreview, APreviewFollowsItsDisplayThroughARename) {
  Rig rig(saved(1));
  rig.activate(0);
  rig.offerActiveDisplays();
  const auto id = rig.server().manager().configurations()[0].id;
  auto* window = rig.previews().open(id);
  ASSERT_TRUE(test::spinUntil([&] { return window->session().holdsCapture(); }));
  // Kept so that the stream after the rename can be told apart from this one.
  const auto before = rig.capture().streams().back();
  rig.server().manager().rename(id, "Studio");
  // The first acquisition came with the opening and the second follows the restart. The count
  // alone could be reached before the new capture is in hand, so both are asked for.
  ASSERT_TRUE(test::spinUntil([&] {
    return window->session().acquisitions() == 2 && window->session().holdsCapture();
  })) << window->messageLabel()->text().toStdString();
  EXPECT_EQ(window->windowTitle(), "Studio");
  const auto after = rig.capture().streams().back();
  EXPECT_NE(after, before);
  // The window stays the same and so does its frame count. Only a number above this one proves
  // that the new stream's frames are shown.
  const int shownBefore = window->frameView()->framesShown();
  EXPECT_TRUE(test::spinUntil([&] {
    after->deliverFrame();
    return window->frameView()->framesShown() > shownBefore && !window->messageLabel()->isVisible();
  }));
  test::snapshot(*window, "capture-preview-after-rename");
  window->close();
  EXPECT_TRUE(test::spinUntil([&] { return rig.server().captures().entries().empty(); }));
}

TEST(CapturePreview, ADisplayWithoutSavedConfigurationIsTitledPreviewAndSaysWhyItShowsNothing) {
  Rig rig;
  // A fixed seed gives the same id on each run.
  test::DeterministicRandom random(11);
  const auto unknown = Uuid::random(random);
  auto* window = rig.previews().open(unknown);
  EXPECT_EQ(window->windowTitle(), "Preview");
  ASSERT_TRUE(
      test::spinUntil([&] { return window->messageLabel()->text().startsWith("The display isn't available"); }));
  EXPECT_TRUE(window->messageLabel()->isVisible());
  // With no saved configuration to take a rate from, the preview settles on 60 frames a second.
  EXPECT_EQ(window->session().captureConfiguration().frameRate, 60);
  // Small, the window wraps the message further and shows all of it.
  window->resize(480, 270);
  // The new layout comes through the event loop; measuring before it would use the old width.
  EXPECT_TRUE(test::spinUntil([&] { return window->messageLabel()->width() < 480; }));
  test::snapshot(*window, "capture-preview-message-small");
  // heightForWidth gives the height the wrapped text needs at the present width, so a smaller
  // label would cut off its last lines.
  EXPECT_GE(window->messageLabel()->height(),
            window->messageLabel()->heightForWidth(window->messageLabel()->width()));
  // The failed preview leaves no entry behind in the capture registry.
  EXPECT_TRUE(rig.server().captures().entries().empty());
}

}  // namespace
}  // namespace jx::ui
