/*
 * Takes one viewer connection from engine setup through offer and answer to teardown. create()
 * must succeed before anything else is called, since the other methods use connection_ unchecked;
 * makeOffer() then starts the exchange and receive() feeds the viewer's replies back to the
 * engine. Statistics run as a chain beside that: each report arms the wait for the next and hands
 * over its sample for the rate calculation. closed_ and the timer share one mutex, which is how
 * close() breaks the chain even while a report is on its way.
 */
#include "webrtc/WebRTCPeer.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace jx {

namespace {

// Returns a view into the given text, or an empty view when it holds only spaces and tabs. Once a
// first character is found, a last one must exist too, so `last` needs no check.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Splits at either line-end character. "a\r\nb" gives "a", then an empty piece between \r and \n
// that is dropped, then "b". The views point into the argument, so its text must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    const auto line = trimmed(text.substr(0, end));
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A run of spaces puts the next space at position 0, which is skipped, so "a  b" gives two fields
// and not three.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto end = line.find(' ');
    if (end != 0) out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return out;
}

// A member as a text: numbers without a fraction as integers. None when missing.
std::optional<std::string> text(const rtc::Statistics& statistics, const std::string& key) {
  auto found = statistics.values.find(key);
  if (found == statistics.values.end()) return std::nullopt;
  if (const auto* number = std::get_if<double>(&found->second)) {
    if (*number == static_cast<double>(static_cast<std::int64_t>(*number)))
      return std::to_string(static_cast<std::int64_t>(*number));
    return fmt::format("{}", *number);
  }
  return std::get<std::string>(found->second);
}

// Unlike text(), this gives none for a member that is present but holds a string.
std::optional<double> number(const rtc::Statistics& statistics, const std::string& key) {
  auto found = statistics.values.find(key);
  if (found == statistics.values.end()) return std::nullopt;
  if (const auto* value = std::get_if<double>(&found->second)) return *value;
  return std::nullopt;
}

