#pragma once
// One send-only WebRTC peer connection to one browser viewer for one display. It makes the offer, sends the ICE
// candidates, applies the browser's answer and candidates, follows frame-rate and bitrate changes without
// renegotiating, and logs a statistics line every 10 seconds. There is no media in the other direction and no data
// channel. Engine callbacks and completions arrive on the engine's threads and hold the peer weakly.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"
#include "core/Environment.h"
#include "core/Log.h"
#include "core/Uuid.h"
#include "platform/webrtc/PeerConnection.h"
#include "webrtc/WebRTCTypes.h"

namespace jx {

class WebRTCPeer final : public rtc::PeerConnectionDelegate, public std::enable_shared_from_this<WebRTCPeer> {
  struct Private {};

 public:
  // Delivers offers and candidates to the viewer; callable from any thread.
  using Send = std::function<void(const WebRTCSignal&)>;

  static constexpr std::string_view kStreamId = "jx";
  static constexpr Clock::Duration kStatisticsInterval = std::chrono::seconds(10);

  // Figures of one statistics pass, for the rates of the next.
  struct Sample {
    double bytesSent = 0;
    double framesEncoded = 0;
    Clock::TimePoint time{};
  };

  enum class EncodingValue { maxBitrate, maxFrameRate };

  // None when the engine refuses the connection or the transceiver. `settings` already holds the viewer's
  // effective frame rate and bitrate.
  static std::shared_ptr<WebRTCPeer> create(Environment& env, const Uuid& clientID, const Uuid& displayID,
                                            std::shared_ptr<rtc::VideoTrack> track,
                                            rtc::PeerConnectionFactory& factory,
                                            const WebRTCRedozoSettings& settings, Send send);
  WebRTCPeer(Private, Environment& env, const Uuid& clientID, const Uuid& displayID, Send send);
  ~WebRTCPeer() override;

  const Uuid& clientID() const { return clientID_; }
  const Uuid& displayID() const { return displayID_; }
  const Send& send() const { return send_; }
  rtc::PeerConnection& connection() const { return *connection_; }

  // Asks the engine for an offer, sets it as the local description and sends it.
  void makeOffer();
  // An answer or a candidate of the viewer; an offer is ignored.
  void receive(const WebRTCSignal& signal);
  void applyFrameRate(std::int64_t frameRate, const std::shared_ptr<rtc::VideoTrack>& track);
  void applyBitrate(const WebRTCRedozoSettings& settings, bool raise);
  std::optional<std::int64_t> encodingValue(EncodingValue value) const;
  // Stops the statistics, detaches from the connection and closes it; nothing is sent to the viewer.
  void close();

  // What an answer negotiated: the first video payload's rtpmap and fmtp, "rejected" or "no video".
  static std::string negotiatedCodec(std::string_view answer);
  // One statistics line from a report (without the client identifier) and the sample for the next pass.
  static std::pair<std::string, std::optional<Sample>> describeStatistics(const rtc::StatisticsReport& report,
                                                                          const std::optional<Sample>& previous,
                                                                          Clock::TimePoint now);

  void didGenerateIceCandidate(rtc::PeerConnection& connection, const rtc::IceCandidate& candidate) override;
  void didChangeConnectionState(rtc::PeerConnection& connection, rtc::PeerConnectionState state) override;

 private:
  void scheduleStatistics(std::optional<Sample> previous);
  void reportStatistics(std::optional<Sample> previous);

  Environment& env_;
  const Uuid clientID_;
  const Uuid displayID_;
  std::shared_ptr<rtc::PeerConnection> connection_;
  const Send send_;
  const log::LoggerPtr log_;
  // The running statistics wait; none once closed.
  mutable std::mutex summaries_;
  std::unique_ptr<Timer> statisticsTimer_;
  bool closed_ = false;
};

}  // namespace jx
