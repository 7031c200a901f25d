// The main window on the real sharing controller: the remembered section and the window title, the sidebar's
// badges, the sharing status and its switch, "Add Display…", and the first-run setup in place of the pages.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "ui/Controls.h"
#include "ui/HelpPage.h"
#include "ui/MainPages.h"
#include "ui/MainWindow.h"
#include "ui/OnboardingView.h"
#include "ui/ServerStatus.h"
#include "ui/StatusDot.h"
#include "ui/UiTestSupport.h"

namespace jx::ui {
namespace {

using namespace std::chrono_literals;
using Rig = test::WindowRig;
using Dot = StatusDot::State;

// Opens the main window on a rig that supplies its settings, models and sharing controller, then
// clicks widgets or changes the rig and compares what the window shows. The rig must be built
// first, and a setting the window should open with must be stored before the window is made.
// Sharing changes reach the widgets through the event loop, so tests wait with spinUntil for an
// expected change, or with spinUntilIdle before judging a state that should hold. storedSection()
// reads the remembered section back, and returns "(missing)" for an absent or non-string value so
// that a comparison fails with readable text.
std::string storedSection(Rig& rig) {
  auto stored = rig.settings().value(kMainSectionKey);
  return stored && stored->is_string() ? stored->get<std::string>() : "(missing)";
}

// Sets only the two options these tests vary and leaves the rest at their defaults. An empty list
// means no LAN address.
Rig::Options withAddresses(std::vector<LANAddresses::Address> addresses, int savedDisplays = 0) {
  Rig::Options options;
  options.addresses = std::move(addresses);
  options.savedDisplays = savedDisplays;
  return options;
}

TEST(MainWindow, TheStoredSectionOpensItsPageWithItsTitleAndAnUnknownOneOpensDisplaySharing) {
  struct Case {
    // Empty means that nothing is stored, which is a different case from a stored name the window
    // does not know.
    std::optional<std::string> stored;
    MainSection section;
    QString title;
  };
  for (const auto& c : {Case{"displays", MainSection::displays, "Virtual Displays"},
                        Case{"help", MainSection::help, "Help"}, Case{"general", MainSection::general, "Permissions"},
                        Case{"a later version's page", MainSection::streaming, "Display Sharing"},
                        Case{std::nullopt, MainSection::streaming, "Display Sharing"}}) {
    // A fresh rig for each case, so that no section stored by the case before leaks into the next.
    Rig rig;
    // Has to come before the window is built, which is when the section is read.
    if (c.stored) rig.settings().set(kMainSectionKey, *c.stored);
    MainWindow window(rig.models());
    window.show();
    ASSERT_NE(window.pages(), nullptr);
    EXPECT_EQ(window.pages()->section(), c.section);
    EXPECT_EQ(window.windowTitle(), c.title);
    EXPECT_EQ(window.navigationTitle()->text(), c.title);
    // Checks every sidebar row, so a second row left checked beside the right one would fail too.
    for (auto section : allMainSections)
      EXPECT_EQ(window.pages()->row(section)->isChecked(), section == c.section) << c.title.toStdString();
  }
}

// A page lives only as long as its section is chosen. Choosing the current section again must not
// rebuild it, while leaving and returning must.
TEST(MainWindow, ChoosingASectionStoresItAndMakesItsPageAfresh) {
  Rig rig;
  MainWindow window(rig.models());
  window.show();
  auto* pages = window.pages();
  test::click(pages->row(MainSection::help));
  EXPECT_EQ(storedSection(rig), "help");
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Help"));
  auto* help = dynamic_cast<HelpPage*>(pages->page());
  ASSERT_NE(help, nullptr);
  // Opens two answers, the first and the sixth, as state that a kept page retains and a new page
  // lacks.
  help->rows()[0]->toggle();
  help->rows()[5]->toggle();
  // Choosing it again keeps the page as it is.
  test::click(pages->row(MainSection::help));
  EXPECT_EQ(pages->page(), help);
  EXPECT_TRUE(help->rows()[0]->isOpen());

  // Away and back: every answer closed again.
  test::click(pages->row(MainSection::general));
  // From here the first help pointer must not be used, because its page has been replaced.
  EXPECT_EQ(storedSection(rig), "general");
  test::click(pages->row(MainSection::help));
  auto* again = dynamic_cast<HelpPage*>(pages->page());
  ASSERT_NE(again, nullptr);
  for (auto* row : again->rows()) EXPECT_FALSE(row->isOpen());

  // The arrow keys move through the sidebar.
  pages->row(MainSection::help)->setFocus();
  // General stands directly above Help, so one step up selects it.
  QTest::keyClick(pages->row(MainSection::help), Qt::Key_Up);
  EXPECT_EQ(pages->section(), MainSection::general);
  QTest::keyClick(pages->row(MainSection::general), Qt::Key_Down);
  // The first Down returns to Help. This second one is pressed on Help itself and must leave the
  // choice there, without wrapping round to the top.
  QTest::keyClick(pages->row(MainSection::help), Qt::Key_Down);
  EXPECT_EQ(pages->section(), MainSection::help);
}

// The badge is the number of saved displays minus those that are live, and disappears at zero.
TEST(MainWindow, TheVirtualDisplaysBadgeCountsSavedDisplaysThatAreNotLive) {
  {
    Rig rig(withAddresses({}, 3));
    MainWindow window(rig.models());
    window.show();
    auto* row = window.pages()->row(MainSection::displays);
    EXPECT_TRUE(test::spinUntil([&] { return row->badgeCount() == 3; }));
    // Brings one of the three saved displays to life, so the badge drops from 3 to 2.
    rig.activate(0);
    EXPECT_TRUE(test::spinUntil([&] { return row->badgeCount() == 2; }));
    EXPECT_TRUE(row->badge()->isVisible());
    EXPECT_EQ(row->badge()->text(), QStringLiteral("2"));
    for (auto section : {MainSection::streaming, MainSection::general, MainSection::help})
      EXPECT_EQ(window.pages()->badgeCount(section), 0);
  }
  {
    Rig rig;
    MainWindow window(rig.models());
    window.show();
    // Waiting for idle matters here: a count of zero is also what the row shows before the models
    // have reported anything.
    ASSERT_TRUE(test::spinUntilIdle());
    EXPECT_EQ(window.pages()->badgeCount(MainSection::displays), 0);
    EXPECT_FALSE(window.pages()->row(MainSection::displays)->badge()->isVisible());
    EXPECT_FALSE(window.pages()->row(MainSection::viewers)->badge()->isVisible());
  }
}

// Follows the toolbar's status through a whole session: off, on without viewers, two viewers, one
// viewer, and off again.
TEST(MainWindow, TheStatusItemShowsSharingItsAddressAndTheConnectedDevices) {
  Rig rig(withAddresses({{"eth0", "192.168.1.20"}}));
  MainWindow window(rig.models());
  window.show();
  auto* status = window.serverStatus();
  ASSERT_TRUE(test::spinUntilIdle());
  EXPECT_EQ(status->dot()->state(), Dot::off);
  EXPECT_EQ(status->statusText()->text(), QStringLiteral("Sharing Off"));
  EXPECT_FALSE(status->viewerCount()->isVisible());
  EXPECT_FALSE(status->address()->isVisible());
  EXPECT_FALSE(status->sharingSwitch()->isOn());

  rig.startSharing();
  // The port is an optional that has a value only while the server runs, so it is read after
  // sharing has started.
  const QString address = QStringLiteral("192.168.1.20:") + QString::number(*rig.server().httpPort());
  EXPECT_TRUE(test::spinUntil([&] { return status->statusText()->text() == QStringLiteral("Sharing On"); }));
  EXPECT_EQ(status->dot()->state(), Dot::on);
  EXPECT_TRUE(status->address()->isVisible());
  EXPECT_EQ(status->address()->text(), address);
  // Selectable text lets the user copy the address into another device's browser or a message.
  EXPECT_TRUE(status->address()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(status->sharingSwitch()->isOn());
  // Sharing alone does not bring up the count; it stays hidden while no viewer is connected.
  EXPECT_FALSE(status->viewerCount()->isVisible());

  auto tablet = rig.connectViewer("Tablet");
  auto phone = rig.connectViewer("Phone");
  // The second viewer's arrival may still be on its way to the window when the first one shows.
  EXPECT_TRUE(test::spinUntil(
      [&] { return status->viewerCount()->isVisible() && status->viewerNumber()->text() == QStringLiteral("2"); }));
  EXPECT_EQ(status->viewerNumber()->text(), QStringLiteral("2"));
  EXPECT_EQ(status->viewerCount()->toolTip(), QStringLiteral("Connected devices: 2"));
  // The sidebar's badge must agree with the toolbar's number, since both show the same viewers.
  EXPECT_EQ(window.pages()->row(MainSection::viewers)->badgeCount(), 2);
  EXPECT_EQ(window.pages()->row(MainSection::viewers)->badge()->text(), QStringLiteral("2"));

  // Leaves the phone connected, so both counts fall from 2 to 1.
  tablet->close();
  EXPECT_TRUE(test::spinUntil([&] { return status->viewerNumber()->text() == QStringLiteral("1"); }));
  EXPECT_EQ(window.pages()->row(MainSection::viewers)->badgeCount(), 1);

  // The phone has not been closed, so the count has to vanish because sharing ended and not
  // because the last viewer left first.
  rig.stopSharing();
  EXPECT_TRUE(test::spinUntil([&] { return status->statusText()->text() == QStringLiteral("Sharing Off"); }));
  EXPECT_EQ(status->dot()->state(), Dot::off);
  EXPECT_FALSE(status->viewerCount()->isVisible());
  EXPECT_FALSE(status->address()->isVisible());
}

// Without a LAN address the page still answers on loopback: the toolbar says it is this computer's only and
// gives that address, as the Sharing page, the menu and the headless run do.
TEST(MainWindow, SharingWithOnlyLoopbackShowsThisComputerOnlyAndTheLoopbackAddress) {
  // The default options give no LAN address, which leaves loopback as the only way in.
  Rig rig;
  MainWindow window(rig.models());
  window.show();
  rig.startSharing();
  auto* status = window.serverStatus();
  EXPECT_TRUE(test::spinUntil([&] { return status->statusText()->text() == QStringLiteral("This Computer Only"); }));
  // A third state beside on and off: the server runs and the switch is on, but other devices
  // cannot reach it.
  EXPECT_EQ(status->dot()->state(), Dot::attention);
  // The tooltip is there only in this limited state; it is empty again once a LAN address is
  // known.
  EXPECT_FALSE(status->statusText()->toolTip().isEmpty());
  EXPECT_TRUE(status->address()->isVisible());
  EXPECT_EQ(status->address()->text(), QStringLiteral("127.0.0.1:") + QString::number(*rig.server().httpPort()));
  EXPECT_TRUE(status->sharingSwitch()->isOn());

  // A LAN address comes (a menu opening reads them again): sharing is on for other devices.
  rig.setAddresses({{"eth0", "10.0.0.7"}});
  rig.server().menuWillOpen();
  EXPECT_TRUE(test::spinUntil([&] { return status->statusText()->text() == QStringLiteral("Sharing On"); }));
  EXPECT_EQ(status->dot()->state(), Dot::on);
  EXPECT_TRUE(status->statusText()->toolTip().isEmpty());
  EXPECT_EQ(status->address()->text(), QStringLiteral("10.0.0.7:") + QString::number(*rig.server().httpPort()));
}

// The switch shows what the server has done, not what was clicked, so it lags behind the click in
// both directions.
TEST(MainWindow, TheSwitchClearsAnOldErrorAndMovesOnlyOnceSharingHasStartedOrStopped) {
  Rig rig(withAddresses({{"eth0", "192.168.1.20"}}));
  MainWindow window(rig.models());
  window.show();
  auto* toggle = window.serverStatus()->sharingSwitch();
  ASSERT_TRUE(test::spinUntilIdle());
  // Plants an error from an earlier attempt, which the click must remove at once and not only
  // after a successful start.
  rig.server().setLastError("Display Sharing: an old failure");
  test::click(toggle);
  EXPECT_EQ(rig.server().lastError(), std::nullopt);
  // Checked before the event loop is run again, while the start is still under way.
  EXPECT_FALSE(toggle->isOn());
  EXPECT_TRUE(test::spinUntil([&] { return toggle->isOn(); }));
  EXPECT_TRUE(rig.server().isRunning());

  test::click(toggle);
  // Stopping has only started.
  EXPECT_TRUE(toggle->isOn());
  EXPECT_TRUE(test::spinUntil([&] { return !toggle->isOn(); }));
  // Once the switch reads off, the server must be fully down, its port gone as well, so that the
  // switch never announces a stop too early.
  EXPECT_FALSE(rig.server().isRunning());
  EXPECT_EQ(rig.server().httpPort(), std::nullopt);
}

// The button works from any page by changing the section first, then asking that page for its
// sheet.
TEST(MainWindow, AddDisplayGoesToVirtualDisplaysAndAsksForTheNewDisplaySheetFromAnyPage) {
  {
    Rig rig;
    // Starts away from Virtual Displays, so the change of section is really exercised.
    rig.settings().set(kMainSectionKey, "help");
    MainWindow window(rig.models());
    window.show();
    ASSERT_NE(window.addDisplayButton(), nullptr);
    EXPECT_EQ(window.addDisplayButton()->text(), QStringLiteral("Add Display\u2026"));
    EXPECT_FALSE(window.pages()->choosingPreset());
    test::click(window.addDisplayButton());
    EXPECT_EQ(window.pages()->section(), MainSection::displays);
    // The jump is stored like a click in the sidebar, so the window would open on this page next
    // time.
    EXPECT_EQ(storedSection(rig), "displays");
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Virtual Displays"));
    EXPECT_TRUE(window.pages()->choosingPreset());
  }
  {
    Rig::Options options;
    // Where displays cannot be added, the button is not created at all, rather than shown
    // disabled, and the window has no tool button left.
    options.canAddDisplays = false;
    Rig rig(options);
    MainWindow window(rig.models());
    EXPECT_EQ(window.addDisplayButton(), nullptr);
    EXPECT_EQ(window.findChildren<QToolButton*>().size(), 0);
  }
}

// Setup and pages replace each other: while one exists, the accessor for the other returns null.
TEST(MainWindow, WhileTheSetupRunsOnlyTheSetupShowsInASmallFixedWindowAndItsEndBringsThePagesBack) {
  Rig::Options options;
  options.setupStep = "finished";
  Rig rig(options);
  // Stored before the setup ends, to show that running the setup does not overwrite the remembered
  // section.
  rig.settings().set(kMainSectionKey, "general");
  MainWindow window(rig.models());
  window.show();
  ASSERT_TRUE(test::spinUntilIdle());
  ASSERT_NE(window.onboarding(), nullptr);
  EXPECT_EQ(window.pages(), nullptr);
  // Searches the whole widget tree, because pages that were built but hidden would escape a check
  // of pages() alone.
  for (auto* child : window.findChildren<QWidget*>()) {
    EXPECT_EQ(dynamic_cast<MainPages*>(child), nullptr);
    EXPECT_EQ(dynamic_cast<SidebarRow*>(child), nullptr);
  }
  EXPECT_FALSE(window.toolbar()->isVisible());
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Vellumar Redozo"));
  EXPECT_EQ(window.onboarding()->size(), QSize(540, 420));
  EXPECT_EQ(window.size(), QSize(540, 420));
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(window.minimumSize(), window.maximumSize());

  auto buttons = window.onboarding()->buttons();
  ASSERT_EQ(buttons.size(), 1u);
  test::click(buttons.back());
  // The step is empty as soon as the button is clicked, but the window swaps its content later,
  // hence the wait that follows.
  EXPECT_EQ(rig.onboarding().step(), std::nullopt);
  EXPECT_TRUE(test::spinUntil([&] { return window.pages() != nullptr; }));
  ASSERT_TRUE(test::spinUntilIdle());
  EXPECT_EQ(window.onboarding(), nullptr);
  EXPECT_TRUE(window.toolbar()->isVisible());
  EXPECT_EQ(window.size(), QSize(1080, 720));
  // The fixed size must be lifted with the setup, or the pages would be stuck in a window that
  // cannot be resized.
  EXPECT_NE(window.minimumSize(), window.maximumSize());
  EXPECT_GE(window.pages()->minimumWidth(), 860);
  EXPECT_GE(window.pages()->minimumHeight(), 580);
  // The stored section comes back with the pages.
  EXPECT_EQ(window.pages()->section(), MainSection::general);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Permissions"));
  // The end is written to the settings as "done", which differs from "finished", the name of the
  // setup's last step.
  auto stored = rig.settings().value(Onboarding::kStepKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "done");
}

// Room for the address and the viewer count must be reserved from the start, otherwise the switch
// would slide away under the pointer as sharing comes on.
TEST(MainWindow, NothingInTheToolbarMovesWhenTheStatusChanges) {
  Rig rig(withAddresses({{"eth0", "192.168.1.20"}}));
  MainWindow window(rig.models());
  window.show();
  auto* status = window.serverStatus();
  ASSERT_TRUE(test::spinUntilIdle());
  // Measures afresh at each call, in the window's coordinates, so a shift of any parent widget
  // counts as movement too.
  const auto places = [&] {
    return std::vector<QRect>{
        QRect(window.addDisplayButton()->mapTo(&window, QPoint(0, 0)), window.addDisplayButton()->size()),
        QRect(status->mapTo(&window, QPoint(0, 0)), status->size()),
        QRect(status->sharingSwitch()->mapTo(&window, QPoint(0, 0)), status->sharingSwitch()->size())};
  };
  const auto off = places();
  rig.startSharing();
  EXPECT_TRUE(test::spinUntil([&] { return status->address()->isVisible(); }));
  EXPECT_EQ(places(), off) << "Sharing On with its address";
  rig.connectKeptViewer("Tablet");
  EXPECT_TRUE(test::spinUntil([&] { return status->viewerCount()->isVisible(); }));
  EXPECT_EQ(places(), off) << "with a viewer count";
  // The count reads at a glance: as large as the status text beside it, and at 4.5 : 1.
  EXPECT_GE(status->viewerNumber()->font().pixelSize(), textFont(TextStyle::callout).pixelSize());
  // Compares the number's text colour with the toolbar's background, the surface it is read
  // against.
  EXPECT_GE(contrastRatio(status->viewerNumber()->palette().color(QPalette::WindowText),
                          window.toolbar()->palette().color(QPalette::Window)),
            kMinimumTextContrast);
  // Moves the title from Display Sharing, the default section, to the much shorter Help, which
  // would pull the items along if they followed its width.
  window.pages()->select(MainSection::help);
  ASSERT_TRUE(test::spinUntilIdle());
  EXPECT_EQ(places(), off) << "with another title";
}

// Compares pictures of one row in three situations: chosen by click, chosen by code without focus,
// and focused by keyboard.
TEST(MainWindow, AClickedSidebarRowIsMarkedOnlyAsChosen) {
  Rig rig;
  MainWindow window(rig.models());
  window.show();
  ASSERT_TRUE(test::spinUntilIdle());
  auto* pages = window.pages();
  test::click(pages->row(MainSection::help));
  ASSERT_TRUE(test::spinUntilIdle());
  ASSERT_EQ(pages->section(), MainSection::help);
  const QImage clicked = pages->row(MainSection::help)->grab().toImage();
  // The same row chosen without a click (and so without focus) looks the same: no ring beside the fill.
  pages->row(MainSection::general)->setFocus(Qt::OtherFocusReason);
  pages->select(MainSection::general);
  pages->select(MainSection::help);
  ASSERT_TRUE(test::spinUntilIdle());
  // Confirms the setup of the comparison: with focus still on Help, equal pictures would prove
  // nothing.
  EXPECT_FALSE(pages->row(MainSection::help)->hasFocus());
  EXPECT_EQ(pages->row(MainSection::help)->grab().toImage(), clicked);
  // Reached by Tab, a row is ringed.
  pages->row(MainSection::help)->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(test::spinUntilIdle());
  EXPECT_NE(pages->row(MainSection::help)->grab().toImage(), clicked);
}

// The close button's own case (a window manager's close) runs on the private Xorg (TrayIcon).
TEST(MainWindow, TheApplicationsOwnCloseGoesThroughEvenWhereTheCloseButtonMinimises) {
  // Runs with the option on and off, since an application's own close must succeed in either case.
  for (bool minimises : {true, false}) {
    Rig rig;
    MainWindow window(rig.models());
    window.setCloseMinimises(minimises);
    window.show();
    ASSERT_TRUE(test::spinUntil([&] { return window.isVisible(); }));
    // What the application's quit does to every window: refused, it would cancel the quit.
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
  }
}

}  // namespace
}  // namespace jx::ui
