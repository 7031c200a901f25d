#pragma once
// Video sources, capturers and tracks. A capturer hands each frame to its source (its delegate); the source hands it
// on to every sink attached to it, which are the sending transceivers whose track is on that source. Frames travel by
// reference, never copied. Thread-safe: frames arrive on the capture's queue while sinks come and go on others.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/RTCTypes.h"

namespace jx::rtc {

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  // On the thread that captured the frame; must return promptly.
  virtual void onFrame(const VideoFrame& frame) = 0;
};

class VideoCapturer;

class VideoSource {
 public:
  explicit VideoSource(bool isScreencast) : isScreencast_(isScreencast) {}
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  bool isScreencast() const { return isScreencast_; }
  // The capturer-delegate call: every sink receives the frame, outside the source's lock.
  void capturerDidCaptureVideoFrame(const VideoCapturer& capturer, const VideoFrame& frame);
  // Held weakly: a sink that is gone is skipped and forgotten.
  void addSink(const std::shared_ptr<VideoSink>& sink);
  void removeSink(const VideoSink* sink);
  // The newest frame, for a sink that must send a picture before the next one comes (an unchanged screen sends
  // none).
  std::optional<VideoFrame> lastFrame() const;

 private:
  const bool isScreencast_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<VideoSink>> sinks_;
  std::optional<VideoFrame> lastFrame_;
};

// Feeds one source.
class VideoCapturer {
 public:
  explicit VideoCapturer(std::weak_ptr<VideoSource> delegate) : delegate_(std::move(delegate)) {}
  const std::weak_ptr<VideoSource>& delegate() const { return delegate_; }

 private:
  std::weak_ptr<VideoSource> delegate_;
};

class VideoTrack {
 public:
  VideoTrack(std::string trackId, std::shared_ptr<VideoSource> source)
      : trackId_(std::move(trackId)), source_(std::move(source)) {}
  const std::string& trackId() const { return trackId_; }
  const std::shared_ptr<VideoSource>& source() const { return source_; }

 private:
  const std::string trackId_;
  const std::shared_ptr<VideoSource> source_;
};

}  // namespace jx::rtc
