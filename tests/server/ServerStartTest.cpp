// Starting and stopping the server with real listeners on loopback: the order of its steps, what a failed
// step leaves behind, the announcement and what stopping ends.
#include "StartedServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::accepts;
using test::FailingPublisher;
using test::get;
using test::RawClient;
using test::RecordingPublisher;
using test::ServerFixture;
using test::Started;
using test::TakenPort;

// Waits until this process listens on exactly `expected` (a listener's stop takes effect on its queue).
bool listensOnlyOn(const std::vector<test::ListeningSocket>& expected) {
  // The ten seconds bound only a failing run: the loop leaves as soon as the sockets match. The
  // vectors are compared whole, so an extra, a missing or a differently ordered socket counts as a
  // mismatch.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (test::listeningSockets() != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // Looks once more, so the answer comes from the sockets as they are now, whether the loop ended
  // by a match or by the deadline.
  return test::listeningSockets() == expected;
}

TEST(ServerStartTest, WithoutTLSOnlyThePlainListenersRunAndThePlainWebSocketIsAnnounced) {
  Started started(false);
  started.start();

  auto http = started.port(&StreamServer::httpPort);
  auto webSocket = started.port(&StreamServer::webSocketPort);
  // Both ports are dereferenced below, so the test has to end here when either is missing.
  ASSERT_TRUE(http && webSocket);
  EXPECT_NE(*http, 0);
  EXPECT_EQ(started.port(&StreamServer::secureWebSocketPort), std::nullopt);
  EXPECT_EQ(started.port(&StreamServer::secureHTTPPort), std::nullopt);
  EXPECT_EQ(started.port(&StreamServer::filesPort), std::nullopt);
  EXPECT_EQ(started.fixture->onServer([&] { return started.server().identityFingerprint(); }), std::nullopt);
  EXPECT_TRUE(started.read(&StreamServer::isRunning));
  EXPECT_EQ(started.hub->starts(), 0) << "file links need TLS";

  // Comparing the whole list checks the count as well: one announcement, on the plain WebSocket's
  // port and with no extra entries.
  EXPECT_EQ(started.publisher->published(), (std::vector<RecordingPublisher::Published>{{*webSocket, {}}}));
  // A listener that does not run appears as 0 in this line, while its getter answers none.
  EXPECT_TRUE(started.log.contains("listening: http " + std::to_string(*http) + ", websocket " +
                                   std::to_string(*webSocket) + ", encrypted 0, https 0"));
  EXPECT_EQ(get(*http, "/health"), "ok");
  EXPECT_TRUE(accepts(*webSocket));
  // "change" comes from the handler the fixture installs. The emptiness check comes first because
  // back() on an empty vector is undefined.
  auto events = started.fixture->events();
  EXPECT_TRUE(!events.empty() && events.back() == "change") << "the state is published";
}

