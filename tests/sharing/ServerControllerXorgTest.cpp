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
  // In this listing, H drops the header line, l keeps listening sockets, t keeps TCP, n prints
  // ports as numbers and p names the owning process, which the filter below relies on.
  auto listed = test::runCommand("ss -Hltnp");
  std::set<std::uint16_t> ports;
  // The trailing comma ends the number: without it, process 12 would also match the lines of
  // process 123.
  const std::string mine = "pid=" + std::to_string(::getpid()) + ",";
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(mine) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, received, sent, local;
    fields >> state >> received >> sent >> local;
    // The port follows the last colon, since an IPv6 address such as [::]:8377 has colons of its
    // own. The set holds a port once even if it is bound for both IPv4 and IPv6.
    ports.insert(static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1))));
  }
  return ports;
}

// The fixture owns what one controller runs on. Members are built in the order they are declared,
// so the environment comes after the parts it is made from. A test calls make() first, then starts
// the controller through run() or turnOn().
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
  Environment env{actor, pool, clock, random, settings, dataFolder, true, "127.0.0.1"};
  // Empty until SetUp() builds it on the actor's executor, where the controller is later created
  // as well.
  std::optional<X11SharingPlatform> platform;
  std::shared_ptr<ServerController> controller;

  void SetUp() override {
    test::runOn(actor.executor(), [&] { platform.emplace(actor, xorg.display()); }, &actor);
  }
  void TearDown() override {
    // A test that ended before make() has no controller, so there is nothing to stop.
    if (!controller) return;
    // The order matters: sharing stops first, then the virtual displays go, then the wait lets
    // other holders drop their references. With the fixture's reference the last one left, the
    // reset on the actor's executor runs the destructor there and not on the test's own call path.
    run(controller->stop());
    run(controller->manager().tearDownAllDisplays());
    actor.runUntil([&] { return controller.use_count() == 1; }, 5s);
    test::runOn(actor.executor(), [&] { controller.reset(); }, &actor);
  }

  // What the controller put on the clipboard.
  std::vector<std::string> copied;

  // Creates the controller without starting it. The tests leave ports at 0 and read the bound ones
  // back from the controller; a test that needs a certain port passes it in.
  void make(ServerController::Ports ports = {0, 0, 0, 0, 0}) {
    ServerController::Options options;
    // The callback holds the fixture's address. The list it fills is declared after the controller
    // and so is destroyed before it, which is why the controller has to be gone by the end of
    // TearDown().
    options.copyText = [this](const std::string& text) { copied.push_back(text); };
    // A LAN address the page address can be formed from; players reach it on loopback.
    options.lanAddresses = [] { return std::vector<LANAddresses::Address>{{"eth0", "127.0.0.1"}}; };
    options.ports = ports;
    options.advertise = false;
    options.watchNetwork = false;
    // A fixed code lets pairedViewer() use it as its default and lets the tests compare against
    // it.
    options.pin = "482913";
    test::runOn(actor.executor(), [&] {
      controller = ServerController::create(env, platform->services(), std::move(options));
    }, &actor);
  }
  // Starts the task and turns the actor until it is done. A failed ASSERT here leaves just this
  // helper, not the calling test, so tests check the state they need afterwards.
  void run(Task<void> task) {
    auto done = test::startTask(actor, std::move(task));
    ASSERT_TRUE(actor.runUntil([&] { return *done; }, 20s));
  }
  // Runs a blocking call on a second thread while this thread keeps the actor turning, so that the
  // controller can answer what the call waits for. After 30 seconds the turning stops, but get()
  // still waits for the call to end, so a call needs a time limit of its own.
  template <class Call>
  auto whileRunning(Call call) {
    // The async policy forces a real thread. With the default policy the call could be deferred,
    // and wait_for() would then never report it ready.
    auto result = std::async(std::launch::async, std::move(call));
    actor.runUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 30s);
    return result.get();
  }
  // Meant for the first display of a test: the wait ends as soon as any display exists, so with
  // one already present it would not wait for the new one.
  Uuid addVirtualDisplay() {
    test::runOn(actor.executor(), [&] { controller->manager().addCustomSize(1280, 720, false); }, &actor);
    EXPECT_TRUE(actor.runUntil([&] { return !controller->manager().displays().empty(); }, 15s));
    return controller->manager().configurations().back().id;
  }
  // Needs a running controller, since the port is dereferenced unchecked. A failed connection is
  // recorded and gives null. EXPECT is used because ASSERT cannot return from a function that has
  // a result.
  std::unique_ptr<test::TestViewer> connectViewer(const std::string& name) {
    test::TestViewer::Options options;
    options.port = *controller->webSocketPort();
    options.name = name;
    auto connected = test::TestViewer::connect(options);
    EXPECT_TRUE(connected);
    return connected ? std::move(*connected) : nullptr;
  }
  // A failed pairing is recorded, but the viewer is still returned. A caller's check for null
  // therefore catches a failed connection and not a refused code.
  std::unique_ptr<test::TestViewer> pairedViewer(const std::string& name, const std::string& pin = "482913") {
    auto viewer = connectViewer(name);
    if (viewer) {
      EXPECT_TRUE(whileRunning([&] { return viewer->pairWithHello(pin); }));
    }
    return viewer;
  }
};

