/*
 * Writes known numbers into synthetic pictures as barcodes, sends the pictures through lossy
 * coding and checks that the same numbers come back out. One test makes a JPEG round trip at
 * falling quality, one passes a run of frames through the H.264 encoder, sample assembler and
 * decoder, and the last damages or misplaces barcodes and expects no value at all. Painting is
 * done in BGRA; reading uses BGRA after JPEG and the luma plane after video.
 */
#include "support/ClockBarcode.h"

#include <gtest/gtest.h>

#include "capture/EncoderTestSupport.h"
#include "capture/VideoEncoder.h"
#include "platform/media/JPEGCompressor.h"
#include "platform/media/VideoDecoder.h"
#include "protocol/VideoSampleAssembler.h"

namespace jx {
namespace {

using test::ClockBarcode;
using test::ClockBarcodeArea;

// Both sizes are even, which NV12 needs for its halved chroma plane.
constexpr int width = 1920;
constexpr int height = 1080;

// Busy content under and around the bars, as on a real screen.
std::shared_ptr<media::PixelBuffer> pictureShowing(int index, const std::vector<ClockBarcodeArea>& areas,
                                                   const std::vector<std::int64_t>& values) {
  auto picture = test::syntheticPicture(index, width, height);
  // Areas and values pair up by index, so `values` must be at least as long as `areas`.
  for (std::size_t i = 0; i < areas.size(); ++i)
    ClockBarcode::paintBGRA(picture->plane(0), picture->bytesPerRow(0), areas[i], values[i]);
  return picture;
}

// The band the benchmarks use, and one at odd coordinates that splits macroblocks and JPEG blocks.
const ClockBarcodeArea top{0, 0, width, ClockBarcode::defaultHeight};
// 37 is 5 past a multiple of 16 (32), and so is 501 (496), so neither edge falls on an 8 or 16
// pixel boundary.
const ClockBarcodeArea odd{37, 501, 1290, 41};

// Depends on the current time, so two calls with the same index can differ; callers keep the
// result to compare with later.
std::int64_t valueOf(int index) {
  return ClockBarcode::nowMicros() + index * 16'667;
}

TEST(ClockBarcode, ReadBackAfterJPEGAtEveryQualityOfTheLadder) {
  auto compressor = media::JPEGCompressor::create(width, height);
  ASSERT_TRUE(compressor);
  for (int quality : {80, 50, 30, 20}) {
    // The second value sits just below 2^48: at quality 80 it is 281,474,976,710,575, so nearly
    // all of its low 48 bits are set.
    const std::vector<std::int64_t> values{valueOf(quality), (std::int64_t{1} << 48) - 1 - quality};
    // The quality doubles as the picture index.
    const auto picture = pictureShowing(quality, {top, odd}, values);
    auto jpeg = (*compressor)->compress(*picture, quality);
    ASSERT_TRUE(jpeg);
    auto decoded = media::decompressJPEG(*jpeg);
    ASSERT_TRUE(decoded);
    // Decoded rows are read as packed, 1920 * 4 = 7680 bytes each. A failed reading is an empty
    // optional, which equals no value and so fails here too.
    EXPECT_EQ(ClockBarcode::readBGRA(decoded->bgra.data(), width * 4, top), values[0]) << "quality " << quality;
    EXPECT_EQ(ClockBarcode::readBGRA(decoded->bgra.data(), width * 4, odd), values[1]) << "quality " << quality;
  }
}

TEST(ClockBarcode, ReadBackFromEveryH264FrameOfALiveStream) {
  VideoEncoderOptions options;
  options.threads = 1;
  auto encoder = VideoEncoder::create(FrameHeader::Codec::h264, width, height, {}, {}, options);
  ASSERT_TRUE(encoder) << encoder.error().description();
  test::FrameCollector collector;
  (*encoder)->setOnFrame(collector.callback());
  std::vector<std::int64_t> values;
  const int frames = 12;
  for (int index = 0; index < frames; ++index) {
    values.push_back(valueOf(index));
    // NV12, as the capture gives the video encoders.
    auto bgra = pictureShowing(index, {top}, {values.back()});
    auto nv12 = media::PixelBuffer::create(media::PixelFormat::nv12, width, height);
    ASSERT_TRUE(media::convertPixels(*bgra, *nv12));
    (*encoder)->encode(nv12, Clock::TimePoint(std::chrono::milliseconds(16 * index)), false);
    // Frames reach the collector through a callback, so each is awaited before the next picture
    // goes in.
    ASSERT_TRUE(collector.waitFor(index + 1)) << "frame " << index;
  }
  VideoSampleAssembler assembler(FrameHeader::Codec::h264);
  media::VideoDecoder decoder;
  std::vector<media::DecodedPicture> pictures;
  for (const EncodedFrame& frame : collector.frames()) {
    auto sample = assembler.assemble(frame.data.payload(), 0);
    // Assembling can fail or succeed without a sample; both are ruled out before the double
    // dereference.
    ASSERT_TRUE(sample && *sample);
    auto decoded = decoder.decode(**sample);
    ASSERT_TRUE(decoded);
    std::ranges::move(*decoded, std::back_inserter(pictures));
  }
  // A decoder may hold pictures back, so those still inside are drawn out before counting.
  auto rest = decoder.flush();
  ASSERT_TRUE(rest);
  std::ranges::move(*rest, std::back_inserter(pictures));
  // Must stop the test on a mismatch, since the loop below indexes both vectors together.
  ASSERT_EQ(pictures.size(), values.size());
  for (std::size_t index = 0; index < pictures.size(); ++index)
    EXPECT_EQ(ClockBarcode::readLuma(pictures[index].luma.data(), width, top), values[index]) << "frame " << index;
}

TEST(ClockBarcode, NoReadingUnlessOneWholeBarcodeIsThere) {
  const std::int64_t first = 123'456'789'012;
  const std::int64_t second = 987'654'321'098;
  struct Case {
    const char* name;
    std::function<void(media::PixelBuffer&)> paint;
    // Cases that only damage the picture keep this default; the last two paint an intact barcode
    // and read from elsewhere, one of them with just 3 pixels per cell.
    ClockBarcodeArea readFrom = top;
  };
  auto paint = [](media::PixelBuffer& picture, const ClockBarcodeArea& area, std::int64_t value) {
    ClockBarcode::paintBGRA(picture.plane(0), picture.bytesPerRow(0), area, value);
  };
  const Case cases[] = {
      {"nothing painted", [](media::PixelBuffer&) {}},
      {"a flat grey band",
       [](media::PixelBuffer& picture) {
         for (int y = 0; y < top.height; ++y)
           std::memset(picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow(0), 128, width * 4);
       }},
      {"torn between two values",
       [&](media::PixelBuffer& picture) {
         paint(picture, top, first);
         paint(picture, {width / 2, 0, width / 2, top.height}, 0);
         auto other = media::PixelBuffer::create(media::PixelFormat::bgra, width, height);
         paint(*other, top, second);
         // `width * 2` is half a BGRA row in bytes: 3840, or 960 pixels. The left half keeps
         // `first`, the right half becomes `second`.
         for (int y = 0; y < top.height; ++y)
           std::memcpy(picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow(0) + width * 2,
                       other->plane(0) + static_cast<std::ptrdiff_t>(y) * other->bytesPerRow(0) + width * 2, width * 2);
       }},
      {"one bar of the value flipped",
       [&](media::PixelBuffer& picture) {
         paint(picture, top, first);
         const int cell = *ClockBarcode::cellWidth(top);
         const int flipped = ClockBarcode::guardCells + 20;
         // The opposite of what was painted: a set cell turns white, a clear one black.
         const std::uint8_t level = ClockBarcode::cells(first)[flipped] ? 255 : 0;
         for (int y = 0; y < top.height; ++y)
           std::memset(picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow(0) + flipped * cell * 4,
                       level, cell * 4);
       }},
      {"read from a band too narrow for its cells", [&](media::PixelBuffer& picture) { paint(picture, top, first); },
       ClockBarcodeArea{0, 0, ClockBarcode::cellCount * 3, top.height}},
      {"read from the wrong place", [&](media::PixelBuffer& picture) { paint(picture, top, first); },
       ClockBarcodeArea{0, 300, width, top.height}},
  };
  for (const Case& c : cases) {
    // A fresh picture for each case, so no earlier painting remains.
    auto picture = test::syntheticPicture(1, width, height);
    c.paint(*picture);
    EXPECT_EQ(ClockBarcode::readBGRA(picture->plane(0), picture->bytesPerRow(0), c.readFrom), std::nullopt) << c.name;
  }
  // The same pictures do read when whole.
  auto whole = test::syntheticPicture(1, width, height);
  paint(*whole, top, second);
  EXPECT_EQ(ClockBarcode::readBGRA(whole->plane(0), whole->bytesPerRow(0), top), second);
}

}  // namespace
}  // namespace jx
