#pragma once
// The sharing controller: the one main-actor object through which the application shares its displays. It
// builds and owns every sharing component in a fixed order (virtual displays, screen directory, capture
// registry, viewer server, stream coordinator, WebRTC feed, remote control, pointer-shape watcher, network
// monitor), keeps the user's sharing settings and pushes each change on at once, starts, stops and refreshes
// sharing, and turns the viewer server's state into observed values the windows and the menu show.
//
// Construction opens no port and starts no capture. Confined to the main actor; the viewer server is an
// actor of its own, reached by hops onto its strand.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capture/CaptureController.h"
#include "capture/SharedOutcome.h"
#include "capture/StreamCoordinator.h"
#include "core/Environment.h"
#include "core/Observed.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "net/LANAddresses.h"
#include "platform/net/NetworkPathMonitor.h"
#include "remote/EventPoster.h"
#include "remote/PointerShapeWatcher.h"
#include "remote/RemoteControl.h"
#include "server/StreamServer.h"
#include "sharing/BrowserPreset.h"
#include "sharing/ServerAddresses.h"
#include "transfer/ClipboardSync.h"
#include "transfer/FileTransferHub.h"
#include "transfer/PartialFileLedger.h"
#include "transfer/ReceiveFolder.h"
#include "webrtc/WebRTCFeed.h"

namespace jx {

namespace x11 {
class CursorSource;
}
class ScreenCaptureAccess;
class ScreenCaptureService;

// What the components run on, from the display server; everything here must outlive the controller.
struct SharingPlatform {
  DisplayServices& displays;
  JXVirtualDisplayBridge& bridge;
  ScreenCaptureService& captureService;
  ScreenCaptureAccess& captureAccess;
  // None: the pointer's shape cannot be watched.
  x11::CursorSource* cursorSource = nullptr;
  // Posts input events and tells whether it may.
  EventPoster eventPoster;
  InputInjector::PointerLocation pointerLocation;
  // The clipboard that clipboard sync keeps in step; none: no clipboard sync.
  std::shared_ptr<ClipboardBoard> clipboard;
  // Makes the announcer of the viewer server on the LAN (asked once, when the options name none and the
  // server advertises); none: nothing is announced.
  std::function<std::shared_ptr<ServicePublisher>()> makeServicePublisher;
};

// One row of the transfer panel and the menu: the newest status of a transfer, the peer's name as the first
// status gave it and the receive folder in effect when the row was made.
struct FileTransferItem {
  FileTransferStatus status;
  std::string peerName;
  std::filesystem::path folder;
  // When the row goes by itself: its status's dismiss delay after the row came on show in its phase. None
  // while the row is not listed or its phase stays until dismissed.
  std::optional<Clock::TimePoint> dismissAt;
  bool operator==(const FileTransferItem&) const = default;
};

// How many transfers the panel lists at most.
inline constexpr std::size_t kListedFileTransfers = 4;
// The transfers the panel lists, in list order: every one but the transfer a pending question (`asking`)
// stands for, and of the rest the last kListedFileTransfers.
std::vector<const FileTransferItem*> listedFileTransfers(const std::vector<FileTransferItem>& items,
                                                         const std::optional<Uuid>& asking);

// What the user is told about the stored files that could not be read at start and are left as they were.
struct KeptFilesNotice {
  // A sentence for each file, with why and where it is: for the window and the headless run.
  std::string text;
  // One short line that names them all: for the menu.
  std::string brief;
  bool operator==(const KeptFilesNotice&) const = default;
};
// None when every file was read.
std::optional<KeptFilesNotice> keptFilesNotice(const std::optional<KeptFile>& settings,
                                               const std::vector<KeptFile>& data);

// Six decimal digits, leading zeros kept, every value equally likely.
std::string newPairingCode(SecureRandom& random);

// Which encoders run in hardware here (a VAAPI device that takes them): what the window and the menu say runs.
struct HardwareEncoders {
  // The app viewers' HEVC feed.
  bool hevc = false;
  // Browsers' WebRTC H.264.
  bool webRTCH264 = false;
  bool operator==(const HardwareEncoders&) const = default;
  // Asks this machine; each encoder is probed once a process.
  static HardwareEncoders probe();
};

// The mirror of "share screens" that the server's display-list provider reads without holding the controller.
struct ScreenSharing {
  bool isOn = false;
};

class ServerController : public std::enable_shared_from_this<ServerController> {
  struct Private {};

