/*
 * Keeps one running stream for each watched pair of display and feed, and holds the stream
 * settings. refresh compares the server's watchers with streams_ and starts or stops streams to
 * match; a setter stores its value and then either updates what running encoders read or has
 * reconfigure move streams to another capture. A successful acquire is paired with one release
 * under the same configuration, which is why each Stream remembers its own. Other work can run at
 * each co_await, so start and reconfigure look at streams_ again after waiting and change it
 * without suspending in between.
 */
#include "capture/StreamCoordinator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace jx {

namespace {

// Converts 20 to 20,000,000. An empty value stays empty, meaning no ceiling, which is different
// from a ceiling of 0.
std::optional<std::int64_t> bitsPerSecond(std::optional<std::int64_t> megabitsPerSecond) {
  if (!megabitsPerSecond) return std::nullopt;
  // Only the offered values arrive here; an absurd one is held at the largest rate there is rather than wrapped.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  return std::clamp<std::int64_t>(*megabitsPerSecond, -limit, limit) * 1'000'000;
}

std::string rateText(std::optional<std::int64_t> megabitsPerSecond, const char* none) {
  return megabitsPerSecond ? std::to_string(*megabitsPerSecond) + " Mbit/s" : std::string(none);
}

// Gives 59 for 59.94, and 60 for a rate that is not finite. The clamp comes before the cast
// because converting a double outside the integer's range is undefined.
std::int64_t truncatedRate(double rate) {
  if (!std::isfinite(rate)) return 60;
  return static_cast<std::int64_t>(std::clamp(std::trunc(rate), -1e9, 1e9));
}

}  // namespace

// Wraps both encoder types behind one result, with their errors reduced to text. The JPEG maker
// keeps a reference to the clock, so the clock must outlive the makers and the encoders they make.
StreamEncoderMakers StreamEncoderMakers::standard(const Clock& clock) {
  StreamEncoderMakers makers;
  makers.jpeg = [&clock](std::int64_t width, std::int64_t height, const JPEGSettings& settings,
                         JPEGEncoder::MaxBitrate ceiling) -> Made {
    auto made = JPEGEncoder::create(width, height, settings, std::move(ceiling), clock);
    if (!made) return Unexpected(made.error().description());
    return std::shared_ptr<FrameEncoder>(std::move(*made));
  };
  makers.video = [](FrameHeader::Codec codec, std::int64_t width, std::int64_t height,
                    const VideoEncoderSettings& settings, VideoEncoder::LiveSettings live) -> Made {
    auto made = VideoEncoder::create(codec, width, height, settings, std::move(live));
    if (!made) return Unexpected(made.error().description());
    return std::shared_ptr<FrameEncoder>(std::move(*made));
  };
  return makers;
}

