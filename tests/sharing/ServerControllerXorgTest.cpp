// The sharing controller over the X11 platform of the private Xorg, with its real listeners on free ports:
// what viewers are offered, start failures, start and stop in any order, and the pairing counts.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "capture/CaptureTestSupport.h"
#include "sharing/X11SharingPlatform.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ServerMessage;

// The TCP ports this process listens on now, as the system reports them.
std::set<std::uint16_t> listeningPorts() {
  auto listed = test::runCommand("ss -Hltnp");
  std::set<std::uint16_t> ports;
  const std::string mine = "pid=" + std::to_string(::getpid()) + ",";
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(mine) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, received, sent, local;
    fields >> state >> received >> sent >> local;
    ports.insert(static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1))));
  }
  return ports;
}

class ServerControllerXorgTest : public ::testing::Test {
 protected:
  test::XorgServer& xorg = test::XorgServer::shared();
  HeadlessMainActor actor;
  SystemClock clock;
  test::DeterministicRandom random;
  SettingsStore settings;
  test::TempFolder folder;
  DataFolder dataFolder{folder.path() / "data"};
  ThreadPool pool{4};
  Environment env{actor, pool, clock, random, settings, dataFolder, true};
  std::optional<X11SharingPlatform> platform;
  std::shared_ptr<ServerController> controller;

  void SetUp() override {
    test::runOn(actor.executor(), [&] { platform.emplace(actor, xorg.display()); }, &actor);
  }
  void TearDown() override {
    if (!controller) return;
    run(controller->stop());
    run(controller->manager().tearDownAllDisplays());
    actor.runUntil([&] { return controller.use_count() == 1; }, 5s);
    test::runOn(actor.executor(), [&] { controller.reset(); }, &actor);
  }

  void make(ServerController::Ports ports = {0, 0, 0, 0, 0}) {
    ServerController::Options options;
    options.ports = ports;
    options.advertise = false;
    options.watchNetwork = false;
    options.pin = "482913";
    test::runOn(actor.executor(), [&] {
      controller = ServerController::create(env, platform->services(), std::move(options));
    }, &actor);
  }
  void run(Task<void> task) {
    auto done = test::startTask(actor, std::move(task));
    ASSERT_TRUE(actor.runUntil([&] { return *done; }, 20s));
  }
  template <class Call>
  auto whileRunning(Call call) {
    auto result = std::async(std::launch::async, std::move(call));
    actor.runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
    return result.get();
  }
  Uuid addVirtualDisplay() {
    test::runOn(actor.executor(), [&] { controller->manager().addCustomSize(1280, 720, false); }, &actor);
    EXPECT_TRUE(actor.runUntil([&] { return !controller->manager().displays().empty(); }, 15s));
    return controller->manager().configurations().back().id;
  }
  std::unique_ptr<test::TestViewer> pairedViewer(const std::string& name) {
    test::TestViewer::Options options;
    options.port = *controller->webSocketPort();
    options.name = name;
    auto connected = test::TestViewer::connect(options);
    EXPECT_TRUE(connected);
    if (!connected) return nullptr;
    EXPECT_TRUE(whileRunning([&] { return (*connected)->pairWithHello("482913"); }));
    return std::move(*connected);
  }
};

TEST_F(ServerControllerXorgTest, AViewerIsOfferedTheVirtualDisplayAndFollowsTheScreenSettingLive) {
  make();
  const auto display = addVirtualDisplay();
  run(controller->start());
  ASSERT_TRUE(controller->isRunning());
  ASSERT_TRUE(controller->webSocketPort());
  EXPECT_EQ(controller->pin(), "482913");

  auto viewer = pairedViewer("Tablet");
  ASSERT_TRUE(viewer);
  auto offered = viewer->displays();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].id, display);
  EXPECT_TRUE(offered[0].connected);
  EXPECT_FALSE(offered[0].screen);

  // Screens shared: the built-in screen joins the list without a restart; unshared, it leaves again.
  const auto before = viewer->messageCount();
  test::runOn(actor.executor(), [&] { controller->setSharesScreens(true); }, &actor);
  auto more = whileRunning([&] { return viewer->waitFor<ServerMessage::Displays>(before); });
  ASSERT_TRUE(more);
  ASSERT_EQ(more->displays.size(), 1u + controller->screens().screens().size());
  EXPECT_TRUE(more->displays.back().screen);
  EXPECT_TRUE(more->displays.back().connected);

  const auto after = viewer->messageCount();
  test::runOn(actor.executor(), [&] { controller->setSharesScreens(false); }, &actor);
  auto fewer = whileRunning([&] { return viewer->waitFor<ServerMessage::Displays>(after); });
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->displays.size(), 1u);
}