// Empty parts leave no stray separator: "", "a", "b" with ", " become "a, b". describeStatistics()
// relies on this to drop figures and whole groups that are missing.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::shared_ptr<WebRTCPeer> WebRTCPeer::create(Environment& env, const Uuid& clientID, const Uuid& displayID,
                                               std::shared_ptr<rtc::VideoTrack> track,
                                               rtc::PeerConnectionFactory& factory,
                                               const WebRTCRedozoSettings& settings, Send send) {
  // The object must be owned by a shared_ptr from the start, because the callbacks below get their
  // weak pointers from weak_from_this(). The Private tag keeps outside code from constructing one
  // any other way.
  auto peer = std::make_shared<WebRTCPeer>(Private{}, env, clientID, displayID, std::move(send));

  rtc::RTCConfiguration configuration;
  configuration.sdpSemantics = rtc::SdpSemantics::unifiedPlan;
  configuration.continualGatheringPolicy = rtc::ContinualGatheringPolicy::gatherContinually;
  peer->connection_ = factory.peerConnection(configuration, rtc::MediaConstraints{}, {});
  if (!peer->connection_) return nullptr;
  peer->connection_->setDelegate(peer);

  // A minimum above the maximum would be contradictory, so the maximum wins: with a minimum of
  // 5,000,000 and a maximum of 2,000,000 the floor is 2,000,000. The start bitrate is capped the
  // same way.
  const std::int64_t floor = std::min(settings.minBitrate, settings.maxBitrate);
  peer->connection_->setBweBitrates(floor, std::min(settings.startBitrate, settings.maxBitrate), settings.maxBitrate);

  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::sendOnly;
  init.streamIds = {std::string(kStreamId)};
  rtc::RtpEncodingParameters encoding;
  // These limits bind the one encoding, while setBweBitrates() above bounds the bandwidth estimate
  // of the whole connection. applyBitrate() later changes both together.
  encoding.maxBitrateBps = settings.maxBitrate;
  encoding.minBitrateBps = floor;
  encoding.maxFramerate = static_cast<double>(settings.maxFrameRate);
  init.sendEncodings = {encoding};
  auto transceiver = peer->connection_->addTransceiver(std::move(track), init);
  if (!transceiver) {
    // The half-built peer is about to be dropped, so it is detached first and the connection
    // closed without calling back into it.
    peer->connection_->setDelegate({});
    peer->connection_->close();
    return nullptr;
  }

  auto redozo = transceiver->redozo();
  // Parameters are read, changed and written back, so that everything else the engine put in them
  // is kept. When bandwidth or processing time runs short, maintainResolution gives up frame rate
  // before picture size.
  auto parameters = redozo->parameters();
  parameters.degradationPreference = rtc::DegradationPreference::maintainResolution;
  redozo->setParameters(parameters);

  // Keeps each engine entry of the chosen codec, which may be listed several times with different
  // profiles, in the engine's order. The rtx, red and ulpfec entries stay so that retransmission
  // and error correction can still be negotiated. A rejected list is not fatal: the peer goes on
  // with the engine's own choice.
  std::vector<rtc::RtpCodecCapability> preferences;
  for (const auto& codec : factory.redozoCapabilities(rtc::MediaKind::video).codecs)
    if (codec.name == sdpName(settings.codec) || codec.name == "rtx" || codec.name == "red" || codec.name == "ulpfec")
      preferences.push_back(codec);
  if (auto error = transceiver->setCodecPreferences(preferences))
    peer->log_->info("codec preferences rejected, offering everything: {}", error->description);

  // Only the playout delay extension is changed; the rest go back as the engine listed them.
  // Marking it stopped leaves it out of the offer. This has to happen before makeOffer(), as the
  // offer is built from these settings.
  auto extensions = transceiver->headerExtensionsToNegotiate();
  for (auto& extension : extensions)
    if (extension.uri == rtc::kPlayoutDelayUri)
      extension.direction =
          settings.lowestLatency ? rtc::RtpTransceiverDirection::sendRecv : rtc::RtpTransceiverDirection::stopped;
  if (auto error = transceiver->setHeaderExtensionsToNegotiate(extensions))
    peer->log_->info("header extensions rejected: {}", error->description);

  // There is no earlier sample yet, so the first statistics line carries no sending rate.
  peer->scheduleStatistics(std::nullopt);
  return peer;
}

WebRTCPeer::WebRTCPeer(Private, Environment& env, const Uuid& clientID, const Uuid& displayID, Send send)
    : env_(env), clientID_(clientID), displayID_(displayID), send_(std::move(send)), log_(log::logger("webrtc")) {}

// Covers a peer that is released without close(). After close() the timer is already gone, hence
// the check.
WebRTCPeer::~WebRTCPeer() {
  std::lock_guard lock(summaries_);
  if (statisticsTimer_) statisticsTimer_->cancel();
}

// Two asynchronous steps: the engine creates the description, then accepts it as its local one.
// Only after the second does the offer go out, so the viewer never answers an offer that the
// engine refused. A failure in either step is logged and ends the attempt.
void WebRTCPeer::makeOffer() {
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  connection_->offer(rtc::MediaConstraints{}, [weak](std::optional<rtc::SessionDescription> description,
                                                     std::optional<rtc::RTCError> error) {
    auto peer = weak.lock();
    if (!peer) return;
    if (!description) {
      peer->log_->error("offer failed: {}", error ? error->description : "no description");
      return;
    }
    // Copied because the inner completion may run after this callback's description is gone.
    const std::string sdp = description->sdp;
    peer->connection_->setLocalDescription(*description, [weak, sdp](std::optional<rtc::RTCError> error) {
      auto peer = weak.lock();
      if (!peer) return;
      if (error) {
        peer->log_->error("local description rejected: {}", error->description);
        return;
      }
      peer->send_(WebRTCSignal{WebRTCSignal::Offer{sdp}});
    });
  });
}

