// The tray menu drawn from the rig's real models: what it says is legible, its items act on the models, and
// the menu is rebuilt after an action's handler, never inside it.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QTest>

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/PairedDevice.h"
#include "sharing/ServerController.h"
#include "ui/MainWindow.h"
#include "ui/MenuRenderer.h"
#include "ui/UiTestSupport.h"

namespace jx::ui {
namespace {

using namespace std::chrono_literals;
using Rig = test::WindowRig;

struct MenuRig {
  Rig rig;
  std::vector<std::string> opened;
  DisplayMenuPresenter presenter;

  explicit MenuRig(Rig::Options options = {})
      : rig(std::move(options)),
        presenter(rig.actor(),
                  DisplayMenuModels{.mainActor = rig.actor(),
                                    .server = rig.server(),
                                    .loginItem = rig.loginItem(),
                                    .bridgeAvailable = true,
                                    .openURL = [this](const std::string& url) { opened.push_back(url); }}) {}
  QMenu& menu() { return *presenter.menu(); }
  QAction* find(const std::vector<QString>& path) { return findMenuAction(menu(), path); }
  // Sharing on, and shown in the menu with its LAN address (the rig made with lanAddress()).
  void startSharingOnTheLAN() {
    rig.startSharing();
    ASSERT_TRUE(test::spinUntil([&] { return find({"Copy Address"}) != nullptr; }));
  }
  static Rig::Options lanAddress() {
    Rig::Options options;
    options.addresses = {{"eth0", "192.168.1.20"}};
    return options;
  }
};

TEST(TrayMenu, TheSharingSwitchOpensAndClosesThePortsAndTheMenuFollows) {
  MenuRig menu;
  auto* sharing = menu.find({"Display Sharing"});
  // The header comes first and is disabled; the switch is the checkable item of the same title.
  ASSERT_NE(sharing, nullptr);
  EXPECT_FALSE(sharing->isEnabled());
  QAction* toggle = nullptr;
  for (auto* action : menu.menu().actions())
    if (action->text() == "Display Sharing" && action->isCheckable()) toggle = action;
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isChecked());
  QPointer<QAction> alive = toggle;
  toggle->trigger();
  // The handler has returned and the action is still there: the rebuild comes afterwards.
  EXPECT_FALSE(alive.isNull());
  ASSERT_TRUE(test::spinUntil([&] { return menu.rig.server().isRunning(); }));
  const auto port = menu.rig.server().httpPort();
  ASSERT_TRUE(port);
  EXPECT_TRUE(test::acceptsOnLoopback(*port));
  EXPECT_TRUE(test::spinUntil([&] { return menu.find({"New Pairing Code"}) != nullptr; }));

