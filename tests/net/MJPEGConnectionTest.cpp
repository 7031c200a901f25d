#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "HTTPTestSupport.h"
#include "net/MJPEGConnection.h"
#include "platform/media/JPEGCompressor.h"
#include "protocol/FrameHeader.h"
#include "support/media/SyntheticPictures.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::RawClient;
using test::TakeOverServer;

const std::string kRequest = "GET /stream.mjpg?display=D HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=jxframe\r\n"
    "Cache-Control: no-store, no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n--jxframe\r\n";

TakeOverServer::Adopt streams(Environment& env) {
  return [&env](const HTTPRequest&, std::shared_ptr<net::TcpConnection> connection) {
    const bool encrypted = connection->encrypted();
    return MJPEGConnection::make(env, std::move(connection), encrypted);
  };
}

SharedBytes framed(FrameHeader::Codec codec, std::uint64_t seq, const Bytes& payload) {
  FrameHeader header;
  header.codec = codec;
  header.seq = seq;
  header.isKeyframe = true;
  header.width = 64;
  header.height = 48;
  auto frame = encodeFrame(header, payload);
  return shareBytes(Bytes(frame.message().begin(), frame.message().end()));
}

std::string part(const Bytes& jpeg) {
  return "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" +
         std::string(jpeg.begin(), jpeg.end()) + "\r\n--jxframe\r\n";
}

std::string ack(std::uint64_t seq) {
  return R"({"seq":)" + std::to_string(seq) + R"(,"type":"ack"})";
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return bytes;
}

// A player that has asked for the stream and read the head.
struct Player {
  explicit Player(std::uint16_t port, int receiveBufferBytes = 0) : client(port, receiveBufferBytes) {
    EXPECT_TRUE(client.write(kRequest));
    EXPECT_EQ(client.read(kHead.size()), kHead);
  }
  RawClient client;
};

TEST(MJPEGConnection, WritesJpegFramesAsPartsAndAcknowledgesThem) {
  test::TestEnvironment te;
  TakeOverServer server(te.env(), streams(te.env()), nullptr, true, false);
  Player player(server.port());
  auto taken = server.taken(0);
  EXPECT_FALSE(taken.transport->encrypted());
  EXPECT_TRUE(taken.transport->remoteAddress().starts_with("127.0.0.1:"));

  const auto jpeg = pattern(1000);
  taken.transport->sendBinary(framed(FrameHeader::Codec::h264, 6, jpeg));
  taken.transport->sendBinary(shareBytes(Bytes(FrameHeader::size - 1, 1)));
  taken.transport->sendBinary(nullptr);
  taken.transport->sendText("{\"type\":\"welcome\"}");
  taken.transport->sendBinary(framed(FrameHeader::Codec::jpeg, 7, jpeg));
  // A frame the socket has not yet handed on is acknowledged at a later re-check, on the test's clock.
  auto acknowledged = [&](std::size_t count) {
    return test::eventually([&] {
      te.clock().advance(16ms);
      return taken.recorder->texts().size() >= count;
    });
  };
  EXPECT_EQ(player.client.read(part(jpeg).size()), part(jpeg));
  ASSERT_TRUE(acknowledged(1));
  EXPECT_EQ(player.client.readFor(50ms), "") << "only the JPEG frame is written";
  EXPECT_EQ(taken.recorder->texts(), std::vector<std::string>{ack(7)});

  const auto second = pattern(70000);
  taken.transport->sendBinary(framed(FrameHeader::Codec::jpeg, 8, second));
  EXPECT_EQ(player.client.read(part(second).size()), part(second));
  ASSERT_TRUE(acknowledged(2));
  EXPECT_EQ(taken.recorder->texts(), (std::vector<std::string>{ack(7), ack(8)}));
}

TEST(MJPEGConnection, SlowPlayerIsAcknowledgedOnlyOnceItHasDrained) {
  test::TestEnvironment te;
  TakeOverServer server(te.env(), streams(te.env()), nullptr, true, false);
  Player player(server.port(), 4096);
  auto taken = server.taken(0);
  auto& clock = te.clock();
  ASSERT_TRUE(test::eventually([&] { return clock.pendingTimers() == 1; })) << "the write deadline is watched";
  // The socket holds it all, and the player reads none of it.
  const auto jpeg = pattern(512 << 10);
  taken.transport->sendBinary(framed(FrameHeader::Codec::jpeg, 1, jpeg));
  ASSERT_TRUE(test::eventually([&] { return clock.pendingTimers() == 2; })) << "a re-check waits";

  // Each re-check finds it still full and waits twice as long, up to 16 ms.
  for (auto delay : {2ms, 4ms, 8ms, 16ms}) {
    clock.advance(delay);
    ASSERT_TRUE(test::eventually([&] { return clock.pendingTimers() == 2; })) << delay.count();
    EXPECT_TRUE(taken.recorder->texts().empty()) << delay.count();
  }
  EXPECT_EQ(player.client.read(part(jpeg).size()), part(jpeg));
  ASSERT_TRUE(test::eventually([&] {
    const auto queues = player.client.serverQueues();
    return queues && queues->unacknowledged == 0;
  }))
      << "the player's acknowledgements reach the server's socket";
  clock.advance(15ms);
  std::this_thread::sleep_for(20ms);  // room for a re-check that came too early to show
  EXPECT_TRUE(taken.recorder->texts().empty()) << "the next re-check is 16 ms after the last";
  clock.advance(1ms);
  ASSERT_TRUE(taken.recorder->waitForTexts(1));
  EXPECT_EQ(taken.recorder->texts(), std::vector<std::string>{ack(1)});
}

