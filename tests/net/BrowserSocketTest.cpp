/*
 * Drives the server side of a WebSocket over loopback connections and compares what comes back
 * byte for byte. A raw client sends a hand-written upgrade and masked frames, while the server
 * passes the accepted connection to a BrowserSocket and keeps a recorder of the texts and closes
 * its owner saw. The tests thus check both sides, the wire and the owner's callbacks. The last two
 * use a full client and a real browser over TLS instead. The environment is declared before the
 * server in each test, because the adopt function refers to it.
 */
#include <gtest/gtest.h>

#include "HTTPTestSupport.h"
#include "net/BrowserSocket.h"
#include "support/Chromium.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::maskedFrame;
using test::RawClient;
using test::TakeOverServer;

// The accept value in kSwitchingProtocols is the Base64 of a SHA-1 over this key and a GUID fixed
// by the WebSocket standard. It belongs to this key alone: change one and the other must be worked
// out again.
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: " +
    std::string(kSampleKey) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
const std::string kSwitchingProtocols =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Builds the string one byte at a time, so zero bytes stay in it and values above 0x7F need no
// cast where they are listed.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text.push_back(static_cast<char>(v));
  return text;
}
std::string text(const Bytes& frame) {
  return std::string(frame.begin(), frame.end());
}

// 0x88 is a final close frame, 0x02 its length without a mask bit, and the last two bytes are the
// status code, high byte first: 0x03E8 is 1000, normal closure. In the next constant 0x03EA is
// 1002, protocol error.
const std::string kNormalClosure = bytes({0x88, 0x02, 0x03, 0xE8});
const std::string kProtocolError = bytes({0x88, 0x02, 0x03, 0xEA});

// The returned function keeps a reference to env and a copy of options, so env must outlive the
// server that calls it.
TakeOverServer::Adopt browserSockets(Environment& env, BrowserSocket::Options options = {}) {
  return [&env, options](const HTTPRequest& request, std::shared_ptr<net::TcpConnection> connection) {
    const auto* key = request.header("sec-websocket-key");
    return BrowserSocket::make(env, std::move(connection), key ? *key : "", options);
  };
}

// A client that has sent the upgrade and read the answer.
struct Upgraded {
  explicit Upgraded(std::uint16_t port) : client(port) {
    EXPECT_TRUE(client.write(kUpgrade));
    // Reads exactly the length of the 101 answer, so whatever follows stays in the stream for the
    // test. A mismatch is recorded but does not stop the test, since ASSERT cannot return from a
    // constructor.
    EXPECT_EQ(client.read(kSwitchingProtocols.size()), kSwitchingProtocols);
  }
  RawClient client;
};

TEST(BrowserSocket, AnswersTheUpgradeAndEchoesThroughTheOwner) {
  test::TestEnvironment te;
  test::LogCapture logs;
  TakeOverServer server(te.env(), browserSockets(te.env()));
  Upgraded browser(server.port());
  auto taken = server.taken(0);
  EXPECT_TRUE(taken.transport->encrypted());
  EXPECT_TRUE(taken.transport->remoteAddress().starts_with("127.0.0.1:")) << taken.transport->remoteAddress();
  EXPECT_FALSE(taken.transport->id().isNil());
  EXPECT_TRUE(test::eventually(
      [&] { return logs.contains("socket from " + taken.transport->remoteAddress() + " open, encrypted"); }));

  ASSERT_TRUE(browser.client.write(maskedFrame(1, "hello")));
  // Seven bytes: 0x81 (final, text), the length 5 without a mask bit, and the five letters.
  EXPECT_EQ(browser.client.read(7), bytes({0x81, 0x05}) + "hello");
  EXPECT_EQ(taken.recorder->texts(), std::vector<std::string>{"hello"});
}