TEST(ServerStartTest, WithTLSEveryListenerRunsAndTheEncryptedWebSocketCarriesThePlainPort) {
  Started started(true);
  // Set before the start, since the page fetched further down is expected to show this name.
  started.fixture->onServer([&] { started.server().setAnnouncedHostName("studio.local"); });
  started.start();

  auto http = started.port(&StreamServer::httpPort);
  auto webSocket = started.port(&StreamServer::webSocketPort);
  auto secureWebSocket = started.port(&StreamServer::secureWebSocketPort);
  auto https = started.port(&StreamServer::secureHTTPPort);
  ASSERT_TRUE(http && webSocket && secureWebSocket && https);
  // 8381 is what RecordingFileHub's start() returns by default, so this checks that the server
  // passes on the hub's answer. The recording hub opens no socket for it.
  EXPECT_EQ(started.port(&StreamServer::filesPort), std::optional<std::uint16_t>(8381));
  auto fingerprint = started.fixture->onServer([&] { return started.server().identityFingerprint(); });
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(fingerprint->size(), 64u);

  // With TLS the announced port is the encrypted one, and the plain port travels beside it under
  // "ws". Without TLS the plain port itself is announced and there is no such entry.
  EXPECT_EQ(started.publisher->published(),
            (std::vector<RecordingPublisher::Published>{{*secureWebSocket, {{"ws", std::to_string(*webSocket)}}}}));
  EXPECT_TRUE(started.log.contains("listening: http " + std::to_string(*http) + ", websocket " +
                                   std::to_string(*webSocket) + ", encrypted " + std::to_string(*secureWebSocket) +
                                   ", https " + std::to_string(*https)));
  EXPECT_EQ(get(*http, "/health"), "ok");
  EXPECT_EQ(get(*https, "/health", true), "ok");
  auto viewer = test::Client::connect(started.fixture->environment.env().pool, *secureWebSocket, true);
  ASSERT_TRUE(viewer) << viewer.error().message();
  // An answered ping shows that the listener speaks the viewer protocol, which a completed TLS
  // handshake alone would not.
  EXPECT_FALSE(viewer->sendText(R"({"type":"ping","sent":7})"));
  auto pong = viewer->read();
  EXPECT_NE(test::textOf(pong.bytes).find("\"pong\""), std::string::npos);

  // The HTTPS listener's upgrade of "/" is a browser viewer; over plain HTTP the same request gets the page.
  auto browser = test::Client::connect(started.fixture->environment.env().pool, *https, true);
  ASSERT_TRUE(browser) << browser.error().message();
  EXPECT_FALSE(browser->sendText(R"({"type":"ping","sent":8})"));
  EXPECT_NE(test::textOf(browser->read().bytes).find("\"pong\""), std::string::npos);
  // The two are `viewer` and `browser`, both still in scope and connected. The plain page and
  // health requests add no client.
  EXPECT_EQ(started.fixture->onServer([&] { return started.server().clients().size(); }), 2u);
  // These are the headers of a complete WebSocket handshake, so an answer with the page comes from
  // the listener's choice and not from a malformed request.
  auto upgrade = test::runCommand(
      "curl -s --max-time 10 -H 'Upgrade: websocket' -H 'Connection: Upgrade' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 13' "
      "http://127.0.0.1:" +
      std::to_string(*http) + "/");
  EXPECT_EQ(upgrade.output, "<p>ws " + std::to_string(*webSocket) + " studio.local \"Studio\"</p>");
  // The page names the machine by its announced name only, on both listeners: none while nothing announces it,
  // the name Avahi took after a collision.
  for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("studio-2.local")}) {
    // The name changes while the server runs and no restart follows, so each page has to be built
    // from the current value. With no name the expected text keeps both spaces around the gap, as
    // in `<p>ws 5000  "Studio"</p>` for port 5000.
    started.fixture->onServer([&] { started.server().setAnnouncedHostName(name); });
    const std::string shown = "<p>ws " + std::to_string(*webSocket) + " " + name.value_or("") + " \"Studio\"</p>";
    EXPECT_EQ(get(*http, "/"), shown);
    EXPECT_EQ(get(*https, "/", true), shown);
  }

  // With browser encryption on, plain HTTP is sent to the HTTPS port.
  started.fixture->onServer([&] { started.server().setBrowserEncryption(true); });
  // curl does not follow redirects unless told to, so this prints the status and target of the
  // first answer. The Host header's port 8377 must give way to the HTTPS port, while the host name
  // and the path stay.
  auto redirect = test::runCommand(
      "curl -s --max-time 10 -o /dev/null -w '%{http_code} %{redirect_url}' "
      "-H 'Host: studio.local:8377' http://127.0.0.1:" +
      std::to_string(*http) + "/health");
  EXPECT_EQ(redirect.output, "302 https://studio.local:" + std::to_string(*https) + "/health");

  // Running: a second start opens nothing.
  started.start();
  // The same port as before, one announcement and one hub start together show that the second call
  // left the running listeners alone.
  EXPECT_EQ(started.port(&StreamServer::webSocketPort), webSocket);
  EXPECT_EQ(started.publisher->published().size(), 1u);
  EXPECT_EQ(started.hub->starts(), 1);
}

