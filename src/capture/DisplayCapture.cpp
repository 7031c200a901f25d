/*
 * Runs one stream of one display and hands its frames to the sinks added to it. Callers of start
 * share one task, which makes the stream on the pool and stores it only once it runs; stop clears
 * that task, which is how a start still under way learns that it is no longer wanted. Frames and
 * ends come in through an output object with the stream's number, and those of earlier streams are
 * ignored. The state is guarded by one mutex, which is released before any await and before sinks
 * are called.
 */
#include "capture/DisplayCapture.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>

namespace jx {

namespace {

// Frames a stream keeps out at once; with them all held by consumers, the stream skips frames.
constexpr int kQueueDepth = 5;

// Two overloads, so that the capture's own errors and the service's are returned the same way.
Unexpected<CaptureFailure> failed(CaptureError error) {
  return Unexpected(CaptureFailure{error});
}

Unexpected<CaptureFailure> failed(ScreenCaptureFailure error) {
  return Unexpected(CaptureFailure{std::move(error)});
}

}  // namespace

// What one stream reports to; it carries the stream's number so that a late notice of an earlier stream
// cannot touch the state of a newer one.
class DisplayCapture::StreamOutput final : public ScreenStreamOutput {
 public:
  StreamOutput(std::weak_ptr<DisplayCapture> capture, std::uint64_t number)
      : capture_(std::move(capture)), number_(number) {}
  void streamDidOutput(const media::PixelBufferRef& frame) override {
    // The stream may outlive the capture, so the output holds it weakly and drops what comes after
    // it is gone.
    if (auto capture = capture_.lock()) capture->streamDidOutput(number_, frame);
  }
  void streamDidStop(const ScreenCaptureFailure& error) override {
    if (auto capture = capture_.lock()) capture->streamDidStop(number_, error);
  }
  ScreenFrameSize frameSizeFor(std::int64_t displayWidth, std::int64_t displayHeight) override {
    // Without the capture nobody takes the frames; the stream stops at its next one.
    if (auto capture = capture_.lock()) return capture->frameSizeFor(displayWidth, displayHeight);
    return {static_cast<int>(std::clamp<std::int64_t>(displayWidth, 0, INT32_MAX)),
            static_cast<int>(std::clamp<std::int64_t>(displayHeight, 0, INT32_MAX))};
  }