TEST_F(ServerControllerXorgTest, APortHeldByAnotherSocketIsReportedAndNothingClaimsToRun) {
  // Another program holds the port the HTTP listener wants.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = ntohs(address.sin_port);
  // Only the HTTP port is taken: the listeners before it open and are closed again.
  make({port, 0, 0, 0, 0});
  test::runOn(actor.executor(), [&] { controller->turnOn(); }, &actor);
  ASSERT_TRUE(actor.runUntil([&] { return controller->lastError().has_value(); }, 20s));
  EXPECT_EQ(*controller->lastError(), "Display Sharing: Address already in use");
  actor.runUntil([] { return false; }, 200ms);
  EXPECT_FALSE(controller->isRunning());
  EXPECT_EQ(controller->webSocketPort(), std::nullopt);
  EXPECT_EQ(listeningPorts(), std::set<std::uint16_t>{port});

  // Turning on again clears the old text first.
  ::close(held);
  test::runOn(actor.executor(), [&] { controller->turnOn(); }, &actor);
  EXPECT_EQ(controller->lastError(), std::nullopt);
  ASSERT_TRUE(actor.runUntil([&] { return controller->isRunning(); }, 20s));
  EXPECT_EQ(controller->httpPort(), port);
}

TEST_F(ServerControllerXorgTest, AStartDuringAStartJoinsItAndAStopDuringAStartLeavesNothingListening) {
  make();
  test::LogCapture log;
  auto first = test::startTask(actor, controller->start());
  auto second = test::startTask(actor, controller->start());
  ASSERT_TRUE(actor.runUntil([&] { return *first && *second; }, 20s));
  ASSERT_TRUE(controller->isRunning());
  const std::set<std::uint16_t> expected{*controller->httpPort(), *controller->webSocketPort(),
                                         *controller->secureWebSocketPort(), *controller->secureHTTPPort()};
  EXPECT_EQ(listeningPorts(), expected);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("listening: http") != std::string::npos; }),
            1);

  run(controller->stop());
  EXPECT_TRUE(listeningPorts().empty());
  auto starting = test::startTask(actor, controller->start());
  auto stopping = test::startTask(actor, controller->stop());
  auto again = test::startTask(actor, controller->start());
  auto last = test::startTask(actor, controller->stop());
  ASSERT_TRUE(actor.runUntil([&] { return *starting && *stopping && *again && *last; }, 30s));
  EXPECT_FALSE(controller->isRunning());
  EXPECT_TRUE(listeningPorts().empty());
}

TEST_F(ServerControllerXorgTest, PairedDevicesAndStreamLinksAreCountedApart) {
  make();
  const auto display = addVirtualDisplay();
  run(controller->start());
  auto tablet = pairedViewer("Tablet");
  auto phone = pairedViewer("Phone");
  ASSERT_TRUE(tablet && phone);
  ASSERT_TRUE(whileRunning([&] { return tablet->watch(display); }));
  const auto before = tablet->messageCount();
  tablet->send(JXProtocol::ClientMessage{JXProtocol::ClientMessage::StreamLink{}});
  ASSERT_TRUE(whileRunning([&] { return tablet->waitFor<ServerMessage::StreamLink>(before); }));
  ASSERT_TRUE(actor.runUntil([&] { return controller->streamLinkCount() == 1; }, 10s));
  EXPECT_EQ(controller->pairedDeviceCount(), 2);
  EXPECT_EQ(controller->clients().size(), 2u);
  EXPECT_EQ(controller->clientsWatching(display).size(), 1u);
}

}  // namespace
}  // namespace jx
