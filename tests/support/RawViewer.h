#pragma once
// A viewer on a raw WebSocket of its own whose receive buffer is small, read only when the test says so: to the
// server, a viewer that has stopped reading. It upgrades, says hello and watches, sends messages, and reads the
// server's messages one at a time, video frames by their headers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/Uuid.h"
#include "protocol/ClientMessage.h"
#include "protocol/FrameHeader.h"
#include "protocol/ServerMessage.h"
#include "support/RawClient.h"

namespace jx::test {

class RawViewer {
 public:
  using ClientMessage = JXProtocol::ClientMessage;
  using ServerMessage = JXProtocol::ServerMessage;
  // A video frame as it arrived: its header and the whole of its bytes, header included.
  using OnFrame = std::function<void(const FrameHeader& header, std::span<const std::uint8_t> bytes)>;
  using OnText = std::function<void(const ServerMessage& message)>;

  RawViewer(std::uint16_t port, int receiveBufferBytes) : client_(port, receiveBufferBytes) {}

  // Upgraded, greeted with `hello` and watching `display`; the welcome, or none.
  std::optional<ServerMessage> watch(const ClientMessage::Hello& hello, const Uuid& display,
                                     const OnFrame& onFrame = nullptr) {
    using namespace std::chrono_literals;
    const bool upgraded = client_.connected() &&
                          client_.write(
                              "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
                          client_.readUntil("\r\n\r\n", 5s).starts_with("HTTP/1.1 101 ");
    if (!upgraded) return std::nullopt;
    send(hello);
    auto welcome = awaitText([](const ServerMessage& m) { return m.as<ServerMessage::Welcome>() != nullptr; }, onFrame);
    if (!welcome) return std::nullopt;
    send(ClientMessage::Watch{display});
    if (!awaitText([](const ServerMessage& m) { return m.as<ServerMessage::Watching>() != nullptr; }, onFrame))
      return std::nullopt;
    return welcome;
  }

  void send(ClientMessage message) { client_.write(maskedFrame(1, *message.encode())); }

  // Reads the server's next message whole: a video frame goes to `onFrame`, a text to `onText`. False when none
  // came within the limit, or one came cut short or unreadable.
  bool readMessage(const OnFrame& onFrame, const OnText& onText = nullptr) {
    using namespace std::chrono_literals;
    auto head = readServerFrameHead(client_, 10s);
    if (!head) return false;
    const auto payload = client_.read(head->length, 10s);
    if (payload.size() < head->length) return false;
    if (head->opcode == 2) {
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
      auto header = decodeFrameHeader(bytes);
      if (!header) return false;
      if (onFrame) onFrame(*header, bytes);
    } else if (auto message = ServerMessage::decode(payload); head->opcode == 1 && message && onText) {
      onText(*message);
    }
    return true;
  }

  // Reads on until a text message that `match` accepts, the frames before it going to `onFrame`; that message.
  template <class Match>
  std::optional<ServerMessage> awaitText(const Match& match, const OnFrame& onFrame = nullptr) {
    std::optional<ServerMessage> matched;
    while (!matched)
      if (!readMessage(onFrame, [&](const ServerMessage& message) {
            if (match(message)) matched = message;
          }))
        return std::nullopt;
    return matched;
  }

  const RawClient& client() const { return client_; }

 private:
  RawClient client_;
};

}  // namespace jx::test