// Both engine calls finish later, so the answer text is copied into the completion instead of
// referring to the caller's signal.
void WebRTCPeer::receive(const WebRTCSignal& signal) {
  std::weak_ptr<WebRTCPeer> weak = weak_from_this();
  if (const auto* answer = std::get_if<WebRTCSignal::Answer>(&signal.value)) {
    const std::string sdp = answer->sdp;
    connection_->setRemoteDescription(
        rtc::SessionDescription{rtc::SessionDescription::Type::answer, sdp}, [weak, sdp](std::optional<rtc::RTCError> error) {
          auto peer = weak.lock();
          if (!peer) return;
          if (error)
            peer->log_->error("answer rejected: {}", error->description);
          else
            peer->log_->info("{} negotiated {}", peer->clientID_.string(), negotiatedCodec(sdp));
        });
  } else if (const auto* candidate = std::get_if<WebRTCSignal::Candidate>(&signal.value)) {
    const auto& ice = candidate->candidate;
    // A candidate without a line index is assigned to section 0, which fits because create() adds
    // a single transceiver. A rejected candidate is only logged, as others may still connect.
    connection_->addIceCandidate(rtc::IceCandidate{ice.candidate, ice.sdpMLineIndex.value_or(0), ice.sdpMid},
                                 [weak](std::optional<rtc::RTCError> error) {
                                   auto peer = weak.lock();
                                   if (peer && error) peer->log_->info("candidate rejected: {}", error->description);
                                 });
  }
}

// Changes the rate on the running sender, without a new offer. The front transceiver is the one
// made in create().
void WebRTCPeer::applyFrameRate(std::int64_t frameRate, const std::shared_ptr<rtc::VideoTrack>& track) {
  auto transceivers = connection_->transceivers();
  if (transceivers.empty()) return;
  auto redozo = transceivers.front()->redozo();
  if (!redozo) return;
  auto parameters = redozo->parameters();
  for (auto& encoding : parameters.encodings) encoding.maxFramerate = static_cast<double>(frameRate);
  redozo->setParameters(parameters);
  auto current = redozo->track();
  // Track ids from WebRTCVideoSource contain the frame rate, so going from 60 to 30 swaps the
  // track, while a repeated 30 keeps the current one running.
  if (!current || !track || current->trackId() != track->trackId()) redozo->setTrack(track);
}

// The floor is worked out again because a lowered maximum can fall below the configured minimum.
void WebRTCPeer::applyBitrate(const WebRTCRedozoSettings& settings, bool raise) {
  const std::int64_t floor = std::min(settings.maxBitrate, settings.minBitrate);
  auto transceivers = connection_->transceivers();
  if (!transceivers.empty())
    if (auto redozo = transceivers.front()->redozo()) {
      auto parameters = redozo->parameters();
      for (auto& encoding : parameters.encodings) {
        encoding.maxBitrateBps = settings.maxBitrate;
        encoding.minBitrateBps = floor;
      }
      redozo->setParameters(parameters);
    }
  // The middle value is where the bandwidth estimate continues from. On a raise it is set to the
  // new maximum, so the stream need not climb there slowly; otherwise none is passed and only the
  // bounds change.
  connection_->setBweBitrates(floor, raise ? std::optional(settings.maxBitrate) : std::nullopt, settings.maxBitrate);
}

// Asks the engine for the first encoding's value instead of remembering what was set. None means
// there is no sender or encoding, or that the value is unset. A fractional frame rate is cut, so
// 59.94 reads as 59.
std::optional<std::int64_t> WebRTCPeer::encodingValue(EncodingValue value) const {
  auto transceivers = connection_->transceivers();
  if (transceivers.empty()) return std::nullopt;
  auto redozo = transceivers.front()->redozo();
  if (!redozo) return std::nullopt;
  auto parameters = redozo->parameters();
  if (parameters.encodings.empty()) return std::nullopt;
  const auto& encoding = parameters.encodings.front();
  if (value == EncodingValue::maxBitrate) return encoding.maxBitrateBps;
  if (!encoding.maxFramerate) return std::nullopt;
  return static_cast<std::int64_t>(*encoding.maxFramerate);
}

