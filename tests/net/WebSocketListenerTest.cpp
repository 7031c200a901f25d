#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <fstream>
#include <latch>
#include <optional>
#include <system_error>
#include <thread>

#include "HTTPTestSupport.h"
#include "SocketTestSupport.h"
#include "net/ConnectionSender.h"
#include "net/Listener.h"
#include "net/WebSocketFrames.h"
#include "protocol/KeyFingerprint.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::ConnectionRecord;
using test::EchoServer;
using test::identity;

constexpr std::size_t kMebibyte = 1 << 20;

std::vector<std::uint8_t> listenerPattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

class Conversation : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  std::shared_ptr<const crypto::TlsIdentity> serverIdentity() const { return tls() ? identity().shared() : nullptr; }
};

TEST_P(Conversation, TextAndBinaryBothWaysWithPingsAnswered) {
  EchoServer server(serverIdentity());
  auto client = Client::connect(server.te().env().pool, server.port(), tls());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->stream().encrypted(), tls());

  auto connection = server.connection(0);
  EXPECT_EQ(connection->encrypted(), tls());
  EXPECT_TRUE(connection->remoteAddress().starts_with("127.0.0.1:")) << connection->remoteAddress();
  EXPECT_FALSE(connection->id().isNil());

  EXPECT_FALSE(client->ping());
  EXPECT_FALSE(client->sendText("hello"));
  auto echo = client->read();
  ASSERT_EQ(echo.status, net::ReadResult::Status::message) << echo.error.message();
  EXPECT_EQ(echo.kind, net::MessageKind::text);
  EXPECT_EQ(test::textOf(echo.bytes), "hello");
  EXPECT_EQ(client->stream().pongsReceived(), 1u) << "the ping was answered before the echo";

  for (auto size : {std::size_t{3}, kMebibyte}) {
    EXPECT_FALSE(client->sendBinary(listenerPattern(size)));
    auto binary = client->read();
    ASSERT_EQ(binary.status, net::ReadResult::Status::message) << binary.error.message();
    EXPECT_EQ(binary.kind, net::MessageKind::binary);
    EXPECT_EQ(binary.bytes, listenerPattern(size));
  }

  connection->sendText("from the server");
  auto pushed = client->read();
  EXPECT_EQ(test::textOf(pushed.bytes), "from the server");

  auto record = server.record(0);
  EXPECT_EQ(record.texts, std::vector<std::string>{"hello"}) << "pings never reach onText";
  EXPECT_EQ(record.binaries.size(), 2u);
  EXPECT_EQ(record.closes, 0);
}

