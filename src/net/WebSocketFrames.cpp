/*
 * Parses a client's byte stream into WebSocket events and builds the server's outgoing frames.
 * Received bytes collect in one buffer, either through feed() or by writing into the room from
 * prepare() and calling commit(), which parses as many whole frames as are there. A partial frame
 * stays in the buffer, and a partial message in message_ with its opcode in messageOpcode_, so
 * both may span several calls. The building side is static and shares none of that state.
 */
#include "net/WebSocketFrames.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/Digest.h"
#include "protocol/Base64.h"

namespace jx {

namespace {

// The fixed string that RFC 6455 joins to the client's key.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// First byte most significant: 0x01 0x2C gives 1 * 256 + 44 = 300. `count` is at most 8, or the
// leading bytes would be shifted out.
std::uint64_t bigEndian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// A client's payload XORed with its 4-byte mask, eight bytes at a time: a file link's 64 KiB chunks arrive this way.
void unmask(std::uint8_t* data, std::size_t size, const std::uint8_t* mask) {
  std::uint8_t repeated[8];
  // The mask twice over. It is loaded with memcpy just as the data is, so the XOR pairs the right
  // bytes on either byte order.
  for (std::size_t i = 0; i < 8; ++i) repeated[i] = mask[i % 4];
  std::uint64_t word;
  std::memcpy(&word, repeated, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  // `i` is a multiple of 8 here, so the mask is still in step. Of 13 bytes, the loop above takes 8
  // and this one takes 8 to 12 with mask bytes 0, 1, 2, 3, 0.
  for (; i < size; ++i) data[i] ^= mask[i % 4];
}

}  // namespace

std::optional<WebSocketFrames::Opcode> WebSocketFrames::opcodeFromRawValue(std::uint8_t raw) {
  switch (raw) {
    case 0:
    case 1:
    case 2:
    case 8:
    case 9:
    case 10:
      return static_cast<Opcode>(raw);
    default:
      return std::nullopt;
  }
}

Expected<std::vector<WebSocketFrames::Event>, WebSocketFrames::Failure> WebSocketFrames::feed(
    std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  return commit(bytes.size());
}

// The returned span points into buffer_ and holds until the next call that changes it. Each
// prepare() needs its commit() before the next one: only the latest room is remembered, so an
// earlier one would be parsed as received data.
std::span<std::uint8_t> WebSocketFrames::prepare(std::size_t bytes) {
  const std::size_t held = buffer_.size() - start_;
  // What is left of a frame moves to the front only when the room behind it runs out.
  if (start_ > 0 && buffer_.capacity() - buffer_.size() < bytes) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end(), buffer_.begin());
    buffer_.resize(held);
    start_ = 0;
  }
  const std::size_t end = buffer_.size();
  buffer_.resize(end + bytes);
  prepared_ = bytes;
  return std::span(buffer_).subspan(end);
}

