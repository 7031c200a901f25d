/*
 * Manages the peers of all viewers and the video sources of all displays on top of one shared
 * engine factory. Frames enter through push() and fan out to one feed per requested frame rate;
 * offer() picks the track for the viewer's rate and builds a peer around it. Codec and latency are
 * settled in negotiation, so changing them makes new offers, while frame rate and bitrate are
 * applied to running peers. Factory, settings and viewer state have separate mutexes that are not
 * held together, and each is released before a peer is called.
 */
#include "webrtc/WebRTCRedozo.h"

#include <algorithm>

#include "webrtc/LowLatencyH264Encoder.h"

namespace jx {

namespace {

// The engine's warnings and errors go to the "libwebrtc" log for the life of the process.
void installLogBridge() {
  // The initialiser of a local static runs once, even with several threads calling. The logger is
  // never deleted, so the engine can log through it until the process ends.
  static rtc::CallbackLogger* bridge = [] {
    auto* logger = new rtc::CallbackLogger();
    logger->setSeverity(rtc::CallbackLogger::Severity::warning);
    logger->start([libwebrtc = log::logger("libwebrtc")](std::string_view message) {
      // Strips the line ends that engine messages carry and drops blank ones. Histogram complaints
      // are filtered out, and what remains is logged at info level whatever its severity was.
      const auto first = message.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos) return;
      message = message.substr(first, message.find_last_not_of(" \t\r\n") - first + 1);
      if (message.find("Failed to create histogram") != std::string_view::npos) return;
      libwebrtc->info("{}", message);
    });
    return logger;
  }();
  (void)bridge;
}

}  // namespace

WebRTCVideoSource::WebRTCVideoSource(const Uuid& displayID, std::shared_ptr<rtc::PeerConnectionFactory> factory)
    : displayID_(displayID), factory_(std::move(factory)) {}

// Creates the feed on first request and afterwards returns the same track, so viewers with equal
// rates share it. The rate is part of the track id, by which WebRTCPeer::applyFrameRate() tells
// whether to swap tracks.
std::shared_ptr<rtc::VideoTrack> WebRTCVideoSource::track(std::int64_t frameRate) {
  std::lock_guard lock(feedMutex_);
  auto found = feeds_.find(frameRate);
  if (found != feeds_.end()) return found->second.track;
  Feed feed;
  feed.source = factory_->videoSource(true);
  feed.capturer = std::make_shared<rtc::VideoCapturer>(feed.source);
  feed.track = factory_->videoTrack(feed.source, "jx-" + displayID_.string() + "-" + std::to_string(frameRate));
  // Copied before the feed is moved into the map, which would leave feed.track empty.
  auto track = feed.track;
  feeds_.emplace(frameRate, std::move(feed));
  return track;
}

// Each buffer goes to each feed, whatever its rate; nothing is thinned out here. A null buffer is
// ignored.
void WebRTCVideoSource::push(const media::PixelBufferRef& buffer, Clock::TimePoint presentationTime) {
  if (!buffer) return;
  const rtc::VideoFrame frame{
      buffer, 0, std::chrono::duration_cast<std::chrono::nanoseconds>(presentationTime.time_since_epoch()).count()};
  // The feeds are copied so that the engine runs without the lock and track() is not held up
  // meanwhile. The shared pointers keep source and capturer alive during delivery.
  std::vector<std::pair<std::shared_ptr<rtc::VideoSource>, std::shared_ptr<rtc::VideoCapturer>>> feeds;
  {
    std::lock_guard lock(feedMutex_);
    feeds.reserve(feeds_.size());
    for (const auto& [rate, feed] : feeds_) feeds.emplace_back(feed.source, feed.capturer);
  }
  for (const auto& [source, capturer] : feeds) source->capturerDidCaptureVideoFrame(*capturer, frame);
}

std::vector<std::int64_t> WebRTCVideoSource::frameRates() const {
  std::lock_guard lock(feedMutex_);
  std::vector<std::int64_t> rates;
  for (const auto& [rate, feed] : feeds_) rates.push_back(rate);
  return rates;
}

