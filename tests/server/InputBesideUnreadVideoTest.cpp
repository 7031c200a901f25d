// A viewer that has not read the video frames waiting for it, through the real viewer server over a WebSocket on
// loopback: its acknowledgement, ping and input are read and handled at once while more than the read pause of
// frames still waits for it, and the pong follows the frames when it reads again.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ServerOverWebSocket.h"
#include "net/SendQueue.h"
#include "protocol/ClientMessage.h"
#include "support/RawViewer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ClientMessage;
using JXProtocol::ServerMessage;
using test::kVirtual;
using test::ServerOverWebSocket;

// Each frame is larger than the read pause on its own.
constexpr std::size_t kFramePayloadBytes = 1536 << 10;

// A viewer on a socket of its own with a small receive buffer, read only when the test says so.
class UnreadingViewer {
 public:
  explicit UnreadingViewer(std::uint16_t port) : viewer_(port, 4096) {}

  // Upgraded, paired with the code and watching the virtual display; its session, or none.
  std::optional<Uuid> watch(ClientKind kind, std::string_view codec) {
    ClientMessage::Hello hello;
    hello.kind = kind;
    hello.name = "Unreading";
    hello.codecs = {std::string(codec)};
    hello.pin = "012345";
    auto welcome = viewer_.watch(hello, kVirtual);
    if (!welcome) return std::nullopt;
    return welcome->as<ServerMessage::Welcome>()->session;
  }

  void send(ClientMessage message) { viewer_.send(std::move(message)); }

  // Reads on until a text message `match` accepts; the video frames that came before it, whole, by their numbers.
  template <class Match>
  std::optional<std::vector<std::uint64_t>> framesBefore(const Match& match) {
    std::vector<std::uint64_t> frames;
    const auto found = viewer_.awaitText(match, [&](const FrameHeader& header, std::span<const std::uint8_t> bytes) {
      if (FrameHeader::payload(bytes).size() == kFramePayloadBytes) frames.push_back(header.seq);
    });
    if (!found) return std::nullopt;
    return frames;
  }

 private:
  test::RawViewer viewer_;
};

FrameBuffer largeFrame(const FrameHeader& header) {
  std::vector<std::uint8_t> payload(kFramePayloadBytes);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + header.seq);
  return encodeFrame(header, payload);
}

// Delivers `count` frames as a streamer does, each larger than the read pause; their numbers.
std::vector<std::uint64_t> fillWindow(ServerOverWebSocket& live, int count, FrameHeader::Codec codec, StreamFeed feed) {
  std::vector<std::uint64_t> sent;
  for (std::uint64_t seq = 1; seq <= static_cast<std::uint64_t>(count); ++seq) {
    const FrameHeader header{codec, true, seq, JXProtocol::nowMicros(), 1024, 768};
    live.deliver(largeFrame(header), header, kVirtual, feed);
    sent.push_back(seq);
  }
  return sent;
}

bool handedOver(ServerOverWebSocket& live, const InputDelivery& delivery) {
  const auto inputs = live.inputs();
  return std::find(inputs.begin(), inputs.end(), delivery) != inputs.end();
}

TEST(InputBesideUnreadVideo, AckPingAndInputOfAViewerThatLeavesItsFramesUnreadAreHandledAtOnce) {
  struct Case {
    const char* name;
    ClientKind kind;
    std::string_view codecName;
    StreamFeed feed;
    FrameHeader::Codec codec;
  };
  const Case cases[] = {
      {"an app viewer of H.264", ClientKind::ios, JXProtocol::codecH264, StreamFeed::h264, FrameHeader::Codec::h264},
      {"a browser of JPEG", ClientKind::browser, JXProtocol::codecJPEG, StreamFeed::jpeg, FrameHeader::Codec::jpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOverWebSocket live({});
    UnreadingViewer viewer(live.port());
    const auto session = viewer.watch(c.kind, c.codecName);
    ASSERT_TRUE(session);
    auto record = live.client(*session);
    ASSERT_TRUE(record);
    auto connection = std::dynamic_pointer_cast<WebSocketConnection>(record->connection);
    ASSERT_TRUE(connection);

    // Frames until its window is full; they wait at the server, well past the read pause.
    const auto sent = fillWindow(live, record->maxInFlight, c.codec, c.feed);
    ASSERT_EQ(live.client(*session)->inFlight.size(), sent.size());
    ASSERT_GE(connection->pendingSendBytes(), kReadPauseSendBytes);

    // The acknowledgement of the first frame, a ping and a click, in that order: handled in order, so once the click
    // has been handed over the other two have been taken.
    viewer.send(ClientMessage::Ack{1});
    viewer.send(ClientMessage::Ping{4242});
    const JXProtocol::InputEvent click =
        JXProtocol::InputEvent::Button{JXProtocol::MouseButton::left, true, 0.5, 0.5, 1};
    viewer.send(ClientMessage::Input{click});
    ASSERT_TRUE(test::eventually([&] { return handedOver(live, InputDelivery::event(*session, kVirtual, click)); }))
        << "the click waited for the frames";
    EXPECT_GE(connection->pendingSendBytes(), kReadPauseSendBytes) << "the frames still wait";
    EXPECT_GT(connection->pausingSendBytes(), 0u) << "the pong waits behind them";
    auto window = live.client(*session)->inFlight;
    EXPECT_TRUE(std::none_of(window.begin(), window.end(), [](const auto& entry) { return entry.seq == 1; }))
        << "the acknowledgement was not taken";

    // Reading at last, it gets every frame whole, then the pong.
    const auto frames = viewer.framesBefore([](const ServerMessage& m) {
      const auto* pong = m.as<ServerMessage::Pong>();
      return pong && pong->sent == 4242u;
    });
    ASSERT_TRUE(frames) << "no pong";
    EXPECT_EQ(*frames, sent);
  }
}

}  // namespace
}  // namespace jx
