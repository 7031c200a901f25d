#pragma once
// Capture of a display's live picture as a stream of frames: which displays can be captured, and streams of one
// display in one configuration. XScreenCaptureService implements it over X11 (MIT-SHM grabs of the display's
// rectangle of the root window, XDamage, the XFixes pointer); tests use a fake with the same contract.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Executors.h"
#include "core/Expected.h"
#include "platform/media/PixelBuffer.h"
#include "platform/x11/DisplayServices.h"

namespace jx {

struct ScreenCaptureFailure {
  enum class Kind {
    displayNotFound,  // the display is not (or no longer) among the active displays
    unsupported,      // the stream cannot be made as configured (size, pixel format)
    failed,           // the display server refused or was lost
  };
  Kind kind = Kind::failed;
  std::string message;
  const std::string& localizedDescription() const { return message; }
  friend bool operator==(const ScreenCaptureFailure&, const ScreenCaptureFailure&) = default;
};

// One display that can be captured, with the size of its picture in pixels.
struct ShareableDisplay {
  DisplayId displayID = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double refreshRate = 0;  // 0 when the mode gives none
  friend bool operator==(const ShareableDisplay&, const ShareableDisplay&) = default;
};

// The size of a stream's frames in pixels.
struct ScreenFrameSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ScreenFrameSize&, const ScreenFrameSize&) = default;
};

struct ScreenStreamConfiguration {
  // The frames' size for the display's size when the stream is made; the picture is scaled to it. Once the
  // stream runs, its output chooses the size (ScreenStreamOutput::frameSizeFor).
  int width = 0;
  int height = 0;
  // Frames per second at most; the display's refresh rate limits it further.
  std::int64_t frameRate = 60;
  media::PixelFormat pixelFormat = media::PixelFormat::bgra;
  bool showsCursor = false;
  // Frames out at once (held by consumers); while that many are out, new frames are skipped.
  int queueDepth = 5;
  friend bool operator==(const ScreenStreamConfiguration&, const ScreenStreamConfiguration&) = default;
};

// The receiver of one stream's frames and its end; both are called on the stream's queue.
class ScreenStreamOutput {
 public:
  virtual ~ScreenStreamOutput() = default;
  // The size of the frames while the display's picture is `displayWidth` × `displayHeight` pixels. Asked when the
  // stream starts and whenever that size changes (its mode changed), before the first frame of the new size: a
  // picture is never scaled into a size chosen for another.
  virtual ScreenFrameSize frameSizeFor(std::int64_t displayWidth, std::int64_t displayHeight) = 0;
  // A new frame: the picture changed since the last one (or it is the first).
  virtual void streamDidOutput(const media::PixelBufferRef& frame) = 0;
  // The stream ended by itself (its display went away, the server was lost); nothing follows.
  virtual void streamDidStop(const ScreenCaptureFailure& error) = 0;
};

class ScreenStream {
 public:
  // Destroying a stream that still runs stops it.
  virtual ~ScreenStream() = default;
  virtual Task<Expected<void, ScreenCaptureFailure>> startCapture() = 0;
  // Draws the pointer into the frames from the next one on, or stops drawing it.
  virtual Task<Expected<void, ScreenCaptureFailure>> updateShowsCursor(bool showsCursor) = 0;
  // Once it has returned, the output is not called any more.
  virtual Task<Expected<void, ScreenCaptureFailure>> stopCapture() = 0;
};

class ScreenCaptureService {
 public:
  virtual ~ScreenCaptureService() = default;
  // The displays that can be captured now.
  virtual Task<Expected<std::vector<ShareableDisplay>, ScreenCaptureFailure>> shareableDisplays() = 0;
  // A stream of `display` that runs on `queue` (a serial executor) once started; it holds `output` weakly.
  virtual Expected<std::shared_ptr<ScreenStream>, ScreenCaptureFailure> makeStream(
      DisplayId display, const ScreenStreamConfiguration& configuration, Executor queue,
      std::weak_ptr<ScreenStreamOutput> output) = 0;
  // One still picture of `display` scaled to width × height (BGRA).
  virtual Task<Expected<media::PixelBufferRef, ScreenCaptureFailure>> captureImage(DisplayId display, int width,
                                                                                   int height) = 0;
};

}  // namespace jx
