#include "capture/DisplayStreamer.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>

#include "core/UniqueFunction.h"

namespace jx {

// Encoded frames on their way from the encoder's thread to the delivery task. JPEG feeds keep only the newest
// waiting frame, so a slow server always gets the newest picture; video feeds keep every frame, as each depends on
// the one before.
class DisplayStreamer::FrameQueue {
 public:
  explicit FrameQueue(bool keepsOnlyNewest) : keepsOnlyNewest_(keepsOnlyNewest) {}

  void push(EncodedFrame frame) {
    UniqueFunction<void(std::optional<EncodedFrame>)> waiter;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      if (!waiter_) {
        if (keepsOnlyNewest_) frames_.clear();
        frames_.push_back(std::move(frame));
        return;
      }
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    waiter(std::move(frame));
  }

  // Accepts nothing more and drops what waits; the reader gets nothing from now on.
  void finish() {
    UniqueFunction<void(std::optional<EncodedFrame>)> waiter;
    std::deque<EncodedFrame> dropped;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      dropped.swap(frames_);
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (waiter) waiter(std::nullopt);
  }

  // The next frame, or nothing once finished. One reader at a time.
  Task<std::optional<EncodedFrame>> next() {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<EncodedFrame>)>(
        [this](auto handler) {
          auto resume = [handler = std::move(handler)](std::optional<EncodedFrame> frame) mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), frame = std::move(frame)]() mutable {
              std::move(handler)(std::move(frame));
            });
          };
          std::unique_lock lock(mutex_);
          if (finished_) {
            lock.unlock();
            resume(std::nullopt);
            return;
          }
          if (frames_.empty()) {
            waiter_ = std::move(resume);
            return;
          }
          EncodedFrame frame = std::move(frames_.front());
          frames_.pop_front();
          lock.unlock();
          resume(std::move(frame));
        },
        asio::use_awaitable);
  }

 private:
  const bool keepsOnlyNewest_;
  std::mutex mutex_;
  std::deque<EncodedFrame> frames_;
  bool finished_ = false;
  UniqueFunction<void(std::optional<EncodedFrame>)> waiter_;
};

FrameHeader::Codec headerCodec(StreamFeed feed) {
  switch (feed) {
    case StreamFeed::h264:
      return FrameHeader::Codec::h264;
    case StreamFeed::hevc:
      return FrameHeader::Codec::hevc;
    case StreamFeed::jpeg:
    case StreamFeed::mjpeg:
      return FrameHeader::Codec::jpeg;
  }
  return FrameHeader::Codec::jpeg;
}

std::shared_ptr<DisplayStreamer> DisplayStreamer::create(Environment& env, Uuid displayID, StreamFeed feed,
                                                         std::shared_ptr<DisplayCapture> capture,
                                                         std::shared_ptr<ViewerServerServices> server,
                                                         MakeEncoder makeEncoder) {
  return std::make_shared<DisplayStreamer>(Private{}, env, displayID, feed, std::move(capture), std::move(server),
                                           std::move(makeEncoder));
}

DisplayStreamer::DisplayStreamer(Private, Environment& env, Uuid displayID, StreamFeed feed,
                                 std::shared_ptr<DisplayCapture> capture, std::shared_ptr<ViewerServerServices> server,
                                 MakeEncoder makeEncoder)
    : env_(env),
      displayID_(displayID),
      feed_(feed),
      server_(std::move(server)),
      makeEncoder_(std::move(makeEncoder)),
      frames_(std::make_shared<FrameQueue>(feed == StreamFeed::jpeg || feed == StreamFeed::mjpeg)),
      log_(log::logger("streamer")),
      capture_(std::move(capture)) {}

// Whoever drops the last reference without stopping still ends the encoder, so nothing is encoded for nobody.
DisplayStreamer::~DisplayStreamer() {
  frames_->finish();
  if (state_.encoder) state_.encoder->invalidate();
}

std::shared_ptr<DisplayCapture> DisplayStreamer::capture() const {
  std::lock_guard lock(captureMutex_);
  return capture_;
}

void DisplayStreamer::start() {
  spawnDetached(env_.pool.executor(), deliveryLoop(weak_from_this(), frames_), "streamer delivery");
  if (auto current = capture()) current->addSink(shared_from_this());
}

void DisplayStreamer::move(std::shared_ptr<DisplayCapture> capture) {
  if (!capture) return;
  capture->addSink(shared_from_this());
  std::shared_ptr<DisplayCapture> old;
  {
    std::lock_guard lock(captureMutex_);
    old = std::exchange(capture_, std::move(capture));
  }
  if (old && old != this->capture()) old->removeSink(shared_from_this());
}

void DisplayStreamer::stop() {
  if (auto current = capture()) current->removeSink(shared_from_this());
  frames_->finish();
  std::shared_ptr<FrameEncoder> encoder;
  std::unique_ptr<Timer> repeat;
  media::PixelBufferRef picture;
  {
    std::lock_guard lock(stateMutex_);
    encoder = std::move(state_.encoder);
    if (encoder) encoder->invalidate();
    repeat = std::move(state_.repeatTimer);
    picture = std::move(state_.lastPicture);
  }
}

void DisplayStreamer::requestKeyframe() {
  auto capture = this->capture();
  std::lock_guard lock(stateMutex_);
  state_.keyframeRequested = true;
  // Before the first picture there is nothing to repeat, and that picture is a key frame anyway. Asks that come
  // while a repeat is on its way share it.
  if (capture && !state_.repeatPending && state_.encoder && state_.lastPicture) armRepeatLocked(*capture);
}

