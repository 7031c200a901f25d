#pragma once
// For streamer and coordinator tests: an encoder that turns each picture into a small frame at once (on the
// calling queue) and records what it was asked, and a maker of such encoders that can be told to fail.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/FrameEncoder.h"
#include "capture/StreamCoordinator.h"

namespace jx::test {

// The viewer server's watchers handler as the application wires it: each change refreshes the coordinator's
// streams of that display on the main actor.
inline std::function<void(const Uuid&)> refreshOnWatcherChange(std::weak_ptr<StreamCoordinator> coordinator,
                                                                Executor mainActor) {
  return [coordinator = std::move(coordinator), mainActor](const Uuid& display) {
    spawnDetached(
        mainActor,
        [](std::weak_ptr<StreamCoordinator> weak, Uuid display) -> Task<void> {
          if (auto live = weak.lock()) co_await live->refresh(display);
        }(coordinator, display),
        "refresh streams");
  };
}

class FakeEncoder final : public FrameEncoderBase {
 public:
  struct Encoded {
    Clock::TimePoint presentationTime;
    bool forced = false;
  };

  FakeEncoder(FrameHeader::Codec codec, std::int64_t width, std::int64_t height)
      : FrameEncoderBase(width, height), codec_(codec) {}

  // The payload is the picture's number among this encoder's pictures (from 1) and its first pixel byte, so a
  // test can tell frames apart; a forced picture is a key frame, and so is every JPEG picture.
  void encode(media::PixelBufferRef picture, Clock::TimePoint presentationTime, bool forceKeyframe) override {
    std::uint64_t number = 0;
    {
      std::lock_guard lock(mutex_);
      if (invalidated_) return;
      encoded_.push_back({presentationTime, forceKeyframe});
      number = encoded_.size();
    }
    EncodedFrame frame;
    frame.codec = codec_;
    frame.data.append(static_cast<std::uint8_t>(number));
    frame.data.append(picture && picture->format() == media::PixelFormat::bgra ? picture->plane(0)[0] : 0);
    frame.isKeyframe = forceKeyframe || codec_ == FrameHeader::Codec::jpeg;
    frame.presentationTime = presentationTime;
    frame.width = width();
    frame.height = height();
    if (onFrame()) onFrame()(std::move(frame));
  }
  void invalidate() override {
    std::lock_guard lock(mutex_);
    ++invalidations_;
    invalidated_ = true;
  }

  std::vector<Encoded> encoded() const {
    std::lock_guard lock(mutex_);
    return encoded_;
  }
  std::vector<bool> forced() const {
    std::vector<bool> flags;
    for (const auto& entry : encoded()) flags.push_back(entry.forced);
    return flags;
  }
  int invalidations() const {
    std::lock_guard lock(mutex_);
    return invalidations_;
  }

 private:
  const FrameHeader::Codec codec_;
  mutable std::mutex mutex_;
  std::vector<Encoded> encoded_;
  int invalidations_ = 0;
  bool invalidated_ = false;
};

// Makes FakeEncoders and keeps every one it made, with the settings it was given.
class FakeEncoderMaker {
 public:
  struct Made {
    std::shared_ptr<FakeEncoder> encoder;
    FrameHeader::Codec codec;
    std::optional<JPEGSettings> jpeg;
    JPEGEncoder::MaxBitrate ceiling;
    std::optional<VideoEncoderSettings> video;
    VideoEncoder::LiveSettings live;
  };

  // While set, every call fails with this sentence.
  void setFailure(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Made> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }
  std::shared_ptr<FakeEncoder> last() const {
    std::lock_guard lock(mutex_);
    return made_.empty() ? nullptr : made_.back().encoder;
  }

  // A streamer's factory for one codec.
  DisplayStreamer::MakeEncoder factory(FrameHeader::Codec codec) {
    return [this, codec](std::int64_t width, std::int64_t height) {
      return make(Made{nullptr, codec, std::nullopt, {}, std::nullopt, {}}, width, height);
    };
  }
  // The coordinator's makers.
  StreamEncoderMakers makers() {
    StreamEncoderMakers makers;
    makers.jpeg = [this](std::int64_t width, std::int64_t height, const JPEGSettings& settings,
                         JPEGEncoder::MaxBitrate ceiling) {
      return make(Made{nullptr, FrameHeader::Codec::jpeg, settings, std::move(ceiling), std::nullopt, {}}, width,
                  height);
    };
    makers.video = [this](FrameHeader::Codec codec, std::int64_t width, std::int64_t height,
                          const VideoEncoderSettings& settings, VideoEncoder::LiveSettings live) {
      return make(Made{nullptr, codec, std::nullopt, {}, settings, std::move(live)}, width, height);
    };
    return makers;
  }

 private:
  StreamEncoderMakers::Made make(Made made, std::int64_t width, std::int64_t height) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) return Unexpected(*failure_);
    made.encoder = std::make_shared<FakeEncoder>(made.codec, width, height);
    made_.push_back(made);
    return std::shared_ptr<FrameEncoder>(made.encoder);
  }

  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  int calls_ = 0;
  std::vector<Made> made_;
};

// Waits in real time (the pool runs on real threads) until `done` holds; false after `limit`.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace jx::test