TEST_P(Conversation, MessageOverOneMebibyteClosesTheConnection) {
  EchoServer server(serverIdentity());
  auto client = Client::connect(server.te().env().pool, server.port(), tls());
  ASSERT_TRUE(client);
  client->sendBinary(listenerPattern(kMebibyte + 1));
  EXPECT_NE(client->read().status, net::ReadResult::Status::message);
  ASSERT_TRUE(server.waitFor(0, [](const ConnectionRecord& r) { return r.closes > 0; }));
  auto record = server.record(0);
  EXPECT_EQ(record.closes, 1);
  EXPECT_TRUE(record.closeError.has_value()) << "a refused message is a failure, not an orderly end";
  EXPECT_TRUE(record.binaries.empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Conversation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(WebSocketConnection, CloseTwiceEndsOnceAndLaterSendsGoNowhere) {
  EchoServer server;
  auto client = Client::connect(server.te().env().pool, server.port(), false);
  ASSERT_TRUE(client);
  auto connection = server.connection(0);
  connection->sendText("before");
  connection->close();
  connection->close();
  connection->sendText("after");
  connection->sendBinary(shareBytes({1, 2, 3}));

  auto before = client->read();
  EXPECT_EQ(test::textOf(before.bytes), "before");
  auto end = client->read();
  EXPECT_EQ(end.status, net::ReadResult::Status::closed) << "nothing sent after close reaches the peer";
  ASSERT_TRUE(server.waitFor(0, [](const ConnectionRecord& r) { return r.closes > 0; }));
  std::this_thread::sleep_for(100ms);  // room for a second end to show
  EXPECT_EQ(server.record(0).closes, 1);
  EXPECT_EQ(server.record(0).closeError, std::nullopt);
}

TEST(WebSocketConnection, PeerClosingAndOwnCloseAtOnceEndOnce) {
  EchoServer server;
  for (std::size_t i = 0; i < 20; ++i) {
    auto client = Client::connect(server.te().env().pool, server.port(), false);
    ASSERT_TRUE(client);
    auto connection = server.connection(i);
    std::thread closer([&] { connection->close(); });
    client->close();
    closer.join();
    ASSERT_TRUE(server.waitFor(i, [](const ConnectionRecord& r) { return r.closes > 0; }));
  }
  std::this_thread::sleep_for(100ms);  // room for a second end to show
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(server.record(i).closes, 1) << i;
    EXPECT_EQ(server.record(i).closeError, std::nullopt) << i;
  }
}

TEST(WebSocketConnection, CloseEndsAtItsDeadlineWhenThePeerNeverAnswers) {
  EchoServer server;
  auto client = Client::connect(server.te().env().pool, server.port(), false);
  ASSERT_TRUE(client);
  auto connection = server.connection(0);
  connection->close();  // the client never reads, so it never answers the close message
  EXPECT_FALSE(server.waitFor(
      0, [](const ConnectionRecord& r) { return r.closes > 0; }, 200ms));
  server.te().clock().advance(5s);
  ASSERT_TRUE(server.waitFor(0, [](const ConnectionRecord& r) { return r.closes > 0; }));
  EXPECT_EQ(server.record(0).closeError, std::nullopt);
}

// A connection whose send queue holds at most 1 MiB, to a client that reads only when told.
class CappedSendQueue : public ::testing::Test {
 protected:
  static WebSocketListener::Options capped() {
    WebSocketListener::Options options;
    options.connection.maxPendingSendBytes = kMebibyte;
    return options;
  }

  // Sends 64 KiB messages, each once the previous ones have left the queue or after a short wait, until
  // `total` bytes are sent or the connection ends; returns the bytes handed to the connection.
  std::size_t sendPaced(std::size_t total) {
    auto chunk = shareBytes(listenerPattern(64 * 1024));
    std::size_t sent = 0;
    while (sent < total && server.record(0).closes == 0) {
      connection->sendBinary(chunk);
      sent += chunk->size();
      std::this_thread::sleep_for(100us);
      for (int i = 0; i < 50 && connection->pendingSendBytes() > 0; ++i) std::this_thread::sleep_for(1ms);
    }
    return sent;
  }

  EchoServer server{nullptr, capped()};
  Expected<Client, std::error_code> client = Client::connect(server.te().env().pool, server.port(), false);
  std::shared_ptr<WebSocketConnection> connection = server.connection(0);
};

TEST_F(CappedSendQueue, PeerThatNeverReadsIsClosedOnceTheCapIsPassed) {
  auto sent = sendPaced(256 * kMebibyte);
  ASSERT_TRUE(server.waitFor(0, [](const ConnectionRecord& r) { return r.closes > 0; }));
  EXPECT_EQ(server.record(0).closeError, std::make_error_code(std::errc::no_buffer_space));
  EXPECT_LT(sent, 64 * kMebibyte) << "closed once the kernel's buffers and the cap were full, not later";
  EXPECT_EQ(connection->pendingSendBytes(), 0u) << "the queue is let go";
}

TEST_F(CappedSendQueue, PeerThatReadsKeepsUp) {
  constexpr std::size_t kTotal = 16 * kMebibyte;
  auto reading = asio::co_spawn(
      client->strand(),
      [](net::WebSocketStream& stream) -> Task<std::size_t> {
        std::size_t received = 0;
        while (received < kTotal) {
          auto result = co_await stream.read();
          if (result.status != net::ReadResult::Status::message) break;
          received += result.bytes.size();
        }
        co_return received;
      }(client->stream()),
      asio::use_future);
  EXPECT_EQ(sendPaced(kTotal), kTotal);
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reading.get(), kTotal);
  EXPECT_EQ(server.record(0).closes, 0);
}

const std::string kUpgradeHeaders =
    "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const std::string kListenerUpgrade = "GET / HTTP/1.1\r\n" + kUpgradeHeaders + "Sec-WebSocket-Version: 13\r\n\r\n";

