// The application binary's life as a user sees it, in a private network where its fixed ports are its own:
// a signal quits it in order, a second launch brings the first one's window up, a launch at login keeps the
// window closed, and without a tray the window is there at start.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "displays/DisplayStore.h"
#include "platform/media/BgraImage.h"
#include "platform/x11/XShmScreenGrabber.h"
#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// The application's main window on the X server: its top-level window with a class, whose title is the
// application's name or ends with it (after the page's title).
std::optional<std::string> mainWindowId(const test::XorgServer& xorg) {
  static const std::regex window(R"((0x[0-9a-f]+) "([^"]*)Vellumar Redozo": \("vellumar-redozo")");
  const auto tree = xorg.run("xwininfo -root -tree").output;
  std::smatch found;
  if (!std::regex_search(tree, found, window)) return std::nullopt;
  return found[1].str();
}

// The main window's map state: "IsViewable", "IsUnMapped", or empty when there is none.
std::string mainWindowState(const test::XorgServer& xorg) {
  static const std::regex state(R"(Map State: (\w+))");
  const auto window = mainWindowId(xorg);
  if (!window) return {};
  const auto info = xorg.run("xwininfo -id " + *window).output;
  std::smatch found;
  if (!std::regex_search(info, found, state)) return {};
  return found[1];
}

struct WindowGeometry {
  std::string title;
  DisplayRect frame;
};

// The main window's title and where it lies on the root window.
std::optional<WindowGeometry> mainWindowGeometry(const test::XorgServer& xorg) {
  const auto window = mainWindowId(xorg);
  if (!window) return std::nullopt;
  const auto info = xorg.run("xwininfo -id " + *window).output;
  std::smatch found;
  WindowGeometry geometry;
  if (std::regex_search(info, found, std::regex(R"re(Window id: 0x[0-9a-f]+ "([^"]*)")re"))) geometry.title = found[1];
  auto number = [&](const char* label) -> std::int64_t {
    std::smatch value;
    if (!std::regex_search(info, value, std::regex(std::string(label) + R"(:\s+(-?\d+))"))) return 0;
    return std::stoll(value[1]);
  };
  geometry.frame = {number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                    number("Height")};
  return geometry;
}

// Sharing has started: its listeners are up, the file links' among them.
bool sharingListens() {
  auto listening = test::runCommand("ss -Hltn").output;
  for (const char* port : {":8377 ", ":8378 ", ":8379 ", ":8380 ", ":8381 "})
    if (listening.find(port) == std::string::npos) return false;
  return true;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Sharing starts at launch only once the first-run setup is behind the user.
void setUpDone(const test::AppProcess& app) {
  std::ofstream(app.settingsFolder() / "defaults.json") << R"({"setupStep": "done"})";
}

// xrandr may fail while the application changes a mode under it: that reads as "not yet".
bool virtualDisplayOn(const test::XorgServer& xorg) {
  auto listed = xorg.run("xrandr");
  return listed.exitCode == 0 &&
         std::regex_search(listed.output, std::regex(R"(DUMMY[1-9][0-9]* connected (primary )?\d+x\d+\+)"));
}

struct QuitCase {
  int signal;
  bool headless;
};

class ApplicationQuitTest : public ::testing::TestWithParam<QuitCase> {};

TEST_P(ApplicationQuitTest, ASignalStopsSharingAndSwitchesTheDisplayOffWithinSixSeconds) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  test::AppProcess app;
  setUpDone(app);
  VirtualDisplayConfiguration saved;
  test::DeterministicRandom random(3);
  saved.id = Uuid::random(random);
  saved.name = "Panel";
  saved.width = 1024;
  saved.height = 768;
  DisplayStore(DataFolder(app.dataFolder()), log::logger("store")).save({saved});
  test::AppProcess::Options options{.display = xorg.display()};
  options.arguments = GetParam().headless ? std::vector<std::string>{"--headless"} : std::vector<std::string>{};
  app.start(options);

  ASSERT_TRUE(eventually([&] { return virtualDisplayOn(xorg); })) << app.log();
  ASSERT_TRUE(eventually(sharingListens)) << test::runCommand("ss -Hltn").output << app.log();

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app.stop(GetParam().signal, 10s), 0) << app.log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
  const auto log = app.log();
  EXPECT_NE(log.find("quitting: stopping captures and displays"), std::string::npos) << log;
  EXPECT_NE(log.find("quitting: displays torn down"), std::string::npos) << log;
  EXPECT_FALSE(virtualDisplayOn(xorg)) << xorg.xrandr("");
  EXPECT_EQ(test::runCommand("ss -Hltn").output, "");
}

INSTANTIATE_TEST_SUITE_P(SignalsAndModes, ApplicationQuitTest,
                         ::testing::Values(QuitCase{SIGTERM, true}, QuitCase{SIGINT, true}, QuitCase{SIGTERM, false},
                                           QuitCase{SIGINT, false}),
                         [](const auto& info) {
                           return std::string(info.param.signal == SIGTERM ? "Term" : "Int") +
                                  (info.param.headless ? "Headless" : "WithWindows");
                         });

TEST(ApplicationShell, ALaunchAtLoginMapsNoWindowAndASecondLaunchBringsItUp) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  test::AppProcess first;
  first.start({.arguments = {"--login-item"}, .display = xorg.display()});
  ASSERT_TRUE(first.waitFor("started", 20s, true)) << first.log();
  std::this_thread::sleep_for(500ms);  // room for a window, which must not come, to show
  EXPECT_EQ(mainWindowState(xorg), "") << xorg.run("xwininfo -root -tree").output;

  // The second launch of the same session finds the first, asks it for its window and ends at once.
  test::AppProcess second;
  second.start({.arguments = {},
                .display = xorg.display(),
                .environment = {{"XDG_RUNTIME_DIR", (first.home() / "run").string()}}});
  EXPECT_TRUE(eventually([&] { return !second.running(); }, 10s));
  EXPECT_EQ(second.stop(SIGKILL), 0);
  EXPECT_NE(second.output().find("another instance runs; it was asked to show its window"), std::string::npos)
      << second.output() << second.log();
  EXPECT_TRUE(eventually([&] { return mainWindowState(xorg) == "IsViewable"; }))
      << xorg.run("xwininfo -root -tree").output;
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.stop(SIGTERM), 0) << first.log();
}

TEST(ApplicationShell, WithoutATrayTheWindowIsThereAtStart) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  test::AppProcess app;
  app.start({.arguments = {}, .display = xorg.display()});
  ASSERT_TRUE(app.waitFor("no system tray", 20s, true)) << app.log();
  EXPECT_TRUE(eventually([&] { return mainWindowState(xorg) == "IsViewable"; }))
      << xorg.run("xwininfo -root -tree").output;
  EXPECT_NE(xorg.run("xwininfo -root -tree").output.find("\"Vellumar Redozo\""), std::string::npos);
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

TEST(ApplicationShell, TheWindowShowsItsSidebarWithTheInactiveDisplaysAndTheConnectedDevices) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  test::AppProcess app;
  std::filesystem::create_directories(app.settingsFolder());
  std::ofstream(app.settingsFolder() / "defaults.json")
      << R"({"setupStep": "done", "requiresPairing": false, "mainSection": "viewers"})";
  // A saved display larger than any this system makes stays inactive: the Virtual Displays badge counts it.
  VirtualDisplayConfiguration tooLarge;
  test::DeterministicRandom random(5);
  tooLarge.id = Uuid::random(random);
  tooLarge.name = "Wall";
  tooLarge.width = 9000;
  tooLarge.height = 5000;
  DisplayStore(DataFolder(app.dataFolder()), log::logger("store")).save({tooLarge});
  app.start({.arguments = {}, .display = xorg.display()});
  ASSERT_TRUE(eventually([&] { return mainWindowState(xorg) == "IsViewable"; }))
      << xorg.run("xwininfo -root -tree").output << app.log();
  ASSERT_TRUE(eventually(sharingListens)) << test::runCommand("ss -Hltn").output << app.log();

  // Two devices connect: the Connected Devices badge and the toolbar's count show 2.
  std::vector<std::unique_ptr<test::TestViewer>> viewers;
  for (const char* name : {"Tablet", "Phone"}) {
    auto viewer = test::TestViewer::connect({.port = 8378, .name = name});
    ASSERT_TRUE(viewer) << viewer.error().message() << "\n" << app.log();
    auto answer = (*viewer)->hello();
    ASSERT_TRUE(answer && answer->as<JXProtocol::ServerMessage::Welcome>()) << app.log();
    viewers.push_back(std::move(*viewer));
  }
  std::optional<WindowGeometry> window;
  ASSERT_TRUE(eventually([&] {
    window = mainWindowGeometry(xorg);
    return window && window->title.starts_with("Connected Devices");
  })) << (window ? window->title : "no window");
  EXPECT_EQ(window->frame.width, 1080);
  EXPECT_EQ(window->frame.height, 720);
  // The whole root window, as a person at this X server would see it.
  const auto root = xorg.run("xwininfo -root").output;
  std::smatch width, height;
  ASSERT_TRUE(std::regex_search(root, width, std::regex(R"(Width: (\d+))")) &&
              std::regex_search(root, height, std::regex(R"(Height: (\d+))")))
      << root;
  auto grabber = x11::XShmScreenGrabber::open(xorg.display());
  ASSERT_TRUE(grabber);
  const auto grab = [&] { return (*grabber)->grab({0, 0, std::stoll(width[1]), std::stoll(height[1])}); };
  auto picture = grab();
  ASSERT_TRUE(picture);
  // The sidebar's grey, left of the pages' lighter background, below the toolbar.
  const auto at = [&](int x, int y) {
    return picture->pixel(static_cast<int>(window->frame.x) + x, static_cast<int>(window->frame.y) + y);
  };
  // Until the window has been drawn.
  eventually([&] { return (picture = grab()) && at(100, 600) != at(700, 600); }, 10s);
  ASSERT_TRUE(picture);
  const auto file = test::testOutputFolder() / "root-window.png";
  ASSERT_TRUE(media::writePng(file, *picture)) << file;
  std::cout << "the root window with the application's window: " << file.string() << "\n";
  EXPECT_NE(at(100, 600), at(700, 600));
  EXPECT_LT(at(100, 600) & 0xff, at(700, 600) & 0xff);

  viewers.clear();
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

TEST(ApplicationShell, WhileTheFirstRunSetupWaitsAtItsFirstStepNothingListens) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  auto& xorg = test::XorgServer::shared();
  test::AppProcess app;
  app.start({.arguments = {}, .display = xorg.display()});
  ASSERT_TRUE(app.waitFor("started", 20s, true)) << app.log();
  // The setup's first page starts sharing when the user continues; until then no port opens.
  std::this_thread::sleep_for(2s);  // room for a listener, which must not come, to show
  EXPECT_EQ(test::runCommand("ss -Hltn").output, "") << app.log();
  EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

}  // namespace
}  // namespace jx
