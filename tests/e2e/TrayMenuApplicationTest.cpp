// The tray menu of the real application, made in this process on the private Xorg as main() makes it (its
// sharing controller, X11 platform and Qt desktop), in a private network where the fixed ports are its own
// and one LAN address exists: its items switch sharing, copy the address onto the X CLIPBOARD, renew the
// pairing code, add a virtual display that xrandr then lists, and remember a device's frame rate in its file.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "app/AppEnvironment.h"
#include "app/AppShell.h"
#include "app/QtDesktop.h"
#include "app/QtMainActor.h"
#include "core/Json.h"
#include "support/Chromium.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"
#include "ui/MenuRenderer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A command that talks to this process's X clients (xclip asks the clipboard's owner, which is us): run
// while the event loop turns.
test::CommandResult runWhileSpinning(const std::string& command) {
  auto result = std::async(std::launch::async, [command] { return test::runCommand(command); });
  spinUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 15s);
  return result.get();
}

std::set<std::string> listeningPorts() {
  std::set<std::string> ports;
  const auto listed = test::runCommand("ss -Hltn").output;
  for (const char* port : {"8377", "8378", "8379", "8380", "8381"})
    if (listed.find(":" + std::string(port) + " ") != std::string::npos) ports.insert(port);
  return ports;
}

QAction* sharingSwitch(QMenu& menu) {
  for (auto* action : menu.actions())
    if (action->text() == "Display Sharing" && action->isCheckable()) return action;
  return nullptr;
}

QString pairingLine(QMenu& menu) {
  for (auto* action : menu.actions())
    if (action->text().startsWith("Pairing code: ")) return action->text();
  return {};
}

TEST(TrayMenuApplication, ItsItemsActOnTheRealApplication) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  // One LAN address in this network, so sharing has an address to show and copy.
  const auto link = test::runCommand(
      "ip link add eth0 type veth peer name jx1 && ip link set jx1 up && ip link set eth0 up && "
      "ip route add default dev eth0 && ip addr add 10.77.0.1/24 dev eth0");
  ASSERT_EQ(link.exitCode, 0) << link.output;
  auto& xorg = test::XorgServer::shared();
  test::TempFolder home;
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("DISPLAY", xorg.display().c_str(), 1);
  // The application as a user runs it, not the models' test mode.
  ::unsetenv("JX_TEST_RUNNER");
  std::filesystem::create_directories(home.path() / "config" / "com.quillfen.jx");
  std::ofstream(home.path() / "config" / "com.quillfen.jx" / "defaults.json") << R"({"setupStep": "done"})";

  int argc = 1;
  char name[] = "vellumar-redozo";
  char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QtMainActor actor;
  std::optional<AppEnvironment> app;
  app.emplace(
      actor, std::nullopt, [] {},
      AppEnvironment::Desktop{.copyText = desktop::copyText,
                              .chooseFilesToSend = desktop::chooseFilesToSend,
                              .chooseReceiveFolder = desktop::chooseReceiveFolder});
  std::optional<AppShell> shell;
  shell.emplace(*app, [] {});
  QMenu& menu = *shell->menu();
  auto& controller = app->controller();

  // "Display Sharing" opens the five ports.
  ASSERT_TRUE(spinUntil([&] { return sharingSwitch(menu) != nullptr; }));
  EXPECT_FALSE(sharingSwitch(menu)->isChecked());
  EXPECT_EQ(listeningPorts(), std::set<std::string>{});
  sharingSwitch(menu)->trigger();
  ASSERT_TRUE(spinUntil([&] { return listeningPorts().size() == 5; }))
      << test::runCommand("ss -Hltn").output << controller.lastError().value_or("");
  ASSERT_TRUE(spinUntil([&] { return sharingSwitch(menu)->isChecked(); }));

  // "Copy Address" puts the address on the X CLIPBOARD.
  ASSERT_TRUE(spinUntil([&] { return ui::findMenuAction(menu, {"Copy Address"}) != nullptr; }));
  EXPECT_NE(ui::findMenuAction(menu, {"http://10.77.0.1:8377/"}), nullptr);
  ui::findMenuAction(menu, {"Copy Address"})->trigger();
  const auto clipboard = runWhileSpinning("xclip -o -selection clipboard");
  EXPECT_EQ(clipboard.output, "http://10.77.0.1:8377/") << clipboard.exitCode;

  // "New Pairing Code" changes the code the menu shows.
  const QString before = pairingLine(menu);
  ASSERT_FALSE(before.isEmpty());
  ui::findMenuAction(menu, {"New Pairing Code"})->trigger();
  EXPECT_TRUE(spinUntil([&] { return !pairingLine(menu).isEmpty() && pairingLine(menu) != before; }))
      << before.toStdString();
  EXPECT_EQ(pairingLine(menu), "Pairing code: " + QString::fromStdString(controller.pinDisplayText()));

  // "Add Display › Standard (Recommended) › 1920 × 1080  1080p" (in the "Common Sizes" section) adds an output.
  auto* preset = ui::findMenuAction(menu, {"Add Display", "Standard (Recommended)", "1920 \u00D7 1080  1080p"});
  ASSERT_NE(preset, nullptr);
  preset->trigger();
  const std::regex added(R"(DUMMY[1-9][0-9]* connected (primary )?1920x1080\+)");
  EXPECT_TRUE(spinUntil([&] {
    auto listed = xorg.run("xrandr");
    return listed.exitCode == 0 && std::regex_search(listed.output, added);
  })) << xorg.run("xrandr").output
      << controller.manager().lastError.get().value_or("");
  ASSERT_TRUE(spinUntil([&] { return ui::findMenuAction(menu, {"Remove All Displays"}) != nullptr; }));

  // A WebRTC browser's frame rate, chosen in its device submenu, is remembered in "viewer-limits.json".
  controller.webRTC().setIsEnabled(true);
  DisplayMenuModels models{.mainActor = actor, .server = controller, .loginItem = app->loginItem()};
  auto state = readDisplayMenuState(models);
  ClientSummary browser;
  browser.name = "Work Mac";
  browser.address = "10.77.0.9";
  browser.usesWebRTC = true;
  browser.device = "device-41";
  state.clients = {{browser, std::nullopt}};
  const auto tree = buildDisplayMenu(state, &models);
  const auto* thirty = findMenuItem(tree, {"Work Mac \u00B7 10.77.0.9", "Frame Rate", "30 fps"});
  ASSERT_NE(thirty, nullptr);
  thirty->action();
  const auto limitsFile = home.path() / "data" / "com.quillfen.jx" / "viewer-limits.json";
  ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(limitsFile); })) << limitsFile;
  const auto limits = json::Json::parse(test::readFile(limitsFile));
  EXPECT_NE(limits.dump().find("device-41"), std::string::npos) << limits.dump();
  EXPECT_NE(limits.dump().find("30"), std::string::npos) << limits.dump();

  // "Display Sharing" again closes them.
  sharingSwitch(menu)->trigger();
  EXPECT_TRUE(spinUntil([&] { return listeningPorts().empty(); })) << test::runCommand("ss -Hltn").output;
  EXPECT_TRUE(spinUntil([&] { return !sharingSwitch(menu)->isChecked(); }));

  bool down = false;
  app->quit([&] { down = true; });
  EXPECT_TRUE(spinUntil([&] { return down; }, 10s));
  spinUntil([&] { return app->isIdle(); }, 3s);
  shell.reset();
  app.reset();
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

}  // namespace
}  // namespace jx