void WebRTCPeer::close() {
  {
    // Setting closed_ under the lock stops a report in flight from arming another wait. The lock
    // is released before the engine calls below.
    std::lock_guard lock(summaries_);
    closed_ = true;
    if (statisticsTimer_) statisticsTimer_->cancel();
    statisticsTimer_.reset();
  }
  // Detached first, so that closing does not report state changes or candidates to this peer.
  connection_->setDelegate({});
  connection_->close();
}

// In "m=video 9 UDP/TLS/RTP/SAVPF 96 97" the fourth field, 96, is the preferred payload type. With
// "a=rtpmap:96 H264/90000" the result starts with "H264/90000", followed by the fmtp parameters if
// there are any.
std::string WebRTCPeer::negotiatedCodec(std::string_view answer) {
  const auto all = lines(answer);
  auto video = std::find_if(all.begin(), all.end(), [](std::string_view line) { return line.starts_with("m=video"); });
  if (video == all.end()) return "no video";
  const auto parts = fields(*video);
  // In SDP, port 0 marks a media section as refused. Fewer than four fields means that no payload
  // type is listed.
  if (parts.size() < 4 || parts[1] == "0") return "rejected";
  const std::string payload(parts[3]);
  std::string summary;
  // The trailing space makes the match exact: payload 9 must not pick up the line of payload 96.
  // Without an rtpmap line the number itself is reported.
  const std::string rtpmap = "a=rtpmap:" + payload + " ";
  auto map = std::find_if(all.begin(), all.end(), [&](std::string_view line) { return line.starts_with(rtpmap); });
  summary = map == all.end() ? "payload type " + payload : std::string(map->substr(rtpmap.size()));
  const std::string fmtp = "a=fmtp:" + payload + " ";
  auto format = std::find_if(all.begin(), all.end(), [&](std::string_view line) { return line.starts_with(fmtp); });
  if (format != all.end()) summary += " " + std::string(format->substr(fmtp.size()));
  return summary;
}