TEST(BrowserSocket, AnswersWhatTheBrowserSends) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each its own write, a pause between
    std::string answer;               // everything the browser receives after the 101
    std::vector<std::string> texts;   // what reached onText
    bool ends;                        // the server closes the connection
  };
  // 70,000 is more than a 16-bit length can hold (65,535), so this frame needs the 64-bit form.
  const Bytes big(70000, 'b');
  // A masked frame of five letters has 2 header bytes, 4 of masking key and 5 of payload. Cut
  // after byte 4, the first write ends in the middle of the key.
  const std::string splitFrame = text(maskedFrame(1, "split"));
  // In the first case the pong (0x8A) comes ahead of the echo, because the text is complete only
  // with the last fragment. The browser's close carries 0x03E9, 1001, and is still answered with
  // 1000. In the length case 0xFF is the mask bit plus the marker 127, and the eight bytes after
  // it make 0x100001, or 1,048,577; no payload is sent, so the refusal must come from the header
  // alone. The ping fails because a control frame may carry at most 125 bytes.
  const std::vector<Case> cases = {
      {"fragments with a ping between",
       {text(maskedFrame(1, "Hel", false)), text(maskedFrame(9, "abc")), text(maskedFrame(0, "lo"))},
       bytes({0x8A, 0x03}) + "abc" + bytes({0x81, 0x05}) + "Hello",
       {"Hello"},
       false},
      {"a frame split over two reads",
       {splitFrame.substr(0, 4), splitFrame.substr(4)},
       bytes({0x81, 0x05}) + "split",
       {"split"},
       false},
      {"two frames in one read",
       {text(maskedFrame(1, "a")) + text(maskedFrame(1, "b"))},
       bytes({0x81, 0x01}) + "a" + bytes({0x81, 0x01}) + "b",
       {"a", "b"},
       false},
      {"binary is ignored and reading goes on",
       {text(maskedFrame(2, big)) + text(maskedFrame(1, "after"))},
       bytes({0x81, 0x05}) + "after",
       {"after"},
       false},
      {"close gets 1000 whatever the browser said",
       {text(maskedFrame(8, bytes({0x03, 0xE9})))},
       kNormalClosure,
       {},
       true},
      {"events after a close are dropped",
       {text(maskedFrame(8, "")) + text(maskedFrame(1, "late"))},
       kNormalClosure,
       {},
       true},
      {"unmasked frame", {bytes({0x81, 0x02}) + "hi"}, kProtocolError, {}, true},
      {"64-bit length of 1,048,577, refused after ten bytes",
       {bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 0x01})},
       kProtocolError,
       {},
       true},
      {"stray continuation", {text(maskedFrame(0, "lo"))}, kProtocolError, {}, true},
      {"ping of 126 bytes", {text(maskedFrame(9, Bytes(126, 'p')))}, kProtocolError, {}, true},
      {"opcode 3", {text(maskedFrame(3, ""))}, kProtocolError, {}, true},
      {"text before a failure still arrives",
       {text(maskedFrame(1, "ok")), text(maskedFrame(11, ""))},
       bytes({0x81, 0x02}) + "ok" + kProtocolError,
       {"ok"},
       true},
  };
  for (const auto& c : cases) {
    // Each case gets its own server and log, so a connection ended by one case cannot colour the
    // next.
    SCOPED_TRACE(c.name);
    test::TestEnvironment te;
    test::LogCapture logs;
    TakeOverServer server(te.env(), browserSockets(te.env()));
    Upgraded browser(server.port());
    for (const auto& write : c.writes) {
      ASSERT_TRUE(browser.client.write(write));
      // Each write is read on its own.
      ASSERT_TRUE(browser.client.waitUntilServerRead());
    }
    auto recorder = server.taken(0).recorder;
    if (c.ends) {
      // Reading until the server closes also shows that nothing follows the expected answer.
      EXPECT_EQ(browser.client.readToEnd(), c.answer);
      EXPECT_TRUE(browser.client.closedByPeer());
      ASSERT_TRUE(recorder->waitForClose());
      EXPECT_EQ(recorder->closes(), 1);
      EXPECT_EQ(recorder->closeError(), std::nullopt);
      // Works in both directions: a protocol error has to be logged, and an orderly close must not
      // log one. The test is on the end of the answer, because one case has an echo in front of
      // the close frame.
      EXPECT_EQ(logs.contains("broke the protocol: "), c.answer.ends_with(kProtocolError));
    } else {
      EXPECT_EQ(browser.client.read(c.answer.size()), c.answer);
      // The expected bytes are already read, so anything that turns up in this pause is an extra
      // answer.
      EXPECT_EQ(browser.client.readFor(50ms), "");
      EXPECT_FALSE(browser.client.closedByPeer());
      EXPECT_EQ(recorder->closes(), 0);
    }
    EXPECT_EQ(recorder->texts(), c.texts);
  }
}