std::size_t StreamCoordinator::KeyHash::operator()(const Key& key) const noexcept {
  const std::size_t seed = std::hash<Uuid>{}(key.display);
  // Mixes in the feed so that the feeds of one display get different hashes. Both fields come from
  // the key, so equal keys hash alike.
  return seed ^ (std::hash<std::string_view>{}(rawValue(key.feed)) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

std::shared_ptr<StreamCoordinator> StreamCoordinator::create(Environment& env,
                                                             std::shared_ptr<ViewerServerServices> server,
                                                             std::shared_ptr<CaptureController> captures,
                                                             VirtualDisplayManager& manager, ScreenDirectory* screens,
                                                             SettingsStore* defaults) {
  return create(env, std::move(server), std::move(captures), manager, screens, defaults,
                StreamEncoderMakers::standard(env.clock));
}

std::shared_ptr<StreamCoordinator> StreamCoordinator::create(Environment& env,
                                                             std::shared_ptr<ViewerServerServices> server,
                                                             std::shared_ptr<CaptureController> captures,
                                                             VirtualDisplayManager& manager, ScreenDirectory* screens,
                                                             SettingsStore* defaults, StreamEncoderMakers encoders) {
  return std::make_shared<StreamCoordinator>(Private{}, env, std::move(server), std::move(captures), manager, screens,
                                             defaults, std::move(encoders));
}

StreamCoordinator::StreamCoordinator(Private, Environment& env, std::shared_ptr<ViewerServerServices> server,
                                     std::shared_ptr<CaptureController> captures, VirtualDisplayManager& manager,
                                     ScreenDirectory* screens, SettingsStore* defaults, StreamEncoderMakers encoders)
    : env_(env),
      server_(std::move(server)),
      captures_(std::move(captures)),
      manager_(manager),
      screens_(screens),
      defaults_(defaults),
      encoders_(std::move(encoders)),
      log_(log::logger("coordinator")),
      jpegCeiling_(std::make_shared<LockedValue<std::optional<std::int64_t>>>()) {
  loadSettings();
}

// Runs in the constructor and fills the values directly. The setters would write them back to the
// store and call shared_from_this, which throws before a shared_ptr owns the object.
void StreamCoordinator::loadSettings() {
  // A missing store, a missing key and a value outside its list all read as the default.
  auto stored = [this](std::string_view key, std::span<const std::int64_t> choices) -> std::optional<std::int64_t> {
    return defaults_ ? defaults_->allowedNumber(key, choices) : std::nullopt;
  };
  auto jpeg = jpegSettings_.get();
  jpeg.maxFrameRate = stored(kJPEGFrameRateKey, jpegFrameRates).value_or(kDefaultJPEGFrameRate);
  jpegSettings_.set(jpeg);

  storedJPEGMaxBitrate_.set(stored(kJPEGMaxBitrateKey, jpegBitrates));
  jpegCeiling_->set(bitsPerSecond(storedJPEGMaxBitrate_.get()));

  storedReceiverFrameRate_.set(stored(kReceiverFrameRateKey, receiverFrameRates).value_or(kDefaultReceiverFrameRate));
  storedReceiverMaxBitrate_.set(stored(kReceiverMaxBitrateKey, receiverBitrates));
}

void StreamCoordinator::write(std::string_view key, std::int64_t value) {
  if (defaults_) defaults_->set(key, value);
}

// The saved configuration wins over the screen list, and 60 is used when neither knows the
// display.
std::int64_t StreamCoordinator::displayRefreshRate(const Uuid& display) const {
  if (auto saved = manager_.configuration(display)) return truncatedRate(saved->refreshRate);
  if (screens_)
    if (auto screen = screens_->screenWithID(display)) return truncatedRate(screen->refreshRate);
  return 60;
}

// Works out the capture a feed should have under the current settings. The result also serves as a
// key: it is passed to acquire and release, and reconfigure compares it to decide whether a stream
// has to move, so it should depend on nothing but settings and display state.
CaptureConfiguration StreamCoordinator::captureConfiguration(const Uuid& display, StreamFeed feed) const {
  const std::int64_t refreshRate = displayRefreshRate(display);
  CaptureConfiguration configuration;
  configuration.showsCursor = true;
  switch (feed) {
    case StreamFeed::jpeg:
    case StreamFeed::mjpeg: {
      const auto& settings = feed == StreamFeed::jpeg ? jpegSettings_.get() : mjpegSettings_.get();
      configuration.frameRate = std::min(settings.maxFrameRate, refreshRate);
      configuration.pixelFormat = media::PixelFormat::bgra;
      configuration.resolution = CaptureConfiguration::Resolution::logical;
      break;
    }
    case StreamFeed::h264:
    case StreamFeed::hevc: {
      // The feed is not captured faster than the display refreshes: a chosen 60 on a 59.94 Hz
      // display gives 59, and a chosen 30 stays 30.
      configuration.frameRate = std::min(storedReceiverFrameRate_.get(), refreshRate);
      configuration.pixelFormat = media::PixelFormat::nv12;
      // A display missing from the screen directory, or a coordinator without a directory, is
      // captured at native size; the Retina setting matters for listed screens alone.
      const bool isScreen = screens_ && screens_->screenWithID(display).has_value();
      configuration.resolution = !isScreen || screensRetina_.get() ? CaptureConfiguration::Resolution::native
                                                                   : CaptureConfiguration::Resolution::logical;
      break;
    }
  }
  return configuration;
}

// The frame rate comes from the caller, not from the stored choice, so the encoder is told the
// rate of its capture after the display's limit was applied.
VideoEncoderSettings StreamCoordinator::videoEncoderSettings(std::int64_t frameRate) const {
  VideoEncoderSettings settings = encoderSettings_.get();
  settings.frameRate = frameRate;
  settings.maxBitrate = bitsPerSecond(storedReceiverMaxBitrate_.get());
  return settings;
}

// The high rate is offered when a saved display can reach it, and also when it is already the
// chosen one, so the current choice does not vanish from the list after such a display is deleted.
std::vector<std::int64_t> StreamCoordinator::receiverFrameRateChoices() const {
  std::vector<std::int64_t> choices(kStreamFrameRates.begin(), kStreamFrameRates.end());
  const auto& saved = manager_.configurations();
  const bool savedAtHighRate = std::any_of(saved.begin(), saved.end(), [](const VirtualDisplayConfiguration& display) {
    return display.refreshRate >= kHighStreamFrameRate;
  });
  if (storedReceiverFrameRate_.get() >= kHighStreamFrameRate || savedAtHighRate)
    choices.push_back(kHighStreamFrameRate);
  return choices;
}

// The factories capture copies and shared values rather than the coordinator, so a streamer can
// call one later without keeping the coordinator alive.
DisplayStreamer::MakeEncoder StreamCoordinator::encoderFactory(
    StreamFeed feed, const std::shared_ptr<LockedValue<VideoEncoderSettings>>& encoding) const {
  switch (feed) {
    case StreamFeed::jpeg:
      // The settings of the moment the stream starts; the ceiling as it is at each frame.
      return [makeJPEG = encoders_.jpeg, settings = jpegSettings_.get(), ceiling = jpegCeiling_](std::int64_t width,
                                                                                                 std::int64_t height) {
        return makeJPEG(width, height, settings, [ceiling] { return ceiling->get(); });
      };
    // This feed has no ceiling, so the JPEG rate control stays at the top quality and skips
    // nothing.
    case StreamFeed::mjpeg:
      return [makeJPEG = encoders_.jpeg, settings = mjpegSettings_.get()](std::int64_t width, std::int64_t height) {
        return makeJPEG(width, height, settings, [] { return std::optional<std::int64_t>(); });
      };
    case StreamFeed::h264:
    case StreamFeed::hevc:
      // The new encoder starts from the current settings and also gets a function to read them
      // again. That function and the Stream share one object, which is how later changes reach a
      // running encoder.
      return
          [makeVideo = encoders_.video, codec = headerCodec(feed), encoding](std::int64_t width, std::int64_t height) {
            return makeVideo(codec, width, height, encoding->get(), [encoding] { return encoding->get(); });
          };
  }
  return {};
}

// Brings the streams of one display in line with its watchers, feed by feed. It can be called
// after any change of watchers, since stop ignores a key that is not running.
Task<void> StreamCoordinator::refresh(Uuid display) {
  auto self = shared_from_this();
  for (StreamFeed feed : allStreamFeeds) {
    const Key key{display, feed};
    const bool watched = !(co_await server_->watchers(display, feed)).empty();
    if (!watched) {
      stop(key);
      continue;
    }
    // Looked up after the wait for the watchers, because the map may have been replaced during it.
    // A viewer joining a running H.264 or HEVC stream can decode nothing before a key frame, hence
    // the request.
    auto running = streams_.get().find(key);
    if (running != streams_.get().end())
      running->second.streamer->requestKeyframe();
    else
      co_await start(key);
  }
}

void StreamCoordinator::requestKeyframe(const Uuid& display, StreamFeed feed) {
  auto running = streams_.get().find(Key{display, feed});
  if (running != streams_.get().end()) running->second.streamer->requestKeyframe();
}

// Nothing is entered in streams_ until the end, so two starts of one key can overlap. The first to
// finish keeps the stream and the other gives its capture back.
Task<void> StreamCoordinator::start(Key key) {
  auto self = shared_from_this();
  if (streams_.get().contains(key)) co_return;
  const CaptureConfiguration configuration = captureConfiguration(key.display, key.feed);
  std::shared_ptr<LockedValue<VideoEncoderSettings>> encoding;
  if (key.feed == StreamFeed::h264 || key.feed == StreamFeed::hevc)
    encoding = std::make_shared<LockedValue<VideoEncoderSettings>>(videoEncoderSettings(configuration.frameRate));
  auto makeEncoder = encoderFactory(key.feed, encoding);

  // From here on a successful result has to end either in a Stream or in a release; a new early
  // return needs its own release.
  auto acquired = co_await captures_->acquire(key.display, configuration);
  if (!acquired) {
    const std::string description = acquired.error().localizedDescription();
    lastError.set("Streaming: " + description);
    log_->error("could not start streaming {} as {}: {}", key.display.string(), rawValue(key.feed), description);
    // Its watchers would wait for a picture for good.
    co_await server_->cannotStream(key.display, key.feed);
    co_return;
  }
  // Another start of the same key may have finished while this one waited.
  if (streams_.get().contains(key)) {
    captures_->release(key.display, configuration);
    co_return;
  }
  // The last watcher may have left while the capture was starting, and a stream with no watcher
  // would run until the next refresh.
  if ((co_await server_->watchers(key.display, key.feed)).empty()) {
    captures_->release(key.display, configuration);
    co_return;
  }
  // Asking for the watchers suspended once more, so the earlier check no longer holds. Nothing
  // below suspends before the stream is entered, so this check does.
  if (streams_.get().contains(key)) {
    captures_->release(key.display, configuration);
    co_return;
  }
  auto streamer =
      DisplayStreamer::create(env_, key.display, key.feed, std::move(*acquired), server_, std::move(makeEncoder));
  streamer->start();
  // The map is changed in a copy and assigned back whole, here as in stop and reconfigure, so
  // observers see complete states.
  auto streams = streams_.get();
  streams[key] = Stream{std::move(streamer), configuration, std::move(encoding)};
  streams_.assign(std::move(streams));
  publishActiveDisplays();
  if (lastError.get()) lastError.set(std::nullopt);
  log_->info("streaming display {} as {} at {} fps", key.display.string(), rawValue(key.feed), configuration.frameRate);
}

// Does nothing for a key that is not running, and does not suspend. The key must not refer into
// streams_, as it is still used after the map has been replaced.
void StreamCoordinator::stop(const Key& key) {
  auto streams = streams_.get();
  auto found = streams.find(key);
  if (found == streams.end()) return;
  // Moved out so that the streamer and the configuration outlive the map entry. The streamer is
  // stopped before its capture is released.
  Stream stream = std::move(found->second);
  streams.erase(found);
  streams_.assign(std::move(streams));
  stream.streamer->stop();
  captures_->release(key.display, stream.captureConfiguration);
  publishActiveDisplays();
  log_->info("stopped streaming display {} as {}", key.display.string(), rawValue(key.feed));
}

void StreamCoordinator::stopAll() {
  // The keys are copied first because stop replaces the map that a direct loop would be walking.
  std::vector<Key> keys;
  for (const auto& [key, stream] : streams_.get()) keys.push_back(key);
  for (const Key& key : keys) stop(key);
}

void StreamCoordinator::publishActiveDisplays() {
  // A set, so a display streamed as both jpeg and hevc appears once and stays until its last feed
  // stops.
  std::set<Uuid> displays;
  for (const auto& [key, stream] : streams_.get()) displays.insert(key.display);
  activeDisplays_.set(std::move(displays));
}

// Moves the running streams of a feed to the capture their settings now call for, without stopping
// them. The new capture is acquired before the old one is released; if that fails, the stream
// stays on the old one.
Task<void> StreamCoordinator::reconfigure(StreamFeed feed) {
  auto self = shared_from_this();
  // Looping over a copy keeps the iteration valid while other work replaces the map during a wait.
  // It also keeps the state before the wait for comparison.
  const Streams snapshot = streams_.get();
  for (const auto& [key, before] : snapshot) {
    if (key.feed != feed) continue;
    const CaptureConfiguration wanted = captureConfiguration(key.display, feed);
    // A changed setting need not change the capture: going from 60 to 30 on a 30 Hz display gives
    // 30 both times.
    if (wanted == before.captureConfiguration) continue;
    auto acquired = co_await captures_->acquire(key.display, wanted);
    if (!acquired) {
      log_->error("could not move {} to a {} fps capture for {}: {}", key.display.string(), wanted.frameRate,
                  rawValue(feed), acquired.error().localizedDescription());
      continue;
    }
    // The stream may have stopped, been replaced or moved while the capture started.
    auto now = streams_.get().find(key);
    // The same streamer with another configuration means that an overlapping reconfigure has
    // already moved it. Going on would release the old capture a second time.
    if (now == streams_.get().end() || now->second.streamer != before.streamer ||
        now->second.captureConfiguration != before.captureConfiguration) {
      captures_->release(key.display, wanted);
      continue;
    }
    // Set before the move, so an encoder made for the new capture starts with the new rate. JPEG
    // streams have no such settings to update.
    if (before.encoding) before.encoding->set(videoEncoderSettings(wanted.frameRate));
    before.streamer->move(std::move(*acquired));
    // Uses the old configuration, since it is the old capture's use that ends here; the new one is
    // stored just below for a later release.
    captures_->release(key.display, before.captureConfiguration);
    auto streams = streams_.get();
    streams[key] = Stream{before.streamer, wanted, before.encoding};
    streams_.assign(std::move(streams));
    log_->info("display {} now sent as {} at {} fps", key.display.string(), rawValue(feed), wanted.frameRate);
  }
}

// Lets the setters return at once. Each pass works out the wanted capture when it runs, so after
// two quick changes it uses the newest values. As parameters, the coordinator and the feeds live
// as long as the coroutine does.
void StreamCoordinator::reconfigureLater(std::vector<StreamFeed> feeds) {
  spawnDetached(
      env_.mainActor.executor(),
      [](std::shared_ptr<StreamCoordinator> self, std::vector<StreamFeed> feeds) -> Task<void> {
        for (StreamFeed feed : feeds) co_await self->reconfigure(feed);
      }(shared_from_this(), std::move(feeds)),
      "stream reconfigure");
}

void StreamCoordinator::setJPEGStreamFrameRate(std::int64_t framesPerSecond) {
  auto settings = jpegSettings_.get();
  if (settings.maxFrameRate == framesPerSecond) return;
  settings.maxFrameRate = framesPerSecond;
  // Stored before the reconfigure is queued, because captureConfiguration reads the rate from
  // here.
  jpegSettings_.set(settings);
  write(kJPEGFrameRateKey, framesPerSecond);
  log_->info("JPEG at {} fps", framesPerSecond);
  reconfigureLater({StreamFeed::jpeg});
}

void StreamCoordinator::setJPEGStreamMaxBitrate(std::optional<std::int64_t> megabitsPerSecond) {
  if (storedJPEGMaxBitrate_.get() == megabitsPerSecond) return;
  storedJPEGMaxBitrate_.set(megabitsPerSecond);
  // The store takes a number, so having no ceiling is written as 0.
  write(kJPEGMaxBitrateKey, megabitsPerSecond.value_or(0));
  log_->info("JPEG at most {}", rateText(megabitsPerSecond, "any bit rate"));
  // No stream has to move: running JPEG encoders share this value and read it for each picture, so
  // the new ceiling applies from the next one.
  jpegCeiling_->set(bitsPerSecond(megabitsPerSecond));
}

void StreamCoordinator::restoreJPEGDefaults() {
  setJPEGStreamFrameRate(kDefaultJPEGFrameRate);
  setJPEGStreamMaxBitrate(std::nullopt);
}

void StreamCoordinator::setReceiverStreamFrameRate(std::int64_t framesPerSecond) {
  if (storedReceiverFrameRate_.get() == framesPerSecond) return;
  storedReceiverFrameRate_.set(framesPerSecond);
  write(kReceiverFrameRateKey, framesPerSecond);
  log_->info("Receiver app at {} fps", framesPerSecond);
  // One stored rate serves both video feeds, so both are checked.
  reconfigureLater({StreamFeed::h264, StreamFeed::hevc});
}

void StreamCoordinator::setReceiverStreamMaxBitrate(std::optional<std::int64_t> megabitsPerSecond) {
  if (storedReceiverMaxBitrate_.get() == megabitsPerSecond) return;
  storedReceiverMaxBitrate_.set(megabitsPerSecond);
  write(kReceiverMaxBitrateKey, megabitsPerSecond.value_or(0));
  log_->info("Receiver app at most {}", rateText(megabitsPerSecond, "the automatic bit rate"));
  const auto ceiling = bitsPerSecond(megabitsPerSecond);
  // Each video stream has its own settings object, so each is updated in place. Only the ceiling
  // is touched, because the frame rates can differ between displays. Streams started later pick it
  // up through videoEncoderSettings.
  for (const auto& [key, stream] : streams_.get())
    if (stream.encoding)
      stream.encoding->change([&](VideoEncoderSettings& settings) { settings.maxBitrate = ceiling; });
}

// Not written to the store. Streams of displays outside the screen directory work out the same
// configuration as before, so reconfigure passes over them.
void StreamCoordinator::setScreensRetina(bool on) {
  if (!screensRetina_.set(on)) return;
  reconfigureLater({StreamFeed::h264, StreamFeed::hevc});
}

}  // namespace jx
