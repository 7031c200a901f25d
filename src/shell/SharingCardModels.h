#pragma once
// What each card of the Display Sharing page shows, without Qt: a card's state is read from the models in one
// go (reading registers the observations), and its view (which rows show, the texts that follow the state, the
// options and which is chosen) is a plain function of that state. The widgets set what the view says and call
// the models' setters; they decide nothing themselves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/StreamCoordinator.h"
#include "capture/StreamFeed.h"
#include "protocol/ProtocolTypes.h"
#include "sharing/BrowserPreset.h"
#include "sharing/ServerController.h"
#include "shell/SharingOptions.h"
#include "transfer/ClipboardSync.h"
#include "transfer/ReceiveFolder.h"
#include "webrtc/WebRTCFeed.h"
#include "webrtc/WebRTCTypes.h"

namespace jx {
namespace cards {

using Limit = std::optional<std::int64_t>;

// Choices the cards and the tray menu share, made from the lists the models keep.
std::vector<labels::Option<std::int64_t>> frameRateOptions(const std::vector<std::int64_t>& framesPerSecond);
// `none` ("Automatic", "No Limit") first, then each ceiling in Mbit/s.
std::vector<labels::Option<Limit>> ceilingOptions(const std::string& none, const std::vector<std::int64_t>& megabits);
// "Standard" and "Retina".
std::vector<labels::Option<bool>> qualityOptions();

struct PairingState {
  bool requiresPairing = true;
  std::int64_t pairedDevices = 0;
  std::int64_t streamLinks = 0;
  bool operator==(const PairingState&) const = default;
};
struct PairingView {
  bool required = true;
  std::string requiredDetail;
  bool codeShown = true;
  // The forget row: shown while anything is remembered.
  bool forgetShown = false;
  std::string forgetTitle;
  std::string forgetDetail;
  bool operator==(const PairingView&) const = default;
};
PairingState readPairing(const ServerController& server);
PairingView pairingView(const PairingState& state);

struct ScreensState {
  bool sharesScreens = true;
  std::vector<std::string> sharedNames;
  bool operator==(const ScreensState&) const = default;
};
struct ScreensView {
  bool on = true;
  // "Currently shared: …"; hidden when nothing is shared.
  std::string namesText;
  bool namesShown = false;
  bool operator==(const ScreensView&) const = default;
};
ScreensState readScreens(const ServerController& server);
ScreensView screensView(const ScreensState& state);

struct ControlState {
  bool allowsControl = false;
  JXProtocol::PointerMode pointerMode = JXProtocol::PointerMode::both;
  bool hasPermission = true;
  bool requiresPairing = true;
  bool operator==(const ControlState&) const = default;
};
struct ControlView {
  bool on = false;
  bool pointerShown = false;
  JXProtocol::PointerMode pointerMode = JXProtocol::PointerMode::both;
  // "Remote Control Is Unavailable": control is on but input cannot be posted.
  bool permissionShown = false;
  // The code to control, for viewers that needed none to view.
  bool codeShown = false;
  bool operator==(const ControlView&) const = default;
};
ControlState readControl(ServerController& server);
ControlView controlView(const ControlState& state);
// "Viewing Device Only", "This Computer Only", "Both (Recommended)".
std::vector<labels::Option<JXProtocol::PointerMode>> pointerModeOptions();

struct ReceiveFilesState {
  bool receivesFiles = true;
  std::filesystem::path target;
  std::optional<std::filesystem::path> chosen;
  std::optional<std::string> chooseError;
  ReceiveFolderState folderState = ReceiveFolderState::allowed;
  bool operator==(const ReceiveFilesState&) const = default;
};
struct ReceiveFilesView {
  bool on = true;
  // The "Save To" row and its divider.
  bool folderShown = true;
  std::string saveToDetail;
  std::string saveToToolTip;
  bool useDownloadsShown = false;
  std::string chooseError;
  bool chooseErrorShown = false;
  // "Allow Downloads Access": nothing has been saved to Downloads yet.
  bool accessShown = false;
  bool deniedShown = false;
  std::string deniedTitle;
  std::string deniedDetail;
  bool operator==(const ReceiveFilesView&) const = default;
};
ReceiveFilesState readReceiveFiles(ServerController& server);
ReceiveFilesView receiveFilesView(const ReceiveFilesState& state);

struct ClipboardState {
  bool syncsClipboard = false;
  std::optional<ClipboardSync::Status> status;
  bool operator==(const ClipboardState&) const = default;
};
struct ClipboardView {
  bool on = false;
  // Shown while sync is on and access is not allowed.
  bool accessShown = false;
  std::string accessTitle;
  std::string accessDetail;
  bool accessButtonShown = false;
  bool operator==(const ClipboardView&) const = default;
};
ClipboardState readClipboard(const ServerController& server);
ClipboardView clipboardView(const ClipboardState& state);

struct ReceiverAppState {
  ReceiverCodec codec = ServerController::ReceiverDefaults::codec;
  std::vector<std::int64_t> frameRateChoices;
  std::int64_t frameRate = ServerController::ReceiverDefaults::frameRate;
  Limit maxBitrate = ServerController::ReceiverDefaults::maxBitrate;
  bool lowestLatency = ServerController::ReceiverDefaults::lowestLatency;
  bool sharesScreens = true;
  bool screensRetina = ServerController::ReceiverDefaults::screensRetina;
  bool atDefaults = true;
  bool operator==(const ReceiverAppState&) const = default;
};
struct ReceiverAppView {
  ReceiverCodec codec = ReceiverCodec::automatic;
  std::vector<labels::Option<std::int64_t>> frameRateOptions;
  std::int64_t frameRate = 30;
  Limit maxBitrate;
  bool lowestLatency = true;
  // "Shared Screen Quality": only while screens are shared.
  bool qualityShown = true;
  bool screensRetina = false;
  bool restoreEnabled = false;
  bool operator==(const ReceiverAppView&) const = default;
};
ReceiverAppState readReceiverApp(ServerController& server);
ReceiverAppView receiverAppView(const ReceiverAppState& state);
std::vector<labels::Option<ReceiverCodec>> receiverCodecOptions();
// "Automatic", then the coordinator's ceilings.
std::vector<labels::Option<Limit>> receiverBitrateOptions();
// The codec row's explanation, with or without a hardware HEVC encoder.
std::string receiverCodecDetail(bool hardwareHEVC);
std::string receiverDefaultsText();

struct BrowserEncryptionState {
  bool encryptsBrowsers = false;
  bool hasSecureListener = false;
  bool operator==(const BrowserEncryptionState&) const = default;
};
struct BrowserEncryptionView {
  bool on = false;
  // Without the HTTPS listener there is nothing to switch to.
  bool switchEnabled = false;
  std::string detail;
  bool operator==(const BrowserEncryptionView&) const = default;
};
BrowserEncryptionState readBrowserEncryption(const ServerController& server);
BrowserEncryptionView browserEncryptionView(const BrowserEncryptionState& state);

struct JPEGState {
  std::int64_t frameRate = StreamCoordinator::kDefaultJPEGFrameRate;
  Limit maxBitrate;
  bool operator==(const JPEGState&) const = default;
};
struct JPEGView {
  std::int64_t frameRate = 30;
  // The warning under the frame rate, for 60 fps only.
  bool frameRateDetailShown = false;
  Limit maxBitrate;
  bool restoreEnabled = false;
  bool operator==(const JPEGView&) const = default;
};
JPEGState readJPEG(const StreamCoordinator& coordinator);
JPEGView jpegView(const JPEGState& state);
std::vector<labels::Option<std::int64_t>> jpegFrameRateOptions();
// "No Limit", then the coordinator's ceilings.
std::vector<labels::Option<Limit>> jpegBitrateOptions();
std::string jpegFrameRateDetail();
std::string jpegDefaultsText();

struct WebRTCState {
  bool enabled = true;
  // Whether H.264 is encoded in hardware here.
  bool hardwareH264 = false;
  WebRTCCodec codec = WebRTCFeed::Defaults::codec;
  std::int64_t frameRate = WebRTCFeed::Defaults::frameRate;
  std::int64_t maxBitrate = WebRTCFeed::Defaults::maxBitrate;
  bool retina = WebRTCFeed::Defaults::retina;
  bool lowestLatency = WebRTCFeed::Defaults::lowestLatency;
  bool atDefaults = true;
  bool operator==(const WebRTCState&) const = default;
};
struct WebRTCView {
  bool enabled = true;
  // Everything below the first row.
  bool detailsShown = true;
  std::vector<labels::Option<WebRTCCodec>> codecOptions;
  WebRTCCodec codec = WebRTCCodec::h264;
  std::int64_t frameRate = 30;
  // The current codec's ceilings.
  std::vector<labels::Option<std::int64_t>> bitrateOptions;
  std::int64_t maxBitrate = 8;
  bool retina = false;
  // Retina needs H.264.
  bool qualityEnabled = true;
  std::string qualityDetail;
  bool lowestLatency = true;
  bool restoreEnabled = false;
  bool operator==(const WebRTCView&) const = default;
};
WebRTCState readWebRTC(const ServerController& server);
WebRTCView webRTCView(const WebRTCState& state);
// Each codec, saying whether hardware or software encodes it here.
std::vector<labels::Option<WebRTCCodec>> webRTCCodecOptions(bool hardwareH264);
std::vector<labels::Option<std::int64_t>> webRTCFrameRateOptions();
// The codec's ceilings, 3 Mbps marked for lower data use.
std::vector<labels::Option<std::int64_t>> webRTCBitrateOptions(WebRTCCodec codec);
std::string webRTCDefaultsText();

// The "Browser Preset" menu: each preset, marked when the settings equal it, then "Custom" while they equal none.
struct PresetMenuItem {
  std::string title;
  std::string description;
  bool checked = false;
  // None: "Custom", which does nothing.
  std::optional<BrowserPreset> preset;
  bool operator==(const PresetMenuItem&) const = default;
};
struct PresetMenuView {
  std::string buttonTitle;
  std::vector<PresetMenuItem> items;
  bool operator==(const PresetMenuView&) const = default;
};
PresetMenuView presetMenuView(std::optional<BrowserPreset> current);

}  // namespace cards
}  // namespace jx