// A peer on a raw socket that has opened its WebSocket.
struct RawPeer {
  explicit RawPeer(std::uint16_t port, int receiveBufferBytes = 0) : client(port, receiveBufferBytes) {
    EXPECT_TRUE(client.write(kListenerUpgrade));
    EXPECT_TRUE(client.readUntil("\r\n\r\n").starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
  }
  test::RawClient client;
};

// Waits until the writer has handed what was queued to the socket, or the socket takes no more (the peer reads
// nothing): then what stays queued is what the kernel would not take.
bool writerCaughtUpOrStopped(WebSocketConnection& connection, const RawPeer& peer) {
  return test::eventually(
      [&] { return connection.pendingSendBytes() == 0 || peer.client.serverWritable() == std::optional(false); });
}

// Until the first connection's peer has had `count` texts read.
bool textsSeen(EchoServer& server, std::size_t count) {
  return server.waitFor(0, [&](const ConnectionRecord& r) { return r.texts.size() >= count; });
}

// Binary messages of 256 KiB from the owner to `peer`, which reads nothing, until at least `bytes` wait at the
// server (at most 48 of them); returns how many were sent.
std::size_t fillWithBinaryMessages(WebSocketConnection& connection, const RawPeer& peer, std::size_t bytes) {
  auto frame = shareBytes(listenerPattern(256 << 10));
  std::size_t sent = 0;
  while (sent < 48 && connection.pendingSendBytes() < bytes) {
    connection.sendBinary(frame);
    ++sent;
    EXPECT_TRUE(writerCaughtUpOrStopped(connection, peer));
  }
  return sent;
}

// Texts of 128 KiB from `peer`, which reads nothing, each echoed by the first connection of `server`, until the
// echoes waiting pass the read pause; `seen` texts were read before. Returns the texts read by then.
std::size_t answerUntilReadingPauses(EchoServer& server, WebSocketConnection& connection, RawPeer& peer,
                                     std::size_t seen) {
  const auto filler = test::maskedFrame(1, std::string(128 << 10, 'x'));
  for (int i = 0; i < 64 && connection.pausingSendBytes() < kReadPauseSendBytes; ++i) {
    EXPECT_TRUE(peer.client.write(filler));
    EXPECT_TRUE(textsSeen(server, ++seen)) << "text " << seen << " was not read below the read pause";
    EXPECT_TRUE(writerCaughtUpOrStopped(connection, peer));
  }
  EXPECT_GE(connection.pausingSendBytes(), kReadPauseSendBytes) << "the answers never passed the read pause";
  return seen;
}

TEST(WebSocketListener, UpgradeRequestsThatOpenNoWebSocketAreAnsweredAndNeverHandedOver) {
  WebSocketListener::Options options;
  options.acceptsUpgrade = [](const HTTPRequest& request) {
    const auto* origin = request.header("origin");
    return !origin || *origin == "http://studio.local:8377";
  };
  EchoServer server(nullptr, options);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // how the answer begins
    std::string logged = {};  // how the refusal's line ends
  };
  test::LogCapture log;
  const Case cases[] = {
      {"an app's upgrade", kListenerUpgrade, "HTTP/1.1 101 Switching Protocols\r\n"},
      {"an upgrade without a host",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", ": a request without a host: bad request (400)"},
      {"an upgrade from a page let in",
       "GET / HTTP/1.1\r\n" + kUpgradeHeaders + "Sec-WebSocket-Version: 13\r\nOrigin: http://studio.local:8377\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\n"},
      {"an upgrade from another page",
       "GET / HTTP/1.1\r\n" + kUpgradeHeaders + "Sec-WebSocket-Version: 13\r\nOrigin: http://attacker.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"another method", "POST / HTTP/1.1\r\n" + kUpgradeHeaders + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a plain request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"another version", "GET / HTTP/1.1\r\n" + kUpgradeHeaders + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    test::RawClient client(server.port());
    ASSERT_TRUE(client.write(c.request)) << c.name;
    EXPECT_TRUE(client.readUntil("\r\n\r\n").starts_with(c.answer)) << c.name;
    if (c.answer.starts_with("HTTP/1.1 101")) {
      ++opened;
      ASSERT_TRUE(server.waitFor(opened - 1, [](const ConnectionRecord&) { return true; })) << c.name;
    } else {
      EXPECT_TRUE(client.waitForClose()) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.waitFor(c.logged)) << c.name;
    }
  }
  std::this_thread::sleep_for(50ms);  // room for a connection that should not be handed over to show
  EXPECT_EQ(server.count(), opened) << "only opened WebSockets reach the owner";
}

// A peer that speaks plain text to the TLS port (an upgrade typed with "ws://", any other text) is refused in one
// line of our own words, not in the TLS library's; it is never handed over and gets nothing back.
TEST(WebSocketListener, PlainTextOnTheTlsPortIsRefusedInOneLineOfOurOwn) {
  test::LogCapture log;
  EchoServer server(identity().shared());
  const std::string texts[] = {std::string(kListenerUpgrade), "hello\n"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    test::RawClient client(server.port());
    ASSERT_TRUE(client.write(text));
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_TRUE(client.closedByPeer());
    const auto address = "127.0.0.1:" + std::to_string(client.localPort());
    ASSERT_TRUE(log.waitFor("socket from " + address + " refused after ")) << ::testing::PrintToString(log.lines());
    std::vector<std::string> lines;
    for (const auto& line : log.lines())
      if (line.find(address) != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(" ms: it did not speak TLS, which this port requires"), std::string::npos) << lines[0];
  }
  EXPECT_EQ(server.count(), 0u);
}

TEST(WebSocketListener, AnUpgradeThatNeverComesEndsAtTheHandshakeDeadline) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    test::LogCapture log;
    EchoServer server(tls ? identity().shared() : nullptr);
    auto& clock = server.te().clock();
    test::RawClient silent(server.port());
    ASSERT_TRUE(test::eventually([&] { return clock.pendingTimers() == 1; })) << "the handshake's deadline";
    clock.advance(WebSocketConnection::Options().handshakeTimeout - 1ms);
    EXPECT_EQ(silent.readFor(100ms), "");
    EXPECT_FALSE(silent.closedByPeer());
    clock.advance(1ms);
    EXPECT_TRUE(silent.waitForClose());
    EXPECT_EQ(server.count(), 0u);
    // Its one line says the deadline ended it, not the error of what the deadline cancelled.
    EXPECT_TRUE(log.waitFor(tls ? "ms, in its TLS handshake: timed out" : "ms, before its upgrade request: timed out"))
        << ::testing::PrintToString(log.lines());
  }
}