 private:
  std::weak_ptr<DisplayCapture> capture_;
  std::uint64_t number_;
};

std::shared_ptr<DisplayCapture> DisplayCapture::create(Environment& env, ScreenCaptureService& service,
                                                       ScreenCaptureAccess& access, DisplayId displayID,
                                                       int pixelsPerPoint, CaptureConfiguration configuration) {
  return std::make_shared<DisplayCapture>(Private{}, env, service, access, displayID, pixelsPerPoint,
                                          std::move(configuration));
}

DisplayCapture::DisplayCapture(Private, Environment& env, ScreenCaptureService& service, ScreenCaptureAccess& access,
                               DisplayId displayID, int pixelsPerPoint, CaptureConfiguration configuration)
    : env_(env),
      service_(service),
      access_(access),
      displayID_(displayID),
      pixelsPerPoint_(std::max(pixelsPerPoint, 1)),
      configuration_(std::move(configuration)),
      queue_(env.pool.makeStrand()),
      log_(log::logger("capture")) {}

// A stream still held here stops when its last holder lets go of it.
DisplayCapture::~DisplayCapture() = default;

// Null and a sink already present are ignored. When a stream is running, the new sink is given the
// last frame, so on a still screen it has a picture without waiting for a change.
void DisplayCapture::addSink(std::shared_ptr<CaptureSink> sink) {
  if (!sink) return;
  media::PixelBufferRef last;
  {
    std::lock_guard lock(mutex_);
    if (std::find(state_.sinks.begin(), state_.sinks.end(), sink) != state_.sinks.end()) return;
    state_.sinks.push_back(sink);
    if (state_.stream) last = state_.lastFrame;
  }
  if (!last) return;
  // Posted, so the sink isn't called from inside addSink. The weak pointer lets the capture go
  // before the replay runs.
  asio::post(queue_, [weak = weak_from_this(), sink = std::move(sink), last = std::move(last)] {
    if (auto self = weak.lock()) self->deliverLastFrame(sink, last);
  });
}

void DisplayCapture::deliverLastFrame(const std::shared_ptr<CaptureSink>& sink, const media::PixelBufferRef& frame) {
  {
    std::lock_guard lock(mutex_);
    // A newer frame already reached the sink, or the sink or the stream went meanwhile.
    if (state_.lastFrame != frame || !state_.stream ||
        std::find(state_.sinks.begin(), state_.sinks.end(), sink) == state_.sinks.end())
      return;
  }
  // The lock is released by now, so the sink may add or remove sinks from its callback.
  sink->didOutput(*this, frame);
}

// A delivery already under way works on its own copy of the list, so the sink can still get a
// frame after this returns.
void DisplayCapture::removeSink(const std::shared_ptr<CaptureSink>& sink) {
  std::lock_guard lock(mutex_);
  std::erase(state_.sinks, sink);
}

DisplayCapture::FrameSize DisplayCapture::frameSize() const {
  std::lock_guard lock(mutex_);
  return state_.frameSize;
}

double DisplayCapture::measuredFrameRate() const {
  std::lock_guard lock(mutex_);
  return state_.measuredFrameRate;
}

std::optional<std::string> DisplayCapture::stopError() const {
  std::lock_guard lock(mutex_);
  return state_.stopError;
}

bool DisplayCapture::isRunning() const {
  std::lock_guard lock(mutex_);
  return state_.stream != nullptr;
}

ScreenFrameSize DisplayCapture::frameSizeFor(std::int64_t displayWidth, std::int64_t displayHeight) const {
  // On X a point is a pixel, except on a hiDPI virtual display, whose mode has twice its points.
  const std::int64_t scale =
      configuration_.resolution == CaptureConfiguration::Resolution::native ? 1 : pixelsPerPoint_;
  // A 3840x2160 mode with 2 pixels per point gives 1920x1080 for logical and stays 3840x2160 for
  // native. Odd sizes round down: 1367 / 2 is 683. The clamp keeps the narrowing to int in range.
  return {static_cast<int>(std::clamp<std::int64_t>(displayWidth / scale, 0, INT32_MAX)),
          static_cast<int>(std::clamp<std::int64_t>(displayHeight / scale, 0, INT32_MAX))};
}

Task<Expected<void, CaptureFailure>> DisplayCapture::start() {
  std::shared_ptr<StartTask> task;
  bool created = false;
  {
    std::lock_guard lock(mutex_);
    // The task stays after a successful start, so later callers get its outcome and no second
    // stream is made. Stop, a failure or the stream's end clears it, and the next call starts
    // anew.
    if (!state_.startTask) {
      state_.startTask = std::make_shared<StartTask>();
      created = true;
    }
    task = state_.startTask;
  }
  if (created) {
    // Detached and holding the capture, so the start runs to its end whatever becomes of the
    // caller that began it.
    spawnDetached(
        env_.pool.executor(),
        [](std::shared_ptr<DisplayCapture> self, std::shared_ptr<StartTask> task) -> Task<void> {
          Expected<void, CaptureFailure> outcome;
          try {
            outcome = co_await self->startBody(task);
          } catch (const std::exception& error) {
            // An exception becomes an ordinary failure, so the callers waiting on the task still
            // get an outcome.
            outcome = failed(ScreenCaptureFailure{ScreenCaptureFailure::Kind::failed, error.what()});
          }
          task->set(std::move(outcome));
        }(shared_from_this(), task),
        "capture start");
  }
  auto outcome = co_await task->wait();
  if (!outcome) {
    std::lock_guard lock(mutex_);
    // Each waiter comes through here after a failure. The comparison keeps a slow one from
    // clearing the task of a newer start.
    if (state_.startTask == task) state_.startTask.reset();
  }
  co_return outcome;
}

Task<Expected<void, CaptureFailure>> DisplayCapture::startBody(std::shared_ptr<StartTask> task) {
  if (!access_.preflight()) co_return failed(CaptureError::permissionDenied);
  auto displays = co_await service_.shareableDisplays();
  if (!displays) co_return failed(displays.error());
  // The list is read afresh for each start, so the size is the display's present one and a display
  // that has gone is noticed here.
  auto display = std::find_if(displays->begin(), displays->end(),
                              [this](const ShareableDisplay& candidate) { return candidate.displayID == displayID_; });
  if (display == displays->end()) co_return failed(CaptureError::displayNotFound);

  const ScreenFrameSize size = frameSizeFor(display->width, display->height);
  ScreenStreamConfiguration streamConfiguration;
  streamConfiguration.width = size.width;
  streamConfiguration.height = size.height;
  streamConfiguration.frameRate = std::max<std::int64_t>(configuration_.frameRate, 1);
  streamConfiguration.pixelFormat = configuration_.pixelFormat;
  streamConfiguration.queueDepth = kQueueDepth;
  std::shared_ptr<StreamOutput> output;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    streamConfiguration.showsCursor = configuration_.showsCursor && !state_.hidesCursor;
    // The number is taken and the earlier end cleared before the stream exists, so an end reported
    // at any moment from its making on is recorded as this stream's.
    number = ++state_.streamNumber;
    state_.newestStreamEnd.reset();
    output = std::make_shared<StreamOutput>(weak_from_this(), number);
  }
  // From here to the next lock a stop, a pointer change or the stream's own end can come in; the
  // locked block below settles each of them.
  auto made = service_.makeStream(displayID_, streamConfiguration, queue_, output);
  if (!made) co_return failed(made.error());
  std::shared_ptr<ScreenStream> stream = std::move(*made);
  auto started = co_await stream->startCapture();
  if (!started) co_return failed(started.error());

