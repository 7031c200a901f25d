#pragma once
// The application side of browser WebRTC streaming, one per process, on the main actor. It holds the user's WebRTC
// settings (read from and written to the user defaults at once), makes the redozo when WebRTC is on and installs the
// signalling adapter into the viewer server, pushes every setting change into the redozo and the captures, keeps the
// per-device limits and their file, and runs one capture per display that WebRTC viewers watch.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "capture/CaptureController.h"
#include "core/Environment.h"
#include "core/Log.h"
#include "core/Observed.h"
#include "server/StreamServer.h"
#include "webrtc/ViewerLimits.h"
#include "webrtc/WebRTCRedozo.h"

namespace jx {

// The server's WebRTC endpoint while WebRTC is on: signalling calls go to the redozo, with the limits known for the
// viewer's device.
class WebRTCSignalingAdapter final : public WebRTCSignaling {
 public:
  using Limits = std::function<std::optional<WebRTCViewerLimits>(const std::optional<std::string>& device)>;

  WebRTCSignalingAdapter(std::shared_ptr<WebRTCRedozo> redozo, Limits limits)
      : redozo_(std::move(redozo)), limits_(std::move(limits)) {}

  void offer(const Uuid& client, const Uuid& display, const std::optional<std::string>& device, Send send) override;
  void receive(const WebRTCSignal& signal, const Uuid& client) override;
  void closePeer(const Uuid& client) override;

  // Offers and candidates become viewer messages; an answer is never sent.
  static void forwardSignal(const WebRTCSignal& signal, const Send& send);

  const std::shared_ptr<WebRTCRedozo>& redozo() const { return redozo_; }

 private:
  const std::shared_ptr<WebRTCRedozo> redozo_;
  const Limits limits_;
};

// Hands a capture's frames to a display's video source, on the capture's queue, without copying.
class WebRTCCaptureSink final : public CaptureSink {
 public:
  explicit WebRTCCaptureSink(std::shared_ptr<WebRTCVideoSource> source) : source_(std::move(source)) {}
  void didOutput(DisplayCapture& capture, const media::PixelBufferRef& frame) override;
  const std::shared_ptr<WebRTCVideoSource>& source() const { return source_; }

 private:
  const std::shared_ptr<WebRTCVideoSource> source_;
};

class WebRTCFeed : public std::enable_shared_from_this<WebRTCFeed> {
  struct Private {};

 public:
  using JPEGCapture = std::function<CaptureConfiguration(const Uuid& display)>;
  using RefreshRate = std::function<std::int64_t(const Uuid& display)>;

  // What a new installation starts with and "Restore Defaults" brings back; `isEnabled` is not among them.
  using Defaults = WebRTCDefaults;
  static constexpr std::int64_t kMinBitrate = rtc::kDefaultMinBitrate;
  static constexpr std::int64_t kStartBitrate = rtc::kDefaultStartBitrate;
  // The choices the window and the menu offer, and what a stored value must be.
  static constexpr std::array<std::int64_t, 2> kFrameRates{30, 60};
  static std::span<const std::int64_t> maxBitrateChoices(WebRTCCodec codec);
  // Retina (native capture) is honoured for H.264 only.
  static constexpr bool sendsRetina(WebRTCCodec codec) { return codec == WebRTCCodec::h264; }

  // One display being sent.
  struct Running {
    std::shared_ptr<DisplayCapture> capture;
    CaptureConfiguration configuration;
    std::shared_ptr<WebRTCCaptureSink> sink;
    bool operator==(const Running&) const = default;
  };

  // `defaults` and `limitsStore` may be absent (under the test runner): nothing is then read or written, and WebRTC
  // starts off. The server, the registry and `defaults` must outlive the feed.
  static std::shared_ptr<WebRTCFeed> create(Environment& env, std::shared_ptr<StreamServer> server,
                                            std::shared_ptr<CaptureController> captures, JPEGCapture jpegCapture,
                                            RefreshRate refreshRate, SettingsStore* defaults,
                                            std::optional<ViewerLimitsStore> limitsStore,
                                            WebRTCRedozo::FactoryMaker makeFactory = WebRTCRedozo::engineFactoryMaker());
  WebRTCFeed(Private, Environment& env, std::shared_ptr<StreamServer> server,
             std::shared_ptr<CaptureController> captures, JPEGCapture jpegCapture, RefreshRate refreshRate,
             SettingsStore* defaults, std::optional<ViewerLimitsStore> limitsStore, WebRTCRedozo::FactoryMaker makeFactory);
  WebRTCFeed(const WebRTCFeed&) = delete;
  WebRTCFeed& operator=(const WebRTCFeed&) = delete;

