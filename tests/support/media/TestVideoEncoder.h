#pragma once
// A libx264/libx265 encoder through libavcodec for tests that need real H.264/HEVC streams: synthetic pictures
// in, Annex B packets out. Frame i is a checkerboard of 8-pixel blocks whose dark squares have luma
// baseLuma(i) and light squares baseLuma(i) + 32, so a decoded picture tells which frame it was.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocol/FrameHeader.h"

namespace jx::test {

struct EncodedPacket {
  std::vector<std::uint8_t> bytes;  // Annex B
  bool isKeyframe = false;
  std::int64_t presentationTimeMicros = 0;
};

class TestVideoEncoder {
 public:
  struct Options {
    std::string encoder = "libx264";  // or "libx265"
    int width = 320;
    int height = 180;
    std::string pixelFormat = "yuv420p";  // or "yuv444p"
    // Parameter sets only in extradata, never in the packets.
    bool globalHeader = false;
  };

  static constexpr std::int64_t frameIntervalMicros = 33'333;

  explicit TestVideoEncoder(const Options& options);  // throws std::runtime_error
  ~TestVideoEncoder();

  // The encoder's out-of-band parameter sets (Annex B); empty unless globalHeader.
  std::span<const std::uint8_t> extradata() const;

  // Encodes synthetic frame `index`, a key frame when forced; returns the packets that came out.
  std::vector<EncodedPacket> encode(int index, bool forceKeyframe = false);
  // The packets still held in the encoder's lookahead.
  std::vector<EncodedPacket> finish();

  static int baseLuma(int index) { return 40 + 12 * (index % 14); }
  static std::uint8_t luma(int index, int x, int y) {
    return static_cast<std::uint8_t>(baseLuma(index) + ((x / 8 + y / 8) % 2) * 32);
  }
  static double meanLuma(int index, int width, int height);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

struct EncodedStream {
  std::vector<std::uint8_t> extradata;
  std::vector<EncodedPacket> packets;  // in decoding order
};

// Frames 0 to count - 1, key frames forced at the given indices (frame 0 always is one).
EncodedStream encodeFrames(const TestVideoEncoder::Options& options, int count,
                           const std::vector<int>& forcedKeyframes = {});

// The parameter sets, whole NAL units in description order, that the codec's encoder writes for that size.
std::vector<std::vector<std::uint8_t>> parameterSetsFor(FrameHeader::Codec codec, int width, int height);

}  // namespace jx::test