  for (auto* action : menu.menu().actions())
    if (action->text() == "Display Sharing" && action->isCheckable()) toggle = action;
  EXPECT_TRUE(toggle->isChecked());
  toggle->trigger();
  ASSERT_TRUE(test::spinUntil([&] { return !menu.rig.server().isRunning(); }));
  EXPECT_FALSE(test::acceptsOnLoopback(*port));
  EXPECT_TRUE(test::spinUntil([&] { return menu.find({"New Pairing Code"}) == nullptr; }));
}

// Only loopback here: the menu gives the page's loopback address as this computer's only, with Open and without
// Copy, and every information row reads (the picture's check measures each row's text as drawn).
TEST(TrayMenu, ThePairingCodeAndTheLoopbackAddressAreLegibleAndANewCodeShowsAtOnce) {
  MenuRig menu;
  menu.rig.startSharing();
  QAction* code = nullptr;
  ASSERT_TRUE(test::spinUntil([&] { return (code = menu.find({"Pairing code: 482 913"})) != nullptr; }));
  EXPECT_TRUE(isInformation(code));
  const auto page = "http://127.0.0.1:" + std::to_string(*menu.rig.server().httpPort()) + "/";
  ASSERT_NE(menu.find({QString::fromStdString(page)}), nullptr) << page;
  EXPECT_TRUE(isInformation(menu.find({QString::fromStdString(page)})));
  EXPECT_NE(menu.find({"This computer only: no address on the local network"}), nullptr);
  EXPECT_EQ(menu.find({"Copy Address"}), nullptr);
  menu.find({"Open on This Computer"})->trigger();
  EXPECT_EQ(menu.opened, std::vector<std::string>{page});
  test::snapshot(menu.menu(), "tray-menu-this-computer-only");

  menu.find({"New Pairing Code"})->trigger();
  EXPECT_TRUE(test::spinUntil([&] {
    for (auto* action : menu.menu().actions())
      if (action->text().startsWith("Pairing code: ") && action->text() != "Pairing code: 482 913") return true;
    return false;
  }));
  EXPECT_NE(menu.rig.server().pin(), "482913");
}

// Every action of the menu and its submenus, depth first.
std::vector<QAction*> allActions(const QMenu& menu) {
  std::vector<QAction*> all;
  for (auto* action : menu.actions()) {
    if (action->isSeparator()) continue;
    all.push_back(action);
    if (action->menu()) {
      auto below = allActions(*action->menu());
      all.insert(all.end(), below.begin(), below.end());
    }
  }
  return all;
}

// The address, "Pairing code: …", "Anyone on the same network…" and "No Devices Connected" say something; they
// are no commands: the pointer on one highlights nothing, and a click on one leaves the menu open and does
// nothing, while a command beside them highlights and runs.
TEST(TrayMenu, InformationRowsAreNeitherHighlightedNorCommands) {
  MenuRig menu(MenuRig::lanAddress());
  menu.startSharingOnTheLAN();
  menu.rig.server().setRequiresPairing(false);
  menu.rig.server().control().setAllowsControl(true);
  const QString address = QString::fromStdString(*menu.rig.server().serverURL());
  const std::vector<QString> rows{address, "Anyone on the same network can view shared displays",
                                  "Pairing code to control: 482 913", "No Devices Connected", "Display Sharing"};
  ASSERT_TRUE(test::spinUntil([&] { return menu.find({rows[1]}) != nullptr; }));
  QMenu& shown = menu.menu();
  shown.popup(QPoint(0, 0));
  ASSERT_TRUE(test::spinUntil([&] { return shown.isVisible(); }));
  test::snapshot(shown, "tray-menu-information-rows");
  int ran = 0;
  QObject::connect(&shown, &QMenu::triggered, [&ran](QAction*) { ++ran; });

  for (const auto& title : rows) {
    // The header "Display Sharing" comes first; the switch of the same title after it.
    QAction* row = nullptr;
    for (auto* action : shown.actions())
      if (action->text() == title && !action->isCheckable()) row = action;
    ASSERT_NE(row, nullptr) << title.toStdString();
    EXPECT_TRUE(isInformation(row)) << title.toStdString();
    const QPoint centre = shown.actionGeometry(row).center();
    const QImage before = shown.grab(shown.actionGeometry(row)).toImage();
    QTest::mouseMove(&shown, centre);
    ASSERT_TRUE(test::spinUntilIdle());
    EXPECT_NE(shown.activeAction(), row) << title.toStdString();
    EXPECT_EQ(shown.grab(shown.actionGeometry(row)).toImage(), before) << title.toStdString() << " is highlighted";
    QTest::mouseClick(&shown, Qt::LeftButton, {}, centre);
    ASSERT_TRUE(test::spinUntilIdle());
    EXPECT_TRUE(shown.isVisible()) << "a click on \"" << title.toStdString() << "\" closed the menu";
    EXPECT_EQ(ran, 0) << title.toStdString();
  }

  // A command is highlighted under the pointer and runs on a click, which closes the menu.
  auto* open = menu.find({"Open on This Computer"});
  const QPoint centre = shown.actionGeometry(open).center();
  QTest::mouseMove(&shown, centre);
  EXPECT_TRUE(test::spinUntil([&] { return shown.activeAction() == open; }));
  QTest::mouseClick(&shown, Qt::LeftButton, {}, centre);
  EXPECT_TRUE(test::spinUntil([&] { return !shown.isVisible(); }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(menu.opened, std::vector<std::string>{address.toStdString()});
}

// A shortcut the menu shows is one that works: in a window's menu bar each shown key, pressed in the window, runs
// its item; in the tray, where the tray host takes the keys, the menu shows none, and the window keeps the quit
// key itself.
TEST(TrayMenu, NoShortcutIsShownThatDoesNotWork) {
  int quits = 0;
  Rig rig;
  DisplayMenuPresenter presenter(rig.actor(), DisplayMenuModels{.mainActor = rig.actor(),
                                                                .server = rig.server(),
                                                                .loginItem = rig.loginItem(),
                                                                .quit = [&] { ++quits; }});
  MainWindow window(rig.models());
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_TRUE(test::spinUntilIdle());

  // In the tray: no key shown anywhere in the menu.
  ASSERT_EQ(presenter.place(), MenuPlace::tray);
  window.carryMenu(nullptr);
  for (auto* action : allActions(*presenter.menu())) {
    EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
    EXPECT_FALSE(action->text().contains('\t')) << action->text().toStdString();
  }
  // The window's own quit key.
  QTest::keySequence(&window, QKeySequence(QStringLiteral("Ctrl+Q")));
  EXPECT_EQ(rig.quits(), 1);
  EXPECT_EQ(quits, 0);

  // In the window's menu bar: every key shown runs its item from the window.
  presenter.setPlace(MenuPlace::menuBar);
  window.carryMenu(presenter.menu());
  ASSERT_TRUE(test::spinUntilIdle());
  int shownKeys = 0;
  for (auto* action : allActions(*presenter.menu())) {
    if (action->shortcut().isEmpty()) continue;
    ++shownKeys;
    int triggered = 0;
    auto connection = QObject::connect(action, &QAction::triggered, [&triggered] { ++triggered; });
    QTest::keySequence(&window, action->shortcut());
    EXPECT_EQ(triggered, 1) << action->text().toStdString() << " shows " << action->shortcut().toString().toStdString()
                            << ", which does nothing";
    QObject::disconnect(connection);
  }
  EXPECT_EQ(shownKeys, 1) << "Quit's Ctrl+Q";
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(rig.quits(), 1) << "the window's own key stood aside";
}

TEST(TrayMenu, ChoicesStoreThroughTheModelsAndWebRTCItemsAppearAtOnce) {
  MenuRig menu(MenuRig::lanAddress());
  menu.startSharingOnTheLAN();
  const auto url = menu.rig.server().serverURL();
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("http://192.168.1.20:")) << *url;
  EXPECT_NE(menu.find({QString::fromStdString(*url)}), nullptr) << "the address line";
  menu.find({"Open on This Computer"})->trigger();
  EXPECT_EQ(menu.opened, (std::vector<std::string>{*menu.rig.server().serverURL()}));

  menu.rig.server().webRTC().setIsEnabled(false);
  ASSERT_TRUE(test::spinUntil([&] { return menu.find({"WebRTC Codec"}) == nullptr; }));
  menu.find({"Efficient Streaming (WebRTC)"})->trigger();
  EXPECT_TRUE(menu.rig.server().webRTC().isEnabled());
  ASSERT_TRUE(test::spinUntil([&] { return menu.find({"WebRTC Codec"}) != nullptr; }));
  menu.find({"WebRTC Codec", "VP8 (Software)"})->trigger();
  EXPECT_EQ(menu.rig.server().webRTC().codec(), WebRTCCodec::vp8);
  ASSERT_TRUE(test::spinUntil([&] { return !menu.find({"WebRTC Display Quality"})->isEnabled(); }));
  EXPECT_EQ(menu.find({"WebRTC Maximum Bitrate", "50 Mbps"}), nullptr);

  menu.find({"JPEG Maximum Bitrate", "20 Mbps"})->trigger();
  EXPECT_EQ(menu.rig.server().coordinator().storedJPEGMaxBitrate(), 20);
  // The rebuilt choice marks the stored value alone.
  ASSERT_TRUE(test::spinUntil([&] { return !menu.find({"JPEG Maximum Bitrate", "No Limit"})->isChecked(); }));
  EXPECT_TRUE(menu.find({"JPEG Maximum Bitrate", "20 Mbps"})->isChecked());
  menu.find({"JPEG Maximum Bitrate", "No Limit"})->trigger();
  EXPECT_EQ(menu.rig.server().coordinator().storedJPEGMaxBitrate(), std::nullopt);

  // Choosing the marked entry again changes nothing, and its mark stays.
  auto* marked = menu.find({"JPEG Frame Rate", "30 fps"});
  ASSERT_TRUE(marked && marked->isChecked());
  marked->trigger();
  ASSERT_TRUE(test::spinUntilIdle());
  EXPECT_TRUE(menu.find({"JPEG Frame Rate", "30 fps"})->isChecked());

  menu.find({"Require Pairing Code"})->trigger();
  EXPECT_FALSE(menu.rig.server().requiresPairing());
  EXPECT_TRUE(
      test::spinUntil([&] { return menu.find({"Anyone on the same network can view shared displays"}) != nullptr; }));
  test::snapshot(menu.menu(), "tray-menu-sharing");
}

TEST(TrayMenu, ADeviceFrameRateIsRememberedByTheFeed) {
  MenuRig menu;
  menu.rig.startSharing();
  auto& feed = menu.rig.server().webRTC();
  feed.setIsEnabled(true);
  DisplayMenuModels models{
      .mainActor = menu.rig.actor(), .server = menu.rig.server(), .loginItem = menu.rig.loginItem()};
  auto state = readDisplayMenuState(models);
  ClientSummary browser;
  browser.name = "Work Mac";
  browser.address = "10.0.0.7";
  browser.usesWebRTC = true;
  browser.device = "device-7";
  state.clients = {{browser, std::nullopt}};
  const auto tree = buildDisplayMenu(state, &models);
  const auto* thirty = findMenuItem(tree, {"Work Mac \u00B7 10.0.0.7", "Frame Rate", "30 fps"});
  ASSERT_NE(thirty, nullptr);
  thirty->action();
  EXPECT_EQ(feed.viewerLimits().at("device-7"), (ViewerLimits{.name = "Work Mac", .frameRate = 30}));
}

TEST(TrayMenu, TheErrorLineShowsTheFirstModelsErrorAndQuitEndsTheApplication) {
  int quits = 0;
  Rig rig;
  DisplayMenuPresenter presenter(
      rig.actor(),
      DisplayMenuModels{
          .mainActor = rig.actor(), .server = rig.server(), .loginItem = rig.loginItem(), .quit = [&] { ++quits; }});
  QMenu& menu = *presenter.menu();
  rig.server().setLastError("Display Sharing: the port is taken");
  rig.server().manager().lastError.set("The display could not be made.");
  // The manager's text first; once it is gone, the sharing controller's.
  EXPECT_TRUE(test::spinUntil([&] { return findMenuAction(menu, {"The display could not be made."}) != nullptr; }));
  EXPECT_EQ(findMenuAction(menu, {"Display Sharing: the port is taken"}), nullptr);
  rig.server().manager().lastError.set(std::nullopt);
  EXPECT_TRUE(test::spinUntil([&] { return findMenuAction(menu, {"Display Sharing: the port is taken"}) != nullptr; }));
  EXPECT_TRUE(isInformation(findMenuAction(menu, {"Display Sharing: the port is taken"})));

  auto* quit = findMenuAction(menu, {"Quit"});
  ASSERT_NE(quit, nullptr);
  quit->trigger();
  EXPECT_EQ(quits, 1);
}

TEST(TrayMenu, StoredFilesLeftAsTheyWereAreNamedWhenThereIsNoOtherError) {
  Rig::Options options;
  options.dataReader = test::failingReader(EIO, std::string(PairedDeviceStore::kFileName), "cannot read");
  MenuRig rig(std::move(options));
  const QString brief = QStringLiteral("Paired devices could not be read: changes are not saved in this run");
  EXPECT_TRUE(test::spinUntil([&] { return rig.find({brief}) != nullptr; }));
  test::snapshot(rig.menu(), "tray-menu-stored-files-kept");
  rig.rig.server().setLastError("Display Sharing: the port is taken");
  EXPECT_TRUE(test::spinUntil([&] { return rig.find({"Display Sharing: the port is taken"}) != nullptr; }));
  EXPECT_EQ(rig.find({brief}), nullptr);
}

}  // namespace
}  // namespace jx::ui