TEST(MJPEGConnection, RejectAnswersWithPlainTextAndEnds) {
  struct Case {
    int status;
    std::string message;
    std::string answer;
  };
  const Case cases[] = {
      {404, "no such display",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n"
       "Connection: close\r\n\r\nno such display"},
      {403, "pairing required",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\npairing required"},
  };
  for (const auto& c : cases) {
    test::TestEnvironment te;
    TakeOverServer server(te.env(), streams(te.env()), nullptr, /*start=*/false);
    RawClient client(server.port());
    ASSERT_TRUE(client.write(kRequest));
    auto taken = server.taken(0);
    static_cast<MJPEGConnection&>(*taken.transport).reject(c.status, c.message);
    EXPECT_EQ(client.readToEnd(), c.answer);
    EXPECT_TRUE(client.closedByPeer());
    ASSERT_TRUE(taken.recorder->waitForClose());
    EXPECT_EQ(taken.recorder->closes(), 1);
    EXPECT_EQ(taken.recorder->closeError(), std::nullopt);
  }
}

TEST(MJPEGConnection, CloseEndsAtOnceOnTheCallersThreadSendingNothing) {
  test::TestEnvironment te;
  TakeOverServer server(te.env(), streams(te.env()), nullptr, true, false);
  Player player(server.port());
  auto taken = server.taken(0);
  taken.transport->close();
  EXPECT_EQ(taken.recorder->closes(), 1);
  EXPECT_EQ(taken.recorder->closeThread(), std::this_thread::get_id());
  EXPECT_EQ(taken.recorder->closeError(), std::nullopt);
  taken.transport->close();
  taken.transport->sendBinary(framed(FrameHeader::Codec::jpeg, 1, pattern(10)));
  EXPECT_EQ(player.client.readToEnd(), "");
  EXPECT_TRUE(player.client.closedByPeer());
  EXPECT_EQ(taken.recorder->closes(), 1);
  EXPECT_TRUE(taken.recorder->texts().empty());
}

TEST(MJPEGConnection, PlayerBytesAreDroppedAndItsLeavingEndsTheStream) {
  test::TestEnvironment te;
  TakeOverServer server(te.env(), streams(te.env()), nullptr, true, false);
  Player player(server.port());
  auto taken = server.taken(0);
  ASSERT_TRUE(player.client.write(std::string(10000, 'x')));
  ASSERT_TRUE(player.client.waitUntilServerRead());
  EXPECT_EQ(taken.recorder->closes(), 0);
  player.client.shutdownWrite();
  ASSERT_TRUE(taken.recorder->waitForClose());
  EXPECT_EQ(taken.recorder->closeError(), std::nullopt);
  EXPECT_TRUE(player.client.waitForClose());
}

TEST(MJPEGConnection, FfmpegReadsTheStream) {
  test::TestEnvironment te;
  SystemClock clock;
  Environment env{te.mainActor(), te.env().pool, clock, te.env().random, te.settings(), te.env().dataFolder,
                  true, te.env().listenAddress};
  TakeOverServer server(env, streams(env), nullptr, true, false);
  test::TempFolder folder;

  std::atomic<bool> done = false;
  test::CommandResult result;
  std::thread player([&] {
    result = test::runCommand("ffmpeg -nostdin -v error -y -i http://127.0.0.1:" + std::to_string(server.port()) +
                              "/stream.mjpg -frames:v 5 " + test::shellQuote((folder.path() / "out%d.jpg").string()));
    done = true;
  });
  auto compressor = media::JPEGCompressor::create(64, 48);
  ASSERT_TRUE(compressor);
  auto taken = server.taken(0);
  // Frame by frame, each once the one before has been acknowledged, as the server's window does.
  for (std::uint64_t seq = 1; !done && seq < 300; ++seq) {
    auto jpeg = (*compressor)->compress(*test::syntheticPicture(static_cast<int>(seq), 64, 48), 80);
    ASSERT_TRUE(jpeg);
    taken.transport->sendBinary(framed(FrameHeader::Codec::jpeg, seq, Bytes(jpeg->begin(), jpeg->end())));
    test::eventually([&] { return done || taken.recorder->texts().size() >= seq; });
  }
  player.join();
  EXPECT_EQ(result.exitCode, 0) << result.output;
  for (int i = 1; i <= 6; ++i) {
    const auto path = folder.path() / ("out" + std::to_string(i) + ".jpg");
    if (i == 6) {
      EXPECT_FALSE(std::filesystem::exists(path));
      break;
    }
    std::ifstream file(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto decoded = media::decompressJPEG(bytes);
    ASSERT_TRUE(decoded) << path;
    EXPECT_EQ(decoded->width, 64);
    EXPECT_EQ(decoded->height, 48);
  }
}

}  // namespace
}  // namespace jx
