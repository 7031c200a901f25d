// The tray menu drawn from the rig's real models: what it says is legible, its items act on the models, and
// the menu is rebuilt after an action's handler, never inside it.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/PairedDevice.h"
#include "sharing/ServerController.h"
#include "ui/MenuRenderer.h"
#include "ui/UiTestSupport.h"

namespace jx::ui {
namespace {

using namespace std::chrono_literals;
using Rig = test::WindowRig;

double luminance(const QColor& color) {
  auto channel = [](double value) {
    value /= 255.0;
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(color.red()) + 0.7152 * channel(color.green()) + 0.0722 * channel(color.blue());
}

double contrast(const QColor& a, const QColor& b) {
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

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
  EXPECT_TRUE(accepts(*port));
  EXPECT_TRUE(test::spinUntil([&] { return menu.find({"New Pairing Code"}) != nullptr; }));

  for (auto* action : menu.menu().actions())
    if (action->text() == "Display Sharing" && action->isCheckable()) toggle = action;
  EXPECT_TRUE(toggle->isChecked());
  toggle->trigger();
  ASSERT_TRUE(test::spinUntil([&] { return !menu.rig.server().isRunning(); }));
  EXPECT_FALSE(accepts(*port));
  EXPECT_TRUE(test::spinUntil([&] { return menu.find({"New Pairing Code"}) == nullptr; }));
}

TEST(TrayMenu, ThePairingCodeIsLegibleAndANewCodeShowsAtOnce) {
  MenuRig menu;
  menu.rig.startSharing();
  QAction* code = nullptr;
  ASSERT_TRUE(test::spinUntil([&] { return (code = menu.find({"Pairing code: 482 913"})) != nullptr; }));
  // Information is an enabled item in the normal text colour, never a disabled grey one.
  EXPECT_TRUE(code->isEnabled());
  const auto palette = menu.menu().palette();
  EXPECT_GE(contrast(palette.color(QPalette::Active, QPalette::WindowText),
                     palette.color(QPalette::Active, QPalette::Window)),
            4.5);
  auto* address = menu.find({"No network connection"});
  ASSERT_NE(address, nullptr);
  EXPECT_TRUE(address->isEnabled());

  menu.find({"New Pairing Code"})->trigger();
  EXPECT_TRUE(test::spinUntil([&] {
    for (auto* action : menu.menu().actions())
      if (action->text().startsWith("Pairing code: ") && action->text() != "Pairing code: 482 913") return true;
    return false;
  }));
  EXPECT_NE(menu.rig.server().pin(), "482913");
}

TEST(TrayMenu, ChoicesStoreThroughTheModelsAndWebRTCItemsAppearAtOnce) {
  Rig::Options options;
  options.addresses = {{"eth0", "192.168.1.20"}};
  MenuRig menu(options);
  menu.rig.startSharing();
  ASSERT_TRUE(test::spinUntil([&] { return menu.find({"Copy Address"}) != nullptr; }));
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
  EXPECT_TRUE(findMenuAction(menu, {"Display Sharing: the port is taken"})->isEnabled());

  auto* quit = findMenuAction(menu, {"Quit"});
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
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
