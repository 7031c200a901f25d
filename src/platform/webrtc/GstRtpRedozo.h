#pragma once
// The sending half of a webrtcbin transceiver: takes frames from its track's source, keeps to the encoding's frame
// rate, encodes them on a thread of its own with the negotiated codec's encoder and pushes each encoded frame into the
// appsrc that feeds the transceiver's payloader. Nothing is encoded until the connection is up (webrtcbin holds
// buffers until then); when it comes up, the source's newest picture goes out as a key frame at once, so an unchanged
// screen is seen too. Only the layer's own sources include this.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/EncoderThread.h"
#include "platform/webrtc/DefaultBitrates.h"
#include "platform/webrtc/PeerConnection.h"

namespace jx::rtc {

class GstRtpRedozo final : public RtpRedozo, public VideoSink, public std::enable_shared_from_this<GstRtpRedozo> {
 public:
  // What the statistics report of the connection adds to its outbound stream.
  struct Counters {
    std::uint64_t framesEncoded = 0;
    std::uint64_t keyFramesEncoded = 0;
    std::uint64_t framesSent = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    std::int64_t targetBitrate = 0;
    bool bandwidthLimited = false;
    std::string encoderImplementation;
  };

  GstRtpRedozo(std::shared_ptr<VideoEncoderFactory> encoderFactory, std::vector<RtpEncodingParameters> encodings);
  ~GstRtpRedozo() override;

  RtpParameters parameters() const override;
  bool setParameters(const RtpParameters& parameters) override;
  std::shared_ptr<VideoTrack> track() const override;
  void setTrack(std::shared_ptr<VideoTrack> track) override;

  void onFrame(const VideoFrame& frame) override;

  // From the connection. `appsrc` (a new reference is taken) receives the frames encoded with `codec`.
  void attach(GstElement* appsrc, VideoCodecInfo codec);
  void setSending(bool sending);
  // A key frame is due: the frame waiting for the encoder, or else the newest picture again at once.
  void requestKeyFrame();
  // The connection's bandwidth estimate; the encoder runs at it within the encoding's bounds.
  void setBandwidthEstimate(std::int64_t bitrate);
  // Called about once a second from the encoding thread while frames flow.
  void setOnSecond(std::function<void()> onSecond);
  Counters counters() const;
  // No frame is encoded or pushed afterwards; waits for a frame under way.
  void stop();

 private:
  struct Job {
    VideoFrame frame;
    bool keyFrame = false;
  };
  struct Rate {
    std::uint32_t bitrateKbps = 0;
    std::uint32_t framerate = 0;
    bool operator==(const Rate&) const = default;
  };

  // Under mutex_.
  Rate rateLocked() const;
  void submitLocked(VideoFrame frame, bool keyFrame);
  // On the encoding thread.
  void process(Job& job);
  void push(const EncodedImage& image);

  const std::shared_ptr<VideoEncoderFactory> encoderFactory_;

  mutable std::mutex mutex_;
  RtpParameters parameters_;
  std::shared_ptr<VideoTrack> track_;
  GstElement* appsrc_ = nullptr;
  std::optional<VideoCodecInfo> codec_;
  bool sending_ = false;
  bool stopped_ = false;
  bool keyFrameRequested_ = false;
  std::optional<std::int64_t> lastAcceptedNs_;
  // Jobs handed to the encoding thread that it has not begun.
  int queued_ = 0;
  std::int64_t bandwidthEstimate_ = kDefaultStartBitrate;
  std::function<void()> onSecond_;
  Counters counters_;
  std::unique_ptr<EncoderThread<Job>> thread_;

  // The encoding thread's own.
  std::shared_ptr<VideoEncoder> encoder_;
  std::optional<VideoCodecInfo> encoderCodec_;
  std::optional<Rate> appliedRate_;
  std::chrono::steady_clock::time_point lastSecond_{};
};

}  // namespace jx::rtc