TEST_F(ServerControllerXorgTest, AViewerIsOfferedTheVirtualDisplayAndFollowsTheScreenSettingLive) {
  make();
  const auto display = addVirtualDisplay();
  run(controller->start());
  ASSERT_TRUE(controller->isRunning());
  // Checked before pairedViewer(), which dereferences this port.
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
  // The count taken before the change makes the wait look past the list the viewer got when it
  // paired.
  auto more = whileRunning([&] { return viewer->waitFor<ServerMessage::Displays>(before); });
  ASSERT_TRUE(more);
  // One virtual display plus the screens of the X server: with one screen, two entries. The screen
  // is expected at the end, behind the virtual display.
  ASSERT_EQ(more->displays.size(), 1u + controller->screens().screens().size());
  EXPECT_TRUE(more->displays.back().screen);
  EXPECT_TRUE(more->displays.back().connected);

  // A fresh count, or the longer list just received could be taken for the answer to the second
  // change.
  const auto after = viewer->messageCount();
  test::runOn(actor.executor(), [&] { controller->setSharesScreens(false); }, &actor);
  auto fewer = whileRunning([&] { return viewer->waitFor<ServerMessage::Displays>(after); });
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->displays.size(), 1u);
}

TEST_F(ServerControllerXorgTest, APortHeldByAnotherSocketIsReportedAndNothingClaimsToRun) {
  // Another program holds the port the HTTP listener wants.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system pick a free one at bind; getsockname() below reads back which
  // it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening, and not just binding, makes this socket show up in listeningPorts() too.
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
  const auto port = ntohs(address.sin_port);
  // Only the HTTP port is taken: the listeners before it open and are closed again.
  make({port, 0, 0, 0, 0});
  // turnOn() gives no task to wait for, so the outcome is read from lastError() and isRunning().
  test::runOn(actor.executor(), [&] { controller->turnOn(); }, &actor);
  ASSERT_TRUE(actor.runUntil([&] { return controller->lastError().has_value(); }, 20s));
  EXPECT_EQ(*controller->lastError(), "Display Sharing: Address already in use");
  // The condition is never true, so this turns the actor for the full 200 ms and gives a late
  // start the chance to show itself.
  actor.runUntil([] { return false; }, 200ms);
  EXPECT_FALSE(controller->isRunning());
  EXPECT_EQ(controller->webSocketPort(), std::nullopt);
  // The held socket belongs to this process, so its port is the one entry expected. A listener
  // left open by the failed start would add another.
  EXPECT_EQ(listeningPorts(), std::set<std::uint16_t>{port});

  // Turning on again clears the old text first.
  ::close(held);
  test::runOn(actor.executor(), [&] { controller->turnOn(); }, &actor);
  // Read before the actor is turned until sharing runs, so the text must be cleared by the turning
  // on itself and not by its success.
  EXPECT_EQ(controller->lastError(), std::nullopt);
  ASSERT_TRUE(actor.runUntil([&] { return controller->isRunning(); }, 20s));
  EXPECT_EQ(controller->httpPort(), port);
}

TEST_F(ServerControllerXorgTest, AStartDuringAStartJoinsItAndAStopDuringAStartLeavesNothingListening) {
  make();
  // In place before the first start, so that it sees the listening lines counted below.
  test::LogCapture log;
  auto first = test::startTask(actor, controller->start());
  // Launched without waiting for the first, so both starts are under way together.
  auto second = test::startTask(actor, controller->start());
  ASSERT_TRUE(actor.runUntil([&] { return *first && *second; }, 20s));
  ASSERT_TRUE(controller->isRunning());
  // Equality of the sets matters here: a second round of listeners would bring ports beyond these
  // four.
  const std::set<std::uint16_t> expected{*controller->httpPort(), *controller->webSocketPort(),
                                         *controller->secureWebSocketPort(), *controller->secureHTTPPort()};
  EXPECT_EQ(listeningPorts(), expected);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("listening: http") != std::string::npos; }),
            1);

  run(controller->stop());
  EXPECT_TRUE(listeningPorts().empty());
  // Four calls go out with no wait between them. The last is a stop, so however they interleave,
  // nothing may be running or listening at the end.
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
  // The answer brings a link of the tablet's own, which the controller counts as a stream link and
  // not as a third paired device.
  tablet->send(JXProtocol::ClientMessage{JXProtocol::ClientMessage::StreamLink{}});
  ASSERT_TRUE(whileRunning([&] { return tablet->waitFor<ServerMessage::StreamLink>(before); }));
  ASSERT_TRUE(actor.runUntil([&] { return controller->streamLinkCount() == 1; }, 10s));
  EXPECT_EQ(controller->pairedDeviceCount(), 2);
  EXPECT_EQ(controller->clients().size(), 2u);
  EXPECT_EQ(controller->clientsWatching(display).size(), 1u);
}