  bool stoppedMeanwhile = false;
  std::optional<ScreenCaptureFailure> endedWith;
  bool wanted = false;
  {
    std::lock_guard lock(mutex_);
    // Comparing the tasks also catches a stop followed by a new start: the field then holds the
    // newer task, and this stream must still be stopped.
    if (state_.startTask != task) {
      // A stop came while this start ran: nobody may be left with a running stream.
      stoppedMeanwhile = true;
    } else if (number == state_.streamNumber && state_.newestStreamEnd) {
      // The end came before the stream was stored, so streamDidStop had no stream to clear.
      // Storing it now would show a dead stream as running.
      endedWith = state_.newestStreamEnd;
    } else {
      state_.stream = stream;
      state_.streamOutput = output;
      state_.streamConfiguration = streamConfiguration;
      state_.stopError.reset();
      state_.windowStart = env_.clock.now();
      state_.windowFrames = 0;
      // setHidesCursor reaches only a stored stream, so a change made during the start is caught
      // up here. If the stream was made with the pointer and hiding was asked for meanwhile,
      // `wanted` is false and the update after the lock turns the pointer off.
      wanted = configuration_.showsCursor && !state_.hidesCursor;
      if (streamConfiguration.showsCursor != wanted) state_.streamConfiguration->showsCursor = wanted;
    }
  }
  if (stoppedMeanwhile) {
    // This stream was never stored, so stop could not reach it and it is stopped here.
    auto stopped = co_await stream->stopCapture();
    if (!stopped) log_->error("stopCapture: {}", stopped.error().message);
    co_return failed(CaptureError::stoppedWhileStarting);
  }
  if (endedWith) co_return failed(*endedWith);
  // The pointer setting changed while the stream started; a failure here is neither logged nor retried.
  if (streamConfiguration.showsCursor != wanted) (void)co_await stream->updateShowsCursor(wanted);
  log_->info("capturing display {} at {}x{}, {} fps", displayID_, streamConfiguration.width, streamConfiguration.height,
             configuration_.frameRate);
  co_return Expected<void, CaptureFailure>{};
}

