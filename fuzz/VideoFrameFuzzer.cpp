// Arbitrary bytes as a received binary video message: the header, the length-prefixed units, the parameter sets
// that the assembler reads and builds a description from, and the sender's Annex B converter on the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/media/SequenceParameterSet.h"
#include "protocol/FrameHeader.h"
#include "protocol/NALUnits.h"
#include "protocol/PlayoutDelay.h"
#include "protocol/VideoSampleAssembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jx;
  const std::span<const std::uint8_t> message(data, size);
  const auto header = decodeFrameHeader(message);
  const auto payload = FrameHeader::payload(message);
  for (auto codec : {FrameHeader::Codec::h264, FrameHeader::Codec::hevc}) {
    (void)media::readSequenceParameterSet(
        codec == FrameHeader::Codec::hevc ? media::VideoCodec::hevc : media::VideoCodec::h264, payload);
    AnnexBConverter converter(codec);
    FrameBuffer frame;
    (void)converter.convert(payload, header && header->isKeyframe, frame);
  }
  if (!header) return 0;

  PlayoutDelay delay;
  delay.update(1'700'000'000'000'000, static_cast<std::int64_t>(header->timestampMicros));
  (void)delay.delay();
  if (header->codec == FrameHeader::Codec::jpeg) return 0;
  (void)isKeyFrame(header->codec, payload);
  VideoSampleAssembler assembler(header->codec);
  // Twice: the second pass meets stored parameter sets and a current description.
  for (int pass = 0; pass < 2; ++pass) (void)assembler.assemble(payload, static_cast<std::int64_t>(header->seq));
  (void)assembler.dimensions();
  return 0;
}
