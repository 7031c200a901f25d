#pragma once
// Which encoded feeds run: for every display and feed that the viewer server has watchers for, exactly one display
// streamer on a shared capture whose configuration follows from the feed, the user's stream settings and the
// display's refresh rate. A feed starts with its first watcher (one whose capture cannot start ends its watchers'
// watching), is asked for a key frame whenever its watchers change and stops after its last. The four stream settings
// live here too: a frame-rate change moves the running feeds to new captures, a ceiling change reaches the running
// encoders through values they read before each frame.
//
// Confined to the main actor.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/CaptureController.h"
#include "capture/DisplayStreamer.h"
#include "capture/JPEGEncoder.h"
#include "capture/StreamFeed.h"
#include "capture/VideoEncoder.h"
#include "capture/ViewerServerServices.h"
#include "core/Environment.h"
#include "core/Log.h"
#include "core/Observed.h"
#include "core/SettingsStore.h"
#include "core/Uuid.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"

namespace jx {

// A value that encoders read on the capture queue while the main actor may replace it.
template <class T>
class LockedValue {
 public:
  explicit LockedValue(T value = {}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class Change>
  void change(Change change) {
    std::lock_guard lock(mutex_);
    change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// How a stream makes its encoders; the real JPEG and video encoders unless a test puts others in.
struct StreamEncoderMakers {
  using Made = Expected<std::shared_ptr<FrameEncoder>, std::string>;
  std::function<Made(std::int64_t width, std::int64_t height, const JPEGSettings& settings,
                     JPEGEncoder::MaxBitrate ceiling)>
      jpeg;
  std::function<Made(FrameHeader::Codec codec, std::int64_t width, std::int64_t height,
                     const VideoEncoderSettings& settings, VideoEncoder::LiveSettings live)>
      video;

  // JPEGEncoder and VideoEncoder; JPEG rate control counts on `clock`, which must outlive the encoders.
  static StreamEncoderMakers standard(const Clock& clock);
};

class StreamCoordinator : public std::enable_shared_from_this<StreamCoordinator> {
  struct Private {};

 public:
  struct Key {
    Uuid display;
    StreamFeed feed = StreamFeed::h264;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Stream {
    std::shared_ptr<DisplayStreamer> streamer;
    // What the streamer's current capture was acquired with.
    CaptureConfiguration captureConfiguration;
    // The live settings of a video feed, shared with its encoders; none for jpeg and mjpeg.
    std::shared_ptr<LockedValue<VideoEncoderSettings>> encoding;
    friend bool operator==(const Stream&, const Stream&) = default;
  };
  using Streams = std::unordered_map<Key, Stream, KeyHash>;

  static constexpr std::string_view kJPEGFrameRateKey = "jpegStreamFrameRate";
  static constexpr std::string_view kJPEGMaxBitrateKey = "jpegStreamMaxBitrate";
  static constexpr std::string_view kReceiverFrameRateKey = "receiverStreamFrameRate";
  static constexpr std::string_view kReceiverMaxBitrateKey = "receiverStreamMaxBitrate";
  // The values each setting takes; the frame rates in frames per second, the ceilings in Mbit/s.
  static constexpr std::array<std::int64_t, 3> jpegFrameRates = kStreamFrameRates;
  static constexpr std::array<std::int64_t, 4> jpegBitrates{5, 10, 20, 40};
  static constexpr std::array<std::int64_t, 4> receiverFrameRates{kStreamFrameRates[0], kStreamFrameRates[1],
                                                                  kStreamFrameRates[2], kHighStreamFrameRate};
  static constexpr std::array<std::int64_t, 6> receiverBitrates{3, 5, 8, 15, 25, 40};
  // The defaults: these frame rates, and no ceiling.
  static constexpr std::int64_t kDefaultJPEGFrameRate = kDefaultStreamFrameRate;
  static constexpr std::int64_t kDefaultReceiverFrameRate = kDefaultStreamFrameRate;
  static bool jpegSettingsAreDefault(std::int64_t framesPerSecond, std::optional<std::int64_t> megabitsPerSecond) {
    return framesPerSecond == kDefaultJPEGFrameRate && !megabitsPerSecond;
  }

  // `screens` may be null (every display then counts as a virtual display). Without `defaults` (under the test
  // runner) every setting starts at its default and nothing is written. The manager, the directory and the store
  // must outlive the coordinator.
  static std::shared_ptr<StreamCoordinator> create(Environment& env, std::shared_ptr<ViewerServerServices> server,
                                                   std::shared_ptr<CaptureController> captures,
                                                   VirtualDisplayManager& manager, ScreenDirectory* screens,
                                                   SettingsStore* defaults);
  static std::shared_ptr<StreamCoordinator> create(Environment& env, std::shared_ptr<ViewerServerServices> server,
                                                   std::shared_ptr<CaptureController> captures,
                                                   VirtualDisplayManager& manager, ScreenDirectory* screens,
                                                   SettingsStore* defaults, StreamEncoderMakers encoders);
  StreamCoordinator(Private, Environment& env, std::shared_ptr<ViewerServerServices> server,
                    std::shared_ptr<CaptureController> captures, VirtualDisplayManager& manager,
                    ScreenDirectory* screens, SettingsStore* defaults, StreamEncoderMakers encoders);
  StreamCoordinator(const StreamCoordinator&) = delete;
  StreamCoordinator& operator=(const StreamCoordinator&) = delete;

  // Observed state (read inside withObservationTracking to follow it).
  // The displays with at least one running stream.
  const std::set<Uuid>& activeDisplays() const { return activeDisplays_.get(); }
  // "Streaming: " and the sentence of the last failed start; cleared by the next successful start.
  Observed<std::optional<std::string>> lastError;
  const VideoEncoderSettings& encoderSettings() const { return encoderSettings_.get(); }
  const JPEGSettings& jpegSettings() const { return jpegSettings_.get(); }
  const JPEGSettings& mjpegSettings() const { return mjpegSettings_.get(); }
  bool screensRetina() const { return screensRetina_.get(); }
  // Mbit/s; none: any bit rate.
  std::optional<std::int64_t> storedJPEGMaxBitrate() const { return storedJPEGMaxBitrate_.get(); }
  std::int64_t storedReceiverFrameRate() const { return storedReceiverFrameRate_.get(); }
  // Mbit/s; none: the automatic bit rate.
  std::optional<std::int64_t> storedReceiverMaxBitrate() const { return storedReceiverMaxBitrate_.get(); }
  const Streams& streams() const { return streams_.get(); }
  // The ceiling the running JPEG encoders read, in bits per second.
  std::optional<std::int64_t> jpegCeiling() const { return jpegCeiling_->get(); }

  // Starts, keeps (asking for a key frame) or stops each feed of the display by whether it has watchers.
  Task<void> refresh(Uuid display);
  // A viewer of the running feed is ready for a key frame (a JPEG feed: a picture); nothing when it does not run.
  void requestKeyframe(const Uuid& display, StreamFeed feed);
  void stopAll();

  // The settings. An unchanged value does nothing; a changed one is stored, written and applied to the running
  // feeds (a frame rate by a task that moves them to new captures).
  void setJPEGStreamFrameRate(std::int64_t framesPerSecond);
  void setJPEGStreamMaxBitrate(std::optional<std::int64_t> megabitsPerSecond);
  void setReceiverStreamFrameRate(std::int64_t framesPerSecond);
  void setReceiverStreamMaxBitrate(std::optional<std::int64_t> megabitsPerSecond);
  // The JPEG frame rate and ceiling back to their defaults.
  void restoreJPEGDefaults();
  bool jpegSettingsAreDefault() const {
    return jpegSettingsAreDefault(jpegSettings_.get().maxFrameRate, storedJPEGMaxBitrate_.get());
  }
  // The sharing controller's "screensRetina": the video feeds of screens are captured at pixel size.
  void setScreensRetina(bool on);

  // The viewer-app frame rates to offer: 120 only where a saved display or the setting reaches it.
  std::vector<std::int64_t> receiverFrameRateChoices() const;
  // The saved virtual display's rate, else the screen's, else 60; truncated.
  std::int64_t displayRefreshRate(const Uuid& display) const;
  CaptureConfiguration captureConfiguration(const Uuid& display, StreamFeed feed) const;
  VideoEncoderSettings videoEncoderSettings(std::int64_t frameRate) const;

  // The inner operations.
  Task<void> start(Key key);
  void stop(const Key& key);
  // Moves the streams of the feed whose capture configuration changed to new captures.
  Task<void> reconfigure(StreamFeed feed);

 private:
  void loadSettings();
  void write(std::string_view key, std::int64_t value);
  void publishActiveDisplays();
  DisplayStreamer::MakeEncoder encoderFactory(StreamFeed feed,
                                              const std::shared_ptr<LockedValue<VideoEncoderSettings>>& encoding) const;
  void reconfigureLater(std::vector<StreamFeed> feeds);

  Environment& env_;
  const std::shared_ptr<ViewerServerServices> server_;
  const std::shared_ptr<CaptureController> captures_;
  VirtualDisplayManager& manager_;
  ScreenDirectory* const screens_;
  SettingsStore* const defaults_;
  const StreamEncoderMakers encoders_;
  const log::LoggerPtr log_;

  Observed<std::set<Uuid>> activeDisplays_;
  Observed<VideoEncoderSettings> encoderSettings_;
  Observed<JPEGSettings> jpegSettings_;
  Observed<bool> screensRetina_{false};
  Observed<JPEGSettings> mjpegSettings_{JPEGSettings{0.6, 15}};
  Observed<std::optional<std::int64_t>> storedJPEGMaxBitrate_;
  Observed<std::int64_t> storedReceiverFrameRate_{kDefaultReceiverFrameRate};
  Observed<std::optional<std::int64_t>> storedReceiverMaxBitrate_;
  const std::shared_ptr<LockedValue<std::optional<std::int64_t>>> jpegCeiling_;
  Observed<Streams> streams_;
};

}  // namespace jx
