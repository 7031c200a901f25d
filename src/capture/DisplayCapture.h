#pragma once
// One shared capture of one display in one configuration. Consumers add a CaptureSink and receive every new
// frame on the capture's serial queue, by reference: a sink that keeps a frame keeps its buffer out of the
// capture's small pool. The capture registry (CaptureController) starts and stops it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/CaptureConfiguration.h"
#include "capture/SharedOutcome.h"
#include "core/Environment.h"
#include "core/Expected.h"
#include "core/Log.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "platform/x11/ScreenCaptureService.h"

namespace jx {

class DisplayCapture;

// The receiver of a capture's frames.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // On the capture's queue, outside every lock: a sink may add or remove sinks from here.
  virtual void didOutput(DisplayCapture& capture, const media::PixelBufferRef& frame) = 0;
};

class DisplayCapture : public std::enable_shared_from_this<DisplayCapture> {
  struct Private {};

 public:
  struct FrameSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
  };

  // `pixelsPerPoint` is 2 for a hiDPI display (its logical size is half its pixels), else 1. The service and
  // the access must outlive the capture.
  static std::shared_ptr<DisplayCapture> create(Environment& env, ScreenCaptureService& service,
                                                ScreenCaptureAccess& access, DisplayId displayID, int pixelsPerPoint,
                                                CaptureConfiguration configuration);
  DisplayCapture(Private, Environment& env, ScreenCaptureService& service, ScreenCaptureAccess& access,
                 DisplayId displayID, int pixelsPerPoint, CaptureConfiguration configuration);
  ~DisplayCapture();
  DisplayCapture(const DisplayCapture&) = delete;
  DisplayCapture& operator=(const DisplayCapture&) = delete;

  DisplayId displayID() const { return displayID_; }
  const CaptureConfiguration& configuration() const { return configuration_; }
  // The serial queue frames arrive and sinks are called on.
  const Executor& queue() const { return queue_; }

  // Adds the sink unless it is there already; held until removed. A running capture hands a new sink its last
  // frame right away (on the queue): frames come only when the picture changes, so on an unchanged screen that
  // frame is the current picture and may be the only one for a long time.
  void addSink(std::shared_ptr<CaptureSink> sink);
  void removeSink(const std::shared_ptr<CaptureSink>& sink);

  // Copies taken under the lock.
  // The size of the last frame in pixels; zero before the first.
  FrameSize frameSize() const;
  // Frames per second over the last whole window of at least a second; 0 while stopped.
  double measuredFrameRate() const;
  // Why the capture service ended the stream; cleared by a successful start.
  std::optional<std::string> stopError() const;
  // A stream runs (started and not stopped since).
  bool isRunning() const;
  // The size of the frames while the display's picture is that many pixels: a logical capture of a hiDPI display
  // takes half of each side, every other capture all of it. A stream asks again whenever the display's size
  // changes, so the frames follow the display by this one rule.
  ScreenFrameSize frameSizeFor(std::int64_t displayWidth, std::int64_t displayHeight) const;

  // For the registry. One shared start: callers that arrive while it runs wait for the same outcome, and a
  // finished successful start answers at once until a stop. A failed start is tried again by the next call.
  Task<Expected<void, CaptureFailure>> start();
  Task<void> stop();
  Task<void> setHidesCursor(bool hidden);

 private:
  class StreamOutput;
  using StartTask = SharedOutcome<Expected<void, CaptureFailure>>;

  struct State {
    std::shared_ptr<ScreenStream> stream;
    // The receiver `stream` reports to (the stream holds it weakly).
    std::shared_ptr<StreamOutput> streamOutput;
    std::shared_ptr<StartTask> startTask;
    std::vector<std::shared_ptr<CaptureSink>> sinks;
    // The newest frame of the running stream, for sinks added later.
    media::PixelBufferRef lastFrame;
    FrameSize frameSize;
    Clock::TimePoint windowStart{};
    std::int64_t windowFrames = 0;
    double measuredFrameRate = 0;
    std::optional<std::string> stopError;
    bool hidesCursor = false;
    std::optional<ScreenStreamConfiguration> streamConfiguration;
    // Each stream made gets a new number; notices of any but the newest are ignored.
    std::uint64_t streamNumber = 0;
    // How the newest stream ended by itself, also when that came before its start stored it.
    std::optional<ScreenCaptureFailure> newestStreamEnd;
  };

  Task<Expected<void, CaptureFailure>> startBody(std::shared_ptr<StartTask> task);
  void streamDidOutput(std::uint64_t number, const media::PixelBufferRef& frame);
  void deliverLastFrame(const std::shared_ptr<CaptureSink>& sink, const media::PixelBufferRef& frame);
  void streamDidStop(std::uint64_t number, const ScreenCaptureFailure& error);

  Environment& env_;
  ScreenCaptureService& service_;
  ScreenCaptureAccess& access_;
  const DisplayId displayID_;
  const int pixelsPerPoint_;
  const CaptureConfiguration configuration_;
  const Executor queue_;
  const log::LoggerPtr log_;

  mutable std::mutex mutex_;
  State state_;
};

}  // namespace jx