TEST_F(ServerControllerXorgTest, ANewCodeReplacesTheOldOneAndPairedViewersStayPaired) {
  make();
  run(controller->start());
  auto tablet = pairedViewer("Tablet");
  ASSERT_TRUE(tablet);
  run(controller->renewPin());
  ASSERT_TRUE(actor.runUntil([&] { return controller->pin() != "482913"; }, 10s));
  const auto renewed = controller->pin();
  EXPECT_EQ(renewed.size(), 6u);
  // The code is shown in two groups of three, as 482913 would be shown as 482 913.
  EXPECT_EQ(controller->pinDisplayText(), renewed.substr(0, 3) + " " + renewed.substr(3));

  auto late = connectViewer("Late");
  ASSERT_TRUE(late);
  // A plain hello returns the server's raw answer, so that the refusal itself can be examined.
  auto refused = whileRunning([&] { return late->hello("482913"); });
  ASSERT_TRUE(refused && refused->as<ServerMessage::Error>()) << (refused ? refused->encode().value_or("?") : "");
  // The code it replaced is still known for a while, so its holder hears why it no longer works.
  EXPECT_EQ(refused->as<ServerMessage::Error>()->reason, "the pairing code has changed");
  auto again = connectViewer("Late");
  EXPECT_TRUE(whileRunning([&] { return again->pairWithHello(renewed); }));
  // The tablet's token does not depend on the code.
  EXPECT_TRUE(tablet->settle());
  // The tablet and the second connection of the late viewer make two; the refused hello added
  // none.
  EXPECT_TRUE(actor.runUntil([&] { return controller->pairedDeviceCount() == 2; }, 10s));
}

TEST_F(ServerControllerXorgTest, ACopiedStreamLinkPlaysUntilEveryPairingIsForgotten) {
  make();
  const auto display = addVirtualDisplay();
  run(controller->start());
  auto tablet = pairedViewer("Tablet");
  ASSERT_TRUE(tablet && controller->serverURL());
  run(controller->copyStreamLink(*controller->serverURL(), display));
  // Filled by the copyText callback from make().
  ASSERT_EQ(copied.size(), 1u);
  const auto link = copied.back();
  const auto page = "http://127.0.0.1:" + std::to_string(*controller->httpPort()) + "/";
  EXPECT_TRUE(link.starts_with(page + "stream.mjpg?display=" + display.string() + "&token=")) << link;
  ASSERT_TRUE(actor.runUntil([&] { return controller->streamLinkCount() == 1; }, 10s));

  // The display is live but still: a player reads the picture the stream link starts with.
  test::TempFolder frames;
  // The player gets its picture from this process, so the actor must turn while it runs. Reading
  // one frame ends it, as the stream itself has no set end, and the quoting keeps the ampersand in
  // the link from splitting the shell command.
  auto played = whileRunning([&] {
    return test::runCommand("ffmpeg -nostdin -v error -y -i " + test::shellQuote(link) + " -frames:v 1 " +
                            test::shellQuote((frames.path() / "frame.jpg").string()));
  });
  EXPECT_EQ(played.exitCode, 0) << played.output;
  EXPECT_TRUE(std::filesystem::exists(frames.path() / "frame.jpg"));

  run(controller->forgetAllDevices());
  ASSERT_TRUE(actor.runUntil([&] { return controller->streamLinkCount() == 0 && controller->pairedDeviceCount() == 0; },
                             10s));
  // Prints nothing but the status code. The time limit ends the request should the stream still be
  // served, and the status would then differ from 403.
  auto refused = whileRunning(
      [&] { return test::runCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + test::shellQuote(link)); });
  EXPECT_EQ(refused.output, "403");

  // Without pairing a link carries no token and stores no device.
  test::runOn(actor.executor(), [&] { controller->setRequiresPairing(false); }, &actor);
  run(controller->copyStreamLink(*controller->serverURL(), display));
  EXPECT_EQ(copied.back(), page + "stream.mjpg?display=" + display.string());
  run(controller->refresh());
  EXPECT_EQ(controller->streamLinkCount(), 0);
}

}  // namespace
}  // namespace jx
