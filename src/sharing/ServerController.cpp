/*
 * Builds the parts of sharing on the main actor, holds the observed settings and passes each
 * change on to the part that uses it. Construction reads the stored settings first, then makes the
 * server and the feeds from them; the callbacks are connected once a shared pointer owns the
 * controller. A setter updates the observed value, stores it, and either calls a main-actor part
 * directly or queues work for the server's executor. Addresses, presets and the default checks are
 * computed from the current values on request, so they hold no state of their own.
 */
#include "sharing/ServerController.h"

#include <boost/asio/post.hpp>

#include <cmath>
#include <cstring>

#include "capture/VideoEncoder.h"
#include "core/AsciiCase.h"
#include "core/Log.h"
#include "platform/system/FileManager.h"
#include "platform/system/UserFolders.h"
#include "remote/DisplayBounds.h"
#include "webrtc/LowLatencyH264Encoder.h"

namespace jx {

namespace {

// What the user calls a stored file.
std::string storedFileLabel(const std::filesystem::path& path) {
  const std::pair<std::string_view, std::string_view> labels[] = {{DisplayStore::kFileName, "Saved displays"},
                                                                   {PairedDeviceStore::kFileName, "Paired devices"},
                                                                   {ViewerLimitsStore::kFileName, "Viewer limits"}};
  // Matches on the file name alone, whatever the folder; a file without a label is shown by its
  // own name.
  const std::string name = path.filename().string();
  for (const auto& [file, label] : labels)
    if (file == name) return std::string(label);
  return name;
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = asciiLowercase(text[0]);
  return text;
}

}  // namespace

// Makes one notice in two forms: `text` has a line for each file with reason and path, `brief` is
// a single sentence. Settings come first, then the data files in the order given. The list holds
// pointers into the arguments, which is valid because it does not outlive the call.
std::optional<KeptFilesNotice> keptFilesNotice(const std::optional<KeptFile>& settings,
                                               const std::vector<KeptFile>& data) {
  std::vector<std::pair<std::string, const KeptFile*>> files;
  if (settings) files.emplace_back("Settings", &*settings);
  for (const auto& file : data) files.emplace_back(storedFileLabel(file.path), &file);
  if (files.empty()) return std::nullopt;
  KeptFilesNotice notice;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [label, file] = files[i];
    // A nonzero error code is turned into the system's text for it; otherwise the error's own
    // message is shown.
    const std::string reason = file->error.code ? std::strerror(file->error.code) : file->error.message;
    notice.text += (i ? "\n" : "") + label + " could not be read (" + reason + "). " + file->path.string() +
                   " is left as it is, and changes made in this run are not saved to it.";
    // The first label keeps its capital and later ones are lowered. Three files give "Settings,
    // saved displays and paired devices"; with two, the second is also the last, so only " and "
    // joins them.
    const char* joint = i == 0 ? "" : i + 1 == files.size() ? " and " : ", ";
    notice.brief += joint + (i ? lowerFirst(label) : label);
  }
  notice.brief += " could not be read: changes are not saved in this run";
  return notice;
}

// Leading zeros are put back: 42 becomes "000042". The number must stay below 1,000,000, since a
// seventh digit would make 6 - pin.size() wrap round to a huge count.
std::string newPairingCode(SecureRandom& random) {
  std::string pin = std::to_string(random.uniform(1'000'000));
  return std::string(6 - pin.size(), '0') + pin;
}

HardwareEncoders HardwareEncoders::probe() {
  return {.hevc = VideoEncoder::hardwareHEVCAvailable(), .webRTCH264 = LowLatencyH264Encoder::hardwareAvailable()};
}

std::shared_ptr<ServerController> ServerController::create(Environment& env, SharingPlatform platform,
                                                            Options options) {
  // The last owner may be a task that ends on another executor: the teardown still runs on the main actor.
  auto* made = new ServerController(Private{}, env, std::move(platform), std::move(options));
  // The deleter refers to the main actor inside the environment, so the environment must outlive
  // the last owner, and any deletion that owner posts.
  std::shared_ptr<ServerController> controller(made, [&mainActor = env.mainActor](ServerController* gone) {
    if (mainActor.isCurrent()) {
      delete gone;
    } else {
      asio::post(mainActor.executor(), [gone] { delete gone; });
    }
  });
  controller->connectComponents();
  return controller;
}

