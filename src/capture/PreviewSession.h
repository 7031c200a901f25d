#pragma once
// The live preview of one display, apart from its window: it borrows the shared capture of the display from
// the capture registry, puts every captured frame into a one-slot mailbox that the window empties when it
// paints (a frame the window has not taken yet is replaced by the newer one, so the picture never lags), and
// once a second turns the capture's frame size and measured rate into the statistics line. It follows its
// virtual display through a restart (rename, refresh rate, reactivation): the registry stops the old output's
// capture before the output goes, and once the new output is online the session takes its capture.
//
// Confined to the main actor, except the mailbox, which the capture's queue fills.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/CaptureController.h"
#include "capture/DisplayCapture.h"
#include "core/Environment.h"
#include "core/Observed.h"
#include "core/Uuid.h"
#include "platform/media/PixelBuffer.h"
#include "platform/system/ScreenCaptureAccess.h"

namespace jx {

// The newest frame not yet shown. Thread-safe.
class FrameMailbox {
 public:
  // Called (on the putting thread, outside the lock) when a frame lands in an empty slot: the reader has
  // something to take. Not called again until the reader took it. Replacing or clearing it waits for calls of
  // the old one under way on other threads to return, so that once this returns the old one never runs again
  // (a window clears it before it goes). Not to be called from the callback itself.
  void onArrival(std::function<void()> arrived);
  // Puts the frame, replacing one not yet taken (which counts as dropped).
  void put(media::PixelBufferRef frame);
  // The newest frame, emptying the slot; none when nothing came since the last take.
  media::PixelBufferRef take();
  std::uint64_t dropped() const;
  std::uint64_t delivered() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable callsEnded_;
  media::PixelBufferRef slot_;
  std::shared_ptr<const std::function<void()>> arrived_;
  // Calls of the callback under way, outside the lock.
  int calls_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t delivered_ = 0;
};

// "1920 × 1080  ·  60 fps" (the rate rounded to a whole number); "Waiting for the display image…" before the
// first frame.
std::string previewStatisticsText(const DisplayCapture::FrameSize& size, double measuredFrameRate);

class PreviewSession : public std::enable_shared_from_this<PreviewSession> {
  struct Private {};

 public:
  static constexpr auto kStatisticsPeriod = std::chrono::seconds(1);
  static constexpr std::string_view kStarting = "Starting Preview\u2026";
  static constexpr std::string_view kPermissionNeeded =
      "Allow Screen Recording to preview and share displays.\nThen quit and reopen Vellumar Redozo.";

  // The registry and the access must outlive the session.
  static std::shared_ptr<PreviewSession> create(Environment& env, CaptureController& controller,
                                                ScreenCaptureAccess& access, Uuid display);
  PreviewSession(Private, Environment& env, CaptureController& controller, ScreenCaptureAccess& access, Uuid display);
  ~PreviewSession();
  PreviewSession(const PreviewSession&) = delete;
  PreviewSession& operator=(const PreviewSession&) = delete;

  const Uuid& display() const { return display_; }
  // Observed: shown over the picture while set.
  const std::optional<std::string>& message() const { return message_.get(); }
  // Observed: the line under the picture.
  const std::string& statistics() const { return statistics_.get(); }
  // Whether a capture is held now (acquired and not yet released or taken away).
  bool holdsCapture() const { return capture_ != nullptr; }
  // Captures acquired so far: 1 after the start, one more after each restart of the display it followed.
  int acquisitions() const { return acquisitions_; }
  const CaptureConfiguration& captureConfiguration() const { return configuration_; }
  const std::shared_ptr<FrameMailbox>& frames() const { return frames_; }

  // The rate a preview of the display asks for: its saved refresh rate, truncated; 60 without a saved
  // configuration.
  static std::int64_t frameRateOf(const VirtualDisplayManager& manager, const Uuid& display);

  // Asks for the capture at `frameRate` frames per second, logical size, pointer shown, BGRA. Never fails:
  // a failure becomes the message. A session stopped while its capture was being acquired gives the capture
  // back as soon as it arrives. From then on it follows the display until it stops; a capture taken after a
  // restart runs at the display's refresh rate then (`frameRateOf`).
  Task<void> start(std::int64_t frameRate);
  // Gives the capture back (once) and stops the statistics; the mailbox is emptied.
  void stop();
  // The once-a-second reading of the capture's state.
  void updateStatistics();

 private:
  class Sink;
  // Asks the registry for the capture of the display, live as `live` (none: not live, the ask fails).
  Task<void> acquire(std::shared_ptr<JXDisplayHandle> live);
  // Reads the display's state and the registry, and acts on what changed; runs again at the next change.
  void follow();
  // The registry took the capture away: the display's output is going.
  void loseCapture();
  void scheduleStatistics();

  Environment& env_;
  CaptureController& controller_;
  ScreenCaptureAccess& access_;
  const Uuid display_;
  CaptureConfiguration configuration_;
  Observed<std::optional<std::string>> message_;
  Observed<std::string> statistics_;
  std::shared_ptr<FrameMailbox> frames_ = std::make_shared<FrameMailbox>();
  std::shared_ptr<DisplayCapture> capture_;
  std::shared_ptr<Sink> sink_;
  std::unique_ptr<Timer> statisticsTimer_;
  // The live display the last acquisition was for: a capture is asked for again only for a newer one.
  std::shared_ptr<JXDisplayHandle> acquiredFor_;
  // The current observation of the display; a newer one makes older ones do nothing.
  std::shared_ptr<int> following_;
  int acquisitions_ = 0;
  bool acquiring_ = false;
  bool stopped_ = false;
};

}  // namespace jx
