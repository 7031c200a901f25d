/*
 * Runs capture streams without a screen: the service makes and remembers streams, and a stream
 * asks the service at its start whether to wait or fail. Frames, size changes and unasked ends are
 * posted to the stream's queue and take effect only if the stream is running when the job gets its
 * turn. Service and streams have separate mutexes, and neither is held while waiting or while
 * calling the output. Streams refer to the service by reference, so it must outlive their starts.
 */
#include "fakes/FakeScreenCapture.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace jx::test {

// frameSize_ reads the member, not the parameter, which has been moved from by then; this relies
// on configuration_ being declared before frameSize_.
FakeScreenStream::FakeScreenStream(FakeScreenCapture& service, DisplayId display,
                                   ScreenStreamConfiguration configuration, Executor queue,
                                   std::weak_ptr<ScreenStreamOutput> output)
    : service_(service),
      display_(display),
      configuration_(std::move(configuration)),
      queue_(std::move(queue)),
      output_(std::move(output)),
      frameSize_{configuration_.width, configuration_.height} {}

Task<Expected<void, ScreenCaptureFailure>> FakeScreenStream::startCapture() {
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::starting;
  }
  // The failure is claimed before the wait, so a held start that is due to fail reports it only
  // after the gate opens, and a start that begins later cannot take it.
  auto [gate, failure] = service_.beginStart();
  if (gate) co_await gate->wait();
  std::lock_guard lock(mutex_);
  if (failure) {
    phase_ = Phase::failed;
    co_return Unexpected(*failure);
  }
  phase_ = Phase::running;
  co_return Expected<void, ScreenCaptureFailure>{};
}

Task<Expected<void, ScreenCaptureFailure>> FakeScreenStream::updateShowsCursor(bool showsCursor) {
  std::lock_guard lock(mutex_);
  // Only recorded; configuration() keeps showing what the stream was made with.
  cursorUpdates_.push_back(showsCursor);
  co_return Expected<void, ScreenCaptureFailure>{};
}

Task<Expected<void, ScreenCaptureFailure>> FakeScreenStream::stopCapture() {
  // As a real stream: once this returns, nothing more comes from the queue.
  auto home = co_await asio::this_coro::executor;
  // The queue is serial, so frames posted earlier have been delivered by now, and those posted
  // later find the phase stopped. The caller then continues on its own executor.
  co_await resumeOn(queue_);
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::stopped;
  }
  co_await resumeOn(home);
  co_return Expected<void, ScreenCaptureFailure>{};
}

FakeScreenStream::Phase FakeScreenStream::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

std::vector<bool> FakeScreenStream::cursorUpdates() const {
  std::lock_guard lock(mutex_);
  return cursorUpdates_;
}

ScreenFrameSize FakeScreenStream::frameSize() const {
  std::lock_guard lock(mutex_);
  return frameSize_;
}

void FakeScreenStream::deliverFrame(media::PixelBuffer::TimePoint presentationTime) {
  // The job holds a bare this, so the stream must live until the queue has run it; the service's
  // list keeps it alive. The output is held weakly, and a frame for a vanished one is dropped.
  asio::post(queue_, [this, output = output_, presentationTime] {
    if (phase() != Phase::running) return;
    const ScreenFrameSize size = frameSize();
    auto frame = media::PixelBuffer::create(configuration_.pixelFormat, size.width, size.height);
    frame->setPresentationTime(presentationTime);
    if (auto receiver = output.lock()) receiver->streamDidOutput(frame);
  });
}

void FakeScreenStream::changeDisplaySize(std::int64_t width, std::int64_t height,
                                         media::PixelBuffer::TimePoint presentationTime) {
  asio::post(queue_, [this, output = output_, width, height] {
    if (phase() != Phase::running) return;
    auto receiver = output.lock();
    if (!receiver) return;
    // Asked without the lock, since the output may call back into the stream. The output's answer
    // decides: if it returns 1280×720 for a 2560×1440 display, the frames become 1280×720.
    const ScreenFrameSize size = receiver->frameSizeFor(width, height);
    std::lock_guard lock(mutex_);
    frameSize_ = size;
  });
  // Posted second on the same serial queue, so this frame is made after the new size is in place.
  deliverFrame(presentationTime);
}