// The maker is a parameter of create(), so a caller can supply a different factory in its place.
WebRTCRedozo::FactoryMaker WebRTCRedozo::engineFactoryMaker() {
  return [](std::shared_ptr<rtc::VideoEncoderFactory> encoders) {
    return rtc::makePeerConnectionFactory(std::move(encoders));
  };
}

std::shared_ptr<WebRTCRedozo> WebRTCRedozo::create(Environment& env, WebRTCRedozoSettings settings,
                                                   FactoryMaker makeFactory) {
  return std::make_shared<WebRTCRedozo>(Private{}, env, settings, std::move(makeFactory));
}

WebRTCRedozo::WebRTCRedozo(Private, Environment& env, WebRTCRedozoSettings settings, FactoryMaker makeFactory)
    : env_(env), makeFactory_(std::move(makeFactory)), log_(log::logger("webrtc")), settings_(settings) {}

// Builds the factory on first use, under the lock so that simultaneous callers get the same one.
// If SSL setup fails, nothing is stored and the next call tries again.
std::shared_ptr<rtc::PeerConnectionFactory> WebRTCRedozo::peerConnectionFactory() {
  std::lock_guard lock(factoryMutex_);
  if (factory_) return factory_;
  if (!rtc::initializeSSL()) return nullptr;
  installLogBridge();
  // Field trials are global to the process, so they are set once however many instances exist, and
  // before the factory is made. This one asks receivers for a playout delay of 0 ms; whether a
  // connection carries it depends on the header extension chosen in WebRTCPeer::create().
  static std::once_flag trials;
  std::call_once(trials, [] { rtc::initFieldTrials({{"WebRTC-ForceSendPlayoutDelay", "min_ms:0,max_ms:0"}}); });
  factory_ = makeFactory_(std::make_shared<EncoderFactory>());
  return factory_;
}

// Does the slow first-time setup ahead of the first offer; a failure shows up again when the
// factory is next needed.
void WebRTCRedozo::prepare() {
  peerConnectionFactory();
}

// Gets the factory before taking stateMutex_, so the two locks are never nested. The map lookup
// inserts an empty entry for a new display, which is filled in under the same lock.
std::shared_ptr<WebRTCVideoSource> WebRTCRedozo::videoSource(const Uuid& display) {
  auto factory = peerConnectionFactory();
  if (!factory) return nullptr;
  std::lock_guard lock(stateMutex_);
  auto& source = state_.sources[display];
  if (!source) source = std::make_shared<WebRTCVideoSource>(display, std::move(factory));
  return source;
}

void WebRTCRedozo::removeVideoSource(const Uuid& display) {
  std::lock_guard lock(stateMutex_);
  state_.sources.erase(display);
}

bool WebRTCRedozo::hasVideoSource(const Uuid& display) const {
  std::lock_guard lock(stateMutex_);
  return state_.sources.contains(display);
}

std::shared_ptr<rtc::VideoTrack> WebRTCRedozo::trackFor(const Uuid& display, std::int64_t frameRate) {
  auto source = videoSource(display);
  return source ? source->track(frameRate) : nullptr;
}