TEST(ServerStartTest, WithAdvertisingOffOrAPublisherThatFailsTheServerStillStarts) {
  {
    Started started(true, false);
    started.start();
    EXPECT_TRUE(started.publisher->published().empty());
    EXPECT_TRUE(started.read(&StreamServer::isRunning));
  }
  {
    // The replacement publisher takes the place of the recording one, so the failure is looked for
    // in the log and not in `started.publisher`.
    Started started(true, true, [](StreamServer::Configuration& configuration) {
      configuration.servicePublisher = std::make_shared<FailingPublisher>();
    });
    started.start();
    EXPECT_TRUE(started.read(&StreamServer::isRunning));
    EXPECT_TRUE(started.log.contains("the service could not be announced: no avahi daemon"));
    // Stopping has to work as well when there is no successful announcement to withdraw.
    started.fixture->onServer([&] { started.server().stop(); });
    EXPECT_FALSE(started.read(&StreamServer::isRunning));
  }
}

TEST(ServerStartTest, AFailedStepClosesWhatCameUpBeforeItAndChangesNothing) {
  // The trace below prints these as numbers: 0 is the encrypted WebSocket, 1 HTTPS, 2 plain HTTP
  // and 3 the identity.
  enum class Failing { secureWebSocket, https, http, identity };
  for (Failing failing : {Failing::secureWebSocket, Failing::https, Failing::http, Failing::identity}) {
    SCOPED_TRACE(static_cast<int>(failing));
    TakenPort taken;
    // Read after `taken` exists, so that a socket it listens on belongs to the expected set and is
    // not mistaken for a leftover of the server.
    const auto listeningBefore = test::listeningSockets();
    Started started(true, true, [&](StreamServer::Configuration& configuration) {
      // Only the step under test asks for the occupied port. The others ask for 0, which lets the
      // system pick a free one, so no second step can fail and blur the result.
      configuration.requestedSecureWebSocketPort = failing == Failing::secureWebSocket ? taken.port() : 0;
      configuration.requestedSecureHTTPPort = failing == Failing::https ? taken.port() : 0;
      configuration.requestedHTTPPort = failing == Failing::http ? taken.port() : 0;
    });
    if (failing == Failing::identity) {
      // The keychain's folder is a file: the key can be neither read nor made.
      const auto data = started.fixture->environment.env().dataFolder.root();
      // The folder must exist first, because an ofstream does not create it and would fail
      // silently. The temporary stream closes at the end of its statement, so the file is in place
      // before the start.
      std::filesystem::create_directories(data);
      std::ofstream(data / "keychain") << "not a folder";
      EXPECT_THROW(started.start(), ServerIdentity::Failure);
    } else {
      // A plain try block, because the error's code is checked as well as its type. The
      // ADD_FAILURE catches a start that does not throw, and an exception of another type escapes
      // and fails the test.
      try {
        started.start();
        ADD_FAILURE() << "the start succeeded";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::address_in_use) << error.what();
      }
    }
    EXPECT_FALSE(started.read(&StreamServer::isRunning));
    for (auto getter : {&StreamServer::httpPort, &StreamServer::webSocketPort, &StreamServer::secureWebSocketPort,
                        &StreamServer::secureHTTPPort, &StreamServer::filesPort})
      EXPECT_EQ(started.port(getter), std::nullopt);
    // Checked by polling, as a closed listener may leave the system's list a moment after the
    // start has thrown.
    EXPECT_TRUE(listensOnlyOn(listeningBefore)) << "every listener that came up is closed again";
    EXPECT_TRUE(started.publisher->published().empty());
    EXPECT_FALSE(started.log.contains("listening:"));
    // The hub came up only before the plain HTTP step, and went with the failure.
    EXPECT_EQ(started.hub->starts(), failing == Failing::http ? 1 : 0);
    // Each start of the hub is matched by a stop: 1 and 1 when plain HTTP fails, 0 and 0 in the
    // other cases.
    EXPECT_EQ(started.hub->stops(), failing == Failing::http ? 1 : 0);
  }
}

