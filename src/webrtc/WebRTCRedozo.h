#pragma once
// The engine of browser WebRTC streaming. Given settings, captured frames and signalling calls, it keeps one video
// source per display being sent (with one feed per effective frame rate that a viewer of the display asked for), one
// send-only peer per browser viewer and the viewers' own limits. It knows nothing of the viewer server or the
// capture: offers and candidates leave through the send closure each viewer's caller supplies.
//
// Thread-safe: the viewer server calls offer, receive and closePeer on its actor, the WebRTC feed calls the rest on
// the main actor, frames arrive on capture queues. Each piece of state has its own lock and no two are held at once;
// peers are made, offered, changed and closed only outside the locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/Clock.h"
#include "core/Environment.h"
#include "core/Log.h"
#include "core/Uuid.h"
#include "platform/media/PixelBuffer.h"
#include "platform/webrtc/PeerConnection.h"
#include "webrtc/WebRTCPeer.h"
#include "webrtc/WebRTCTypes.h"

namespace jx {

// One display's frames, handed to every feed of the display.
class WebRTCVideoSource {
 public:
  struct Feed {
    std::shared_ptr<rtc::VideoSource> source;
    std::shared_ptr<rtc::VideoCapturer> capturer;
    std::shared_ptr<rtc::VideoTrack> track;
  };

  WebRTCVideoSource(const Uuid& displayID, std::shared_ptr<rtc::PeerConnectionFactory> factory);

  const Uuid& displayID() const { return displayID_; }
  // The feed's track for that rate, made on first use; its identifier is "jx-<DISPLAY>-<rate>".
  std::shared_ptr<rtc::VideoTrack> track(std::int64_t frameRate);
  // On the capture's queue: every feed receives every frame; each track's encoding keeps its own rate.
  void push(const media::PixelBufferRef& buffer, Clock::TimePoint presentationTime);
  std::vector<std::int64_t> frameRates() const;

 private:
  const Uuid displayID_;
  const std::shared_ptr<rtc::PeerConnectionFactory> factory_;
  mutable std::mutex feedMutex_;
  std::map<std::int64_t, Feed> feeds_;
};

class WebRTCRedozo : public std::enable_shared_from_this<WebRTCRedozo> {
  struct Private {};

 public:
  // Makes the engine's factory around an encoder factory; none when the engine is unavailable.
  using FactoryMaker =
      std::function<std::shared_ptr<rtc::PeerConnectionFactory>(std::shared_ptr<rtc::VideoEncoderFactory>)>;
  using Send = WebRTCPeer::Send;

  // The engine on GStreamer's webrtcbin.
  static FactoryMaker engineFactoryMaker();

  static std::shared_ptr<WebRTCRedozo> create(Environment& env, WebRTCRedozoSettings settings,
                                              FactoryMaker makeFactory = engineFactoryMaker());
  WebRTCRedozo(Private, Environment& env, WebRTCRedozoSettings settings, FactoryMaker makeFactory);
  WebRTCRedozo(const WebRTCRedozo&) = delete;
  WebRTCRedozo& operator=(const WebRTCRedozo&) = delete;

  // (Re)creates the client's peer for the display and starts its offer; a previous peer of the client is closed
  // after the new one is stored.
  void offer(const Uuid& client, const Uuid& display, std::optional<WebRTCViewerLimits> limits, Send send);
  // An answer or candidate for the client's peer; without a peer, and for an offer, nothing happens.
  void receive(const WebRTCSignal& signal, const Uuid& client);
  // Forgets the client's limits and peer, and closes the peer.
  void closePeer(const Uuid& client);

  // Each stores the value; codec and lowest latency offer every peer again, the others apply live.
  void setCodec(WebRTCCodec codec);
  void setLowestLatency(bool on);
  void setMaxFrameRate(std::int64_t frameRate);
  void setMaxBitrate(std::int64_t bitrate);
  void setLimits(std::optional<WebRTCViewerLimits> limits, const Uuid& client);

  // Starts the engine, which offers and sources otherwise do on first use. Any thread.
  void prepare();
  // The display's source, made on first use; none when the engine is unavailable.
  std::shared_ptr<WebRTCVideoSource> videoSource(const Uuid& display);
  void removeVideoSource(const Uuid& display);
  bool hasVideoSource(const Uuid& display) const;
  // Closes every peer and forgets all peers, limits and sources; the factory stays.
  void stopAll();

  WebRTCRedozoSettings settings() const;
  std::size_t peerCount() const;
  std::optional<std::int64_t> currentMaxBitrate(const Uuid& client) const;
  std::optional<std::int64_t> currentMaxFrameRate(const Uuid& client) const;
  std::shared_ptr<WebRTCPeer> peer(const Uuid& client) const;

 private:
  struct State {
    std::unordered_map<Uuid, std::shared_ptr<WebRTCVideoSource>> sources;
    std::unordered_map<Uuid, std::shared_ptr<WebRTCPeer>> peers;
    std::unordered_map<Uuid, WebRTCViewerLimits> limits;
  };
  struct Snapshot {
    std::shared_ptr<WebRTCPeer> peer;
    std::optional<WebRTCViewerLimits> limits;
  };

  std::shared_ptr<rtc::PeerConnectionFactory> peerConnectionFactory();
  std::vector<Snapshot> snapshot() const;
  void reofferAll();
  std::shared_ptr<rtc::VideoTrack> trackFor(const Uuid& display, std::int64_t frameRate);

  Environment& env_;
  const FactoryMaker makeFactory_;
  const log::LoggerPtr log_;

  mutable std::mutex stateMutex_;
  State state_;
  mutable std::mutex settingsMutex_;
  WebRTCRedozoSettings settings_;
  std::mutex factoryMutex_;
  std::shared_ptr<rtc::PeerConnectionFactory> factory_;
};

}  // namespace jx