 public:
  struct Ports {
    std::uint16_t http = 8377;
    std::uint16_t webSocket = 8378;
    std::uint16_t secureWebSocket = 8379;
    std::uint16_t secureHTTP = 8380;
    std::uint16_t fileLink = 8381;
  };
  struct Options {
    Ports ports;
    // Keychain label of the TLS identity.
    std::string identityLabel = "com.quillfen.jx.tls";
    bool advertise = true;
    // Announces the server on the LAN while `advertise` is on; none announces nothing.
    std::shared_ptr<ServicePublisher> servicePublisher;
    // Replaces the random pairing code.
    std::optional<std::string> pin;
    // Replaces the platform's event poster.
    std::optional<EventPoster> eventPoster;
    RemoteControl::Relaunch relaunch;
    // The machine on the network (tests put in their own).
    std::function<std::vector<LANAddresses::Address>()> lanAddresses = LANAddresses::current;
    std::function<std::optional<std::string>()> localHostName = LANAddresses::localHostName;
    // Follow network changes through netlink.
    bool watchNetwork = true;
    // Puts a text on the clipboard; none copies nothing.
    std::function<void(const std::string&)> copyText;
    // Where "receiver.html" is found.
    std::optional<std::filesystem::path> resourcesFolder;
    // How streams make their encoders; none: the real ones.
    std::optional<StreamEncoderMakers> encoders;
    // Which encoders run in hardware; none: the machine is asked.
    std::optional<HardwareEncoders> hardwareEncoders;
    // Where received files go unless a folder is chosen; none: the user's Downloads folder.
    std::optional<std::filesystem::path> downloadsFolder;
    // The receive folder's folder picker and access probe.
    ReceiveFolderPlatform receiveFolder;
    // Asks the user which files to send and calls back with them (none chosen: nothing happens); none: Send
    // Files does nothing.
    std::function<void(std::function<void(std::vector<std::filesystem::path>)>)> chooseFilesToSend;
    // Shows files in the file manager.
    std::function<void(std::vector<std::filesystem::path>)> revealFiles;
  };

  // Settings keys.
  static constexpr std::string_view kRequiresPairingKey = "requiresPairing";
  static constexpr std::string_view kReceivesFilesKey = "receivesFiles";
  static constexpr std::string_view kSyncsClipboardKey = "syncsClipboard";
  static constexpr std::string_view kEncryptsBrowsersKey = "encryptsBrowsers";
  static constexpr std::string_view kReceiverLowestLatencyKey = "receiverLowestLatency";
  static constexpr std::string_view kReceiverCodecKey = "receiverCodec";
  static constexpr std::string_view kSharesScreensKey = "shareScreens";
  static constexpr std::string_view kScreensRetinaKey = "screensRetina";
  static constexpr std::string_view kReceiveFolderKey = "receiveFolder";
  static constexpr std::string_view kReceiveFolderTestKey = "receiveFolder.check";
  static constexpr std::string_view kPartialFilesKey = "fileTransferPartials";
  static constexpr std::string_view kClipboardNoPromptKey = "clipboardNoPrompt";
  static constexpr auto kClipboardNoticeTime = std::chrono::seconds(5);

  // The app viewers' video settings as a new installation has them and "Restore Defaults" brings back (frame rate
  // and ceiling are kept by the coordinator).
  struct ReceiverDefaults {
    static constexpr ReceiverCodec codec = ReceiverCodec::automatic;
    static constexpr std::int64_t frameRate = StreamCoordinator::kDefaultReceiverFrameRate;
    // None: Automatic.
    static constexpr std::optional<std::int64_t> maxBitrate = std::nullopt;
    static constexpr bool lowestLatency = true;
    static constexpr bool screensRetina = false;
  };

  static std::shared_ptr<ServerController> create(Environment& env, SharingPlatform platform, Options options);
  ServerController(Private, Environment& env, SharingPlatform platform, Options options);
  // Stops the streams and asks the server's strand to stop it, without waiting; the platform and the pool must
  // still be there. The quit sequence awaits `stop` before this.
  ~ServerController();
  ServerController(const ServerController&) = delete;
  ServerController& operator=(const ServerController&) = delete;