TEST(ServerStartTest, AFileLinkListenerThatCannotStartLeavesTheServerRunningWithoutFileLinks) {
  Started started(true);
  // Without a port the recording hub's start() throws "the file-link port is in use". The server
  // has to catch that, and the same text is expected in its log line below.
  started.hub->listenPort.reset();
  started.start();
  EXPECT_TRUE(started.read(&StreamServer::isRunning));
  EXPECT_EQ(started.port(&StreamServer::filesPort), std::nullopt);
  EXPECT_TRUE(started.port(&StreamServer::secureHTTPPort));
  EXPECT_TRUE(started.log.contains("file link listener failed: the file-link port is in use"));
}

TEST(ServerStartTest, StoppingEndsEveryViewersInputClosesViewersListenersAndLinksAndWithdrawsTheService) {
  Started started(true);
  auto& fixture = *started.fixture;
  fixture.openToAll();
  // Taken before the start, so it describes the state that stopping has to restore.
  const auto listeningBefore = test::listeningSockets();
  started.start();

  // These viewers are recording transports handed straight to the server, not connections through
  // its listeners. Their closing therefore shows what stop() does to clients, apart from the
  // sockets.
  auto app = fixture.welcomed(R"({"type":"hello","kind":"ios","name":"iPad","codecs":["h264"]})", 2);
  ASSERT_TRUE(fixture.watch(*app, test::kVirtual));
  auto player = fixture.streamLinkViewer(test::kVirtual);
  // Joining and watching have recorded events of their own; clearing them leaves only what the
  // stop causes.
  fixture.clearEvents();

  fixture.onServer([&] { started.server().stop(); });
  EXPECT_TRUE(app->closed());
  EXPECT_TRUE(player->closed());
  auto inputs = fixture.inputs();
  ASSERT_EQ(inputs.size(), 1u) << "a media player holds nothing";
  EXPECT_EQ(inputs[0], InputDelivery::ended(app->id()));
  auto events = fixture.events();
  // Two viewers watch this display, the app and the player, yet the change is reported once for
  // the display and not once for each of them.
  EXPECT_EQ(std::count(events.begin(), events.end(), "watchers " + test::kVirtual.string()), 1);
  EXPECT_TRUE(fixture.onServer([&] { return started.server().clients().empty(); }));

  EXPECT_TRUE(listensOnlyOn(listeningBefore)) << "every listener is closed";
  EXPECT_EQ(started.hub->stops(), 1);
  EXPECT_EQ(started.publisher->withdrawals(), 1);
  for (auto getter : {&StreamServer::httpPort, &StreamServer::webSocketPort, &StreamServer::secureWebSocketPort,
                      &StreamServer::secureHTTPPort, &StreamServer::filesPort})
    EXPECT_EQ(started.port(getter), std::nullopt);
  // The fingerprint outlasts the stop, unlike the ports, which all read none again.
  EXPECT_TRUE(fixture.onServer([&] { return started.server().identityFingerprint(); }));

  // The closed connections' own ends change nothing more.
  fixture.clearEvents();
  // The condition never holds, so the main actor runs for the full 200 ms and late work from the
  // closed connections gets its chance to show up.
  fixture.environment.mainActor().runUntil([] { return false; }, 200ms);
  EXPECT_TRUE(fixture.inputs().empty());

  // And it starts again.
  started.start();
  EXPECT_TRUE(started.read(&StreamServer::isRunning));
  EXPECT_EQ(get(*started.port(&StreamServer::httpPort), "/health"), "ok");
}

// The log's lines that end `viewer`'s connection.
std::vector<std::string> endLinesOf(const test::LogCapture& log, const test::RecordingTransport& viewer) {
  // The text stops at "closed", so it matches a bare end as well as one followed by a reason, such
  // as "closed: its end did not come...". The id keeps other viewers' lines out.
  const std::string end = "connection " + viewer.id().string() + " from " + viewer.remoteAddress() + " closed";
  std::vector<std::string> found;
  for (const auto& line : log.lines())
    if (line.find(end) != std::string::npos) found.push_back(line);
  return found;
}