TEST(WebSocketConnection, APeerThatStopsAnsweringIsPingedAndThenDropped) {
  EchoServer server;
  auto& clock = server.te().clock();
  RawPeer answering(server.port()), silent(server.port());
  ASSERT_TRUE(server.waitFor(1, [](const ConnectionRecord&) { return true; }));
  ASSERT_TRUE(test::eventually([&] { return clock.pendingTimers() == 2; })) << "each watches its peer";
  const auto ping = WebSocketConnection::Options().deadlines.ping.value();

  const std::string pingFrame{'\x89', '\x00'};
  test::advanceBy(server.te(), ping + 1s);
  EXPECT_EQ(answering.client.read(2), pingFrame);
  EXPECT_EQ(silent.client.read(2), pingFrame);
  ASSERT_TRUE(answering.client.write(test::maskedFrame(10, std::vector<std::uint8_t>{})));  // its pong
  // The pong has arrived and the server has read it before the clock moves on.
  ASSERT_TRUE(answering.client.waitUntilServerRead());

  auto silentClosed = [&] { return server.record(1).closes > 0; };
  ASSERT_TRUE(test::advanceUntil(clock, silentClosed, 2 * ping));
  EXPECT_EQ(server.record(1).closeError, std::make_error_code(std::errc::timed_out));
  EXPECT_TRUE(silent.client.waitForClose());
  EXPECT_EQ(server.record(0).closes, 0) << "the peer that answered stays";
}

TEST(WebSocketConnection, APeerThatStopsReadingIsDroppedByTheWriteDeadline) {
  EchoServer server;
  auto& clock = server.te().clock();
  RawPeer stalled(server.port(), 4096);  // a tiny window it never reads from
  auto connection = server.connection(0);
  auto frame = shareBytes(listenerPattern(256 << 10));
  // Until the socket takes no more: the writer then waits on a zero window.
  for (int sent = 0; sent < 48 && connection->pendingSendBytes() < 2 * kMebibyte; ++sent) {
    connection->sendBinary(frame);
    ASSERT_TRUE(writerCaughtUpOrStopped(*connection, stalled));
  }
  ASSERT_EQ(stalled.client.serverWritable(), std::optional(false)) << "the socket takes no more";
  ASSERT_GT(connection->pendingSendBytes(), 0u) << "the writer waits";
  ASSERT_LT(connection->pendingSendBytes(), kMaxPendingSendBytes) << "far from the queue's own bound";
  ASSERT_EQ(server.record(0).closes, 0);

  auto closed = [&] { return server.record(0).closes > 0; };
  ASSERT_TRUE(test::advanceUntil(clock, closed, 2 * kWriteTimeout));
  EXPECT_EQ(server.record(0).closeError, std::make_error_code(std::errc::timed_out));
}

