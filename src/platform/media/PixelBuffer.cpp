/*
 * Lays out BGRA and NV12 pictures in one aligned allocation each, and recycles them through a pool
 * with a fixed limit. makeBuffer hands out a shared_ptr whose deleter puts the picture back on the
 * free list instead of destroying it. The list and the count of pictures in use live in a block
 * shared with those deleters and guarded by its mutex, so pictures can come back on any thread,
 * even after the pool is gone.
 */
#include "platform/media/PixelBuffer.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace jx::media {

namespace {

// Aligned rows let the conversion and compression code use their widest vector loads on every row.
constexpr int rowAlignment = 64;

// Rounds up to a multiple of 64: a BGRA row 1366 pixels wide has 5464 bytes and gets a stride of
// 5504, while 7680 stays 7680.
int alignedRow(int bytes) {
  return (bytes + rowAlignment - 1) / rowAlignment * rowAlignment;
}

}  // namespace

void PixelBuffer::FreeStorage::operator()(std::uint8_t* memory) const {
  if (storage)
    storage->release(memory, bytes);
  else
    std::free(memory);
}

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height, std::shared_ptr<PixelStorage> storage)
    : format_(format), width_(width), height_(height) {
  if (width < 1 || height < 1 || width > maximumDimension || height > maximumDimension)
    throw std::invalid_argument("pixel buffer size " + std::to_string(width) + "x" + std::to_string(height));
  if (format == PixelFormat::bgra) {
    planes_[0] = {nullptr, alignedRow(width * 4), width * 4, height};
  } else {
    // Odd sizes round up so the last column and row still have chroma: 5x3 gives 3 CbCr pairs (6
    // bytes) in 2 rows.
    const int chromaWidth = (width + 1) / 2;
    planes_[0] = {nullptr, alignedRow(width), width, height};
    planes_[1] = {nullptr, alignedRow(chromaWidth * 2), chromaWidth * 2, (height + 1) / 2};
  }
  // Each stride is a multiple of 64, so the total is one too, as aligned_alloc expects, and the
  // second plane also starts aligned. For BGRA the unused plane has no rows and adds nothing.
  std::size_t total = 0;
  for (const Plane& plane : planes_) total += static_cast<std::size_t>(plane.bytesPerRow) * plane.rows;
  std::uint8_t* memory =
      storage ? storage->allocate(total) : static_cast<std::uint8_t*>(std::aligned_alloc(rowAlignment, total));
  if (!memory) throw std::bad_alloc();
  storage_ = std::unique_ptr<std::uint8_t, FreeStorage>(memory, FreeStorage{std::move(storage), total});
  std::uint8_t* next = storage_.get();
  for (Plane& plane : planes_) {
    plane.data = plane.rows ? next : nullptr;
    next += static_cast<std::size_t>(plane.bytesPerRow) * plane.rows;
  }
}

PixelBuffer* PixelBuffer::allocate(PixelFormat format, int width, int height,
                                   const std::shared_ptr<PixelStorage>& storage) {
  return new PixelBuffer(format, width, height, storage);
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height) {
  return std::shared_ptr<PixelBuffer>(allocate(format, width, height));
}

struct PixelBufferPool::Shared {
  std::mutex mutex;
  std::vector<std::unique_ptr<PixelBuffer>> free;
  std::size_t inUse = 0;
  std::size_t maximum = 0;
};

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, std::size_t maximumBuffers,
                                 std::shared_ptr<PixelStorage> storage)
    : format_(format),
      width_(width),
      height_(height),
      storage_(std::move(storage)),
      shared_(std::make_shared<Shared>()) {
  shared_->maximum = maximumBuffers;
  shared_->free.reserve(maximumBuffers + 1);  // returning a buffer never allocates
  // Checks the size now rather than at the first frame.
  shared_->free.emplace_back(PixelBuffer::allocate(format, width, height, storage_));
}

PixelBufferPool::~PixelBufferPool() = default;

std::shared_ptr<PixelBuffer> PixelBufferPool::makeBuffer() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->inUse >= shared_->maximum) return nullptr;
    // Takes the slot while still locked, so the allocation below can run unlocked without other
    // threads exceeding the maximum.
    ++shared_->inUse;
    if (!shared_->free.empty()) {
      buffer = std::move(shared_->free.back());
      shared_->free.pop_back();
    }
  }
  if (!buffer) {
    try {
      buffer.reset(PixelBuffer::allocate(format_, width_, height_, storage_));
    } catch (...) {
      // Gives the slot back, or each failed allocation would shrink the pool for good.
      std::lock_guard lock(shared_->mutex);
      --shared_->inUse;
      throw;
    }
  }
  // A recycled picture still carries its old time. Its old pixels stay, so the producer must fill
  // the whole picture.
  buffer->setPresentationTime({});
  // A weak reference lets the pool go while pictures are out; a picture returned after that is
  // simply freed by `owned`.
  std::weak_ptr<Shared> pool = shared_;
  return std::shared_ptr<PixelBuffer>(buffer.release(), [pool](PixelBuffer* returned) {
    std::unique_ptr<PixelBuffer> owned(returned);
    if (auto shared = pool.lock()) {
      std::lock_guard lock(shared->mutex);
      --shared->inUse;
      shared->free.push_back(std::move(owned));
    }
  });
}

std::size_t PixelBufferPool::buffersInUse() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inUse;
}

}  // namespace jx::media
