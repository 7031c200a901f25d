/*
 * Turns the user's settings and the viewers' demand into captures that feed WebRTC video sources.
 * A setter records and persists a changed value, then pushes it to the redozo and, where capture
 * depends on it, to the running displays. refreshDisplay counts a display's watchers and starts,
 * moves or stops its capture. Observed state belongs to the main actor and server calls to the
 * server's executor, so coroutines hop between them and check running() again after suspending. A
 * capture, once acquired, is either recorded in running_ or released with the configuration it was
 * acquired with.
 */
#include "webrtc/WebRTCFeed.h"

#include <algorithm>
#include <limits>

#include "protocol/JXProtocol.h"

namespace jx {

using JXProtocol::ServerMessage;

namespace {

constexpr std::string_view kEnabledKey = "webRTCEnabled";
constexpr std::string_view kFrameRateKey = "webRTCFrameRate";
constexpr std::string_view kCodecKey = "webRTCCodec";
constexpr std::string_view kRetinaKey = "webRTCRetina";
constexpr std::string_view kLowestLatencyKey = "webRTCLowestLatency";

// Ceilings in Mbit/s. They also act as the filter for stored values in readSettings, so taking a
// number out of a list makes a user who had chosen it fall back to the default.
constexpr std::array<std::int64_t, 5> kH264Bitrates{3, 8, 15, 25, 50};
constexpr std::array<std::int64_t, 4> kVP8Bitrates{3, 8, 15, 25};

// Each codec has a key of its own, so switching codecs and back finds the earlier ceiling again.
std::string maxBitrateKey(WebRTCCodec codec) {
  return "webRTCMaxBitrate." + std::string(rawValue(codec));
}

// Mbit/s to bit/s, held at the largest value that fits.
std::int64_t bitsPerSecond(std::int64_t megabits) {
  // Clamping comes before the multiplication because signed overflow is undefined. With most at
  // 9'223'372'036'854, an input of 25 gives 25'000'000 and anything above most gives
  // 9'223'372'036'854'000'000.
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  return std::clamp<std::int64_t>(megabits, -most, most) * 1'000'000;
}

}  // namespace

void WebRTCSignalingAdapter::offer(const Uuid& client, const Uuid& display, const std::optional<std::string>& device,
                                   Send send) {
  // The limits are looked up once, at the offer; a later change reaches the peer through
  // pushViewerLimits. The callback owns its copy of send because signals can arrive after this
  // call has returned.
  redozo_->offer(client, display, limits_(device),
                 [send = std::move(send)](const WebRTCSignal& signal) { forwardSignal(signal, send); });
}

void WebRTCSignalingAdapter::receive(const WebRTCSignal& signal, const Uuid& client) {
  redozo_->receive(signal, client);
}

void WebRTCSignalingAdapter::closePeer(const Uuid& client) {
  redozo_->closePeer(client);
}

void WebRTCSignalingAdapter::forwardSignal(const WebRTCSignal& signal, const Send& send) {
  if (const auto* offer = std::get_if<WebRTCSignal::Offer>(&signal.value))
    send(ServerMessage{ServerMessage::Offer{offer->sdp}});
  else if (const auto* candidate = std::get_if<WebRTCSignal::Candidate>(&signal.value))
    send(ServerMessage{ServerMessage::Candidate{candidate->candidate}});
}

void WebRTCCaptureSink::didOutput(DisplayCapture&, const media::PixelBufferRef& frame) {
  // An empty reference has to be skipped, since the presentation time is read through it.
  if (frame) source_->push(frame, frame->presentationTime());
}

std::span<const std::int64_t> WebRTCFeed::maxBitrateChoices(WebRTCCodec codec) {
  if (codec == WebRTCCodec::vp8) return kVP8Bitrates;
  return kH264Bitrates;
}

std::shared_ptr<WebRTCFeed> WebRTCFeed::create(Environment& env, std::shared_ptr<StreamServer> server,
                                               std::shared_ptr<CaptureController> captures, JPEGCapture jpegCapture,
                                               RefreshRate refreshRate, SettingsStore* defaults,
                                               std::optional<ViewerLimitsStore> limitsStore,
                                               WebRTCRedozo::FactoryMaker makeFactory) {
  // The spawned tasks rely on shared_from_this, which needs a shared_ptr as owner. The Private tag
  // can't be named outside the class, which steers construction through this function.
  return std::make_shared<WebRTCFeed>(Private{}, env, std::move(server), std::move(captures), std::move(jpegCapture),
                                      std::move(refreshRate), defaults, std::move(limitsStore),
                                      std::move(makeFactory));
}

WebRTCFeed::WebRTCFeed(Private, Environment& env, std::shared_ptr<StreamServer> server,
                       std::shared_ptr<CaptureController> captures, JPEGCapture jpegCapture, RefreshRate refreshRate,
                       SettingsStore* defaults, std::optional<ViewerLimitsStore> limitsStore,
                       WebRTCRedozo::FactoryMaker makeFactory)
    : env_(env),
      server_(std::move(server)),
      captures_(std::move(captures)),
      jpegCapture_(std::move(jpegCapture)),
      refreshRate_(std::move(refreshRate)),
      defaults_(defaults),
      limitsStore_(std::move(limitsStore)),
      makeFactory_(std::move(makeFactory)),
      log_(log::logger("webrtc-feed")) {
  if (limitsStore_) viewerLimits_.set(limitsStore_->load());
  if (defaults_) readSettings(*defaults_);
  // The table repeats viewerLimits_ in the redozo's units, because limitsFor may be called from
  // other threads while the observed map belongs to the main actor. Whoever changes one must
  // change the other.
  std::lock_guard lock(limitsMutex_);
  for (const auto& [device, limits] : viewerLimits_.get()) limitsTable_[device] = limits.redozoLimits();
}

// Sets the observed values directly instead of using the setters. Those would write each value
// straight back and spawn tasks through shared_from_this, which throws while the constructor is
// still running.
void WebRTCFeed::readSettings(const SettingsStore& stored) {
  isEnabled_.set(stored.boolean(kEnabledKey, true));
  frameRate_.set(stored.number<std::int64_t>(kFrameRateKey, Defaults::frameRate, kFrameRates));
  codec_.set(fromRawValue<WebRTCCodec>(stored.text(kCodecKey).value_or("")).value_or(Defaults::codec));
  lowestLatency_.set(stored.boolean(kLowestLatencyKey, Defaults::lowestLatency));
  retina_.set(stored.boolean(kRetinaKey, Defaults::retina));
  // A codec whose stored ceiling is absent or not among its choices gets no entry, and
  // maxBitrate() then answers the default for it.
  std::map<WebRTCCodec, std::int64_t> maxBitrates;
  for (WebRTCCodec codec : kWebRTCCodecs)
    if (auto ceiling = stored.allowedNumber(maxBitrateKey(codec), maxBitrateChoices(codec)))
      maxBitrates[codec] = *ceiling;
  maxBitrates_.set(std::move(maxBitrates));
}

void WebRTCFeed::write(std::string_view key, json::Json value) {
  if (defaults_) defaults_->set(key, std::move(value));
}

// The lambda coroutines passed here take the feed as a parameter and not as a capture. A parameter
// is kept in the coroutine's frame, whereas a capture dies with the temporary lambda at the end of
// the caller's statement.
void WebRTCFeed::spawn(Task<void> task, const char* what) {
  spawnDetached(env_.mainActor.executor(), std::move(task), what);
}

void WebRTCFeed::setIsEnabled(bool on) {
  if (!isEnabled_.set(on)) return;
  write(kEnabledKey, on);
  // start takes no argument: it reads isEnabled() when it runs, so it acts on the value current at
  // that moment.
  spawn([](std::shared_ptr<WebRTCFeed> self) -> Task<void> { co_await self->start(); }(shared_from_this()),
        "WebRTC start");
}

void WebRTCFeed::setFrameRate(std::int64_t frameRate) {
  if (!frameRate_.set(frameRate)) return;
  write(kFrameRateKey, frameRate);
  spawn(
      [](std::shared_ptr<WebRTCFeed> self) -> Task<void> {
        // The rate is read when the task runs, not when it was spawned. Displays whose
        // configuration comes out the same are left alone: on a 30 Hz display, going from 30 to 60
        // still gives min(60, 30) = 30.
        if (auto redozo = self->redozo()) redozo->setMaxFrameRate(self->frameRate());
        co_await self->recaptureAll();
        self->log_->info("WebRTC at {} fps", self->frameRate());
      }(shared_from_this()),
      "WebRTC frame rate");
}

void WebRTCFeed::setCodec(WebRTCCodec codec) {
  if (!codec_.set(codec)) return;
  write(kCodecKey, std::string(rawValue(codec)));
  if (auto redozo = this->redozo()) {
    // codec_ has already changed, so maxBitrate() answers the new codec's ceiling. It goes in
    // before the codec switch, so that the new codec doesn't start under the old one's ceiling.
    redozo->setMaxBitrate(bitsPerSecond(maxBitrate()));
    redozo->setCodec(codec);
  }
  log_->info("WebRTC codec {}", rawValue(codec));
  // Without Retina the capture doesn't depend on the codec. With it, moving from H.264 to VP8
  // changes the capture from native resolution to the JPEG stream's, and moving back reverses
  // that.
  if (retina())
    spawn([](std::shared_ptr<WebRTCFeed> self) -> Task<void> { co_await self->recaptureAll(); }(shared_from_this()),
          "WebRTC codec capture");
}

void WebRTCFeed::setRetina(bool on) {
  if (!retina_.set(on)) return;
  write(kRetinaKey, on);
  spawn([](std::shared_ptr<WebRTCFeed> self) -> Task<void> { co_await self->recaptureAll(); }(shared_from_this()),
        "WebRTC Retina capture");
  log_->info("WebRTC {} quality", on ? "Retina" : "Standard");
}

void WebRTCFeed::setLowestLatency(bool on) {
  if (!lowestLatency_.set(on)) return;
  write(kLowestLatencyKey, on);
  if (auto redozo = this->redozo()) redozo->setLowestLatency(on);
  log_->info("WebRTC lowest latency {}", on ? "on" : "off");
}

std::int64_t WebRTCFeed::maxBitrate() const {
  const auto& stored = maxBitrates_.get();
  auto found = stored.find(codec());
  return found == stored.end() ? Defaults::maxBitrate : found->second;
}

void WebRTCFeed::setMaxBitrate(std::int64_t megabits) {
  // The comparison is with the effective value, so picking the default for a codec that has no
  // entry returns here and stores nothing.
  if (megabits == maxBitrate()) return;
  auto stored = maxBitrates_.get();
  stored[codec()] = megabits;
  maxBitrates_.set(std::move(stored));
  write(maxBitrateKey(codec()), megabits);
  if (auto redozo = this->redozo()) redozo->setMaxBitrate(bitsPerSecond(megabits));
  log_->info("WebRTC {} at most {} Mbit/s", rawValue(codec()), megabits);
}

void WebRTCFeed::applyPreset(WebRTCCodec codec, std::int64_t maxBitrate, std::int64_t frameRate, bool lowestLatency) {
  if (codec == this->codec()) {
    setMaxBitrate(maxBitrate);
  } else {
    // setMaxBitrate would change the current codec's entry, so the new codec's ceiling is stored
    // by hand. This must come before setCodec, which reads that entry and pushes it to the redozo.
    auto stored = maxBitrates_.get();
    stored[codec] = maxBitrate;
    maxBitrates_.set(std::move(stored));
    write(maxBitrateKey(codec), maxBitrate);
    setCodec(codec);
  }
  setFrameRate(frameRate);
  setLowestLatency(lowestLatency);
}

void WebRTCFeed::resetToDefaults() {
  for (WebRTCCodec codec : kWebRTCCodecs)
    if (defaults_) defaults_->remove(maxBitrateKey(codec));
  // The map is emptied before setCodec, which pushes the ceiling it finds there. If the codec is
  // already the default, setCodec would return early and push nothing, hence the direct
  // setMaxBitrate call below.
  maxBitrates_.set({});
  if (codec() != Defaults::codec)
    setCodec(Defaults::codec);
  else if (auto redozo = this->redozo())
    redozo->setMaxBitrate(bitsPerSecond(Defaults::maxBitrate));
  setFrameRate(Defaults::frameRate);
  setLowestLatency(Defaults::lowestLatency);
  setRetina(Defaults::retina);
  log_->info("WebRTC settings back to their defaults");
}

bool WebRTCFeed::isAtDefaults() const {
  // Ceilings of all codecs count, not just the current one's. An entry that happens to equal the
  // default is treated like a missing one.
  for (const auto& [codec, megabits] : maxBitrates())
    if (megabits != Defaults::maxBitrate) return false;
  return codec() == Defaults::codec && frameRate() == Defaults::frameRate &&
         lowestLatency() == Defaults::lowestLatency && retina() == Defaults::retina;
}

void WebRTCFeed::setViewerLimits(std::optional<std::int64_t> frameRate, std::optional<std::int64_t> maxBitrate,
                                 const std::string& device, const std::string& name) {
  auto limits = viewerLimits();
  auto found = limits.find(device);
  // The name is part of the comparison, so a device that has been renamed is saved again even with
  // the same numbers.
  if (found != limits.end() && found->second == ViewerLimits{name, frameRate, maxBitrate}) return;
  std::optional<ViewerLimits> entry;
  if (frameRate || maxBitrate) entry = ViewerLimits{name, frameRate, maxBitrate};
  if (entry)
    limits[device] = *entry;
  else
    limits.erase(device);
  viewerLimits_.set(limits);
  std::optional<WebRTCViewerLimits> stored;
  {
    // The lock covers the table alone and is gone before the file is written, so an offer looking
    // up its limits doesn't wait for the disk. Updating the table before the push means an offer
    // made in between already gets the new limits.
    std::lock_guard lock(limitsMutex_);
    if (entry) {
      stored = entry->redozoLimits();
      limitsTable_[device] = *stored;
    } else {
      limitsTable_.erase(device);
    }
  }
  if (limitsStore_) limitsStore_->save(limits);
  log_->info("{} set to {}, {}", log::priv(name), frameRate ? std::to_string(*frameRate) + " fps" : "everyone's frame rate",
             maxBitrate ? std::to_string(*maxBitrate) + " Mbit/s" : "everyone's bit rate");
  spawn(pushViewerLimits(device, stored), "WebRTC viewer limits");
}

// No device, or a device without an entry, gives nullopt. The entry is copied out while the lock
// is held, because setViewerLimits may erase it right afterwards.
std::optional<WebRTCViewerLimits> WebRTCFeed::limitsFor(const std::optional<std::string>& device) const {
  if (!device) return std::nullopt;
  std::lock_guard lock(limitsMutex_);
  auto found = limitsTable_.find(*device);
  if (found == limitsTable_.end()) return std::nullopt;
  return found->second;
}

Task<void> WebRTCFeed::pushViewerLimits(std::string device, std::optional<WebRTCViewerLimits> limits) {
  auto self = shared_from_this();
  auto redozo = self->redozo();
  if (!redozo) co_return;
  // An absent limits value is passed on too, which is how cleared limits reach viewers already
  // connected. A viewer that reported no device never matches.
  for (const auto& summary : co_await clientSummaries())
    if (summary.device == device && summary.usesWebRTC) redozo->setLimits(limits, summary.id);
  // The identifiers are copied first because recapture replaces running_ while this loop is
  // suspended. For each display the device rate is refreshed before recapture, since
  // captureConfiguration reads it.
  std::vector<Uuid> displays;
  for (const auto& [display, running] : running()) displays.push_back(display);
  for (const Uuid& display : displays) {
    co_await updateDeviceFrameRate(display);
    co_await recapture(display);
  }
}

Task<void> WebRTCFeed::start() {
  auto self = shared_from_this();
  const Executor main = env_.mainActor.executor();
  if (isEnabled()) {
    if (!redozo()) {
      // Setters push into an existing redozo only, so whatever was changed while WebRTC was off is
      // collected here. The stored ceiling is in Mbit/s and needs converting; the other two
      // bitrates are passed as they are.
      WebRTCRedozoSettings settings;
      settings.codec = codec();
      settings.minBitrate = kMinBitrate;
      settings.startBitrate = kStartBitrate;
      settings.maxBitrate = bitsPerSecond(maxBitrate());
      settings.maxFrameRate = frameRate();
      settings.lowestLatency = lowestLatency();
      auto redozo = WebRTCRedozo::create(env_, settings, makeFactory_);
      redozo_.set(redozo);
      // The engine's start (GStreamer reads its plugin registry, seconds where it has no cache yet) happens now,
      // off the server's strand, rather than at the first offer, which a viewer waits for.
      asio::post(env_.pool.executor(), [redozo] { redozo->prepare(); });
      // The feed owns the adapter, so a strong pointer back would form a cycle and neither would
      // be freed. Once the feed is gone, the lookup answers no limits.
      adapter_.set(std::make_shared<WebRTCSignalingAdapter>(
          redozo, [weak = std::weak_ptr<WebRTCFeed>(self)](const std::optional<std::string>& device) {
            auto feed = weak.lock();
            return feed ? feed->limitsFor(device) : std::nullopt;
          }));
    }
    // Copied while still on the main actor, since adapter_ must not be read from the server's
    // executor.
    auto adapter = self->adapter();
    co_await resumeOn(server_->executor());
    server_->setWebRTC(adapter);
    co_await resumeOn(main);
    log_->info("WebRTC on");
  } else {
    // The server loses the adapter first, so no new offer reaches the redozo while the displays
    // and peers are being shut down. The redozo is dropped last because stopAll still needs it.
    co_await resumeOn(server_->executor());
    server_->setWebRTC(nullptr);
    co_await resumeOn(main);
    stopAll();
    redozo_.set(nullptr);
    adapter_.set(nullptr);
    log_->info("WebRTC off");
  }
}

void WebRTCFeed::stopAll() {
  std::vector<Uuid> displays;
  // stopDisplay replaces running_, so the loop that calls it works from a copy of the identifiers.
  for (const auto& [display, running] : running()) displays.push_back(display);
  for (const Uuid& display : displays) stopDisplay(display);
  if (auto redozo = this->redozo()) redozo->stopAll();
}

// Counts on the server's executor and returns to the main actor with the result. The number is a
// snapshot: viewers may have come or gone by the time the caller sees it. The local shared_ptr
// keeps the feed alive across both hops.
Task<int> WebRTCFeed::webRTCWatchers(Uuid display) {
  auto self = shared_from_this();
  co_await resumeOn(server_->executor());
  const int count = server_->codecWatcherCount(display, JXProtocol::codecWebRTC);
  co_await resumeOn(env_.mainActor.executor());
  co_return count;
}

Task<std::vector<ClientSummary>> WebRTCFeed::clientSummaries() {
  auto self = shared_from_this();
  co_await resumeOn(server_->executor());
  auto summaries = server_->clientSummaries();
  co_await resumeOn(env_.mainActor.executor());
  co_return summaries;
}

Task<void> WebRTCFeed::refreshDisplay(Uuid display) {
  auto self = shared_from_this();
  auto redozo = self->redozo();
  if (!redozo) co_return;
  int watchers = co_await webRTCWatchers(display);
  // Must precede recapture and startDisplay, which both derive their capture rate from
  // deviceFrameRates().
  co_await updateDeviceFrameRate(display);
  if (watchers <= 0) {
    // The count may be stale: a viewer that began to watch since would be left on a track nothing feeds. So count
    // again where the offers are made, and forget the display's source only while nobody watches.
    co_await resumeOn(server_->executor());
    watchers = server_->codecWatcherCount(display, JXProtocol::codecWebRTC);
    if (watchers <= 0) redozo->removeVideoSource(display);
    co_await resumeOn(env_.mainActor.executor());
    // If the second count found a viewer, control falls through, and the display is recaptured or
    // started as for any watched one.
    if (watchers <= 0) {
      stopDisplay(display);
      co_return;
    }
  }
  if (running().contains(display))
    co_await recapture(display);
  else
    co_await startDisplay(display, redozo);
}

Task<void> WebRTCFeed::updateDeviceFrameRate(Uuid display) {
  auto self = shared_from_this();
  const auto summaries = co_await clientSummaries();
  // The highest limit among this display's WebRTC viewers wins: devices limited to 24 and 48 fps
  // give 48. Viewers without a frame rate limit add nothing, and if none has one the display's
  // entry is erased, leaving the general rate in force.
  std::optional<std::int64_t> highest;
  const auto& limits = viewerLimits();
  for (const auto& summary : summaries) {
    if (summary.watching != display || !summary.usesWebRTC || !summary.device) continue;
    auto found = limits.find(*summary.device);
    if (found == limits.end() || !found->second.frameRate) continue;
    highest = std::max(highest.value_or(*found->second.frameRate), *found->second.frameRate);
  }
  auto rates = deviceFrameRates();
  if (highest)
    rates[display] = *highest;
  else
    rates.erase(display);
  deviceFrameRates_.set(std::move(rates));
}

// Picks the capture for one display. The wanted rate is the larger of the general and device
// rates, capped by the refresh rate: 30 and 60 on a 50 Hz display give 50. If the JPEG stream runs
// at 30, that calls for a separate NV12 capture at 50 with the JPEG resolution; if it already runs
// at 60, its configuration is returned unchanged. Native capture always gets its own
// configuration.
CaptureConfiguration WebRTCFeed::captureConfiguration(const Uuid& display) const {
  const CaptureConfiguration jpeg = jpegCapture_(display);
  const std::int64_t refresh = refreshRate_(display);
  std::int64_t rate = frameRate();
  const auto& rates = deviceFrameRates();
  if (auto found = rates.find(display); found != rates.end())
    rate = std::max(rate, found->second);
  else
    rate = std::max<std::int64_t>(rate, 0);
  rate = std::min(rate, refresh);
  if (jpeg.frameRate < rate || capturesNative()) {
    CaptureConfiguration own;
    own.frameRate = rate;
    own.resolution = capturesNative() ? CaptureConfiguration::Resolution::native : jpeg.resolution;
    own.showsCursor = jpeg.showsCursor;
    own.pixelFormat = media::PixelFormat::nv12;
    return own;
  }
  return jpeg;
}

Task<void> WebRTCFeed::startDisplay(Uuid display, std::shared_ptr<WebRTCRedozo> redozo) {
  auto self = shared_from_this();
  const CaptureConfiguration configuration = captureConfiguration(display);
  auto acquired = co_await captures_->acquire(display, configuration);
  if (!acquired) {
    log_->error("could not capture {} for WebRTC: {}", display.string(), acquired.error().localizedDescription());
    // Its viewers are told, rather than left waiting for a picture (and blaming WebRTC for it).
    co_await resumeOn(server_->executor());
    server_->endUnstreamableWatching(display, JXProtocol::codecWebRTC);
    co_await resumeOn(env_.mainActor.executor());
    co_return;
  }
  // Another task may have started this display while the acquire was suspended. That one stays,
  // and the capture acquired here is given back.
  if (running().contains(display)) {
    captures_->release(display, configuration);
    co_return;
  }
  const int watchers = co_await webRTCWatchers(display);
  // Counting the watchers suspended again, so running() is checked once more. From here to
  // running_.set nothing suspends, which keeps a second task on the main actor from adding the
  // same display in between.
  auto source = watchers > 0 && !running().contains(display) ? redozo->videoSource(display) : nullptr;
  if (!source) {
    captures_->release(display, configuration);
    co_return;
  }
  auto sink = std::make_shared<WebRTCCaptureSink>(source);
  (*acquired)->addSink(sink);
  auto running = this->running();
  running[display] = Running{*acquired, configuration, sink};
  running_.set(std::move(running));
  log_->info("sending display {} over WebRTC at {} fps", display.string(), configuration.frameRate);
}

Task<void> WebRTCFeed::recapture(Uuid display) {
  auto self = shared_from_this();
  auto found = running().find(display);
  if (found == running().end()) co_return;
  // A copy, because running_ can be replaced during the acquire below and a reference into it
  // would dangle.
  const Running entry = found->second;
  const CaptureConfiguration configuration = captureConfiguration(display);
  if (configuration == entry.configuration) co_return;
  auto acquired = co_await captures_->acquire(display, configuration);
  // On failure the display keeps its old capture and entry, so viewers go on receiving frames at
  // the former configuration.
  if (!acquired) {
    log_->error("could not recapture {} for WebRTC: {}", display.string(), acquired.error().localizedDescription());
    co_return;
  }
  auto now = running().find(display);
  // Comparing the capture pointer catches a display that was stopped, or moved to another capture,
  // during the acquire. The entry copied above is then out of date, and just the new acquisition
  // is released.
  if (now == running().end() || now->second.capture != entry.capture) {
    captures_->release(display, configuration);
    co_return;
  }
  (*acquired)->addSink(entry.sink);
  // The sink joins the new capture before it leaves the old one, so the source isn't left without
  // a feed. Reusing the same sink keeps the same video source, and the viewers' tracks carry on.
  entry.capture->removeSink(entry.sink);
  captures_->release(display, entry.configuration);
  auto running = this->running();
  running[display] = Running{*acquired, configuration, entry.sink};
  running_.set(std::move(running));
  log_->info("display {} now captured at {} fps for WebRTC", display.string(), configuration.frameRate);
}

Task<void> WebRTCFeed::recaptureAll() {
  auto self = shared_from_this();
  std::vector<Uuid> displays;
  for (const auto& [display, running] : running()) displays.push_back(display);
  for (const Uuid& display : displays) co_await recapture(display);
}

void WebRTCFeed::stopDisplay(const Uuid& display) {
  auto running = this->running();
  auto found = running.find(display);
  if (found == running.end()) return;
  // Copied before the erase, which destroys the element. The copy also keeps the configuration
  // used at acquire time, which the release must match even if the settings have changed since.
  const Running entry = found->second;
  running.erase(found);
  running_.set(std::move(running));
  entry.capture->removeSink(entry.sink);
  captures_->release(display, entry.configuration);
  if (auto redozo = this->redozo()) redozo->removeVideoSource(display);
  log_->info("stopped sending display {} over WebRTC", display.string());
}

}  // namespace jx