std::pair<std::string, std::optional<WebRTCPeer::Sample>> WebRTCPeer::describeStatistics(
    const rtc::StatisticsReport& report, const std::optional<Sample>& previous, Clock::TimePoint now) {
  const rtc::Statistics* outbound = nullptr;
  const rtc::Statistics* pair = nullptr;
  const rtc::Statistics* remote = nullptr;
  // The last entry of each type is used. Candidate pairs without an outgoing estimate are passed
  // over, so they cannot replace the one that has it.
  for (const auto& statistics : report.statistics) {
    if (statistics.type == "outbound-rtp") outbound = &statistics;
    if (statistics.type == "candidate-pair" && statistics.values.contains("availableOutgoingBitrate")) pair = &statistics;
    if (statistics.type == "remote-inbound-rtp") remote = &statistics;
  }
  // Returning no sample makes the next pass start afresh, without a rate.
  if (!outbound) return {"no outbound stream yet", std::nullopt};

  const Sample sample{number(*outbound, "bytesSent").value_or(0), number(*outbound, "framesEncoded").value_or(0), now};
  std::string rate;
  // Counters are totals, so rates come from differences: 12,500,000 more bytes and 600 more frames
  // in 10 seconds give 10.0 Mbit/s at 60 fps. The check on elapsed time avoids dividing by zero.
  if (previous) {
    const double seconds = std::chrono::duration<double>(now - previous->time).count();
    if (seconds > 0)
      rate = fmt::format("sending {:.1f} Mbit/s at {:.0f} fps", (sample.bytesSent - previous->bytesSent) * 8 / seconds / 1e6,
                         (sample.framesEncoded - previous->framesEncoded) / seconds);
  }
  std::string link;
  if (pair) link = fmt::format("link estimate {:.1f} Mbit/s", number(*pair, "availableOutgoingBitrate").value_or(0) / 1e6);

  // Figures the engine does not give are left out.
  auto item = [&](std::string_view label, const std::string& key) -> std::string {
    auto value = text(*outbound, key);
    return value ? std::string(label) + " " + *value : std::string();
  };
  std::vector<std::string> stream;
  if (auto encoded = text(*outbound, "framesEncoded")) {
    std::string part = "encoded " + *encoded;
    if (auto key = text(*outbound, "keyFramesEncoded")) part += " (" + *key + " key)";
    if (auto sent = text(*outbound, "framesSent")) part += ", sent " + *sent + " frames";
    stream.push_back(part);
  }
  stream.push_back(joined({item("pli", "pliCount"), item("fir", "firCount"), item("nack", "nackCount")}, " "));
  if (auto target = number(*outbound, "targetBitrate")) stream.push_back(fmt::format("target {:.1f} Mbit/s", *target / 1e6));
  std::string size;
  if (auto width = text(*outbound, "frameWidth"))
    if (auto height = text(*outbound, "frameHeight")) size = *width + "x" + *height;
  stream.push_back(joined({item("limit", "qualityLimitationReason"), size,
                           text(*outbound, "encoderImplementation").value_or("")},
                          " "));
  std::string loss;
  // The round trip time is given in seconds, so 0.012 is shown as 12 ms.
  if (remote)
    loss = fmt::format("viewer reports lost {}, rtt {:.0f} ms", text(*remote, "packetsLost").value_or("0"),
                       number(*remote, "roundTripTime").value_or(0) * 1000);

  // Commas separate figures within a group and semicolons separate the groups: rate and link,
  // stream, loss.
  return {joined({joined({rate, link}, ", "), joined(stream, ", "), loss}, "; "), sample};
}

// Gathering is continual, so candidates can keep coming long after the offer. send_ is const and
// needs no lock.
void WebRTCPeer::didGenerateIceCandidate(rtc::PeerConnection&, const rtc::IceCandidate& candidate) {
  send_(WebRTCSignal{WebRTCSignal::Candidate{WebRTCCandidate{candidate.sdp, candidate.sdpMid, candidate.sdpMLineIndex}}});
}

void WebRTCPeer::didChangeConnectionState(rtc::PeerConnection&, rtc::PeerConnectionState state) {
  log_->info("{} connection state {}", clientID_.string(), static_cast<int>(state));
}

// Checking closed_ and storing the timer under one lock leaves no gap: either close() finds this
// timer and cancels it, or this call finds closed_ set and arms nothing.
void WebRTCPeer::scheduleStatistics(std::optional<Sample> previous) {
  std::lock_guard lock(summaries_);
  if (closed_) return;
  statisticsTimer_ = env_.clock.schedule(env_.pool.executor(), kStatisticsInterval,
                                         [weak = weak_from_this(), previous] {
                                           if (auto peer = weak.lock()) peer->reportStatistics(previous);
                                         });
}

void WebRTCPeer::reportStatistics(std::optional<Sample> previous) {
  {
    std::lock_guard lock(summaries_);
    if (closed_) return;
  }
  // Taken before the request and stored in the sample, so that successive rates are measured from
  // request to request.
  const Clock::TimePoint now = env_.clock.now();
  connection_->statistics([weak = weak_from_this(), previous, now](rtc::StatisticsReport report) {
    auto peer = weak.lock();
    if (!peer) return;
    auto [message, sample] = describeStatistics(report, previous, now);
    {
      // Checked again because close() may have run while the engine gathered the report. The lock
      // ends with this block, since scheduleStatistics() takes the same mutex, which is not
      // recursive.
      std::lock_guard lock(peer->summaries_);
      if (peer->closed_) return;
    }
    peer->log_->info("{} {}", peer->clientID_.string(), message);
    peer->scheduleStatistics(sample);
  });
}

}  // namespace jx