TEST(BrowserSocket, SendsUnmaskedFramesInTheShortestLengthForm) {
  test::TestEnvironment te;
  TakeOverServer server(te.env(), browserSockets(te.env()));
  Upgraded browser(server.port());
  auto socket = server.taken(0).transport;
  // The lengths sit on the borders of the three forms. 125 fits the 7-bit field (0x7D); 126 takes
  // the marker 0x7E and two bytes, 0x007E; 65,536 takes the marker 0x7F and eight bytes, 0x10000.
  // No header has the mask bit set, as is required of a server.
  const std::pair<std::size_t, std::string> cases[] = {
      {125, bytes({0x81, 0x7D})},
      {126, bytes({0x81, 0x7E, 0x00, 0x7E})},
      {65536, bytes({0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0})},
  };
  for (const auto& [length, header] : cases) {
    socket->sendText(std::string(length, 't'));
    EXPECT_EQ(browser.client.read(header.size() + length), header + std::string(length, 't')) << length;
  }
  socket->sendBinary(shareBytes({1, 2, 3}));
  EXPECT_EQ(browser.client.read(5), bytes({0x82, 0x03, 1, 2, 3}));
}

// A close says normal closure, going away (the application quits) says so; either ends the connection once, and
// nothing sent after it reaches the browser.
TEST(BrowserSocket, CloseOrGoingAwaySendsItsCodeAndEndsOnce) {
  // 0x03E9 is 1001, going away.
  const std::pair<bool, std::string> cases[] = {{false, kNormalClosure}, {true, bytes({0x88, 0x02, 0x03, 0xE9})}};
  for (const auto& [goingAway, closeFrame] : cases) {
    SCOPED_TRACE(goingAway ? "going away" : "close");
    test::TestEnvironment te;
    TakeOverServer server(te.env(), browserSockets(te.env()));
    Upgraded browser(server.port());
    auto taken = server.taken(0);
    if (goingAway) taken.transport->goAway();
    // Also called after goAway(): the browser must still get the one frame with 1001 and no second
    // one with 1000.
    taken.transport->close();
    taken.transport->sendText("after close");
    EXPECT_EQ(browser.client.readToEnd(), closeFrame);
    EXPECT_TRUE(browser.client.closedByPeer());
    ASSERT_TRUE(taken.recorder->waitForClose());
    std::this_thread::sleep_for(20ms);  // room for a second end to show
    EXPECT_EQ(taken.recorder->closes(), 1);
    EXPECT_EQ(taken.recorder->closeError(), std::nullopt);
  }
}

TEST(BrowserSocket, PeerLeavingWhileTheOwnerClosesEndsOnce) {
  test::TestEnvironment te;
  TakeOverServer server(te.env(), browserSockets(te.env()));
  // Both ends close at nearly the same moment, and repeated rounds let the race fall out in
  // different ways. The error is not checked, as it may depend on which side came first. One
  // server serves all rounds, so the round number is also the index of the connection.
  for (int round = 0; round < 20; ++round) {
    Upgraded browser(server.port());
    auto taken = server.taken(static_cast<std::size_t>(round));
    browser.client.closeNow();
    taken.transport->close();
    ASSERT_TRUE(taken.recorder->waitForClose());
    std::this_thread::sleep_for(5ms);  // room for a second end to show
    EXPECT_EQ(taken.recorder->closes(), 1);
  }
}

TEST(BrowserSocket, CloseBeforeStartEndsWithoutAnAnswer) {
  test::TestEnvironment te;
  TakeOverServer server(te.env(), browserSockets(te.env()), nullptr, /*start=*/false);
  // A plain RawClient, because Upgraded would wait for a 101 that is not sent while the socket is
  // not started.
  RawClient client(server.port());
  ASSERT_TRUE(client.write(kUpgrade));
  auto taken = server.taken(0);
  taken.transport->close();
  EXPECT_EQ(client.readToEnd(), "");
  EXPECT_TRUE(client.closedByPeer());
  ASSERT_TRUE(taken.recorder->waitForClose());
  EXPECT_EQ(taken.recorder->closes(), 1);
}

TEST(BrowserSocket, BrowserThatDoesNotReadIsEndedAtTheCap) {
  test::TestEnvironment te;
  TakeOverServer server(te.env(), browserSockets(te.env(), BrowserSocket::Options{1 << 20}));
  RawClient client(server.port(), 4096);
  ASSERT_TRUE(client.write(kUpgrade));
  auto taken = server.taken(0);
  // 256 KiB a chunk, so four of them equal the cap of 1 MiB. The system's socket buffers take some
  // of the data first, hence the allowance of 64 chunks, 16 MiB, before the loop gives up. It
  // stops early once the close is recorded.
  const auto chunk = shareBytes(Bytes(256 << 10, 0x55));
  for (int i = 0; i < 64 && taken.recorder->closes() == 0; ++i) taken.transport->sendBinary(chunk);
  ASSERT_TRUE(taken.recorder->waitForClose());
  EXPECT_EQ(taken.recorder->closeError(), std::make_error_code(std::errc::no_buffer_space));
}