// Replaces whatever connection the client had. The new peer is built without holding stateMutex_
// and swapped in afterwards.
void WebRTCRedozo::offer(const Uuid& client, const Uuid& display, std::optional<WebRTCViewerLimits> limits,
                         Send send) {
  auto source = videoSource(display);
  WebRTCRedozoSettings settings;
  {
    std::lock_guard lock(settingsMutex_);
    settings = settings_;
  }
  // A viewer's limit replaces the general setting instead of only lowering it: with 30 fps set and
  // a limit of 60, this viewer gets 60.
  if (limits && limits->maxFrameRate) settings.maxFrameRate = *limits->maxFrameRate;
  if (limits && limits->maxBitrate) settings.maxBitrate = *limits->maxBitrate;
  auto track = source ? source->track(settings.maxFrameRate) : nullptr;
  auto factory = peerConnectionFactory();
  std::shared_ptr<WebRTCPeer> peer;
  if (factory && track) peer = WebRTCPeer::create(env_, client, display, track, *factory, settings, std::move(send));

  std::shared_ptr<WebRTCPeer> previous;
  {
    // If no peer could be made, the client's old entry is removed all the same. The limits are
    // stored either way, and passing none clears earlier ones.
    std::lock_guard lock(stateMutex_);
    auto found = state_.peers.find(client);
    if (found != state_.peers.end()) previous = std::move(found->second);
    if (peer)
      state_.peers[client] = peer;
    else
      state_.peers.erase(client);
    if (limits)
      state_.limits[client] = *limits;
    else
      state_.limits.erase(client);
  }
  // Closed outside the lock, since this calls into the engine.
  if (previous) previous->close();

  if (!peer) {
    log_->error("peer connection for {} could not be made", client.string());
    return;
  }
  // The bitrate is an integer division, so 2,500,000 is logged as 2 Mbit/s.
  log_->info("offering {} to {} as {} at up to {} fps, {} Mbit/s{}", display.string(), client.string(),
             sdpName(settings.codec), settings.maxFrameRate, settings.maxBitrate / 1'000'000,
             settings.lowestLatency ? ", lowest latency" : "");
  // The peer is already registered, so a quick answer finds it in receive().
  peer->makeOffer();
}

// Signals for an unknown client are dropped. The copied pointer keeps the peer alive if
// closePeer() removes it in the meantime.
void WebRTCRedozo::receive(const WebRTCSignal& signal, const Uuid& client) {
  std::shared_ptr<WebRTCPeer> peer;
  {
    std::lock_guard lock(stateMutex_);
    auto found = state_.peers.find(client);
    if (found == state_.peers.end()) return;
    peer = found->second;
  }
  peer->receive(signal);
}

// Takes the peer out of the map under the lock and closes it after release. An unknown client only
// loses its stored limits.
void WebRTCRedozo::closePeer(const Uuid& client) {
  std::shared_ptr<WebRTCPeer> peer;
  {
    std::lock_guard lock(stateMutex_);
    state_.limits.erase(client);
    auto found = state_.peers.find(client);
    if (found != state_.peers.end()) {
      peer = std::move(found->second);
      state_.peers.erase(found);
    }
  }
  if (peer) peer->close();
}

// Pairs each peer with its viewer's limits at one moment. Callers loop over the copy, so they can
// call peers and change the map without holding the lock.
std::vector<WebRTCRedozo::Snapshot> WebRTCRedozo::snapshot() const {
  std::lock_guard lock(stateMutex_);
  std::vector<Snapshot> snapshot;
  snapshot.reserve(state_.peers.size());
  for (const auto& [client, peer] : state_.peers) {
    auto limits = state_.limits.find(client);
    snapshot.push_back({peer, limits == state_.limits.end() ? std::nullopt : std::optional(limits->second)});
  }
  return snapshot;
}

// offer() replaces map entries while this loop runs; the snapshot keeps each old peer, and the
// send function taken from it, alive until the loop ends.
void WebRTCRedozo::reofferAll() {
  for (const auto& [peer, limits] : snapshot()) offer(peer->clientID(), peer->displayID(), limits, peer->send());
}

void WebRTCRedozo::setCodec(WebRTCCodec codec) {
  {
    std::lock_guard lock(settingsMutex_);
    settings_.codec = codec;
  }
  reofferAll();
}

void WebRTCRedozo::setLowestLatency(bool on) {
  {
    std::lock_guard lock(settingsMutex_);
    settings_.lowestLatency = on;
  }
  reofferAll();
}

// Viewers with their own frame rate limit keep it; the others move to the new rate and to its
// track.
void WebRTCRedozo::setMaxFrameRate(std::int64_t frameRate) {
  {
    std::lock_guard lock(settingsMutex_);
    settings_.maxFrameRate = frameRate;
  }
  for (const auto& [peer, limits] : snapshot()) {
    const std::int64_t effective = limits && limits->maxFrameRate ? *limits->maxFrameRate : frameRate;
    peer->applyFrameRate(effective, trackFor(peer->displayID(), effective));
  }
}