ServerController::ServerController(Private, Environment& env, SharingPlatform platform, Options options)
    : env_(env), platform_(std::move(platform)), options_(std::move(options)), log_(log::logger("sharing")) {
  JX_ASSERT_ON_MAIN_ACTOR(env_.mainActor);
  // The display side first: what the rest shares.
  manager_ = VirtualDisplayManager::create(env_, platform_.bridge, platform_.displays);
  screens_ = std::make_shared<ScreenDirectory>(platform_.displays);
  captures_ = CaptureController::create(env_, *manager_, screens_.get(), platform_.captureService,
                                        platform_.captureAccess);

  addresses_.set(options_.lanAddresses());
  readSettings();
  // A flag shared with the display provider, so that the provider can see later changes without
  // holding the controller.
  screensShared_ = std::make_shared<ScreenSharing>(ScreenSharing{sharesScreens_.get()});

  // The order of these three matters: the server's configuration copies fileHub_ and the settings
  // read above, and both feeds are given the finished server_.
  makeFileReceiving();
  makeStreamServer();
  makeStreamFeeds();

  control_ = std::make_unique<RemoteControl>(env_, options_.eventPoster.value_or(platform_.eventPoster),
                                             platform_.pointerLocation,
                                             displayBounds(*manager_, screens_.get(), platform_.displays),
                                             options_.relaunch);
  if (platform_.cursorSource) pointerShapes_ = std::make_shared<PointerShapeWatcher>(env_, *platform_.cursorSource);
  if (options_.watchNetwork) pathMonitor_ = std::make_unique<net::NetworkPathMonitor>(env_.pool.makeStrand());
  // Every store has read its file by now.
  keptFilesNotice_ = jx::keptFilesNotice(env_.settings.keptFile(), env_.dataFolder.keptFiles());
}

// Received files: the receive folder, the ledger of unfinished ones and, outside tests, the hub.
void ServerController::makeFileReceiving() {
  const auto downloads = options_.downloadsFolder.value_or(downloadsFolder());
  // A test run stores its folder choice under a key of its own, so the user's choice stays
  // untouched.
  receiveFolder_ = ReceiveFolder::make(
      env_, downloads,
      std::make_shared<ReceiveFolderChoice>(
          env_.settings, std::string(env_.isTestRunner ? kReceiveFolderTestKey : kReceiveFolderKey)),
      options_.receiveFolder);
  ledger_ = std::make_shared<PartialFileLedger>(env_.settings, std::string(kPartialFilesKey));
  // In a test run fileHub_ stays null, which is why setReceivesFiles checks it before use.
  if (!env_.isTestRunner) {
    FileTransferHub::Options hub;
    hub.directory = downloads;
    hub.ledger = ledger_;
    hub.requestedPort = options_.ports.fileLink;
    fileHub_ = FileTransferHub::make(env_, std::move(hub));
  }
}

void ServerController::makeStreamServer() {
  StreamServer::Configuration configuration;
  configuration.fileHub = fileHub_;
  hardwareEncoders_ = options_.hardwareEncoders.value_or(HardwareEncoders::probe());
  configuration.hardwareHEVC = hardwareEncoders_.hevc;
  configuration.requestedHTTPPort = options_.ports.http;
  configuration.requestedWebSocketPort = options_.ports.webSocket;
  configuration.requestedSecureWebSocketPort = options_.ports.secureWebSocket;
  configuration.requestedSecureHTTPPort = options_.ports.secureHTTP;
  configuration.identityLabel = options_.identityLabel;
  configuration.advertise = options_.advertise;
  // A publisher made here is kept in options_, not just in the configuration: connectComponents
  // later follows its host name, and the destructor takes that handler away again.
  if (!options_.servicePublisher && options_.advertise && platform_.makeServicePublisher)
    options_.servicePublisher = platform_.makeServicePublisher();
  configuration.servicePublisher = options_.servicePublisher;
  configuration.lanAddresses = options_.lanAddresses;
  configuration.localHostName = options_.localHostName;
  if (options_.resourcesFolder) configuration.resourcesFolder = *options_.resourcesFolder;
  // A code given in the options wins over the random one.
  configuration.pin = options_.pin.value_or(newPairingCode(env_.random));
  // These four are only starting values. Later changes reach the server through the setters, which
  // push them.
  configuration.requiresPairing = requiresPairing_.get();
  configuration.lowestLatency = receiverLowestLatency_.get();
  configuration.receiverCodec = receiverCodec_.get();
  configuration.browserEncryption = encryptsBrowsers_.get();
  // The provider holds what it reads, never the controller.
  auto provider = [manager = manager_, screens = screens_, shared = screensShared_,
                   main = mainExecutor()]() -> Task<std::vector<DisplaySummary>> {
    // The display objects belong to the main actor, so the summaries are built there whatever
    // executor asks. The captures live in the lambda object and not in the coroutine's frame, so
    // the provider must stay alive until the task has finished.
    co_await resumeOn(main);
    co_return displaySummaries(*manager, screens.get(), shared->isOn);
  };
  server_ = StreamServer::make(env_, PairedDeviceStore(env_.dataFolder), std::move(provider), std::move(configuration));
}