  // The components, for the windows and the application.
  VirtualDisplayManager& manager() const { return *manager_; }
  ScreenDirectory& screens() const { return *screens_; }
  CaptureController& captures() const { return *captures_; }
  const std::shared_ptr<StreamServer>& server() const { return server_; }
  StreamCoordinator& coordinator() const { return *coordinator_; }
  WebRTCFeed& webRTC() const { return *webRTC_; }
  RemoteControl& control() const { return *control_; }
  ReceiveFolder& receiveFolder() const { return *receiveFolder_; }
  // None under the test runner.
  const std::shared_ptr<FileTransferHub>& fileHub() const { return fileHub_; }

  // Settings: observed; every set runs the after-change work, persisting (not under the test runner) and
  // pushing the value on.
  bool requiresPairing() const { return requiresPairing_.get(); }
  void setRequiresPairing(bool on);
  bool receivesFiles() const { return receivesFiles_.get(); }
  void setReceivesFiles(bool on);
  bool syncsClipboard() const { return syncsClipboard_.get(); }
  void setSyncsClipboard(bool on);
  bool encryptsBrowsers() const { return encryptsBrowsers_.get(); }
  void setEncryptsBrowsers(bool on);
  bool receiverLowestLatency() const { return receiverLowestLatency_.get(); }
  void setReceiverLowestLatency(bool on);
  ReceiverCodec receiverCodec() const { return receiverCodec_.get(); }
  void setReceiverCodec(ReceiverCodec codec);
  bool sharesScreens() const { return sharesScreens_.get(); }
  void setSharesScreens(bool on);
  bool screensRetina() const { return screensRetina_.get(); }
  void setScreensRetina(bool on);

  bool settingsAreDefault() const;
  void resetSettings();
  void restoreReceiverDefaults();
  bool receiverSettingsAreDefault() const;
  // Which encoders run in hardware: read once, when the controller is made.
  const HardwareEncoders& hardwareEncoders() const { return hardwareEncoders_; }
  bool hardwareHEVCAvailable() const { return hardwareEncoders_.hevc; }
  // The stored files that could not be read when the controller was made (keptFilesNotice); they stay as they are
  // for the whole run, and so does this.
  const std::optional<KeptFilesNotice>& keptFilesNotice() const { return keptFilesNotice_; }

  // Status: observed, written by refresh and the operations below.
  bool isRunning() const { return isRunning_.get(); }
  std::optional<std::uint16_t> httpPort() const { return httpPort_.get(); }
  std::optional<std::uint16_t> webSocketPort() const { return webSocketPort_.get(); }
  std::optional<std::uint16_t> secureWebSocketPort() const { return secureWebSocketPort_.get(); }
  std::optional<std::uint16_t> secureHTTPPort() const { return secureHTTPPort_.get(); }
  const std::string& pin() const { return pin_.get(); }
  const std::vector<ClientSummary>& clients() const { return clients_.get(); }
  std::int64_t pairedDeviceCount() const { return pairedDeviceCount_.get(); }
  std::int64_t streamLinkCount() const { return streamLinkCount_.get(); }
  const std::optional<std::string>& lastError() const { return lastError_.get(); }
  void setLastError(std::optional<std::string> error) { lastError_.set(std::move(error)); }
  const std::vector<LANAddresses::Address>& addresses() const { return addresses_.get(); }
  // The host name ("studio.local") the service publisher says this machine is announced under now; none while
  // nothing announces it, so only a name that resolves is shown.
  const std::optional<std::string>& announcedHostName() const { return announcedHostName_.get(); }

  // Sharing on and off. `start` throws the server's error; a start asked while another start runs joins it,
  // and starts and stops run one after another in the order asked, so a stop asked during a start leaves
  // nothing listening once both are done.
  Task<void> start();
  // Quitting, it ends once every viewer's socket has said so and ended (or at once when none is open).
  Task<void> stop(StreamServer::StopReason reason = StreamServer::StopReason::turnedOff);
  // A control's "on": clears the last error and starts, reporting a failure as "Display Sharing: …".
  void turnOn();
  // A control's "off": the streams and WebRTC sends first, then the server.
  void turnOff();
  // Runs `start`; a failure becomes `lastError`, and the state is refreshed.
  Task<void> startReportingFailure();
  // Copies the server's state into the observed status.
  Task<void> refresh();
  // Follows the offered display list from now on (once).
  void observeDisplays();
  Task<void> pushControlState();

