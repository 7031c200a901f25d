/*
 * Turns the models' settings into what the sharing cards and the browser preset menu display. For
 * a card, a read function copies the current values from the server, its coordinator or its feed
 * into a plain state struct, and a view function turns that struct into row visibility, texts and
 * choices without touching the models again. Option lists and "Defaults:" lines are built beside
 * them from the models' own lists and constants. Nothing is kept between calls, so after a setting
 * changes the caller has to read a new state and build a new view from it.
 */
#include "shell/SharingCardModels.h"

#include "capture/StreamCoordinator.h"
#include "sharing/ServerController.h"
#include "shell/OptionLabels.h"
#include "webrtc/WebRTCFeed.h"

namespace jx::cards {

namespace {

// Copies a model's list of choices into the vector type that the option builders take. The braces
// pick the iterator-pair constructor, so the order and any duplicates of the source are kept, and
// an empty list gives an empty vector.
template <class Range>
std::vector<std::int64_t> numbers(const Range& range) {
  return {range.begin(), range.end()};
}

// A defaults footer's words for the delay switch.
std::string reduceDelayWords(bool on) {
  return on ? "Reduce Delay on" : "Reduce Delay off";
}

}  // namespace

// The menu order is the order of the input. Nothing is sorted or dropped here, so the caller's
// list decides what is offered.
std::vector<labels::Option<std::int64_t>> frameRateOptions(const std::vector<std::int64_t>& framesPerSecond) {
  std::vector<labels::Option<std::int64_t>> options;
  for (auto rate : framesPerSecond) options.push_back(labels::frameRateOptionLabel(rate));
  return options;
}

std::vector<labels::Option<Limit>> ceilingOptions(const std::string& none, const std::vector<std::int64_t>& megabits) {
  // The outer braces make the list and the inner ones its first entry. With "No Limit" and the
  // ceilings 5 and 10, the result holds nullopt, 5 and 10 in that order. An empty ceiling list
  // still leaves the one entry without a value.
  std::vector<labels::Option<Limit>> options{{std::nullopt, none}};
  for (auto ceiling : megabits) options.push_back(labels::bitrateOptionLabel(ceiling));
  return options;
}

std::vector<labels::Option<bool>> qualityOptions() {
  return {{false, qualityOptionLabel(false)}, {true, qualityOptionLabel(true)}};
}

PairingState readPairing(const ServerController& server) {
  return {server.requiresPairing(), server.pairedDeviceCount(), server.streamLinkCount()};
}

PairingView pairingView(const PairingState& state) {
  PairingView view;
  view.required = state.requiresPairing;
  // This text and the code row below follow the same flag, so the words "Enter this code" appear
  // together with the code they point to.
  view.requiredDetail = state.requiresPairing ? "Enter this code on each new device. Paired devices are remembered."
                                              : "Anyone on the same network can view shared displays without a code.";
  view.codeShown = state.requiresPairing;
  // The sum counts either kind of memory: with 0 paired devices and 1 stream link it is 1 and the
  // row shows, so a link can be forgotten even when no device is paired.
  view.forgetShown = state.pairedDevices + state.streamLinks > 0;
  view.forgetTitle = labels::PairingCard::countsCaption(state.pairedDevices, state.streamLinks);
  // Only the link count picks the longer text. With 2 devices and 0 links, stream-link permissions
  // go unmentioned; with 0 devices and 1 link, the longer text is used.
  view.forgetDetail = state.streamLinks > 0
                          ? "Removes saved pairings and stream-link permissions. Devices will need the code again "
                            "when required. Connected devices stay connected but must enter the code again to control "
                            "this computer."
                          : "Removes saved pairings. Devices will need the code again when required. Connected "
                            "devices stay connected but must enter the code again to control this computer.";
  return view;
}

ScreensState readScreens(const ServerController& server) {
  ScreensState state{.sharesScreens = server.sharesScreens()};
  // Names are read only while sharing is on. Off states therefore carry an empty list and compare
  // equal, whatever the server would list.
  if (state.sharesScreens) state.sharedNames = server.sharedScreenNames();
  return state;
}

ScreensView screensView(const ScreensState& state) {
  ScreensView view{.on = state.sharesScreens};
  // The conditional yields a temporary, a copy of the names or an empty list, and binding it to a
  // const reference keeps it alive until the function returns. The check on the switch hides the
  // names even if a state is passed in with sharing off and names filled in.
  const auto& names = state.sharesScreens ? state.sharedNames : std::vector<std::string>();
  view.namesText = "Currently shared: ";
  // The separator goes before every name but the first, so "A" and "B" give "Currently shared: A,
  // B". With no names the prefix stands alone, and namesShown below hides it.
  for (std::size_t index = 0; index < names.size(); ++index) view.namesText += (index ? ", " : "") + names[index];
  view.namesShown = !names.empty();
  return view;
}

// The pairing setting is read along with the control settings because the card's code row depends
// on both.
ControlState readControl(ServerController& server) {
  auto& control = server.control();
  return {control.allowsControl(), control.pointerMode(), control.hasPermission(), server.requiresPairing()};
}

// Each extra row needs control to be on, so switching it off leaves just the switch. The code row
// also needs pairing to be off. The pairing card shows the code when pairing is on, so for one
// pairing setting the two cards do not both show it. The pointer mode is passed through even while
// its row is hidden.
ControlView controlView(const ControlState& state) {
  const bool allows = state.allowsControl;
  return {.on = allows,
          .pointerShown = allows,
          .pointerMode = state.pointerMode,
          .permissionShown = allows && !state.hasPermission,
          .codeShown = allows && !state.requiresPairing};
}

std::vector<labels::Option<JXProtocol::PointerMode>> pointerModeOptions() {
  std::vector<labels::Option<JXProtocol::PointerMode>> options;
  // The modes are written out here, and their order is the menu order. A mode added to the enum
  // does not appear in the menu until it is added to this list.
  for (auto mode : {JXProtocol::PointerMode::local, JXProtocol::PointerMode::remote, JXProtocol::PointerMode::both})
    options.push_back(labels::ControlCard::pointerModeLabel(mode));
  return options;
}

ReceiveFilesState readReceiveFiles(ServerController& server) {
  auto& folder = server.receiveFolder();
  return {server.receivesFiles(), folder.target(), folder.chosen(), folder.chooseError(), folder.state()};
}

ReceiveFilesView receiveFilesView(const ReceiveFilesState& state) {
  const bool on = state.receivesFiles;
  ReceiveFilesView view{.on = on, .folderShown = on};
  // The row shows a display name, while the tooltip keeps the full path, which tells apart folders
  // whose display names are alike.
  view.saveToDetail = ReceiveFolderChoice::displayName(state.target);
  view.saveToToolTip = state.target.string();
  view.useDownloadsShown = state.chosen.has_value();
  // The missing error becomes an empty string, but visibility comes from whether the optional
  // holds a value. An error with an empty message would still show its row.
  view.chooseError = state.chooseError.value_or("");
  view.chooseErrorShown = on && state.chooseError.has_value();
  // This row and the denied row test one folder state for different values, so at most one of them
  // shows. With receiving off, both stay hidden whatever the state is.
  view.accessShown = on && state.folderState == ReceiveFolderState::undecided;
  view.deniedShown = on && state.folderState == ReceiveFolderState::denied;
  // These texts are filled in even when the denied row is hidden, so deniedShown has to be checked
  // before using them. The title names the folder the user chose; without one, the wording is
  // about Downloads.
  if (state.chosen) {
    view.deniedTitle = "Can't Save to " + ReceiveFolderChoice::displayName(*state.chosen);
    view.deniedDetail =
        "Check that the folder is still there. If it's on a drive, plug the drive in. You can also choose another "
        "folder.";
  } else {
    view.deniedTitle = "Downloads Access Is Off";
    view.deniedDetail =
        "Files can't be saved to the Downloads folder. Check that it can be written to, or choose another folder.";
  }
  return view;
}

ClipboardState readClipboard(const ServerController& server) {
  return {server.syncsClipboard(), server.clipboardStatus()};
}

ClipboardView clipboardView(const ClipboardState& state) {
  ClipboardView view{.on = state.syncsClipboard};
  const auto& status = state.status;
  // The order of the tests matters: the status may be missing, and it must be checked before it is
  // dereferenced. A missing status hides the row just as allowed access does.
  view.accessShown = state.syncsClipboard && status && status->access != ClipboardAccess::allowed;
  // Past this point the status is known to hold a value, which the switch relies on. Returning
  // here leaves the titles empty and the button hidden.
  if (!view.accessShown) return view;
  // Reading the clipboard needs no system permission here; what is left is the user's own answer.
  switch (status->access) {
    case ClipboardAccess::unasked:
      view.accessTitle = "Allow Clipboard Access";
      // The first wording asks for a copy before another click. The button stays available in both
      // cases, so the user can try again.
      view.accessDetail = status->needsCopyFirst
                              ? "Copy some text first, then click Allow Clipboard Access again."
                              : "To send what you copy on this computer, Vellumar Redozo needs to read your clipboard.";
      view.accessButtonShown = true;
      break;
    // Limited and denied access give an explanation without a button: accessButtonShown keeps its
    // false default in both cases.
    case ClipboardAccess::ask:
      view.accessTitle = "Clipboard Access Is Limited";
      view.accessDetail = "Text copied on your other computer still arrives here, but nothing copied here is sent.";
      break;
    case ClipboardAccess::denied:
      view.accessTitle = "Clipboard Access Is Off";
      view.accessDetail = "Nothing copied on this computer is sent.";
      break;
    case ClipboardAccess::allowed:
      break;
  }
  return view;
}

// The values come from two places, the server and its coordinator, and are gathered here so that
// the view needs neither. Designated initialisers must follow the order in which the struct
// declares its members.
ReceiverAppState readReceiverApp(ServerController& server) {
  auto& coordinator = server.coordinator();
  return {.codec = server.receiverCodec(),
          .frameRateChoices = coordinator.receiverFrameRateChoices(),
          .frameRate = coordinator.storedReceiverFrameRate(),
          .maxBitrate = coordinator.storedReceiverMaxBitrate(),
          .lowestLatency = server.receiverLowestLatency(),
          .sharesScreens = server.sharesScreens(),
          .screensRetina = server.screensRetina(),
          .atDefaults = server.receiverSettingsAreDefault()};
}

// The quality choice is copied even when its row is hidden, so it is still there when screen
// sharing comes back on. The restore button is enabled exactly when the settings differ from the
// defaults.
ReceiverAppView receiverAppView(const ReceiverAppState& state) {
  return {.codec = state.codec,
          .frameRateOptions = frameRateOptions(state.frameRateChoices),
          .frameRate = state.frameRate,
          .maxBitrate = state.maxBitrate,
          .lowestLatency = state.lowestLatency,
          .qualityShown = state.sharesScreens,
          .screensRetina = state.screensRetina,
          .restoreEnabled = !state.atDefaults};
}

std::vector<labels::Option<ReceiverCodec>> receiverCodecOptions() {
  std::vector<labels::Option<ReceiverCodec>> options;
  for (auto codec : allReceiverCodecs) options.push_back(labels::ReceiverAppCard::codecLabel(codec));
  return options;
}

std::vector<labels::Option<Limit>> receiverBitrateOptions() {
  // A missing value is worded "Automatic" here, whereas the JPEG card words the same missing value
  // "No Limit".
  return ceilingOptions("Automatic", numbers(StreamCoordinator::receiverBitrates));
}

std::string receiverCodecDetail(bool hardwareHEVC) {
  std::string detail =
      "Automatic chooses a format supported by both devices. HEVC can provide better image quality at the same data "
      "rate.";
  // The added sentence starts with a space because it is appended directly to the text above.
  if (!hardwareHEVC)
    detail += " This computer has no hardware HEVC encoder, so Automatic sends H.264. HEVC is slow here.";
  return detail;
}

std::string receiverDefaultsText() {
  using Defaults = ServerController::ReceiverDefaults;
  // The automatic codec is worded here, and other codecs take their usual label. The missing
  // bitrate on the next statement is handled the same way, and is dereferenced only in the branch
  // where it has a value.
  const std::string codec =
      Defaults::codec == ReceiverCodec::automatic ? "Automatic" : receiverCodecLabel(Defaults::codec);
  const std::string bitrate = Defaults::maxBitrate ? bitrateOptionLabel(*Defaults::maxBitrate) : "Automatic";
  return "Defaults: " + codec + " codec, " + frameRateOptionLabel(Defaults::frameRate) + ", " + bitrate + " bitrate, " +
         reduceDelayWords(Defaults::lowestLatency) + ", " + qualityOptionLabel(Defaults::screensRetina) +
         " shared screen quality";
}

BrowserEncryptionState readBrowserEncryption(const ServerController& server) {
  // Only the presence of the HTTPS port is kept. A change from one port number to another
  // therefore gives an equal state.
  return {server.encryptsBrowsers(), server.secureHTTPPort().has_value()};
}

// Two separate facts drive this card: the switch position and the text follow the setting, while
// whether the switch can be used follows the listener.
BrowserEncryptionView browserEncryptionView(const BrowserEncryptionState& state) {
  BrowserEncryptionView view{.on = state.encryptsBrowsers, .switchEnabled = state.hasSecureListener};
  view.detail = state.encryptsBrowsers
                    ? "Uses HTTPS to encrypt browser connections. Your browser may show a security warning because "
                      "this computer creates its own certificate. Before continuing, check that the address matches "
                      "the one shown here."
                    : "Browser connections use HTTP. WebRTC video remains encrypted, but the rest of the browser "
                      "connection is not. The Vellumar app has a separate Encrypt Connection setting.";
  return view;
}

JPEGState readJPEG(const StreamCoordinator& coordinator) {
  return {coordinator.jpegSettings().maxFrameRate, coordinator.storedJPEGMaxBitrate()};
}

// The warning tests for exactly 60, so 30 does not show it. Unlike the app and WebRTC cards, which
// read a ready flag, this one works out from its two values whether they are the defaults.
JPEGView jpegView(const JPEGState& state) {
  return {.frameRate = state.frameRate,
          .frameRateDetailShown = state.frameRate == 60,
          .maxBitrate = state.maxBitrate,
          .restoreEnabled = !StreamCoordinator::jpegSettingsAreDefault(state.frameRate, state.maxBitrate)};
}

std::vector<labels::Option<std::int64_t>> jpegFrameRateOptions() {
  return frameRateOptions(numbers(StreamCoordinator::jpegFrameRates));
}

std::vector<labels::Option<Limit>> jpegBitrateOptions() {
  return ceilingOptions("No Limit", numbers(StreamCoordinator::jpegBitrates));
}

std::string jpegFrameRateDetail() {
  return "Many browsers and TVs can't show 60 frames per second. They show fewer, without falling behind.";
}

std::string jpegDefaultsText() {
  // The frame rate follows the model's constant, but "no bitrate limit" is fixed text and has to
  // be edited by hand if that default changes.
  return "Defaults: " + frameRateOptionLabel(StreamCoordinator::kDefaultJPEGFrameRate) + ", no bitrate limit";
}

WebRTCState readWebRTC(const ServerController& server) {
  const auto& feed = server.webRTC();
  return {.enabled = feed.isEnabled(),
          .hardwareH264 = server.hardwareEncoders().webRTCH264,
          .codec = feed.codec(),
          .frameRate = feed.frameRate(),
          .maxBitrate = feed.maxBitrate(),
          .retina = feed.retina(),
          .lowestLatency = feed.lowestLatency(),
          .atDefaults = feed.isAtDefaults()};
}

WebRTCView webRTCView(const WebRTCState& state) {
  // This depends on the codec alone. With a codec that cannot send Retina the row is disabled and
  // its text says why, yet the stored quality is still passed on unchanged.
  const bool retinaSent = WebRTCFeed::sendsRetina(state.codec);
  return {.enabled = state.enabled,
          .detailsShown = state.enabled,
          .codecOptions = webRTCCodecOptions(state.hardwareH264),
          .codec = state.codec,
          .frameRate = state.frameRate,
          .bitrateOptions = webRTCBitrateOptions(state.codec),
          .maxBitrate = state.maxBitrate,
          .retina = state.retina,
          .qualityEnabled = retinaSent,
          .qualityDetail = !retinaSent ? "Retina needs the H.264 codec."
                                       : "Retina sends Retina displays at full detail, with four times the pixels, "
                                         "for sharper text in a browser on a computer. It uses much more data, so "
                                         "choose 25 Mbps or more, and it isn't suited to TVs.",
          .lowestLatency = state.lowestLatency,
          .restoreEnabled = !state.atDefaults};
}

std::vector<labels::Option<WebRTCCodec>> webRTCCodecOptions(bool hardwareH264) {
  std::vector<labels::Option<WebRTCCodec>> options;
  for (auto codec : kWebRTCCodecs) options.push_back(labels::WebRTCCard::codecLabel(codec, hardwareH264));
  return options;
}

std::vector<labels::Option<std::int64_t>> webRTCFrameRateOptions() {
  return frameRateOptions(numbers(WebRTCFeed::kFrameRates));
}

// These options hold plain numbers instead of optional limits, so there is no "Automatic" or "No
// Limit" entry. The list depends on the codec and must be rebuilt when the codec changes.
std::vector<labels::Option<std::int64_t>> webRTCBitrateOptions(WebRTCCodec codec) {
  std::vector<labels::Option<std::int64_t>> options;
  for (auto ceiling : WebRTCFeed::maxBitrateChoices(codec))
    options.push_back(labels::WebRTCCard::bitrateLabel(ceiling));
  return options;
}

std::string webRTCDefaultsText() {
  using Defaults = WebRTCFeed::Defaults;
  return "Defaults: " + webRTCCodecName(Defaults::codec) + ", " + frameRateOptionLabel(Defaults::frameRate) + ", " +
         bitrateOptionLabel(Defaults::maxBitrate) + " for each codec, " + reduceDelayWords(Defaults::lowestLatency) +
         ", " + qualityOptionLabel(Defaults::retina) + " quality";
}

namespace {

struct PresetText {
  BrowserPreset preset;
  const char* title;
  const char* description;
};

// The row order is the menu order. A new preset needs a row here: without one, selecting it would
// leave the button at "Custom" with no item checked.
constexpr PresetText kPresetTexts[] = {
    {BrowserPreset::standard, "Standard", "Default settings for most browsers. Applies to all browser viewers."},
    {BrowserPreset::tv, "TV Compatibility", "Lower WebRTC data use for TV browsers. Applies to all browser viewers."},
};

}  // namespace

PresetMenuView presetMenuView(std::optional<BrowserPreset> current) {
  PresetMenuView view{.buttonTitle = "Custom"};
  for (const auto& text : kPresetTexts) {
    // Comparing an empty optional with a preset gives false, so no row matches when the settings
    // equal no preset. For tv, the button reads "TV Compatibility" and the second of two items is
    // checked. For no value, the title stays "Custom" and a third, checked item is added below.
    if (current == text.preset) view.buttonTitle = text.title;
    view.items.push_back({text.title, text.description, current == text.preset, text.preset});
  }
  if (!current) view.items.push_back({"Custom", "", true, std::nullopt});
  return view;
}

}  // namespace jx::cards
