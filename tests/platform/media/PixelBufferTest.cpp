#include "platform/media/PixelBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/media/ColorConversion.h"
#include "support/media/SyntheticPictures.h"

namespace jx::media {
namespace {

TEST(PixelBuffer, PlanesArePaddedToAlignedRowsAndChromaRoundsUp) {
  struct Case {
    PixelFormat format;
    int width, height;
    int rowBytes[2], bytesPerRow[2], rows[2];
  };
  const Case cases[] = {
      {PixelFormat::bgra, 1920, 1080, {7680, 0}, {7680, 0}, {1080, 0}},
      {PixelFormat::bgra, 101, 3, {404, 0}, {448, 0}, {3, 0}},
      {PixelFormat::nv12, 1920, 1080, {1920, 1920}, {1920, 1920}, {1080, 540}},
      {PixelFormat::nv12, 101, 51, {101, 102}, {128, 128}, {51, 26}},
      {PixelFormat::nv12, 1, 1, {1, 2}, {64, 64}, {1, 1}},
  };
  for (const Case& c : cases) {
    auto buffer = PixelBuffer::create(c.format, c.width, c.height);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ASSERT_EQ(buffer->planeCount(), c.format == PixelFormat::bgra ? 1 : 2);
    for (int plane = 0; plane < buffer->planeCount(); ++plane) {
      EXPECT_EQ(buffer->rowBytes(plane), c.rowBytes[plane]);
      EXPECT_EQ(buffer->bytesPerRow(plane), c.bytesPerRow[plane]);
      EXPECT_EQ(buffer->planeHeight(plane), c.rows[plane]);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->plane(plane)) % 64, 0u);
    }
    if (buffer->planeCount() == 2) {
      EXPECT_GE(buffer->plane(1), buffer->plane(0) + buffer->bytesPerRow(0) * buffer->planeHeight(0));
    }
  }
  for (auto [width, height] : {std::pair{0, 10}, {10, -1}, {16385, 10}, {10, 16385}})
    EXPECT_THROW(PixelBuffer::create(PixelFormat::bgra, width, height), std::invalid_argument);
}

TEST(PixelBufferPool, RecyclesBuffersAndHoldsTheLimit) {
  PixelBufferPool pool(PixelFormat::nv12, 64, 32, 2);
  auto first = pool.makeBuffer();
  auto second = pool.makeBuffer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(pool.makeBuffer(), nullptr) << "a third buffer while two are out";
  EXPECT_EQ(pool.buffersInUse(), 2u);

  const std::uint8_t* storage = first->plane(0);
  first->setPresentationTime(PixelBuffer::TimePoint(std::chrono::seconds(5)));
  PixelBufferRef shared = std::move(first);
  shared.reset();
  EXPECT_EQ(pool.buffersInUse(), 1u);
  auto again = pool.makeBuffer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->plane(0), storage) << "the returned buffer is reused";
  EXPECT_EQ(again->presentationTime(), PixelBuffer::TimePoint{});
}

// The sanitized run catches a buffer freed with its pool; elsewhere, memory freed with the pool would be handed to
// the allocations that follow and lose the picture.
TEST(PixelBufferPool, BuffersOutliveThePoolWithTheirPicture) {
  std::shared_ptr<PixelBuffer> buffer;
  {
    PixelBufferPool pool(PixelFormat::bgra, 64, 64, 2);
    buffer = pool.makeBuffer();
    ASSERT_TRUE(buffer);
    std::memset(buffer->plane(0), 0x5A, buffer->bytesPerRow(0) * buffer->planeHeight(0));
  }
  const std::size_t bytes = static_cast<std::size_t>(buffer->bytesPerRow(0)) * buffer->planeHeight(0);
  std::vector<std::shared_ptr<PixelBuffer>> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(PixelBuffer::create(PixelFormat::bgra, 64, 64));
    std::memset(others.back()->plane(0), 0, bytes);
  }
  const std::uint8_t* pixels = buffer->plane(0);
  EXPECT_TRUE(std::all_of(pixels, pixels + bytes, [](std::uint8_t byte) { return byte == 0x5A; }));
}