  // The offered display list: saved virtual displays (connected when live), then the screens while shared.
  static std::vector<DisplaySummary> displaySummaries(const VirtualDisplayManager& manager,
                                                      const ScreenDirectory* screens, bool sharesScreens);
  // The saved virtual display's rate, else the screen's, else 60; truncated.
  std::int64_t refreshRate(const Uuid& display) const;
  // What a browser's JPEG feed captures of a display at its default 30 fps; WebRTC shares it when it suffices.
  static CaptureConfiguration browserJPEGCaptureConfiguration(std::int64_t refreshRate);

  // Addresses and texts.
  std::optional<std::string> serverURL() const;
  std::optional<std::string> alternateAddress() const;
  // The sharing page's address, else the loopback address for a browser on this computer.
  std::optional<PageAddress> pageAddress() const;
  void copyServerURL() const;
  std::vector<ClientSummary> clientsWatching(const Uuid& display) const;
  std::optional<std::string> pairingActivity(const ClientSummary& client) const;
  std::vector<std::string> sharedScreenNames() const;
  std::string pinDisplayText() const;

  // Files and clipboard. Observed: the transfers in arrival order, the clipboard sync's state and the notice
  // that copied text was too long to send (up until 5 s after the last such report).
  const std::vector<FileTransferItem>& fileTransfers() const { return fileTransfers_.get(); }
  const std::optional<ClipboardSync::Status>& clipboardStatus() const { return clipboardStatus_.get(); }
  // Made the first time sharing starts and kept; none before that or without a clipboard.
  const std::shared_ptr<ClipboardSync>& clipboard() const { return clipboard_; }
  bool clipboardTooLong() const { return clipboardTooLong_.get(); }
  // Wires the hub to this controller (receiving, the chosen folder, statuses, offers) and clipboard sync; at
  // every start of sharing.
  void connectFileHubAndClipboard();
  void handleTransferStatus(const FileTransferStatus& status, const std::string& peerName);
  // The viewers of Macs that files can be sent to, one per Mac, in client order.
  std::vector<ClientSummary> fileTargets() const { return fileTargets(clients_.get()); }
  static std::vector<ClientSummary> fileTargets(const std::vector<ClientSummary>& clients);
  // Asks which files, then sends them to the viewer's Mac.
  void sendFiles(const ClientSummary& client);
  // Shows the items of a finished transfer in its folder.
  void revealFileTransfer(const FileTransferItem& item) const;
  void dismissFileTransfer(const Uuid& id);
  void clipboardTextTooLong();

  // Pairing. A new code from the secure random source (published through the server's state); forgetting
  // every paired device and stream link; a stream link of a display on the clipboard, with a new token while
  // pairing is required.
  Task<void> renewPin();
  Task<void> forgetAllDevices();
  // A link of a display whose stream link would be turned away (see `streamLinkUnavailable`) is not made: no
  // token is minted and nothing is copied.
  Task<void> copyStreamLink(std::string baseURL, Uuid display);
  // Why a stream link of `display` cannot be made now, or none. A stream link's watch-only token opens a
  // built-in or connected screen only while pairing is not required, so such a link would only be refused.
  std::optional<std::string> streamLinkUnavailable(const Uuid& display) const;

  // Browser presets.
  std::optional<BrowserPreset> browserPreset() const;
  void applyBrowserPreset(BrowserPreset preset);

  // A menu of the application opens: the LAN addresses are read again.
  void menuWillOpen();
  // The network changed.
  void pathChanged();

