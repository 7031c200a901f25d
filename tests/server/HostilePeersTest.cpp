// The started server against peers that misbehave: more connections than their share, connections that never
// say hello, and pages of other sites that try to open a viewer's socket.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "StartedServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::Started;

const std::string kUpgradeHeaders =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n";

// A peer on a raw socket from `source` that has opened its WebSocket on `port` (or was refused).
struct RawViewer {
  RawViewer(std::uint16_t port, const char* source) : client(port, 0, source) {
    opened = client.connected() && client.write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                "\r\n" + kUpgradeHeaders + "\r\n") &&
             client.readUntil("\r\n\r\n", 5s).starts_with("HTTP/1.1 101 ");
  }
  bool send(std::string_view text) {
    return client.write(test::maskedFrame(1, std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  // The next text message that holds `text`, skipping others (none within a few).
  std::string receiveHolding(std::string_view text) {
    for (int i = 0; i < 10; ++i) {
      auto message = receive();
      if (message.empty() || message.find(text) != std::string::npos) return message;
    }
    return {};
  }
  // The next text message (the server's frames are unmasked and short here).
  std::string receive() {
    auto head = client.read(2, 5s);
    if (head.size() < 2) return {};
    std::size_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
    if (length == 126) {
      auto extended = client.read(2, 5s);
      if (extended.size() < 2) return {};
      length = (static_cast<std::uint8_t>(extended[0]) << 8) | static_cast<std::uint8_t>(extended[1]);
    }
    return client.read(length, 5s);
  }
  RawClient client;
  bool opened = false;
};

TEST(HostilePeers, UnpairedConnectionsGiveWayToNewcomersAndAPairedViewerKeepsItsPlace) {
  Started started(false, false, [](StreamServer::Configuration& configuration) {
    configuration.connectionLimits = {.perNetwork = 3, .total = 5};
  });
  started.start();
  started.fixture->onServer([&] { started.server().setRequiresPairing(true); });
  const auto port = *started.port(&StreamServer::webSocketPort);
  const auto& limiter = started.server().connectionLimiter();

  std::vector<std::unique_ptr<RawViewer>> crowd;
  for (int i = 0; i < 3; ++i) crowd.push_back(std::make_unique<RawViewer>(port, "127.0.0.1"));
  for (const auto& viewer : crowd) EXPECT_TRUE(viewer->opened);
  RawViewer excess(port, "127.0.0.1");
  EXPECT_FALSE(excess.opened) << "a fourth unpaired connection from one address";

  // A viewer from another address pairs with the code: its place is its own from now on.
  RawViewer paired(port, "127.0.0.2");
  ASSERT_TRUE(paired.opened) << "another address still connects";
  ASSERT_TRUE(paired.send(R"({"type":"hello","kind":"ios","name":"Pad","codecs":["h264"],"pin":"012345"})"));
  ASSERT_TRUE(started.fixture->waitFor([&] { return paired.client.hasData(); })) << "the welcome";
  EXPECT_NE(paired.receive().find("\"welcome\""), std::string::npos);
  RawViewer fifth(port, "127.0.0.3");
  EXPECT_TRUE(fifth.opened);
  EXPECT_EQ(limiter->count(), 5u);

  // Full: a newcomer takes the place of the oldest unpaired connection of the address holding the most.
  RawViewer newcomer(port, "127.0.0.4");
  EXPECT_TRUE(newcomer.opened);
  EXPECT_TRUE(crowd[0]->client.waitForClose(5s));
  RawViewer second(port, "127.0.0.5");
  EXPECT_TRUE(second.opened);
  EXPECT_TRUE(crowd[1]->client.waitForClose(5s));
  RawViewer refused(port, "127.0.0.6");
  EXPECT_FALSE(refused.opened) << "no address holds more than its share now";
  EXPECT_FALSE(paired.client.closedByPeer());
  EXPECT_TRUE(paired.send(R"({"type":"ping","sent":1})"));
  EXPECT_NE(paired.receiveHolding("\"pong\"").find("\"pong\""), std::string::npos)
      << "the paired viewer was never the one to go";

  // The paired viewer leaves: once its connection has gone, its place takes a newcomer.
  paired.client.closeNow();
  ASSERT_TRUE(test::eventually([&] { return limiter->count() == 4; }));
  RawViewer again(port, "127.0.0.6");
  EXPECT_TRUE(again.opened);
}

TEST(HostilePeers, AViewerThatSaysHelloButNeverPairsIsClosedWhenThePromptWouldEnd) {
  Started started(false, false, [](StreamServer::Configuration& configuration) {
    configuration.webSocketOptions.deadlines.ping = std::chrono::hours(1);  // no pings in the way
  });
  started.start();
  started.fixture->onServer([&] { started.server().setRequiresPairing(true); });
  const auto port = *started.port(&StreamServer::webSocketPort);
  auto& clock = started.fixture->environment.clock();

  RawViewer lingering(port, "127.0.0.1"), pairing(port, "127.0.0.2");
  ASSERT_TRUE(lingering.opened && pairing.opened);
  for (auto* viewer : {&lingering, &pairing}) {
    ASSERT_TRUE(viewer->send(R"({"type":"hello","kind":"ios","name":"Pad","codecs":["h264"]})"));
    ASSERT_TRUE(started.fixture->waitFor([&] { return viewer->client.hasData(); }));
    EXPECT_NE(viewer->receive().find("\"pair\""), std::string::npos);
  }
  clock.advance(30s);
  // Another hello does not move the deadline.
  ASSERT_TRUE(lingering.send(R"({"type":"hello","kind":"ios","name":"Pad","codecs":["h264"]})"));
  ASSERT_TRUE(started.fixture->waitFor([&] { return lingering.client.hasData(); }));
  lingering.receive();
  ASSERT_TRUE(pairing.send(R"({"type":"hello","kind":"ios","name":"Pad","codecs":["h264"],"pin":"012345"})"));
  ASSERT_TRUE(started.fixture->waitFor([&] { return pairing.client.hasData(); }));
  EXPECT_NE(pairing.receive().find("\"welcome\""), std::string::npos);

  clock.advance(StreamServer::Configuration().pairingTimeout - 30s);
  EXPECT_EQ(lingering.client.read(4, 5s), std::string("\x88\x02\x03\xE8", 4)) << "a normal closure";
  EXPECT_TRUE(started.log.contains("not paired within 60 s of its hello"));
  EXPECT_FALSE(pairing.client.closedByPeer());
  EXPECT_TRUE(pairing.send(R"({"type":"ping","sent":1})"));
  EXPECT_NE(pairing.receiveHolding("\"pong\"").find("\"pong\""), std::string::npos)
      << "the viewer that paired stays";
}

TEST(HostilePeers, AViewerThatNeverSaysHelloIsClosedAtItsDeadline) {
  Started started(false, false, [](StreamServer::Configuration& configuration) {
    configuration.webSocketOptions.deadlines.ping = std::chrono::hours(1);  // no pings in the way
  });
  started.start();
  const auto port = *started.port(&StreamServer::webSocketPort);
  auto& clock = started.fixture->environment.clock();

  RawViewer silent(port, "127.0.0.1"), greeted(port, "127.0.0.1");
  ASSERT_TRUE(silent.opened && greeted.opened);
  ASSERT_TRUE(greeted.send(R"({"type":"hello","kind":"browser","name":"Tab","codecs":["jpeg"]})"));
  ASSERT_TRUE(started.fixture->waitFor([&] { return greeted.client.hasData(); }));
  const auto answer = greeted.receive();
  EXPECT_NE(answer.find("\"pair\""), std::string::npos) << answer;
  ASSERT_TRUE(started.fixture->waitFor(
      [&] { return started.fixture->onServer([&] { return started.server().clients().size(); }) == 2; }));

  clock.advance(StreamServer::Configuration().helloTimeout - 1ms);
  EXPECT_EQ(silent.client.readFor(100ms), "");
  EXPECT_FALSE(silent.client.closedByPeer());
  clock.advance(1ms);
  EXPECT_EQ(silent.client.read(4, 5s), std::string("\x88\x02\x03\xE8", 4)) << "a normal closure";
  EXPECT_TRUE(started.log.contains("no hello within 10 s"));
  // It never answers the close.
  test::advanceBy(started.fixture->environment, WebSocketConnection::Options().closeTimeout + 1s);
  EXPECT_TRUE(silent.client.waitForClose(5s));
  ASSERT_TRUE(started.fixture->waitFor(
      [&] { return started.fixture->onServer([&] { return started.server().clients().size(); }) == 1; }));
  EXPECT_TRUE(greeted.send(R"({"type":"ping","sent":1})"));
  const auto pong = greeted.receive();
  EXPECT_NE(pong.find("\"pong\""), std::string::npos) << "the greeted viewer stays: " << pong;
}

// The status code of the answer to a WebSocket upgrade of "/" on 127.0.0.1:port with the given Origin (none:
// no Origin header), over TLS when `tls`.
std::string upgradeAnswer(std::uint16_t port, bool tls, const std::optional<std::string>& origin,
                          const std::string& host = "127.0.0.1") {
  namespace ssl = boost::asio::ssl;
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  ssl::stream<tcp::socket> stream(io, context);
  boost::system::error_code error;
  stream.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
  if (!error && tls) stream.handshake(ssl::stream_base::client, error);
  if (error) return "no connection: " + error.message();
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n" +
                              kUpgradeHeaders + (origin ? "Origin: " + *origin + "\r\n" : "") + "\r\n";
  boost::asio::streambuf answer;
  if (tls) {
    boost::asio::write(stream, boost::asio::buffer(request), error);
    if (!error) boost::asio::read_until(stream, answer, "\r\n", error);
  } else {
    boost::asio::write(stream.next_layer(), boost::asio::buffer(request), error);
    if (!error) boost::asio::read_until(stream.next_layer(), answer, "\r\n", error);
  }
  if (error) return "no answer: " + error.message();
  std::string line(boost::asio::buffers_begin(answer.data()), boost::asio::buffers_end(answer.data()));
  return line.substr(9, 3);  // "HTTP/1.1 101 ..."
}

TEST(HostilePeers, AnUpgradeFromAnotherSitesPageIsRefusedOnEveryWebSocketPath) {
  Started started(true, false);
  started.start();
  const auto http = std::to_string(*started.port(&StreamServer::httpPort));
  const auto https = std::to_string(*started.port(&StreamServer::secureHTTPPort));
  const std::pair<std::uint16_t, bool> paths[] = {
      {*started.port(&StreamServer::webSocketPort), false},
      {*started.port(&StreamServer::secureWebSocketPort), true},
      {*started.port(&StreamServer::secureHTTPPort), true},  // the browser's socket beside its page
  };
  const std::pair<std::optional<std::string>, std::string> origins[] = {
      {std::nullopt, "101"},                           // the app sends none
      {"http://127.0.0.1:" + http, "101"},             // the page over HTTP
      {"https://127.0.0.1:" + https, "101"},           // the page over HTTPS
      {"http://attacker.example", "403"},              // another site
      {"http://127.0.0.1:" + https, "403"},            // our host, a scheme our page is not served with there
      {"https://127.0.0.1:" + http, "403"},
      {"http://localhost:" + http, "403"},             // a name the request did not use
      {"http://127.0.0.1:8080", "403"},                // a page of another server on this host
      {"null", "403"},                                 // a sandboxed or local file's page
  };
  for (const auto& [port, tls] : paths)
    for (const auto& [origin, answer] : origins)
      EXPECT_EQ(upgradeAnswer(port, tls, origin), answer) << port << " from " << origin.value_or("no origin");
}

TEST(HostilePeers, ABrowserSocketOpensOnlyWhenHostAndOriginBothNameThisMachine) {
  Started started(true, false, [](StreamServer::Configuration& configuration) {
    configuration.lanAddresses = [] {
      return std::vector<LANAddresses::Address>{{"eth0", "192.168.7.2"}};
    };
  });
  started.start();
  const auto http = std::to_string(*started.port(&StreamServer::httpPort));
  const auto https = std::to_string(*started.port(&StreamServer::secureHTTPPort));
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    std::string answer;
  };
  const Case cases[] = {
      {"127.0.0.1", "http://127.0.0.1:" + http, "101"},
      {"localhost", "https://localhost:" + https, "101"},
      {"studio.local", "http://studio.local:" + http, "101"},  // the .local name
      {"Studio.Local.", "http://studio.local.:" + http, "101"},  // in any case, with the final dot
      {"studio", "http://studio:" + http, "101"},              // the host name
      {"192.168.7.2", "http://192.168.7.2:" + http, "101"},    // a LAN address
      {"[::1]", "http://[::1]:" + http, "101"},                // IPv6 loopback
      {"rebind.evil.example", std::nullopt, "101"},            // an app sends no Origin
      // DNS rebinding: another name that resolves here, Host and Origin agreeing.
      {"rebind.evil.example", "http://rebind.evil.example:" + http, "403"},
      {"rebind.evil.example", "https://rebind.evil.example:" + https, "403"},
      {"192.168.7.99", "http://192.168.7.99:" + http, "403"},  // an address that is not ours
      {"studio.evil.example", "http://studio.evil.example:" + http, "403"},
      {"studio.local.evil.example", "http://studio.local.evil.example:" + http, "403"},
      {"127.0.0.1", "http://rebind.evil.example:" + http, "403"},  // either alone is not enough
      {"rebind.evil.example", "http://127.0.0.1:" + http, "403"},
  };
  const std::pair<std::uint16_t, bool> paths[] = {
      {*started.port(&StreamServer::webSocketPort), false},
      {*started.port(&StreamServer::secureWebSocketPort), true},
      {*started.port(&StreamServer::secureHTTPPort), true},
  };
  for (const auto& [port, tls] : paths)
    for (const auto& c : cases)
      EXPECT_EQ(upgradeAnswer(port, tls, c.origin, c.host), c.answer)
          << port << ": Host " << c.host << ", Origin " << c.origin.value_or("none");
}

}  // namespace
}  // namespace jx
