/*
 * Compresses pictures of one fixed size to JPEG with TurboJPEG, and decodes JPEGs back to BGRA.
 * create makes the TurboJPEG handle and the output buffer once, and compress reuses both, so each
 * call overwrites the bytes the previous one returned. An NV12 picture takes a detour through a
 * BGRA scratch buffer, while a BGRA one is read in place. Decoding is separate and uses a handle
 * of its own for each call.
 */
#include "platform/media/JPEGCompressor.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>

#include "platform/media/ColorConversion.h"

namespace jx::media {

namespace {

struct HandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// Memory from tjAlloc has to go back through tjFree, not free or delete.
struct JPEGBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

struct JPEGCompressor::Context {
  Handle handle;
  int width = 0;
  int height = 0;
  std::unique_ptr<unsigned char, JPEGBufferDeleter> output;
  unsigned long outputCapacity = 0;
  std::vector<std::uint8_t> bgra;  // NV12 pictures converted, allocated on first use
};

JPEGCompressor::JPEGCompressor(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// Defined here because destroying context_ needs the complete Context type, which the header only
// declares.
JPEGCompressor::~JPEGCompressor() = default;

Expected<std::unique_ptr<JPEGCompressor>, MediaStatus> JPEGCompressor::create(int width, int height) {
  if (width < 1 || height < 1 || width > PixelBuffer::maximumDimension || height > PixelBuffer::maximumDimension)
    return Unexpected(MediaStatus{-EINVAL});
  auto context = std::make_unique<Context>();
  context->handle.reset(tjInitCompress());
  if (!context->handle) return Unexpected(MediaStatus{-1});
  context->width = width;
  context->height = height;
  // The worst case for any content, so TurboJPEG never reallocates and the buffer is reused for every picture.
  context->outputCapacity = tjBufSize(width, height, TJSAMP_420);
  context->output.reset(tjAlloc(static_cast<int>(context->outputCapacity)));
  if (!context->output) return Unexpected(MediaStatus{-ENOMEM});
  return std::unique_ptr<JPEGCompressor>(new JPEGCompressor(std::move(context)));
}

Expected<std::span<const std::uint8_t>, MediaStatus> JPEGCompressor::compress(const PixelBuffer& picture,
                                                                               int quality) {
  Context& context = *context_;
  if (picture.width() != context.width || picture.height() != context.height) return Unexpected(MediaStatus{-EINVAL});
  const unsigned char* source = picture.plane(0);
  int pitch = picture.bytesPerRow(0);
  if (picture.format() == PixelFormat::nv12) {
    pitch = context.width * 4;
    // The size is the same on every call, so only the first NV12 picture allocates. Rows are
    // packed at width * 4, without the padding a PixelBuffer has.
    context.bgra.resize(static_cast<std::size_t>(pitch) * context.height);
    if (!convertToBGRA(picture, context.bgra.data(), pitch, context.width, context.height))
      return Unexpected(MediaStatus{-EINVAL});
    source = context.bgra.data();
  }
  unsigned char* output = context.output.get();
  // Goes in as the buffer's capacity and comes back as the JPEG's length. It is a local copy so
  // that outputCapacity keeps the full size for the next call.
  unsigned long size = context.outputCapacity;
  // BGRX makes TurboJPEG ignore the alpha byte. With NOREALLOC it must write into the given
  // buffer, so `output` still points to memory that the context owns.
  if (tjCompress2(context.handle.get(), source, context.width, pitch, context.height, TJPF_BGRX, &output, &size,
                  TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0)
    return Unexpected(MediaStatus{-1});
  return std::span<const std::uint8_t>(output, size);
}

std::string JPEGCompressor::lastError() const {
  return tjGetErrorStr2(context_->handle.get());
}

Expected<DecodedImage, MediaStatus> decompressJPEG(std::span<const std::uint8_t> jpeg) {
  Handle handle(tjInitDecompress());
  if (!handle) return Unexpected(MediaStatus{-1});
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  // The header is read first because the output has to be sized before decoding.
  if (tjDecompressHeader3(handle.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) != 0)
    return Unexpected(MediaStatus{-1});
  // Checked before allocating, so the dimensions a header claims can ask for at most 16384 * 16384
  // * 4 bytes, which is 1 GiB.
  if (width < 1 || height < 1 || width > PixelBuffer::maximumDimension || height > PixelBuffer::maximumDimension)
    return Unexpected(MediaStatus{-EINVAL});
  DecodedImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  if (tjDecompress2(handle.get(), jpeg.data(), jpeg.size(), image.bgra.data(), width, width * 4, height, TJPF_BGRA,
                    0) != 0)
    return Unexpected(MediaStatus{-1});
  return image;
}

}  // namespace jx::media