// The stream coordinator (viewer apps, JPEG browsers, stream links) and WebRTC.
void ServerController::makeStreamFeeds() {
  SettingsStore* defaults = env_.isTestRunner ? nullptr : &env_.settings;
  coordinator_ = options_.encoders
                     ? StreamCoordinator::create(env_, server_, captures_, *manager_, screens_.get(), defaults,
                                                 *options_.encoders)
                     : StreamCoordinator::create(env_, server_, captures_, *manager_, screens_.get(), defaults);
  // Gives the coordinator the value read at start; after this only setScreensRetina passes changes
  // on.
  coordinator_->setScreensRetina(screensRetina_.get());

  // Under the test runner WebRTC reads and writes no settings and no limits file, and starts off.
  auto refreshRate = [coordinator = std::weak_ptr(coordinator_)](const Uuid& display) -> std::int64_t {
    // The coordinator is held weakly, so WebRTC's two uses of this function do not keep it alive.
    // Once it is gone, 60 stands in, the same fallback as in refreshRate.
    auto live = coordinator.lock();
    return live ? live->displayRefreshRate(display) : 60;
  };
  webRTC_ = WebRTCFeed::create(
      env_, server_, captures_,
      [refreshRate](const Uuid& display) { return browserJPEGCaptureConfiguration(refreshRate(display)); },
      refreshRate, defaults, env_.isTestRunner ? std::nullopt : std::optional(ViewerLimitsStore(env_.dataFolder)));
}

// What holds the controller weakly can only be installed once it is owned.
void ServerController::connectComponents() {
  // The control object belongs to the controller, so a strong pointer in its callback would form a
  // cycle and neither would ever be freed.
  control_->setOnStateChange([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->spawn(self->pushControlState(), "control state");
  });
  if (options_.servicePublisher) {
    options_.servicePublisher->followAnnouncedHostName(
        [weak = weak_from_this(), main = mainExecutor()](std::optional<std::string> name) {
          // The name may arrive on another thread, while announcedHostName_ belongs to the main
          // actor, so the change is posted there. The weak pointer is locked only when the posted
          // work runs, because the controller may go in between.
          asio::post(main, [weak, name = std::move(name)] {
            auto self = weak.lock();
            if (!self || !self->announcedHostName_.set(name)) return;
            // The viewer page names this machine as the window does.
            self->push([name](StreamServer& server) { server.setAnnouncedHostName(name); });
          });
        });
  }
  if (pathMonitor_) {
    // The monitor was given a strand of the pool, so its news also has to hop to the main actor
    // before the addresses are read again.
    pathMonitor_->start([weak = weak_from_this(), main = mainExecutor()] {
      asio::post(main, [weak] {
        if (auto self = weak.lock()) self->pathChanged();
      });
    });
  }
}

// Cuts off the outside sources first (host name, network path, pointer shapes) and then stops the
// feeds. Work already posted by the callbacks does no harm: it locks a weak pointer, finds nothing
// and returns.
ServerController::~ServerController() {
  if (options_.servicePublisher) options_.servicePublisher->followAnnouncedHostName({});
  if (pathMonitor_) pathMonitor_->cancel();
  if (pointerShapes_) pointerShapes_->setRunning(false);
  coordinator_->stopAll();
  webRTC_->stopAll();
  // The quit sequence awaits `stop`; this one is for an owner that let go without it. The posted stop holds
  // the server, so nothing here waits for its strand.
  asio::post(server_->executor(), [server = server_] { server->stop(); });
}