// Going away (the application quits): the frame being written goes out whole, the frames waiting behind it are
// dropped, and the close frame "going away" (1001) follows; the connection ends once it is out, without waiting for
// an answer.
TEST(WebSocketConnection, GoingAwayTellsThePeerAfterTheFrameUnderWayInPlaceOfTheWaitingOnes) {
  EchoServer server;
  RawPeer peer(server.port(), 4096);  // reads nothing until the end
  auto connection = server.connection(0);
  const auto payload = listenerPattern(256 << 10);
  auto frame = shareBytes(payload);
  int sent = 0;
  for (; sent < 48 && peer.client.serverWritable() != std::optional(false); ++sent) {
    connection->sendBinary(frame);
    ASSERT_TRUE(writerCaughtUpOrStopped(*connection, peer));
  }
  ASSERT_EQ(peer.client.serverWritable(), std::optional(false)) << "the socket takes no more";
  // Larger than any send buffer of the system: the writer cannot finish it while the peer reads nothing, so the texts
  // behind it wait for certain.
  const auto large = listenerPattern(8 << 20);
  connection->sendBinary(shareBytes(large));
  ++sent;
  for (int waiting = 0; waiting < 3; ++waiting) connection->sendText("waiting");
  connection->goAway();
  connection->sendText("after");

  int whole = 0;
  while (auto head = test::readServerFrameHead(peer.client, 10s)) {
    const auto bytes = peer.client.read(head->length, 10s);
    ASSERT_EQ(bytes.size(), head->length) << "every frame whole";
    if (head->opcode == 8) {
      EXPECT_EQ(bytes, std::string("\x03\xE9", 2)) << "going away";
      break;
    }
    ASSERT_EQ(head->opcode, 2) << "no waiting text went out";
    const auto& sentBytes = bytes.size() == large.size() ? large : payload;
    EXPECT_TRUE(bytes == std::string(sentBytes.begin(), sentBytes.end())) << "the frame as it was sent";
    ++whole;
  }
  EXPECT_GE(whole, 1);
  EXPECT_LE(whole, sent);
  EXPECT_EQ(peer.client.readToEnd(), "") << "nothing after the close frame";
  EXPECT_TRUE(peer.client.closedByPeer());
  ASSERT_TRUE(server.waitFor(0, [](const ConnectionRecord& r) { return r.closes > 0; }));
  EXPECT_EQ(server.record(0).closeError, std::nullopt);
}

// Going away while the message under way fills the whole bound: the close frame has no room beside it, so the
// connection ends at once as one whose peer does not read, rather than when that message's write runs out of time.
TEST(WebSocketConnection, GoingAwayWithNoRoomForTheCloseFrameEndsAtOnce) {
  constexpr std::size_t kBound = 8 << 20;  // more than the system's socket buffers take
  WebSocketListener::Options options;
  options.connection.maxPendingSendBytes = kBound;
  EchoServer server(nullptr, options);
  RawPeer peer(server.port(), 4096);  // reads nothing
  auto connection = server.connection(0);
  // A binary message whose memory, bookkeeping included, is the bound exactly.
  const OutgoingBytes probe{WebSocketFrames::frameHeader(WebSocketFrames::Opcode::binary, kBound),
                            shareBytes(std::vector<std::uint8_t>(kBound))};
  const std::size_t bookkeeping = probe.memoryBytes() - kBound;
  connection->sendBinary(shareBytes(listenerPattern(kBound - bookkeeping)));
  ASSERT_EQ(connection->pendingSendBytes(), kBound);
  ASSERT_TRUE(test::eventually([&] { return peer.client.serverWritable() == std::optional(false); }))
      << "the writer waits on the socket";

  connection->goAway();
  ASSERT_TRUE(server.waitFor(0, [](const ConnectionRecord& r) { return r.closes > 0; }, 5s))
      << "the end waited for the message under way";
  EXPECT_EQ(server.record(0).closeError, std::make_error_code(std::errc::no_buffer_space));
}