TEST(BrowserSocket, RealClientOverTlsEchoes) {
  test::TestEnvironment te;
  TakeOverServer server(te.env(), browserSockets(te.env()), test::identity().shared());
  auto client = test::Client::connect(te.env().pool, server.port(), true);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(client->stream().encrypted());

  // These calls return an error code, so false means that they succeeded.
  EXPECT_FALSE(client->ping());
  EXPECT_FALSE(client->sendBinary({1, 2, 3}));  // ignored
  // The long message is 1,048,576 bytes, one less than the length refused in the table above.
  for (const auto& message : {std::string("hello"), std::string(1 << 20, 'm')}) {
    EXPECT_FALSE(client->sendText(message));
    auto echo = client->read();
    ASSERT_EQ(echo.status, net::ReadResult::Status::message) << echo.error.message();
    EXPECT_EQ(echo.kind, net::MessageKind::text);
    EXPECT_EQ(test::textOf(echo.bytes), message);
  }
  // The ping went out before both texts, so reading their echoes has already taken the client past
  // the pong.
  EXPECT_EQ(client->stream().pongsReceived(), 1u);

  auto taken = server.taken(0);
  auto closed = client->close();
  EXPECT_FALSE(closed) << closed.message();
  ASSERT_TRUE(taken.recorder->waitForClose());
  EXPECT_EQ(taken.recorder->closeError(), std::nullopt);
  // Two and not three: the binary message did not reach the owner as text.
  EXPECT_EQ(taken.recorder->texts().size(), 2u);
}

// The page a browser loads: it opens its WebSocket to the same address, has a short and a long message
// echoed, reports the long echo's length and closes.
constexpr std::string_view kEchoPage = R"(<!doctype html>
<title>echo</title>
<script>
const socket = new WebSocket('wss://' + location.host + '/');
socket.onopen = () => socket.send('hello');
socket.onmessage = (event) => {
  if (event.data === 'hello') socket.send('x'.repeat(100000));
  else { socket.send('got:' + event.data.length); socket.close(); }
};
</script>
)";

// Chromium may only reach loopback: the test runs itself again inside a network namespace of its own.
TEST(BrowserSocket, ChromiumEchoesFromAServedPage) {
  // The outer run gets the result of the inner one, judges it and stops here. The inner run gets
  // nothing and goes on with the test itself.
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }

  test::TestEnvironment te;
  auto recorder = std::make_shared<test::TransportRecorder>();
  // Guards socket, which is set on the server's side and read by the test at the end. The
  // variables the handlers capture by reference are declared before the server, so they outlive
  // it.
  std::mutex mutex;
  std::shared_ptr<BrowserSocket> socket;
  auto& env = te.env();
  test::HTTPServer server(
      env,
      [&](const HTTPRequest& request) {
        if (!request.isWebSocketUpgrade()) return HTTPOutcome::respond(HTTPResponse::html(std::string(kEchoPage)));
        // The key is copied into the callback, which then does not depend on how long the request
        // lives.
        return HTTPOutcome::takeOver([&, key = *request.header("sec-websocket-key")](auto connection) {
          auto made = BrowserSocket::make(env, std::move(connection), key);
          // Attached before start(), so the first message cannot arrive without a recorder.
          test::TransportRecorder::attach(recorder, *made, true);
          made->start(env.pool.executor());  // not used: it runs on the listener's queue
          std::lock_guard lock(mutex);
          socket = made;
        });
      },
      test::identity().shared());

  test::TempFolder folder;
  {
    test::Chromium chromium(folder.path(), {.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/"});
    // The three texts are the greeting, the long message and the page's report. The generous limit
    // leaves room for the browser to start.
    ASSERT_TRUE(recorder->waitForTexts(3, 60s)) << chromium.log();
    EXPECT_EQ(recorder->texts()[0], "hello");
    EXPECT_EQ(recorder->texts()[1].size(), 100000u);
    // The length as counted by the page, which shows that the long echo arrived whole.
    EXPECT_EQ(recorder->texts()[2], "got:100000");
    ASSERT_TRUE(recorder->waitForClose());
    EXPECT_EQ(recorder->closeError(), std::nullopt);
  }
  std::lock_guard lock(mutex);
  ASSERT_TRUE(socket);
  EXPECT_TRUE(socket->encrypted());
}

}  // namespace
}  // namespace jx