void WebRTCRedozo::setMaxBitrate(std::int64_t bitrate) {
  std::int64_t previous;
  WebRTCRedozoSettings settings;
  {
    std::lock_guard lock(settingsMutex_);
    // The old value is read in the same locked step as the write, so the comparison below tells a
    // raise from a cut.
    previous = settings_.maxBitrate;
    settings_.maxBitrate = bitrate;
    settings = settings_;
  }
  if (previous == bitrate) return;
  // A viewer with its own bitrate limit is unaffected by the general one.
  for (const auto& [peer, limits] : snapshot())
    if (!limits || !limits->maxBitrate) peer->applyBitrate(settings, previous < bitrate);
}

// Stores the limits even when the client has no peer, but touches the engine only if there is one
// and the limits really changed.
void WebRTCRedozo::setLimits(std::optional<WebRTCViewerLimits> limits, const Uuid& client) {
  std::optional<WebRTCViewerLimits> old;
  std::shared_ptr<WebRTCPeer> peer;
  {
    std::lock_guard lock(stateMutex_);
    auto found = state_.limits.find(client);
    if (found != state_.limits.end()) old = found->second;
    if (limits)
      state_.limits[client] = *limits;
    else
      state_.limits.erase(client);
    auto peerFound = state_.peers.find(client);
    if (peerFound != state_.peers.end()) peer = peerFound->second;
  }
  if (!peer || limits == old) return;
  WebRTCRedozoSettings settings;
  {
    std::lock_guard lock(settingsMutex_);
    settings = settings_;
  }
  // Old and new values are the effective ones, with the general setting filling in for a missing
  // limit. Removing a limit of 5,000,000 under a general 20,000,000 therefore counts as a raise.
  const std::int64_t frameRate = limits && limits->maxFrameRate ? *limits->maxFrameRate : settings.maxFrameRate;
  const std::int64_t oldBitrate = old && old->maxBitrate ? *old->maxBitrate : settings.maxBitrate;
  const std::int64_t newBitrate = limits && limits->maxBitrate ? *limits->maxBitrate : settings.maxBitrate;
  peer->applyFrameRate(frameRate, trackFor(peer->displayID(), frameRate));
  if (newBitrate != oldBitrate) {
    // Changes the local copy only; the general settings stay as they are.
    settings.maxBitrate = newBitrate;
    settings.maxFrameRate = frameRate;
    peer->applyBitrate(settings, oldBitrate < newBitrate);
  }
}

// Empties peers, limits and sources in one locked step, then closes the peers from the local list,
// so no caller can find a peer that is being shut down.
void WebRTCRedozo::stopAll() {
  std::vector<std::shared_ptr<WebRTCPeer>> peers;
  {
    std::lock_guard lock(stateMutex_);
    for (auto& [client, peer] : state_.peers) peers.push_back(std::move(peer));
    state_ = State{};
  }
  for (const auto& peer : peers) peer->close();
}

WebRTCRedozoSettings WebRTCRedozo::settings() const {
  std::lock_guard lock(settingsMutex_);
  return settings_;
}

std::size_t WebRTCRedozo::peerCount() const {
  std::lock_guard lock(stateMutex_);
  return state_.peers.size();
}

std::shared_ptr<WebRTCPeer> WebRTCRedozo::peer(const Uuid& client) const {
  std::lock_guard lock(stateMutex_);
  auto found = state_.peers.find(client);
  return found == state_.peers.end() ? nullptr : found->second;
}

// None stands both for an unknown client and for a peer whose encoding has no such value.
std::optional<std::int64_t> WebRTCRedozo::currentMaxBitrate(const Uuid& client) const {
  auto found = peer(client);
  return found ? found->encodingValue(WebRTCPeer::EncodingValue::maxBitrate) : std::nullopt;
}

std::optional<std::int64_t> WebRTCRedozo::currentMaxFrameRate(const Uuid& client) const {
  auto found = peer(client);
  return found ? found->encodingValue(WebRTCPeer::EncodingValue::maxFrameRate) : std::nullopt;
}

}  // namespace jx
