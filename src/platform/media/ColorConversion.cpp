/*
 * Turns a BGRA or NV12 picture into I420, NV12 or BGRA with one libyuv call, chosen by the
 * source's format. Each converter first checks the requested size against the source, then takes
 * whatever is not BGRA as NV12, and reports libyuv's zero result as true. convertPixels sits on
 * top and chooses the converter by the destination's format instead. Nothing is kept between
 * calls; the caller owns the output and must make its planes large enough, since only the source
 * size is checked.
 */
#include "platform/media/ColorConversion.h"

#include <libyuv.h>

namespace jx::media {

namespace {

// Keeps libyuv inside the source planes. Refusing sizes below 1 also matters because libyuv reads
// a negative height as a request to flip the picture.
bool fits(const PixelBuffer& source, int width, int height) {
  return width > 0 && height > 0 && width <= source.width() && height <= source.height();
}

}  // namespace

bool convertToI420(const PixelBuffer& source, const YUVPlanes& out, int width, int height) {
  if (!fits(source, width, height)) return false;
  // libyuv names a format by its little-endian word, so its ARGB is the byte order B, G, R, A and
  // no channels need swapping.
  if (source.format() == PixelFormat::bgra)
    return libyuv::ARGBToI420(source.plane(0), source.bytesPerRow(0), out.data[0], out.bytesPerRow[0], out.data[1],
                              out.bytesPerRow[1], out.data[2], out.bytesPerRow[2], width, height) == 0;
  return libyuv::NV12ToI420(source.plane(0), source.bytesPerRow(0), source.plane(1), source.bytesPerRow(1),
                            out.data[0], out.bytesPerRow[0], out.data[1], out.bytesPerRow[1], out.data[2],
                            out.bytesPerRow[2], width, height) == 0;
}

bool convertToNV12(const PixelBuffer& source, const YUVPlanes& out, int width, int height) {
  if (!fits(source, width, height)) return false;
  if (source.format() == PixelFormat::bgra)
    return libyuv::ARGBToNV12(source.plane(0), source.bytesPerRow(0), out.data[0], out.bytesPerRow[0], out.data[1],
                              out.bytesPerRow[1], width, height) == 0;
  return libyuv::NV12Copy(source.plane(0), source.bytesPerRow(0), source.plane(1), source.bytesPerRow(1),
                          out.data[0], out.bytesPerRow[0], out.data[1], out.bytesPerRow[1], width, height) == 0;
}

bool convertToBGRA(const PixelBuffer& source, std::uint8_t* out, int bytesPerRow, int width, int height) {
  if (!fits(source, width, height)) return false;
  if (source.format() == PixelFormat::bgra)
    return libyuv::ARGBCopy(source.plane(0), source.bytesPerRow(0), out, bytesPerRow, width, height) == 0;
  return libyuv::NV12ToARGB(source.plane(0), source.bytesPerRow(0), source.plane(1), source.bytesPerRow(1), out,
                            bytesPerRow, width, height) == 0;
}

bool convertPixels(const PixelBuffer& source, PixelBuffer& destination) {
  if (source.width() != destination.width() || source.height() != destination.height()) return false;
  const int width = source.width();
  const int height = source.height();
  if (destination.format() == PixelFormat::bgra)
    return convertToBGRA(source, destination.plane(0), destination.bytesPerRow(0), width, height);
  // NV12 has two planes; convertToNV12 never reads the third slot, so it stays null.
  return convertToNV12(source,
                       {{destination.plane(0), destination.plane(1), nullptr},
                        {destination.bytesPerRow(0), destination.bytesPerRow(1), 0}},
                       width, height);
}

}  // namespace jx::media