// Memory of its own that counts what is out, as a capture backend's shared memory would.
class CountingStorage final : public PixelStorage {
 public:
  std::uint8_t* allocate(std::size_t bytes) override {
    ++allocated;
    lastBytes = bytes;
    return refuse ? nullptr : static_cast<std::uint8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
  }
  void release(std::uint8_t* memory, std::size_t bytes) noexcept override {
    ++released;
    EXPECT_EQ(bytes, lastBytes);
    std::free(memory);
  }
  int allocated = 0;
  int released = 0;
  std::size_t lastBytes = 0;
  bool refuse = false;
};

TEST(PixelBufferPool, TakesItsMemoryFromTheStorageGivenAndGivesItBackThere) {
  auto storage = std::make_shared<CountingStorage>();
  std::shared_ptr<PixelBuffer> kept;
  {
    PixelBufferPool pool(PixelFormat::nv12, 64, 32, 2, storage);
    EXPECT_EQ(storage->allocated, 1);  // the size is checked at once
    auto first = pool.makeBuffer();
    auto second = pool.makeBuffer();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(storage->allocated, 2);
    EXPECT_EQ(storage->lastBytes, 64u * 32 + 64u * 16);  // both planes in one piece
    first.reset();
    EXPECT_EQ(storage->released, 0);  // back in the pool, not freed
    kept = std::move(second);
  }
  EXPECT_EQ(storage->released, 1);
  kept.reset();
  EXPECT_EQ(storage->released, 2);

  storage->refuse = true;
  EXPECT_THROW(PixelBufferPool(PixelFormat::bgra, 16, 16, 1, storage), std::bad_alloc);
}

// libyuv's BT.601 video range: the values a decoder expects from '420v'.
TEST(ColorConversion, BGRAToNV12GivesVideoRangeValuesAndBack) {
  struct Case {
    const char* name;
    test::BGRAColor color;
    int y, cb, cr;
  };
  const Case cases[] = {
      {"white", {255, 255, 255}, 235, 128, 128}, {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {0, 0, 255}, 82, 90, 240},         {"blue", {255, 0, 0}, 41, 240, 110},
      {"green", {0, 255, 0}, 145, 54, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bgra = test::twoColorPicture(6, 5, c.color, c.color);  // odd height: the last chroma row covers one row
    auto nv12 = PixelBuffer::create(PixelFormat::nv12, 6, 5);
    ASSERT_TRUE(convertPixels(*bgra, *nv12));
    EXPECT_NEAR(nv12->plane(0)[0], c.y, 1);
    EXPECT_NEAR(nv12->plane(0)[4 * nv12->bytesPerRow(0) + 5], c.y, 1);
    EXPECT_NEAR(nv12->plane(1)[0], c.cb, 1);
    EXPECT_NEAR(nv12->plane(1)[1], c.cr, 1);
    EXPECT_NEAR(nv12->plane(1)[2 * nv12->bytesPerRow(1) + 5], c.cr, 1);

    auto back = PixelBuffer::create(PixelFormat::bgra, 6, 5);
    ASSERT_TRUE(convertPixels(*nv12, *back));
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_NEAR(back->plane(0)[channel], bgra->plane(0)[channel], 4) << "channel " << channel;
  }
}

TEST(ColorConversion, RefusesSizesThatDoNotFit) {
  auto bgra = PixelBuffer::create(PixelFormat::bgra, 8, 8);
  auto other = PixelBuffer::create(PixelFormat::nv12, 8, 6);
  EXPECT_FALSE(convertPixels(*bgra, *other));
  std::vector<std::uint8_t> out(16 * 16 * 4);
  EXPECT_FALSE(convertToBGRA(*bgra, out.data(), 64, 9, 8));
  EXPECT_FALSE(convertToBGRA(*bgra, out.data(), 64, 0, 8));
  EXPECT_TRUE(convertToBGRA(*bgra, out.data(), 64, 8, 8));
}

}  // namespace
}  // namespace jx::media