// Turned off, every viewer is closed normally; quitting, each is told the server goes away, and the stop's wait
// ends only once every one of their sockets has ended. Each end has its one line, as every other end has.
TEST(ServerStartTest, QuittingTellsEveryViewerItGoesAwayAndTheWaitEndsWhenTheirSocketsHaveEnded) {
  for (auto reason : {StreamServer::StopReason::turnedOff, StreamServer::StopReason::quitting}) {
    const bool quitting = reason == StreamServer::StopReason::quitting;
    SCOPED_TRACE(quitting ? "quitting" : "turned off");
    test::LogCapture log;
    test::ServerFixture fixture;
    fixture.openToAll();
    auto prompt = fixture.welcomed(R"({"type":"hello","kind":"ios","name":"iPad","codecs":["h264"]})", 2);
    auto lingering = fixture.welcomed(R"({"type":"hello","kind":"mac","name":"Mac","codecs":["h264"]})", 2,
                                      "192.0.2.11:50000");
    // The hold affects goAway() only; close() ends the transport regardless. That is why this
    // viewer is closed at once when the server is turned off but stays open when it quits.
    lingering->holdEndOfGoingAway();

    fixture.onServer([&] { fixture.server->stop(reason); });
    EXPECT_EQ(prompt->goneAway(), quitting ? 1 : 0);
    EXPECT_EQ(lingering->goneAway(), quitting ? 1 : 0);
    EXPECT_TRUE(prompt->closed());
    EXPECT_EQ(lingering->closed(), !quitting);
    // Started after the stop, when the viewers have already been told to end. The future lets the
    // test thread observe the coroutine from outside the server's strand.
    auto ended = asio::co_spawn(fixture.server->executor(), fixture.server->closingConnectionsEnded(),
                                asio::use_future);
    if (quitting) {
      // Room for the wait to end too early: one socket is still saying its last word.
      EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
      // The peer's close runs the transport's onClose, the one end the wait still lacks.
      lingering->peerCloses();
    }
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
    fixture.onServer([] { return 0; });  // the ends' handling is done
    for (const auto* viewer : {prompt.get(), lingering.get()}) {
      const auto lines = endLinesOf(log, *viewer);
      ASSERT_EQ(lines.size(), 1u) << viewer->remoteAddress() << ": " << ::testing::PrintToString(log.lines());
      // A bare "closed" means the end arrived by itself; an end given up at the limit carries a
      // reason after it.
      EXPECT_TRUE(lines[0].ends_with(" closed")) << lines[0];
    }
  }
}

// A socket whose last frame never gets out (it waits behind one its peer does not read) is not waited for past the
// limit: the quit goes on, with the line that ends that connection, and an end that comes later has no second one.
TEST(ServerStartTest, TheWaitForClosingSocketsEndsAtItsLimit) {
  test::LogCapture log;
  test::ServerFixture fixture;
  fixture.openToAll();
  auto stuck = fixture.welcomed(R"({"type":"hello","kind":"ios","name":"iPad","codecs":["h264"]})", 2);
  stuck->holdEndOfGoingAway();
  fixture.onServer([&] { fixture.server->stop(StreamServer::StopReason::quitting); });
  auto& clock = fixture.environment.clock();
  // Other timers may already be pending on the virtual clock, so the wait's own timer is
  // recognised by the count going up.
  const auto timersBefore = clock.pendingTimers();
  auto ended = asio::co_spawn(fixture.server->executor(), fixture.server->closingConnectionsEnded(), asio::use_future);
  // The coroutine runs on another thread. Advancing the clock before it has set its timer would
  // start the limit late, and the two steps below would then add up to less than needed.
  ASSERT_TRUE(test::eventually([&] { return clock.pendingTimers() > timersBefore; })) << "the limit's timer";
  // The limit is 2000 ms, as the log line below states, so this moves to 1999 ms and the later
  // step adds the last one.
  clock.advance(StreamServer::kClosingLimit - 1ms);
  // Room for the wait to end before its limit.
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  // The wait gave up on this connection without its transport having ended, so the later close is
  // a real late end.
  EXPECT_FALSE(stuck->closed());
  auto lines = endLinesOf(log, *stuck);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(lines[0].ends_with(" closed: its end did not come within 2000 ms of the stop")) << lines[0];

  stuck->peerCloses();
  fixture.onServer([] { return 0; });  // its end has been handled
  EXPECT_EQ(endLinesOf(log, *stuck), lines) << "one line per connection";
}