// Runs a task on the main actor without waiting for it; `what` goes along as its description.
void ServerController::spawn(Task<void> task, const char* what) const {
  // Held from the moment the task is queued, not only from its first step: a task queued just before the last
  // owner lets go would otherwise start on a controller that is gone.
  auto keep = weak_from_this().lock();
  // The lambda captures nothing on purpose. The owner and the task are parameters, which are moved
  // into the coroutine's frame; captures would be destroyed with the temporary lambda while the
  // coroutine still runs.
  spawnDetached(env_.mainActor.executor(),
                [](std::shared_ptr<const ServerController>, Task<void> work) -> Task<void> {
                  co_await std::move(work);
                }(std::move(keep), std::move(task)),
                what);
}

// Settings.

void ServerController::readSettings() {
  const auto& settings = env_.settings;
  requiresPairing_.set(settings.boolean(kRequiresPairingKey, true));
  if (env_.isTestRunner) {
    // Fixed values: tests neither depend on nor change the user's settings.
    sharesScreens_.set(false);
    return;
  }
  encryptsBrowsers_.set(settings.boolean(kEncryptsBrowsersKey, false));
  receiverLowestLatency_.set(settings.boolean(kReceiverLowestLatencyKey, ReceiverDefaults::lowestLatency));
  // Stored text that does not turn into a codec, such as one written under a name no longer known,
  // gives the default codec.
  receiverCodec_.set(
      fromRawValue<ReceiverCodec>(settings.text(kReceiverCodecKey).value_or("")).value_or(ReceiverDefaults::codec));
  sharesScreens_.set(settings.boolean(kSharesScreensKey, true));
  screensRetina_.set(settings.boolean(kScreensRetinaKey, ReceiverDefaults::screensRetina));
  receivesFiles_.set(settings.boolean(kReceivesFilesKey, true));
  syncsClipboard_.set(settings.boolean(kSyncsClipboardKey, false));
}

// In a test run nothing is stored, so setters change only the values in memory and the parts they
// notify.
void ServerController::write(std::string_view key, json::Json value) const {
  if (!env_.isTestRunner) env_.settings.set(key, std::move(value));
}

// Runs `work` on the server's executor, where the server's state may be touched. The call returns
// before the work is done, so a caller must not expect the server to show the new value yet. The
// controller is passed as a parameter, which keeps it and server_ alive across the hop.
void ServerController::push(std::function<void(StreamServer&)> work) {
  spawn(
      [](std::shared_ptr<ServerController> self, std::function<void(StreamServer&)> work) -> Task<void> {
        co_await resumeOn(self->server_->executor());
        work(*self->server_);
      }(shared_from_this(), std::move(work)),
      "push a setting to the server");
}

void ServerController::setRequiresPairing(bool on) {
  requiresPairing_.set(on);
  write(kRequiresPairingKey, on);
  // The comparison is made on the server's executor, against the server's own value. The recheck
  // must follow the change because it decides by the new rule: with pairing turned on, a viewer
  // without a token that watches a screen is stopped, and the lists show screens as locked.
  push([on](StreamServer& server) {
    if (server.requiresPairing() == on) return;
    server.setRequiresPairing(on);
    server.recheckWatchers();
  });
}

void ServerController::setReceivesFiles(bool on) {
  receivesFiles_.set(on);
  write(kReceivesFilesKey, on);
  if (fileHub_) fileHub_->setReceiving(on);
}

void ServerController::setSyncsClipboard(bool on) {
  syncsClipboard_.set(on);
  write(kSyncsClipboardKey, on);
  if (clipboard_) clipboard_->setEnabled(on);
}

void ServerController::setEncryptsBrowsers(bool on) {
  // A false from set() ends the call with nothing stored or pushed; several setters below work the
  // same way. The page address turns to HTTPS only once a secure port is known as well, so turning
  // this on does not by itself change the address.
  if (!encryptsBrowsers_.set(on)) return;
  write(kEncryptsBrowsersKey, on);
  push([on](StreamServer& server) { server.setBrowserEncryption(on); });
}

void ServerController::setReceiverLowestLatency(bool on) {
  if (!receiverLowestLatency_.set(on)) return;
  write(kReceiverLowestLatencyKey, on);
  push([on](StreamServer& server) { server.setLowestLatency(on); });
}

