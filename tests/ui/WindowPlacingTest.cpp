// Where our windows go when nothing else places them: each follows its screen when the arrangement moves it,
// except where a window manager runs (asked at every move, so one that starts or ends later is followed) and
// except a window embedded in another program's (the tray icon in its slot); a new window opens over the one it
// belongs with, within that window's screen.

#include <gtest/gtest.h>

#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <set>

#include "ui/UiTestSupport.h"
#include "ui/WindowPlacing.h"
#include "ui/WindowsOnTheirScreens.h"

namespace jx::ui {
namespace {

// What the desktop answers, as the test sets it.
struct FakeDesktop {
  bool windowManager = false;
  std::set<WId> embedded;
  int questions = 0;

  WindowPlacing placing() {
    return {.windowManagerRuns =
                [this] {
                  ++questions;
                  return windowManager;
                },
            .standsAlone = [this](WId window) { return !embedded.contains(window); }};
  }
};

TEST(WindowsOnTheirScreens, OurWindowsFollowTheirScreenOnlyWhereNoWindowManagerRunsAndNeverAnEmbeddedOne) {
  test::uiApplication();
  FakeDesktop desktop;
  WindowsOnTheirScreens follower(desktop.placing());
  QWidget window, hidden, embedded, popup(nullptr, Qt::Popup);
  // As the toolkit makes its tray icon's window, before a tray takes it in.
  QWidget trayIcon(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
  window.setGeometry(100, 100, 300, 200);
  window.show();
  // Never shown, or closed to the tray: it comes back where its screen went.
  hidden.setGeometry(150, 120, 300, 200);
  hidden.winId();
  // In another program's window, at a place within it.
  embedded.setGeometry(4, 2, 22, 22);
  embedded.show();
  desktop.embedded.insert(embedded.winId());
  trayIcon.setGeometry(300, 2, 22, 22);
  trayIcon.show();
  popup.setGeometry(200, 200, 100, 150);
  popup.show();
  auto* screen = window.windowHandle()->screen();
  const QPoint origin = screen->geometry().topLeft();
  // Where each was, its frame included.
  const QPoint windowAt = window.pos(), hiddenAt = hidden.pos(), embeddedAt = embedded.pos(), iconAt = trayIcon.pos(),
               popupAt = popup.pos();

  // A display put left of and above the main one: the main screen moves right and down in root coordinates.
  follower.screenMoved(screen, origin + QPoint(1280, 800));
  EXPECT_EQ(window.pos(), windowAt + QPoint(1280, 800));
  EXPECT_EQ(hidden.pos(), hiddenAt + QPoint(1280, 800));
  EXPECT_EQ(embedded.pos(), embeddedAt) << "the embedded window left its place";
  EXPECT_EQ(trayIcon.pos(), iconAt) << "the tray icon moved";
  EXPECT_EQ(popup.pos(), popupAt);

  // A window manager came up: the windows are its to place.
  desktop.windowManager = true;
  follower.screenMoved(screen, origin + QPoint(1280, 0));
  EXPECT_EQ(window.pos(), windowAt + QPoint(1280, 800));
  EXPECT_EQ(hidden.pos(), hiddenAt + QPoint(1280, 800));

  // And went: the next move is ours again, by as much as that move alone.
  desktop.windowManager = false;
  follower.screenMoved(screen, origin);
  EXPECT_EQ(window.pos(), windowAt + QPoint(0, 800));
  EXPECT_EQ(embedded.pos(), embeddedAt);
  EXPECT_EQ(trayIcon.pos(), iconAt);
  EXPECT_EQ(desktop.questions, 3);

  // A screen that reports the place it already had moves nothing and asks nothing.
  follower.screenMoved(screen, origin);
  EXPECT_EQ(window.pos(), windowAt + QPoint(0, 800));
  EXPECT_EQ(desktop.questions, 3);
}

TEST(WindowPlacing, ANewWindowOpensOverTheOneItBelongsWithWithinItsScreen) {
  // The main screen after a display was put left of and above it, 2048 × 1536 at 1280,800 in root coordinates.
  const QRect mainScreen(1280, 800, 2048, 1536);
  const QSize preview(960, 540);
  struct Case {
    const char* what;
    QRect anchor;
    QRect area;
    QRect expected;
  };
  for (const auto& c : {
           Case{"centred over the main window", {1380, 900, 1100, 760}, mainScreen, {1450, 1010, 960, 540}},
           Case{"the main window near the screen's far corner",
                {2800, 1900, 500, 400},
                mainScreen,
                {2368, 1796, 960, 540}},
           Case{"the main window reaching past the screen's near corner",
                {1000, 600, 400, 300},
                mainScreen,
                {1280, 800, 960, 540}},
           Case{"no main window shown: the screen's centre", {}, mainScreen, {1824, 1298, 960, 540}},
           Case{"a screen narrower than the window: its left edge kept",
                {0, 0, 800, 600},
                {0, 0, 800, 600},
                {0, 30, 960, 540}},
       })
    EXPECT_EQ(openingFrame(c.anchor, c.area, preview), c.expected) << c.what;
}

}  // namespace
}  // namespace jx::ui
