#pragma once
// The server side of RFC 6455 framing for browsers: parses the browser's masked frames, reassembles
// fragmented messages, checks control frames and sizes, and builds unmasked, unfragmented frames.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Expected.h"

namespace jx {

class WebSocketFrames {
 public:
  enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

  // What complete frames yield.
  struct Event {
    enum class Kind { text, binary, ping, close };
    Kind kind;
    std::vector<std::uint8_t> payload;  // empty for close: its status and reason are not read
    bool operator==(const Event&) const = default;
  };

  enum class Failure { unmasked, tooLarge, unknownOpcode, strayContinuation, badControlFrame };

  // A frame's payload, and a reassembled message.
  static constexpr std::size_t kMaxPayloadBytes = 1 << 20;
  static constexpr std::size_t kMaxControlPayloadBytes = 125;

  // Exactly the six opcodes above.
  static std::optional<Opcode> opcodeFromRawValue(std::uint8_t raw);

  // Appends received bytes and returns the events of every frame now complete, in order; an incomplete frame
  // waits for more. A failure is reported as soon as it shows (a 64-bit length above the limit after ten
  // bytes); events of the same call are then dropped, and the value is not fed again.
  Expected<std::vector<Event>, Failure> feed(std::span<const std::uint8_t> bytes);
  // The same without a copy: room for `bytes` more, to receive into, then commit() with how many came.
  std::span<std::uint8_t> prepare(std::size_t bytes);
  Expected<std::vector<Event>, Failure> commit(std::size_t received);

  // One final, unmasked frame.
  static std::vector<std::uint8_t> frame(Opcode opcode, std::span<const std::uint8_t> payload);
  // The header of such a frame, for a payload sent after it.
  static std::string frameHeader(Opcode opcode, std::uint64_t payloadLength);

  // The "Sec-WebSocket-Accept" value for a client's key.
  static std::string acceptKey(std::string_view key);

 private:
  // Received bytes are not zeroed first: a file link's chunks arrive at hundreds of MB/s.
  template <class T>
  struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitializedAllocator<U>;
    };
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
      if constexpr (sizeof...(Args) == 0)
        ::new (static_cast<void*>(place)) U;
      else
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
  };

  // What has arrived and is not yet parsed: buffer_[start_, end).
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> buffer_;
  std::size_t start_ = 0;
  std::size_t prepared_ = 0;  // the room last handed out by prepare()
  std::vector<std::uint8_t> message_;
  std::optional<Opcode> messageOpcode_;
};

// The failure's name as logged: "unmasked", "tooLarge", ...
std::string_view name(WebSocketFrames::Failure failure);

}  // namespace jx