void ServerController::setReceiverCodec(ReceiverCodec codec) {
  if (!receiverCodec_.set(codec)) return;
  // Stored as the codec's raw text, the form readSettings turns back into a codec.
  write(kReceiverCodecKey, std::string(rawValue(codec)));
  push([codec](StreamServer& server) { server.setReceiverCodec(codec); });
}

void ServerController::setSharesScreens(bool on) {
  if (!sharesScreens_.set(on)) return;
  write(kSharesScreensKey, on);
  // Needs no push: the display provider reads this flag on the main actor each time it runs.
  screensShared_->isOn = on;
}

void ServerController::setScreensRetina(bool on) {
  if (!screensRetina_.set(on)) return;
  write(kScreensRetinaKey, on);
  coordinator_->setScreensRetina(on);
}

// Must cover the same five values that restoreReceiverDefaults sets; otherwise a restore could
// leave this false.
bool ServerController::receiverSettingsAreDefault() const {
  return receiverCodec_.get() == ReceiverDefaults::codec &&
         coordinator_->storedReceiverFrameRate() == ReceiverDefaults::frameRate &&
         coordinator_->storedReceiverMaxBitrate() == ReceiverDefaults::maxBitrate &&
         receiverLowestLatency_.get() == ReceiverDefaults::lowestLatency &&
         screensRetina_.get() == ReceiverDefaults::screensRetina;
}

// The counterpart of resetSettings: each setting tested here is put back there. A setting added to
// one belongs in the other too, or a reset would not bring this back to true.
bool ServerController::settingsAreDefault() const {
  return requiresPairing_.get() && receivesFiles_.get() && !receiveFolder_->hasChosenFolder() &&
         !syncsClipboard_.get() && control_->allowsControl() &&
         control_->pointerMode() == JXProtocol::PointerMode::both && sharesScreens_.get() && !encryptsBrowsers_.get() &&
         receiverSettingsAreDefault() && webRTC_->isEnabled() && webRTC_->isAtDefaults() &&
         coordinator_->jpegSettingsAreDefault();
}

// Goes through the ordinary setters, so each restored value is also stored and passed on as if it
// had been chosen by hand.
void ServerController::restoreReceiverDefaults() {
  setReceiverCodec(ReceiverDefaults::codec);
  coordinator_->setReceiverStreamFrameRate(ReceiverDefaults::frameRate);
  coordinator_->setReceiverStreamMaxBitrate(ReceiverDefaults::maxBitrate);
  setReceiverLowestLatency(ReceiverDefaults::lowestLatency);
  setScreensRetina(ReceiverDefaults::screensRetina);
}

void ServerController::resetSettings() {
  // setRequiresPairing, setReceivesFiles and setSyncsClipboard store and notify even when nothing
  // changes, so they are called only where the value differs. setSharesScreens and
  // setEncryptsBrowsers make that check themselves.
  if (!requiresPairing_.get()) setRequiresPairing(true);
  if (!receivesFiles_.get()) setReceivesFiles(true);
  if (receiveFolder_->hasChosenFolder()) receiveFolder_->clearChoice();
  if (syncsClipboard_.get()) setSyncsClipboard(false);
  control_->setAllowsControl(true);
  control_->setPointerMode(JXProtocol::PointerMode::both);
  setSharesScreens(true);
  setEncryptsBrowsers(false);
  restoreReceiverDefaults();
  webRTC_->setIsEnabled(true);
  if (!webRTC_->isAtDefaults()) webRTC_->resetToDefaults();
  coordinator_->restoreJPEGDefaults();
}

// Browser presets.

std::optional<BrowserPreset> ServerController::browserPreset() const {
  // Uses the stored JPEG ceiling, where none means no limit was chosen. A preset needs exactly
  // that, so any explicit ceiling, however high, makes the settings match no preset.
  return matchingBrowserPreset(BrowserSettings{
      .encryptsBrowsers = encryptsBrowsers_.get(),
      .webRTCEnabled = webRTC_->isEnabled(),
      .webRTCIsH264 = webRTC_->codec() == WebRTCCodec::h264,
      .webRTCMaxBitrate = webRTC_->maxBitrate(),
      .webRTCFrameRate = webRTC_->frameRate(),
      .webRTCLowestLatency = webRTC_->lowestLatency(),
      .webRTCRetina = webRTC_->retina(),
      .jpegFrameRate = coordinator_->jpegSettings().maxFrameRate,
      .jpegMaxBitrate = coordinator_->storedJPEGMaxBitrate(),
  });
}

