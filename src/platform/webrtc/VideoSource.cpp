/*
 * Hands captured frames to weakly held sinks; one mutex guards the sink list and the newest frame.
 */
#include "platform/webrtc/VideoSource.h"

#include <algorithm>

namespace jx::rtc {

void VideoSource::capturerDidCaptureVideoFrame(const VideoCapturer&, const VideoFrame& frame) {
  std::vector<std::shared_ptr<VideoSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    lastFrame_ = frame;
    sinks.reserve(sinks_.size());
    // One pass drops dead sinks and takes strong references to live ones, so they outlast the
    // unlocked calls below. A sink removed meanwhile may still get this frame.
    std::erase_if(sinks_, [&](const std::weak_ptr<VideoSink>& weak) {
      auto sink = weak.lock();
      if (!sink) return true;
      sinks.push_back(std::move(sink));
      return false;
    });
  }
  for (const auto& sink : sinks) sink->onFrame(frame);
}

void VideoSource::addSink(const std::shared_ptr<VideoSink>& sink) {
  std::lock_guard lock(mutex_);
  // Adding a sink twice has no effect.
  for (const auto& weak : sinks_)
    if (weak.lock() == sink) return;
  sinks_.push_back(sink);
}

void VideoSource::removeSink(const VideoSink* sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [&](const std::weak_ptr<VideoSink>& weak) {
    auto live = weak.lock();
    return !live || live.get() == sink;
  });
}

std::optional<VideoFrame> VideoSource::lastFrame() const {
  std::lock_guard lock(mutex_);
  return lastFrame_;
}

}  // namespace jx::rtc