TEST(WebSocketConnection, APingFloodFromAPeerThatDoesNotReadQueuesOnePongAndReadingWaitsForTheWriter) {
  EchoServer server;
  RawPeer flooder(server.port(), 4096);  // reads nothing back
  auto connection = server.connection(0);

  // Empty masked pings, as fast as the socket takes them, for half a second: each is answered by the one pong
  // that waits, never by a queue of them.
  const auto ping = test::maskedFrame(9, std::vector<std::uint8_t>{});
  std::string burst;
  while (burst.size() < 60000) burst.append(ping.begin(), ping.end());
  std::size_t sent = 0, mostPending = 0;
  // Bounded, so the backlog the server has yet to read stays small.
  for (const auto until = std::chrono::steady_clock::now() + 500ms;
       std::chrono::steady_clock::now() < until && sent < 1'200'000;) {
    // Whole frames in order: a partial write goes on where it stopped.
    sent += flooder.client.writeSome(std::string_view(burst).substr(sent % burst.size()));
    mostPending = std::max(mostPending, connection->pendingSendBytes());
  }
  ASSERT_GT(sent / ping.size(), 10000u) << "the flood got through";
  EXPECT_LT(mostPending, 4096u) << "what waits is a pong or two, counted as the memory it holds";
  EXPECT_EQ(server.record(0).closes, 0) << "pings alone are no reason to close";

  // Answers the peer does not take: past the read pause nothing more is read, so its next text waits in the socket.
  // Its flood read to the end first (a text after it comes through).
  ASSERT_TRUE(flooder.client.write(test::maskedFrame(1, "first")));
  ASSERT_TRUE(textsSeen(server, 1));
  const std::size_t seen = answerUntilReadingPauses(server, *connection, flooder, 1);
  ASSERT_TRUE(flooder.client.write(test::maskedFrame(1, "late")));
  std::this_thread::sleep_for(300ms);  // room for a read that should not happen to show
  EXPECT_EQ(server.record(0).texts.size(), seen) << "nothing more is read while the peer leaves our answers unread";

  // The peer reads again: the writer catches up and reading goes on.
  for (int i = 0; i < 500 && server.record(0).texts.size() <= seen; ++i) flooder.client.read(SIZE_MAX, 20ms);
  const auto texts = server.record(0).texts;
  ASSERT_EQ(texts.size(), seen + 1);
  EXPECT_EQ(texts.front(), "first");
  EXPECT_EQ(texts.back(), "late");
  EXPECT_EQ(server.record(0).closes, 0);
}

// Binary messages are what the owner sends on its own, paced by it (video frames): a peer that has not read them
// still has its messages read and answered at once, and only the answers it leaves unread stop the reading.
TEST(WebSocketConnection, BinaryMessagesThePeerHasNotReadHoldBackNoneOfItsMessagesButUnreadAnswersDo) {
  EchoServer server;
  RawPeer viewer(server.port(), 4096);  // reads nothing until the end
  auto connection = server.connection(0);
  const std::size_t frames = fillWithBinaryMessages(*connection, viewer, kReadPauseSendBytes + 4 * kMebibyte);
  ASSERT_GE(connection->pendingSendBytes(), kReadPauseSendBytes + 4 * kMebibyte);
  EXPECT_LT(connection->pausingSendBytes(), 4096u) << "binary messages are not answers";

  // A ping and a text (an input event) arrive: both are read and handled while the frames wait.
  ASSERT_TRUE(viewer.client.write(test::maskedFrame(9, "mark")));
  ASSERT_TRUE(viewer.client.write(test::maskedFrame(1, "input")));
  ASSERT_TRUE(textsSeen(server, 1)) << "the text waited for the frames";
  EXPECT_GT(connection->pausingSendBytes(), 0u) << "the pong and the echo wait behind the frames";
  ASSERT_GE(connection->pendingSendBytes(), kReadPauseSendBytes) << "more than the read pause of frames still waits";

  // Answers it leaves unread do stop the reading, frames or not.
  const std::size_t seen = answerUntilReadingPauses(server, *connection, viewer, 1);
  ASSERT_TRUE(viewer.client.write(test::maskedFrame(1, "late")));
  std::this_thread::sleep_for(300ms);  // room for a read that should not happen to show
  EXPECT_EQ(server.record(0).texts.size(), seen) << "answers left unread pause the reading";

  // Reading at last, the peer gets every frame whole and in order, then the pong to its ping, then the echoes; and
  // its last text is read.
  std::vector<int> opcodes;
  std::string pong;
  while (auto head = test::readServerFrameHead(viewer.client, 10s)) {
    const auto payload = viewer.client.read(head->length, 10s);
    ASSERT_EQ(payload.size(), head->length);
    opcodes.push_back(head->opcode);
    if (head->opcode == 10) pong = payload;
    if (head->opcode == 1 && payload == "late") break;
  }
  std::vector<int> expected(frames, 2);
  expected.push_back(10);
  expected.insert(expected.end(), seen + 1, 1);
  EXPECT_EQ(opcodes, expected);
  EXPECT_EQ(pong, "mark");
  EXPECT_EQ(server.record(0).closes, 0);
}