  // Settings, observed (read inside withObservationTracking to follow them). Each setter stores the value; when it
  // changed, it is written to the user defaults and pushed on.
  bool isEnabled() const { return isEnabled_.get(); }
  void setIsEnabled(bool on);
  std::int64_t frameRate() const { return frameRate_.get(); }
  void setFrameRate(std::int64_t frameRate);
  WebRTCCodec codec() const { return codec_.get(); }
  void setCodec(WebRTCCodec codec);
  bool retina() const { return retina_.get(); }
  void setRetina(bool on);
  bool lowestLatency() const { return lowestLatency_.get(); }
  void setLowestLatency(bool on);
  // Mbit/s per codec; a codec without an entry has the default.
  const std::map<WebRTCCodec, std::int64_t>& maxBitrates() const { return maxBitrates_.get(); }
  // The current codec's maximum in Mbit/s.
  std::int64_t maxBitrate() const;
  void setMaxBitrate(std::int64_t megabits);
  // A browser preset in one go: the codec's maximum, the codec, the frame rate, lowest latency.
  void applyPreset(WebRTCCodec codec, std::int64_t maxBitrate, std::int64_t frameRate, bool lowestLatency);
  // Every setting back to Defaults; `isEnabled` is left alone.
  void resetToDefaults();
  bool isAtDefaults() const;

  // Per-device limits.
  const ViewerLimitsMap& viewerLimits() const { return viewerLimits_.get(); }
  // Sets or clears (both absent) one device's limits, saves them and applies them to its WebRTC viewers at once.
  void setViewerLimits(std::optional<std::int64_t> frameRate, std::optional<std::int64_t> maxBitrate,
                       const std::string& device, const std::string& name);
  // Any thread: the device's limits in the redozo's units.
  std::optional<WebRTCViewerLimits> limitsFor(const std::optional<std::string>& device) const;

  // With WebRTC on: makes the redozo and adapter when there are none and installs the adapter into the server. With
  // it off: removes the adapter from the server, stops every send and drops the redozo.
  Task<void> start();
  // Ends every send and closes every peer; redozo and adapter stay.
  void stopAll();

  // The display's watchers changed: start, move or stop its send.
  Task<void> refreshDisplay(Uuid display);
  Task<void> recaptureAll();
  void stopDisplay(const Uuid& display);
  CaptureConfiguration captureConfiguration(const Uuid& display) const;
  bool capturesNative() const { return retina() && sendsRetina(codec()); }
  Task<void> updateDeviceFrameRate(Uuid display);
  Task<void> startDisplay(Uuid display, std::shared_ptr<WebRTCRedozo> redozo);
  Task<void> recapture(Uuid display);

  // Observed state.
  const std::shared_ptr<WebRTCRedozo>& redozo() const { return redozo_.get(); }
  const std::shared_ptr<WebRTCSignalingAdapter>& adapter() const { return adapter_.get(); }
  const std::unordered_map<Uuid, Running>& running() const { return running_.get(); }
  const std::unordered_map<Uuid, std::int64_t>& deviceFrameRates() const { return deviceFrameRates_.get(); }

 private:
  void readSettings(const SettingsStore& stored);
  void write(std::string_view key, json::Json value);
  void spawn(Task<void> task, const char* what);
  Task<int> webRTCWatchers(Uuid display);
  Task<std::vector<ClientSummary>> clientSummaries();
  Task<void> pushViewerLimits(std::string device, std::optional<WebRTCViewerLimits> limits);

  Environment& env_;
  const std::shared_ptr<StreamServer> server_;
  const std::shared_ptr<CaptureController> captures_;
  const JPEGCapture jpegCapture_;
  const RefreshRate refreshRate_;
  SettingsStore* const defaults_;
  const std::optional<ViewerLimitsStore> limitsStore_;
  const WebRTCRedozo::FactoryMaker makeFactory_;
  const log::LoggerPtr log_;

  Observed<bool> isEnabled_{false};
  Observed<std::int64_t> frameRate_{Defaults::frameRate};
  Observed<WebRTCCodec> codec_{Defaults::codec};
  Observed<bool> retina_{Defaults::retina};
  Observed<bool> lowestLatency_{Defaults::lowestLatency};
  Observed<ViewerLimitsMap> viewerLimits_;
  Observed<std::map<WebRTCCodec, std::int64_t>> maxBitrates_;
  Observed<std::unordered_map<Uuid, std::int64_t>> deviceFrameRates_;
  Observed<std::shared_ptr<WebRTCRedozo>> redozo_;
  Observed<std::shared_ptr<WebRTCSignalingAdapter>> adapter_;
  Observed<std::unordered_map<Uuid, Running>> running_;

  mutable std::mutex limitsMutex_;
  std::unordered_map<std::string, WebRTCViewerLimits> limitsTable_;
};

}  // namespace jx