void FakeScreenStream::endByItself(ScreenCaptureFailure error) {
  asio::post(queue_, [this, output = output_, error = std::move(error)] {
    {
      // Check and change share one lock, so a second end, or one after a stop, reports nothing.
      std::lock_guard lock(mutex_);
      if (phase_ != Phase::running) return;
      phase_ = Phase::stopped;
    }
    if (auto receiver = output.lock()) receiver->streamDidStop(error);
  });
}

FakeScreenCapture::FakeScreenCapture(std::vector<ShareableDisplay> displays) : displays_(std::move(displays)) {}

Task<Expected<std::vector<ShareableDisplay>, ScreenCaptureFailure>> FakeScreenCapture::shareableDisplays() {
  std::lock_guard lock(mutex_);
  co_return displays_;
}

Expected<std::shared_ptr<ScreenStream>, ScreenCaptureFailure> FakeScreenCapture::makeStream(
    DisplayId display, const ScreenStreamConfiguration& configuration, Executor queue,
    std::weak_ptr<ScreenStreamOutput> output) {
  auto stream = std::make_shared<FakeScreenStream>(*this, display, configuration, std::move(queue), std::move(output));
  std::lock_guard lock(mutex_);
  // Kept even after the stream ends, so positions in streams() follow the order of making.
  streams_.push_back(stream);
  return std::shared_ptr<ScreenStream>(stream);
}

Task<Expected<media::PixelBufferRef, ScreenCaptureFailure>> FakeScreenCapture::captureImage(DisplayId display,
                                                                                            int width, int height) {
  std::lock_guard lock(mutex_);
  // Counted before the lookup, so requests for an unknown display count too.
  ++imageCaptures_;
  auto found = std::find_if(displays_.begin(), displays_.end(),
                            [display](const ShareableDisplay& candidate) { return candidate.displayID == display; });
  if (found == displays_.end())
    co_return Unexpected(ScreenCaptureFailure{ScreenCaptureFailure::Kind::displayNotFound, "no such display"});
  co_return media::PixelBufferRef(media::PixelBuffer::create(media::PixelFormat::bgra, width, height));
}

void FakeScreenCapture::setDisplays(std::vector<ShareableDisplay> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void FakeScreenCapture::changeDisplaySize(DisplayId display, std::int64_t width, std::int64_t height,
                                          media::PixelBuffer::TimePoint presentationTime) {
  std::vector<std::shared_ptr<FakeScreenStream>> streams;
  {
    std::lock_guard lock(mutex_);
    for (auto& offered : displays_) {
      if (offered.displayID != display) continue;
      offered.width = width;
      offered.height = height;
    }
    // Copied so the streams are called with the service's mutex released.
    streams = streams_;
  }
  for (const auto& stream : streams)
    if (stream->display() == display) stream->changeDisplaySize(width, height, presentationTime);
}

void FakeScreenCapture::failNextStart(ScreenCaptureFailure error) {
  std::lock_guard lock(mutex_);
  nextStartFailure_ = std::move(error);
}

void FakeScreenCapture::holdStarts() {
  std::lock_guard lock(mutex_);
  // An existing gate is kept: replacing it would strand the starts already waiting on it.
  if (!gate_) gate_ = std::make_shared<SharedOutcome<bool>>();
}

void FakeScreenCapture::letStartsGo() {
  std::shared_ptr<SharedOutcome<bool>> gate;
  {
    std::lock_guard lock(mutex_);
    // Taking the gate out means later starts are not held, and a second release does nothing. It
    // is opened outside the lock because resumed starts may need the service again.
    gate = std::move(gate_);
  }
  if (gate) gate->set(true);
}

std::vector<std::shared_ptr<FakeScreenStream>> FakeScreenCapture::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::size_t FakeScreenCapture::runningStreams() const {
  auto all = streams();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [](const auto& stream) { return stream->phase() == FakeScreenStream::Phase::running; }));
}

int FakeScreenCapture::startCalls() const {
  std::lock_guard lock(mutex_);
  return startCalls_;
}

int FakeScreenCapture::imageCaptures() const {
  std::lock_guard lock(mutex_);
  return imageCaptures_;
}

std::pair<std::shared_ptr<SharedOutcome<bool>>, std::optional<ScreenCaptureFailure>> FakeScreenCapture::beginStart() {
  std::lock_guard lock(mutex_);
  ++startCalls_;
  auto failure = std::move(nextStartFailure_);
  // Moving from an optional leaves it holding a value, so without this reset the following start
  // would fail as well.
  nextStartFailure_.reset();
  return {gate_, std::move(failure)};
}

}  // namespace jx::test
