#pragma once
// The fixed 28-byte big-endian header in front of every binary video message, and the one buffer that carries a
// header and its payload together.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace jx {

struct FrameHeader {
  // The raw value is the wire byte; 0 never names a codec.
  enum class Codec : std::uint8_t { jpeg = 1, h264 = 2, hevc = 3 };

  static constexpr std::size_t size = 28;

  Codec codec = Codec::jpeg;
  bool isKeyframe = false;
  std::uint64_t seq = 0;
  std::uint64_t timestampMicros = 0;  // capture time, wall-clock microseconds since 1970
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const FrameHeader&) const = default;

  // The bytes after the header; empty when the message holds no more than the header. Positions count from the
  // span's own first byte, so a slice of a larger buffer works as well as a copy.
  static std::span<const std::uint8_t> payload(std::span<const std::uint8_t> message);
};

// Exactly 1, 2 and 3 name a codec.
std::optional<FrameHeader::Codec> codecFromRawValue(std::uint8_t raw);
// "jpeg", "h264", "hevc": the protocol's codec names.
std::string_view name(FrameHeader::Codec codec);
// "JPEG", "H.264", "HEVC": what log lines show.
std::string_view displayName(FrameHeader::Codec codec);

std::array<std::uint8_t, FrameHeader::size> encodeFrameHeader(const FrameHeader& header);
// Nothing when the message is shorter than the header or its codec byte names no codec. Only the first 28 bytes
// are read; the reserved bytes and the upper seven bits of the key-frame byte are ignored.
std::optional<FrameHeader> decodeFrameHeader(std::span<const std::uint8_t> message);

// One binary video message in one allocation: room for the header in front, the payload after it. The encoder
// appends the payload; the streamer writes the header into the reserved room just before sending, so the payload
// is never copied and every viewer is sent the same bytes.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t payloadCapacity = 0);

  void reservePayload(std::size_t payloadCapacity);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::uint8_t byte) { bytes_.push_back(byte); }
  // Overwrites the header room; the payload stays where it is.
  void writeHeader(const FrameHeader& header);

  std::span<const std::uint8_t> message() const { return bytes_; }
  // The same bytes as the vector that holds them, for sharing a buffer without copying it.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::span<const std::uint8_t> payload() const { return message().subspan(FrameHeader::size); }
  std::size_t payloadSize() const { return bytes_.size() - FrameHeader::size; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The header's 28 bytes followed by the payload, in one buffer.
FrameBuffer encodeFrame(const FrameHeader& header, std::span<const std::uint8_t> payload);

}  // namespace jx
