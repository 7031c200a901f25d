#pragma once
// A capture service in memory, for tests of what captures displays: a list of displays to offer, streams that
// record what was asked of them, starts that can be held or made to fail, and frames or an unasked end sent
// on a stream's queue when the test says so.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/SharedOutcome.h"
#include "platform/x11/ScreenCaptureService.h"

namespace jx::test {

class FakeScreenCapture;

class FakeScreenStream final : public ScreenStream {
 public:
  enum class Phase { made, starting, running, stopped, failed };

  FakeScreenStream(FakeScreenCapture& service, DisplayId display, ScreenStreamConfiguration configuration,
                   Executor queue, std::weak_ptr<ScreenStreamOutput> output);

  Task<Expected<void, ScreenCaptureFailure>> startCapture() override;
  Task<Expected<void, ScreenCaptureFailure>> updateShowsCursor(bool showsCursor) override;
  Task<Expected<void, ScreenCaptureFailure>> stopCapture() override;

  DisplayId display() const { return display_; }
  const ScreenStreamConfiguration& configuration() const { return configuration_; }
  // The serial queue frames and the end are sent on (the capture's).
  const Executor& queue() const { return queue_; }
  Phase phase() const;
  // Every pointer setting asked for after the start, in order.
  std::vector<bool> cursorUpdates() const;

  // The size of the frames: the configured one until the display's size changes.
  ScreenFrameSize frameSize() const;

  // Sends a frame of the stream's size and format to the output on the stream's queue, if it runs then,
  // presented at `presentationTime` (the clock's epoch unless given).
  void deliverFrame(media::PixelBuffer::TimePoint presentationTime = {});
  // The display's picture is now width × height pixels (its mode changed): on the stream's queue, if it runs,
  // the output is asked for the frames' new size and a frame of that size follows, as a changed picture.
  void changeDisplaySize(std::int64_t width, std::int64_t height, media::PixelBuffer::TimePoint presentationTime = {});
  // Ends the stream as the platform would (its display went away).
  void endByItself(ScreenCaptureFailure error);

 private:
  FakeScreenCapture& service_;
  const DisplayId display_;
  const ScreenStreamConfiguration configuration_;
  const Executor queue_;
  const std::weak_ptr<ScreenStreamOutput> output_;
  mutable std::mutex mutex_;
  Phase phase_ = Phase::made;
  std::vector<bool> cursorUpdates_;
  ScreenFrameSize frameSize_;
};

class FakeScreenCapture final : public ScreenCaptureService {
 public:
  explicit FakeScreenCapture(std::vector<ShareableDisplay> displays = {});

  Task<Expected<std::vector<ShareableDisplay>, ScreenCaptureFailure>> shareableDisplays() override;
  Expected<std::shared_ptr<ScreenStream>, ScreenCaptureFailure> makeStream(
      DisplayId display, const ScreenStreamConfiguration& configuration, Executor queue,
      std::weak_ptr<ScreenStreamOutput> output) override;
  Task<Expected<media::PixelBufferRef, ScreenCaptureFailure>> captureImage(DisplayId display, int width,
                                                                           int height) override;

  void setDisplays(std::vector<ShareableDisplay> displays);
  // The display's mode changed to width × height pixels: the offered size and every stream of it follow.
  void changeDisplaySize(DisplayId display, std::int64_t width, std::int64_t height,
                         media::PixelBuffer::TimePoint presentationTime = {});
  // The next start fails with `error`.
  void failNextStart(ScreenCaptureFailure error);
  // While held, starts wait; letting go lets every waiting start go on.
  void holdStarts();
  void letStartsGo();

  std::vector<std::shared_ptr<FakeScreenStream>> streams() const;
  std::size_t runningStreams() const;
  int startCalls() const;
  int imageCaptures() const;

 private:
  friend class FakeScreenStream;
  // What a start finds when it begins: the gate to wait at (if held) and the failure to give.
  std::pair<std::shared_ptr<SharedOutcome<bool>>, std::optional<ScreenCaptureFailure>> beginStart();

  mutable std::mutex mutex_;
  std::vector<ShareableDisplay> displays_;
  std::optional<ScreenCaptureFailure> nextStartFailure_;
  std::shared_ptr<SharedOutcome<bool>> gate_;
  std::vector<std::shared_ptr<FakeScreenStream>> streams_;
  int startCalls_ = 0;
  int imageCaptures_ = 0;
};

}  // namespace jx::test