Expected<std::vector<WebSocketFrames::Event>, WebSocketFrames::Failure> WebSocketFrames::commit(std::size_t received) {
  // Cuts off the unused room: 300 received of 1000 prepared drops the last 700 bytes. A count
  // above the room is held to it.
  buffer_.resize(buffer_.size() - prepared_ + std::min(received, prepared_));
  prepared_ = 0;
  std::vector<Event> events;
  std::size_t consumed = start_;
  while (true) {
    const std::uint8_t* frame = buffer_.data() + consumed;
    const std::size_t available = buffer_.size() - consumed;
    if (available < 2) break;
    // Judged from the first two bytes, before the rest of the frame has come.
    if (!(frame[1] & 0x80)) return Unexpected(Failure::unmasked);
    std::uint64_t length = frame[1] & 0x7F;
    std::size_t headerLength = 2;
    if (length == 127) {
      if (available < 10) break;
      length = bigEndian(frame + 2, 8);
      // Tested before the sum below, which a huge length could overflow, and before waiting for a
      // payload that would be refused anyway. The 16-bit form needs no test, as 65535 is under the
      // limit.
      if (length > kMaxPayloadBytes) return Unexpected(Failure::tooLarge);
      headerLength = 10;
    } else if (length == 126) {
      if (available < 4) break;
      length = bigEndian(frame + 2, 2);
      headerLength = 4;
    }
    // Header, 4 mask bytes and payload must all be there: a 5-byte text needs 2 + 4 + 5 = 11.
    // Otherwise `consumed` stays at this frame's start and the next commit() reads its header
    // again.
    if (available < headerLength + 4 + length) break;

    const std::uint8_t* mask = frame + headerLength;
    std::vector<std::uint8_t> payload(mask + 4, mask + 4 + length);
    unmask(payload.data(), payload.size(), mask);
    consumed += headerLength + 4 + length;
    const bool final = frame[0] & 0x80;
    const std::uint8_t opcode = frame[0] & 0x0F;

    switch (opcode) {
      case 0:
        if (!messageOpcode_) return Unexpected(Failure::strayContinuation);
        message_.insert(message_.end(), payload.begin(), payload.end());
        // Each fragment may be within the limit while their sum is not, so the message is measured
        // after every append.
        if (message_.size() > kMaxPayloadBytes) return Unexpected(Failure::tooLarge);
        if (final) {
          auto kind = *messageOpcode_ == Opcode::text ? Event::Kind::text : Event::Kind::binary;
          events.push_back(Event{kind, std::exchange(message_, {})});
          messageOpcode_.reset();
        }
        break;
      case 1:
      case 2:
        // A new message may not begin while another is unfinished; this is reported under the same
        // failure as a continuation without a beginning.
        if (messageOpcode_) return Unexpected(Failure::strayContinuation);
        if (final) {
          events.push_back(Event{opcode == 1 ? Event::Kind::text : Event::Kind::binary, std::move(payload)});
        } else {
          // Continuation frames carry opcode 0, so the kind of the message is kept from its first
          // fragment.
          messageOpcode_ = static_cast<Opcode>(opcode);
          message_ = std::move(payload);
        }
        break;
      case 8:
      case 9:
      case 10:
        // Control frames may come between the fragments of a message, so they leave message_ and
        // messageOpcode_ alone. A pong passes the same checks but yields no event.
        if (!final || length > kMaxControlPayloadBytes) return Unexpected(Failure::badControlFrame);
        if (opcode == 8) events.push_back(Event{Event::Kind::close, {}});
        if (opcode == 9) events.push_back(Event{Event::Kind::ping, std::move(payload)});
        break;
      default:
        return Unexpected(Failure::unknownOpcode);
    }
  }
  // clear() keeps the capacity for the next prepare(). With a partial frame left, only start_
  // advances and nothing is copied yet.
  if (consumed == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else {
    start_ = consumed;
  }
  return events;
}

// 0x80 marks the frame final, so text begins with 0x81. A length up to 125 fits in the second
// byte; 300 becomes 126, 0x01, 0x2C; from 65536 on it is 127 and eight bytes.
std::string WebSocketFrames::frameHeader(Opcode opcode, std::uint64_t payloadLength) {
  std::string header(1, static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  int lengthBytes = 0;
  if (payloadLength < 126) {
    header.push_back(static_cast<char>(payloadLength));
  } else if (payloadLength <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    lengthBytes = 2;
  } else {
    header.push_back(static_cast<char>(127));
    lengthBytes = 8;
  }
  for (int i = lengthBytes - 1; i >= 0; --i) header.push_back(static_cast<char>(payloadLength >> (8 * i)));
  return header;
}

std::vector<std::uint8_t> WebSocketFrames::frame(Opcode opcode, std::span<const std::uint8_t> payload) {
  const auto header = frameHeader(opcode, payload.size());
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// The key is hashed as the text the client sent, without decoding its base64.
std::string WebSocketFrames::acceptKey(std::string_view key) {
  return base64::encode(crypto::sha1(std::string(key) + std::string(kAcceptGuid)));
}

std::string_view name(WebSocketFrames::Failure failure) {
  switch (failure) {
    case WebSocketFrames::Failure::unmasked:
      return "unmasked";
    case WebSocketFrames::Failure::tooLarge:
      return "tooLarge";
    case WebSocketFrames::Failure::unknownOpcode:
      return "unknownOpcode";
    case WebSocketFrames::Failure::strayContinuation:
      return "strayContinuation";
    case WebSocketFrames::Failure::badControlFrame:
      return "badControlFrame";
  }
  return "unknown";
}

}  // namespace jx