 private:
  void connectComponents();
  // The constructor's steps, in this order.
  void makeFileReceiving();
  void makeStreamServer();
  void makeStreamFeeds();
  void readSettings();
  void write(std::string_view key, json::Json value) const;
  // Runs `work` on the server's strand, in a task of its own that the caller does not wait for.
  void push(std::function<void(StreamServer&)> work);
  void installServerHandlers();
  Task<void> startSteps();
  Task<void> stopSteps(StreamServer::StopReason reason);
  // Evaluates the display list under observation, so the next change of anything it read hands it over.
  std::vector<DisplaySummary> trackDisplays();
  Task<void> handOverDisplays();
  void readAddresses();
  AddressInputs addressInputs() const;
  void startClipboardSync();
  // Publishes `items` with their dismiss deadlines brought up to date (a listed row with a delay gets one,
  // kept while its phase stays; others lose theirs) and waits for the earliest.
  void publishFileTransfers(std::vector<FileTransferItem> items);
  void dismissDueFileTransfers();
  Executor mainExecutor() const { return env_.mainActor.executor(); }
  void spawn(Task<void> task, const char* what) const;

  Environment& env_;
  SharingPlatform platform_;
  Options options_;
  log::LoggerPtr log_;

  // Status.
  Observed<bool> isRunning_{false};
  Observed<std::optional<std::uint16_t>> httpPort_;
  Observed<std::optional<std::uint16_t>> webSocketPort_;
  Observed<std::optional<std::uint16_t>> secureWebSocketPort_;
  Observed<std::optional<std::uint16_t>> secureHTTPPort_;
  Observed<std::string> pin_;
  Observed<std::vector<ClientSummary>> clients_;
  Observed<std::int64_t> pairedDeviceCount_{0};
  Observed<std::int64_t> streamLinkCount_{0};
  Observed<std::optional<std::string>> lastError_;
  Observed<std::vector<LANAddresses::Address>> addresses_;
  Observed<std::optional<std::string>> announcedHostName_;
  Observed<bool> observingDisplays_{false};
  Observed<std::vector<FileTransferItem>> fileTransfers_;
  Observed<std::optional<ClipboardSync::Status>> clipboardStatus_;
  Observed<bool> clipboardTooLong_{false};
  std::unique_ptr<Timer> fileTransferDismissal_;
  // Whether a change of the receive folder's question (which changes the listed rows) is being followed.
  bool followsTransferQuestion_ = false;
  HardwareEncoders hardwareEncoders_;
  std::optional<KeptFilesNotice> keptFilesNotice_;

  // Settings.
  Observed<bool> requiresPairing_{true};
  Observed<bool> receivesFiles_{true};
  Observed<bool> syncsClipboard_{false};
  Observed<bool> encryptsBrowsers_{false};
  Observed<bool> receiverLowestLatency_{ReceiverDefaults::lowestLatency};
  Observed<ReceiverCodec> receiverCodec_{ReceiverDefaults::codec};
  Observed<bool> sharesScreens_{true};
  Observed<bool> screensRetina_{ReceiverDefaults::screensRetina};

  // Components, in the order they are made.
  std::shared_ptr<VirtualDisplayManager> manager_;
  std::shared_ptr<ScreenDirectory> screens_;
  std::shared_ptr<CaptureController> captures_;
  std::shared_ptr<ScreenSharing> screensShared_;
  std::shared_ptr<ReceiveFolder> receiveFolder_;
  std::shared_ptr<PartialFileLedger> ledger_;
  std::shared_ptr<FileTransferHub> fileHub_;
  std::shared_ptr<StreamServer> server_;
  std::shared_ptr<StreamCoordinator> coordinator_;
  std::shared_ptr<WebRTCFeed> webRTC_;
  std::unique_ptr<RemoteControl> control_;
  std::shared_ptr<PointerShapeWatcher> pointerShapes_;
  std::unique_ptr<net::NetworkPathMonitor> pathMonitor_;
  // Made at the first start of sharing, then kept.
  std::shared_ptr<ClipboardSync> clipboard_;
  std::unique_ptr<Timer> clipboardNoticeExpiry_;

  // Start and stop one at a time: each waits for the one asked before it.
  std::shared_ptr<SharedOutcome<bool>> lastOperation_;
  // The start that a further start joins; none once a stop was asked after it.
  struct StartOutcome {
    std::exception_ptr error;
  };
  std::shared_ptr<SharedOutcome<StartOutcome>> joinableStart_;
};

}  // namespace jx