TEST(SendQueue, CountsTheMemoryAMessageHoldsNotItsPayload) {
  OutgoingBytes emptyPong{WebSocketFrames::frameHeader(WebSocketFrames::Opcode::pong, 0)};
  EXPECT_EQ(emptyPong.size(), 2u);
  EXPECT_GE(emptyPong.memoryBytes(), sizeof(OutgoingBytes));
  OutgoingBytes frame{"head", shareBytes(listenerPattern(1000)), 900};
  EXPECT_EQ(frame.size(), 104u);
  EXPECT_GE(frame.memoryBytes(), 1000u) << "the whole shared body is kept alive while it waits";

  // A bound of a kilobyte takes only a few empty messages however small their payload.
  SendQueue<OutgoingBytes> queue(1024, false);
  int taken = 0;
  while (queue.push(OutgoingBytes{WebSocketFrames::frameHeader(WebSocketFrames::Opcode::pong, 0)}) !=
         SendQueue<OutgoingBytes>::Push::overflow)
    ++taken;
  EXPECT_LE(taken, 1024 / static_cast<int>(sizeof(OutgoingBytes)));
  EXPECT_LE(queue.pendingBytes(), 1024u);
}

// Only answers count towards the read pause, and they stop counting once they are out or dropped for a last message.
TEST(SendQueue, OnlyAnswersCountTowardsTheReadPauseUntilWrittenOrDropped) {
  using Queue = SendQueue<OutgoingBytes>;
  Queue queue(kMaxPendingSendBytes, false);
  OutgoingBytes frame{std::string(4096, 'v')};
  frame.pacedByOwner = true;
  const auto frameBytes = frame.memoryBytes();
  OutgoingBytes answer{WebSocketFrames::frameHeader(WebSocketFrames::Opcode::pong, 0)};
  const auto answerBytes = answer.memoryBytes();
  ASSERT_EQ(queue.push(std::move(frame)), Queue::Push::queued);
  ASSERT_EQ(queue.push(std::move(answer)), Queue::Push::queued);
  EXPECT_EQ(queue.pendingBytes(), frameBytes + answerBytes);
  EXPECT_EQ(queue.pausingBytes(), answerBytes);

  // The writer takes the frame and finishes it: the answer still counts.
  ASSERT_TRUE(queue.open());
  Queue::Held held;
  held.add(*queue.next());
  queue.written(held);
  EXPECT_EQ(queue.pausingBytes(), answerBytes);

  // A last message in place of what waits: the dropped answer counts no more, the last one does.
  OutgoingBytes closing{WebSocketFrames::frameHeader(WebSocketFrames::Opcode::close, 0)};
  const auto closingBytes = closing.memoryBytes();
  EXPECT_EQ(queue.pushLastDropping(std::move(closing), [](const OutgoingBytes&) { return true; }),
            Queue::Push::queued);
  EXPECT_EQ(queue.pausingBytes(), closingBytes);
  EXPECT_EQ(queue.pendingBytes(), closingBytes);
}

TEST(WebSocketConnection, IPv6PeerAddressHasNoBrackets) {
  std::optional<EchoServer> server;
  try {
    server.emplace(nullptr, WebSocketListener::Options{}, true, "::1");
  } catch (const std::system_error& error) {
    GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
  }
  auto client = Client::connect(server->te().env().pool, server->port(), false, "::1");
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(server->connection(0)->remoteAddress().starts_with("::1:")) << server->connection(0)->remoteAddress();
}