TEST(ServerStartTest, StoppingAServerThatNeverRanClosesNothingAndPublishes) {
  Started started(false);
  // Setting up the fixture may have recorded events. With those gone, the comparison below demands
  // exactly one "change" and no watcher or input event.
  started.fixture->clearEvents();
  started.fixture->onServer([&] { started.server().stop(); });
  EXPECT_EQ(started.fixture->events(), std::vector<std::string>{"change"});
  EXPECT_EQ(started.port(&StreamServer::httpPort), std::nullopt);
}

TEST(ServerStartTest, FileLinksAreAuthorisedOnlyForAnEncryptedMacOnTheSameHostHoldingItsOwnPairing) {
  auto pairing = [](std::string token, ClientKind kind, bool watchOnly) {
    PairedDevice device;
    // The store holds the hash of a token, so the lookup has to hash the token a link presents
    // before it can match.
    device.tokenHash = PairedDeviceStore::tokenHash(token);
    device.name = "Mac of " + token;
    device.kind = kind;
    device.watchOnly = watchOnly;
    return device;
  };
  Started started(true, true, {},
                  {pairing("mac", ClientKind::mac, false), pairing("link", ClientKind::mac, true),
                   pairing("phone", ClientKind::ios, false), pairing("away", ClientKind::mac, false),
                   pairing("plain", ClientKind::mac, false)});
  started.start();
  EXPECT_TRUE(started.hub->identity()) << "the hub listens with the server's TLS identity";
  auto& server = started.fixture;
  server->openToAll();
  const auto hello = [](const std::string& token) {
    // Every hello claims the kind "mac", even the phone's, so refusing the phone must rest on the
    // kind stored with its pairing.
    return R"({"type":"hello","kind":"mac","name":"x","codecs":["jpeg"],"token":")" + token + "\"}";
  };
  for (std::string token : {"mac", "link", "phone"}) server->welcomed(hello(token), 1, "192.0.2.10:50000", true);
  // Same host as the others but unencrypted, so "plain" differs from "mac" in that alone.
  server->welcomed(hello("plain"), 1, "192.0.2.10:50001", false);

  struct Case {
    std::string token;
    std::string host;
    bool authorised;
  };
  for (const Case& c : std::vector<Case>{{"mac", "192.0.2.10", true},
                                         {"mac", "192.0.2.99", false},
                                         {"link", "192.0.2.10", false},
                                         {"phone", "192.0.2.10", false},
                                         {"away", "192.0.2.10", false},
                                         {"plain", "192.0.2.10", false},
                                         {"unknown", "192.0.2.10", false}}) {
    SCOPED_TRACE(c.token + " from " + c.host);
    // Through the hub's own closure, as a file link asks.
    auto authorize = started.hub->authorize();
    ASSERT_TRUE(authorize);
    // The closure is run on the pool's executor and not on the server's strand.
    auto peer = test::runTask(server->environment.env().pool.executor(), authorize(c.token, c.host));
    EXPECT_EQ(peer.has_value(), c.authorised);
    if (peer) {
      // The peer carries the name stored with the pairing, "Mac of mac", and not the "x" its hello
      // sent.
      EXPECT_EQ(*peer, (FileLinkEndpoint::Peer{PairedDeviceStore::tokenHash("mac"), "Mac of mac"}));
    }
  }
  // Calling an empty std::function throws, so the handler's presence is settled before it is
  // called.
  ASSERT_TRUE(started.hub->onLinksChanged());
  server->clearEvents();
  started.hub->onLinksChanged()();
  // Waits up to ten seconds, since the event may be recorded only after the handler has returned.
  EXPECT_TRUE(server->waitFor([&] { return !server->events().empty(); }));
}

}  // namespace
}  // namespace jx