Task<void> DisplayCapture::stop() {
  std::shared_ptr<ScreenStream> stream;
  std::shared_ptr<StreamOutput> output;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock, so of two stops at once only one gets the stream, and isRunning is
    // false from here on.
    stream = std::move(state_.stream);
    // Kept until the stream has stopped, so that an end it reports meanwhile still arrives.
    output = std::move(state_.streamOutput);
    state_.stream.reset();
    state_.streamOutput.reset();
    // This also tells a start still under way that it was stopped. The stream number stays as it
    // is, so frames that arrive before the stream has ended still go to the sinks.
    state_.startTask.reset();
    state_.lastFrame.reset();
    state_.measuredFrameRate = 0;
  }
  // Nothing was stored: either no stream ran, or a start is under way and will stop its own
  // stream.
  if (!stream) co_return;
  auto stopped = co_await stream->stopCapture();
  if (!stopped) log_->error("stopCapture: {}", stopped.error().message);
}

Task<void> DisplayCapture::setHidesCursor(bool hidden) {
  std::shared_ptr<ScreenStream> stream;
  bool shows = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.hidesCursor == hidden) co_return;
    // Remembered without a stream too, for the next start to read.
    state_.hidesCursor = hidden;
    if (state_.stream && state_.streamConfiguration) {
      // Hiding can only take the pointer away: a configuration without it stays without it when
      // `hidden` is false.
      shows = configuration_.showsCursor && !hidden;
      state_.streamConfiguration->showsCursor = shows;
      stream = state_.stream;
    }
  }
  if (!stream) co_return;
  auto updated = co_await stream->updateShowsCursor(shows);
  if (!updated) log_->error("updateConfiguration: {}", updated.error().message);
}

void DisplayCapture::streamDidOutput(std::uint64_t number, const media::PixelBufferRef& frame) {
  // An empty frame is neither counted nor passed on.
  if (!frame) return;
  std::vector<std::shared_ptr<CaptureSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    if (number != state_.streamNumber) return;
    state_.frameSize = {static_cast<double>(frame->width()), static_cast<double>(frame->height())};
    ++state_.windowFrames;
    const Clock::TimePoint now = env_.clock.now();
    const double elapsed = std::chrono::duration<double>(now - state_.windowStart).count();
    // The rate is the average over a window that closes with the first frame after at least one
    // second: 90 frames in 1.5 seconds give 60. It is worked out only when a frame comes, so on a
    // still screen the last value stays.
    if (elapsed >= 1.0) {
      state_.measuredFrameRate = static_cast<double>(state_.windowFrames) / elapsed;
      state_.windowStart = now;
      state_.windowFrames = 0;
    }
    // Kept while starting or running; a stream that is stopping leaves nothing behind.
    if (state_.startTask) state_.lastFrame = frame;
    // Copied, so that the sinks can be called without the lock and may change the list meanwhile.
    sinks = state_.sinks;
  }
  for (const auto& sink : sinks) sink->didOutput(*this, frame);
}

void DisplayCapture::streamDidStop(std::uint64_t number, const ScreenCaptureFailure& error) {
  log_->error("capture of display {} stopped: {}", displayID_, error.localizedDescription());
  // Declared outside the locked block, so that if these are the last references, the stream and
  // its output are destroyed after the mutex is released.
  std::shared_ptr<ScreenStream> ended;
  std::shared_ptr<StreamOutput> output;
  {
    std::lock_guard lock(mutex_);
    if (number != state_.streamNumber) return;
    // Recorded even when no stream is stored yet, for startBody to find.
    state_.newestStreamEnd = error;
    ended = std::move(state_.stream);
    output = std::move(state_.streamOutput);
    state_.stream.reset();
    state_.streamOutput.reset();
    // A running stream's start is over; a start still running learns of the end when it stores its stream.
    if (ended) state_.startTask.reset();
    state_.lastFrame.reset();
    state_.measuredFrameRate = 0;
    // Stays readable through stopError until a later start stores its stream; an ordinary stop
    // doesn't clear it.
    state_.stopError = error.localizedDescription();
  }
}

}  // namespace jx