TEST(WebSocketListener, PortZeroGivesTheBoundPortAndAPortInUseFailsAfterLogging) {
  EchoServer server;
  EXPECT_NE(server.port(), 0);

  test::LogCapture log;
  test::TestEnvironment te;
  auto second = WebSocketListener::make(te.env(), server.port(), nullptr);
  try {
    test::runTask(te.env().pool.executor(), second->start());
    FAIL() << "a second listener took the port";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::address_in_use);
  }
  EXPECT_TRUE(log.contains("listener failed: ")) << "the failure is logged";
  EXPECT_TRUE(Client::connect(server.te().env().pool, server.port(), false)) << "the first listener is unharmed";
}

TEST(WebSocketListener, StopBeforeReadyThrowsCancellation) {
  test::TestEnvironment te;
  auto listener = WebSocketListener::make(te.env(), 0, nullptr);
  // Hold the listener's queue so that it cannot become ready before stop() is called.
  std::latch holding(1), release(1);
  asio::post(listener->queue(), [&] {
    holding.count_down();
    release.wait();
  });
  holding.wait();
  // Begun on the test's main actor, start() has posted its work behind the held task once what is ready there ran.
  auto& actor = te.mainActor();
  auto started = asio::co_spawn(actor.executor(), listener->start(), asio::use_future);
  actor.runUntilIdle();
  listener->stop();
  release.count_down();
  ASSERT_TRUE(actor.runUntil([&] { return started.wait_for(0s) == std::future_status::ready; }));
  try {
    started.get();
    FAIL() << "started although stopped";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_canceled);
  }
}

TEST(WebSocketListener, ConnectionsWithoutAnOwnerAreNeverStarted) {
  test::TestEnvironment te;
  auto listener = WebSocketListener::make(te.env(), 0, nullptr);
  auto port = test::runTask(te.env().pool.executor(), listener->start());
  auto client = Client::connect(te.env().pool, port, false);
  EXPECT_FALSE(client) << "the upgrade was never answered";
  listener->stop();
}

TEST(WebSocketListener, IdentityThatCannotBeLoadedKeepsTheListenerDown) {
  test::TestEnvironment te;
  auto other = *crypto::PrivateKey::generateP256();
  auto mismatched =
      std::make_shared<const crypto::TlsIdentity>(crypto::TlsIdentity{other, identity().result.identity.certificate});
  auto listener = WebSocketListener::make(te.env(), 0, mismatched);
  EXPECT_THROW(test::runTask(te.env().pool.executor(), listener->start()), IdentityRejected);
}

TEST(WebSocketListener, TlsPeerPresentsTheIdentityWhoseFingerprintIsTheKeys) {
  EchoServer server(identity().shared());
  auto client = Client::connect(server.te().env().pool, server.port(), true);
  ASSERT_TRUE(client);
  auto chain = client->stream().peerCertificateChain();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(KeyFingerprint::fingerprintOfTrust(chain), identity().result.fingerprint);
  EXPECT_EQ(KeyFingerprint::fingerprintOfKey(*identity().result.identity.key.publicKey()),
            identity().result.fingerprint);
  EXPECT_EQ(KeyFingerprint::fingerprintOfCertificate(identity().result.identity.certificate),
            identity().result.fingerprint);
}

TEST(WebSocketListener, OnlyTls13IsSpoken) {
  EchoServer server(identity().shared());
  auto connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " </dev/null 2>&1 ";

  auto old = test::runCommand(connect + "-tls1_2");
  EXPECT_NE(old.exitCode, 0) << old.output;
  EXPECT_EQ(old.output.find("BEGIN CERTIFICATE"), std::string::npos);

  auto current = test::runCommand(connect + "-tls1_3 -showcerts");
  EXPECT_EQ(current.exitCode, 0) << current.output;
  EXPECT_NE(current.output.find("TLSv1.3"), std::string::npos) << current.output;
  auto presented = crypto::Certificate::fromPem(current.output);
  ASSERT_TRUE(presented) << current.output;
  EXPECT_EQ(presented->der(), identity().result.identity.certificate.der());
  EXPECT_EQ(KeyFingerprint::fingerprintOfCertificate(*presented), identity().result.fingerprint);
}

}  // namespace
}  // namespace jx
