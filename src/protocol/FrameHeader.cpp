/*
 * Packs and unpacks the fixed header of a video message and manages the buffer that keeps header
 * and payload contiguous. One writer fills the header for both the standalone array and
 * FrameBuffer, so their layouts are identical. FrameBuffer sets the header room aside when
 * constructed, which lets payload bytes be appended before the header's values are known.
 */
#include "protocol/FrameHeader.h"

#include "protocol/ByteOrder.h"
#include "protocol/JXProtocol.h"

namespace jx {

namespace {

// Needs 28 writable bytes. The fields follow each other without gaps: seq at 4, time at 12, width
// at 20, height at 24, ending at 28. decodeFrameHeader repeats these offsets, so change both
// together.
void writeHeaderBytes(std::uint8_t* out, const FrameHeader& header) {
  out[0] = static_cast<std::uint8_t>(header.codec);
  out[1] = header.isKeyframe ? 1 : 0;
  out[2] = 0;
  out[3] = 0;
  putBigEndian(out + 4, header.seq);
  putBigEndian(out + 12, header.timestampMicros);
  putBigEndian(out + 20, header.width);
  putBigEndian(out + 24, header.height);
}

}  // namespace

std::span<const std::uint8_t> FrameHeader::payload(std::span<const std::uint8_t> message) {
  // Also covers messages shorter than the header, for which subspan would be undefined.
  if (message.size() <= size) return {};
  return message.subspan(size);
}

std::optional<FrameHeader::Codec> codecFromRawValue(std::uint8_t raw) {
  if (raw < 1 || raw > 3) return std::nullopt;
  return static_cast<FrameHeader::Codec>(raw);
}

std::string_view name(FrameHeader::Codec codec) {
  switch (codec) {
    case FrameHeader::Codec::jpeg:
      return JXProtocol::codecJPEG;
    case FrameHeader::Codec::h264:
      return JXProtocol::codecH264;
    case FrameHeader::Codec::hevc:
      return JXProtocol::codecHEVC;
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

std::string_view displayName(FrameHeader::Codec codec) {
  switch (codec) {
    case FrameHeader::Codec::jpeg:
      return "JPEG";
    case FrameHeader::Codec::h264:
      return "H.264";
    case FrameHeader::Codec::hevc:
      return "HEVC";
  }
  return "unknown";
}

std::array<std::uint8_t, FrameHeader::size> encodeFrameHeader(const FrameHeader& header) {
  std::array<std::uint8_t, FrameHeader::size> bytes{};
  writeHeaderBytes(bytes.data(), header);
  return bytes;
}

std::optional<FrameHeader> decodeFrameHeader(std::span<const std::uint8_t> message) {
  // This one check covers every fixed-offset read below; the last one ends at byte 28.
  if (message.size() < FrameHeader::size) return std::nullopt;
  const std::uint8_t* in = message.data();
  auto codec = codecFromRawValue(in[0]);
  if (!codec) return std::nullopt;
  FrameHeader header;
  header.codec = *codec;
  header.isKeyframe = (in[1] & 1) != 0;
  header.seq = getBigEndian<std::uint64_t>(in + 4);
  header.timestampMicros = getBigEndian<std::uint64_t>(in + 12);
  header.width = getBigEndian<std::uint32_t>(in + 20);
  header.height = getBigEndian<std::uint32_t>(in + 24);
  return header;
}

FrameBuffer::FrameBuffer(std::size_t payloadCapacity) {
  bytes_.reserve(FrameHeader::size + payloadCapacity);
  // The header room exists from here on, so payload() and payloadSize() can subtract it even
  // before anything is appended.
  bytes_.resize(FrameHeader::size);
}

void FrameBuffer::reservePayload(std::size_t payloadCapacity) {
  // The capacity is for the whole payload, not for what is still to come. Growing may move the
  // bytes and invalidate spans taken earlier.
  bytes_.reserve(FrameHeader::size + payloadCapacity);
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
  // The source must not be a view of this same buffer, since insert may reallocate.
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void FrameBuffer::writeHeader(const FrameHeader& header) {
  writeHeaderBytes(bytes_.data(), header);
}

FrameBuffer encodeFrame(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  FrameBuffer buffer(payload.size());
  buffer.append(payload);
  buffer.writeHeader(header);
  return buffer;
}

}  // namespace jx
