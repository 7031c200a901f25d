#pragma once
// A captured picture as a capture hands it to its consumers, standing in for Core Video's pixel buffers: BGRA or
// 4:2:0 bi-planar (NV12), rows padded to a stride, with the time it was captured. Pictures come from a pool and
// travel by reference (PixelBufferRef); their storage goes back to the pool when the last reference goes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace jx::media {

// The capture configuration's four-character codes.
enum class PixelFormat : std::uint32_t {
  bgra = 0x42475241,  // 'BGRA': bytes B, G, R, A per pixel
  nv12 = 0x34323076,  // '420v': a luma plane, then one plane of interleaved Cb, Cr at half width and height;
                      // video range, BT.601 matrix
};

// Where a pool's pictures keep their pixels. By default that is ordinary aligned memory; a capture backend may
// give memory the display server writes into directly, which saves copying every frame.
class PixelStorage {
 public:
  virtual ~PixelStorage() = default;
  // `bytes` of memory aligned to at least 64 bytes; null when there is none.
  virtual std::uint8_t* allocate(std::size_t bytes) = 0;
  // Gives back what allocate returned; called on any thread, possibly after the storage's maker is gone.
  virtual void release(std::uint8_t* memory, std::size_t bytes) noexcept = 0;
};

class PixelBuffer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Largest width or height a buffer takes; keeps every size computation far from overflow.
  static constexpr int maximumDimension = 16384;

  // A buffer of its own, outside any pool. Throws std::invalid_argument for a size below 1 or above the maximum.
  static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // 1 for BGRA, 2 for NV12.
  int planeCount() const { return format_ == PixelFormat::bgra ? 1 : 2; }
  // Rows of a plane are bytesPerRow apart (a multiple of 64); only the first rowBytes of each are picture.
  int bytesPerRow(int plane) const { return planes_[plane].bytesPerRow; }
  int rowBytes(int plane) const { return planes_[plane].rowBytes; }
  int planeHeight(int plane) const { return planes_[plane].rows; }
  const std::uint8_t* plane(int plane) const { return planes_[plane].data; }
  std::uint8_t* plane(int plane) { return planes_[plane].data; }

  // The host-clock time the picture was captured.
  TimePoint presentationTime() const { return presentationTime_; }
  void setPresentationTime(TimePoint time) { presentationTime_ = time; }

 private:
  struct Plane {
    std::uint8_t* data = nullptr;
    int bytesPerRow = 0;
    int rowBytes = 0;
    int rows = 0;
  };
  struct FreeStorage {
    std::shared_ptr<PixelStorage> storage;  // none: aligned_alloc
    std::size_t bytes;
    void operator()(std::uint8_t* memory) const;
  };

  PixelBuffer(PixelFormat format, int width, int height, std::shared_ptr<PixelStorage> storage);
  static PixelBuffer* allocate(PixelFormat format, int width, int height,
                               const std::shared_ptr<PixelStorage>& storage = nullptr);
  friend class PixelBufferPool;

  PixelFormat format_;
  int width_;
  int height_;
  std::unique_ptr<std::uint8_t, FreeStorage> storage_;
  std::array<Plane, 2> planes_{};
  TimePoint presentationTime_{};
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

// Pictures of one format and size, recycled. At most `maximumBuffers` are out at once, so a consumer that holds on
// to pictures makes the producer drop frames instead of using more memory. Thread-safe; pictures may outlive it.
class PixelBufferPool {
 public:
  // `storage` null: ordinary memory.
  PixelBufferPool(PixelFormat format, int width, int height, std::size_t maximumBuffers,
                  std::shared_ptr<PixelStorage> storage = nullptr);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // A picture to fill, a returned one when there is one; nothing while `maximumBuffers` are out.
  std::shared_ptr<PixelBuffer> makeBuffer();
  std::size_t buffersInUse() const;

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Shared;
  PixelFormat format_;
  int width_;
  int height_;
  std::shared_ptr<PixelStorage> storage_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace jx::media