// These values must stay the ones matchingBrowserPreset tests, or a preset just applied would be
// reported as none. For tv that means H.264 at 3 Mbit/s and 30 frames a second, Retina off, and
// JPEG at 30 without a ceiling.
void ServerController::applyBrowserPreset(BrowserPreset preset) {
  setEncryptsBrowsers(false);
  webRTC_->setIsEnabled(true);
  webRTC_->applyPreset(WebRTCCodec::h264, h264MaxBitrate(preset), 30, true);
  webRTC_->setRetina(false);
  coordinator_->setJPEGStreamFrameRate(30);
  coordinator_->setJPEGStreamMaxBitrate(std::nullopt);
}

// Addresses and texts.

AddressInputs ServerController::addressInputs() const {
  // Filled by position, so the order must follow the fields of AddressInputs. The two ports have
  // the same type: swapping them would compile and put the wrong port into every URL.
  return AddressInputs{addresses_.get(), encryptsBrowsers_.get(), httpPort_.get(), secureHTTPPort_.get(),
                       announcedHostName_.get()};
}

std::optional<std::string> ServerController::serverURL() const { return jx::serverURL(addressInputs()); }

std::optional<std::string> ServerController::alternateAddress() const { return jx::alternateAddress(addressInputs()); }

std::optional<PageAddress> ServerController::pageAddress() const { return jx::pageAddress(addressInputs()); }

void ServerController::copyServerURL() const {
  // Takes serverURL and not pageAddress, so a loopback address is not copied. Without a URL or a
  // copy function nothing happens.
  auto url = serverURL();
  if (url && options_.copyText) options_.copyText(*url);
}

// Keeps the order of clients_. A client that watches nothing holds an empty optional, which equals
// no display.
std::vector<ClientSummary> ServerController::clientsWatching(const Uuid& display) const {
  std::vector<ClientSummary> watching;
  for (const auto& client : clients_.get())
    if (client.watching == display) watching.push_back(client);
  return watching;
}

std::optional<std::string> ServerController::pairingActivity(const ClientSummary& client) const {
  // All three must hold: pairing is required, the client is not paired, and it has given a name. A
  // nameless connection gets no text.
  if (!client.paired && requiresPairing_.get() && !client.name.empty()) return "entering the pairing code";
  return std::nullopt;
}

std::vector<std::string> ServerController::sharedScreenNames() const {
  std::vector<std::string> names;
  for (const auto& screen : screens_->screens()) names.push_back(screen.name);
  return names;
}

std::string ServerController::pinDisplayText() const { return jx::pinDisplayText(pin_.get()); }

CaptureConfiguration ServerController::browserJPEGCaptureConfiguration(std::int64_t refreshRate) {
  CaptureConfiguration configuration;
  // 30 is a ceiling and not a target: a 60 Hz display is captured at 30, a 24 Hz one at 24.
  configuration.frameRate = std::min<std::int64_t>(refreshRate, 30);
  configuration.resolution = CaptureConfiguration::Resolution::logical;
  configuration.showsCursor = true;
  configuration.pixelFormat = media::PixelFormat::bgra;
  return configuration;
}

// Asks the virtual displays first, then the physical screens, and assumes 60 for an id neither
// knows. Fractions are cut off and not rounded: 59.94 gives 59.
std::int64_t ServerController::refreshRate(const Uuid& display) const {
  if (auto configuration = manager_->configuration(display))
    return static_cast<std::int64_t>(std::trunc(configuration->refreshRate));
  if (auto screen = screens_->screenWithID(display)) return static_cast<std::int64_t>(std::trunc(screen->refreshRate));
  return 60;
}

void ServerController::readAddresses() { addresses_.set(options_.lanAddresses()); }

// Reads the addresses again on opening, so the menu is current even when watchNetwork is off and
// no path monitor reports changes.
void ServerController::menuWillOpen() { readAddresses(); }

void ServerController::pathChanged() { readAddresses(); }

}  // namespace jx