Clock::TimePoint DisplayStreamer::stillAtLocked(const DisplayCapture& capture) const {
  // A screen that changes delivers a picture every frame interval; one that delivered none for longer is still.
  const double interval = 1.0 / static_cast<double>(std::max<std::int64_t>(capture.configuration().frameRate, 1));
  return state_.lastPictureArrived +
         std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(interval * 1.5));
}

void DisplayStreamer::armRepeatLocked(const DisplayCapture& capture) {
  const Clock::Duration wait = stillAtLocked(capture) - env_.clock.now();
  state_.repeatPending = true;
  auto repeat = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->repeatLastPicture();
  };
  if (wait <= Clock::Duration::zero())
    asio::post(capture.queue(), std::move(repeat));
  else
    state_.repeatTimer = env_.clock.schedule(capture.queue(), wait, std::move(repeat));
}

void DisplayStreamer::repeatLastPicture() {
  auto capture = this->capture();
  std::shared_ptr<FrameEncoder> encoder;
  media::PixelBufferRef picture;
  Clock::TimePoint presentationTime;
  {
    std::lock_guard lock(stateMutex_);
    state_.repeatPending = false;
    // A picture came and took the request, or the streamer stopped.
    if (!capture || !state_.keyframeRequested || !state_.encoder || !state_.lastPicture) return;
    // A picture took the request and a later ask came meanwhile: it waits until the screen is still after that one.
    if (env_.clock.now() < stillAtLocked(*capture)) return armRepeatLocked(*capture);
    encoder = state_.encoder;
    picture = state_.lastPicture;
    // Encoders and viewers need times that only grow: the picture is shown as of now.
    presentationTime = env_.clock.now();
    if (state_.lastPresentationTime && presentationTime <= *state_.lastPresentationTime)
      presentationTime = *state_.lastPresentationTime + std::chrono::microseconds(1);
    state_.lastPresentationTime = presentationTime;
    state_.keyframeRequested = false;
  }
  encoder->encode(std::move(picture), presentationTime, true);
}

bool DisplayStreamer::keyframeRequested() const {
  std::lock_guard lock(stateMutex_);
  return state_.keyframeRequested;
}

void DisplayStreamer::didOutput(DisplayCapture&, const media::PixelBufferRef& frame) {
  if (!frame) return;
  const std::int64_t width = frame->width();
  const std::int64_t height = frame->height();
  const Clock::TimePoint presentationTime = frame->presentationTime();
  std::shared_ptr<FrameEncoder> encoder;
  bool forceKeyframe = false;
  {
    std::lock_guard lock(stateMutex_);
    // Two captures may both deliver during a move; only pictures newer than the last one go on.
    if (state_.lastPresentationTime && presentationTime <= *state_.lastPresentationTime) return;
    state_.lastPresentationTime = presentationTime;
    if (state_.encoder && state_.encoder->width() == width && state_.encoder->height() == height) {
      forceKeyframe = std::exchange(state_.keyframeRequested, false);
      encoder = state_.encoder;
    } else {
      if (state_.encoder) state_.encoder->invalidate();
      state_.encoder.reset();
      state_.keyframeRequested = false;
      auto made = makeEncoder_(width, height);
      if (!made) {
        log_->error("{}", made.error());
        return;
      }
      encoder = std::move(*made);
      // The callback reaches only the queue, so an encoder that outlives the streamer keeps nothing alive.
      encoder->setOnFrame([frames = frames_](EncodedFrame encoded) { frames->push(std::move(encoded)); });
      state_.encoder = encoder;
      forceKeyframe = true;
    }
    state_.lastPicture = frame;
    state_.lastPictureArrived = env_.clock.now();
  }
  encoder->encode(frame, presentationTime, forceKeyframe);
}

void DisplayStreamer::enqueue(EncodedFrame frame) {
  frames_->push(std::move(frame));
}

Task<void> DisplayStreamer::deliveryLoop(std::weak_ptr<DisplayStreamer> weak, std::shared_ptr<FrameQueue> frames) {
  while (true) {
    auto frame = co_await frames->next();
    if (!frame) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->deliver(std::move(*frame));
  }
}

Task<void> DisplayStreamer::deliver(EncodedFrame frame) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(stateMutex_);
    seq = ++state_.seq;
  }
  // The capture time on the wall clock: now, less the frame's age on the host clock (a picture from the future is
  // taken as new).
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const std::int64_t ageMicros =
      std::max<std::int64_t>(duration_cast<microseconds>(env_.clock.now() - frame.presentationTime).count(), 0);
  const std::int64_t wallMicros = duration_cast<microseconds>(env_.clock.wallNow().time_since_epoch()).count();
  const std::int64_t capturedMicros = std::max<std::int64_t>(wallMicros - ageMicros, 0);
  auto toHeaderSize = [](std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  FrameHeader header;
  header.codec = headerCodec(feed_);
  header.isKeyframe = frame.isKeyframe;
  header.seq = seq;
  header.timestampMicros = static_cast<std::uint64_t>(capturedMicros);
  header.width = toHeaderSize(frame.width);
  header.height = toHeaderSize(frame.height);
  // The header goes into the room the encoder left in front of the payload: one buffer for every viewer.
  frame.data.writeHeader(header);
  auto message = std::make_shared<const FrameBuffer>(std::move(frame.data));
  const bool keyframeWanted = co_await server_->deliverFrame(std::move(message), header, displayID_, feed_);
  if (keyframeWanted) requestKeyframe();
}

}  // namespace jx
