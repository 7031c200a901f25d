#pragma once
// The tray menu as a tree of plain values, built afresh from the shared models whenever one of the values it
// read changes. The menu keeps nothing of its own: every item reads the models and every action calls them.
// One renderer turns the tree into the tray icon's menu and the window's menu bar.
//
// Items: a command runs its action; a check item shows `checked` and its action stores the negated value; a
// choice is a submenu of options of which at most one is checked (none when no option matches the value); a
// submenu holds further items; a text is a line that says something (drawn legibly, never as a disabled
// item); a section is a header whose items follow inline.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture/StreamFeed.h"
#include "core/Uuid.h"
#include "displays/DisplayPreset.h"
#include "displays/VirtualDisplayConfiguration.h"
#include "platform/system/AutostartEntry.h"
#include "protocol/ProtocolTypes.h"
#include "sharing/ServerAddresses.h"
#include "shell/DeviceLimits.h"
#include "webrtc/ViewerLimits.h"
#include "webrtc/WebRTCTypes.h"

namespace jx {

class MainActor;
class ServerController;
class LoginItem;

// The key that quits, shown beside the menu's Quit where it works.
inline constexpr std::string_view kQuitShortcut = "Ctrl+Q";

struct MenuItem {
  enum class Kind { command, check, choice, option, submenu, text, separator, section };
  Kind kind = Kind::command;
  std::string title;
  bool checked = false;
  bool enabled = true;
  std::vector<MenuItem> children;
  std::function<void()> action;
  // "Ctrl+Q"; empty: none.
  std::string shortcut;

  static MenuItem command(std::string title, std::function<void()> action);
  static MenuItem check(std::string title, bool checked, std::function<void()> action);
  static MenuItem text(std::string title);
  static MenuItem separator();
  static MenuItem section(std::string title);
  static MenuItem submenu(std::string title, std::vector<MenuItem> children);
  // A choice over `options` (title, value): the option equal to `current` is checked.
  template <class T>
  static MenuItem choice(std::string title, const std::vector<std::pair<std::string, T>>& options, const T& current,
                         std::function<void(T)> choose) {
    MenuItem made{.kind = Kind::choice, .title = std::move(title)};
    for (const auto& [label, value] : options) {
      MenuItem option{.kind = Kind::option, .title = label, .checked = value == current};
      if (choose) option.action = [choose, value = value] { choose(value); };
      made.children.push_back(std::move(option));
    }
    return made;
  }

  // The child with this title, or none.
  const MenuItem* child(std::string_view title) const;
};

using MenuTree = std::vector<MenuItem>;

// The item at a path of titles, from the top of the tree; none when any step is missing.
const MenuItem* findMenuItem(const MenuTree& tree, const std::vector<std::string_view>& path);

// Everything the menu shows, read from the models in one go (reading registers the observations).
struct DisplayMenuState {
  struct SavedDisplay {
    VirtualDisplayConfiguration configuration;
    // The live display's number; none while the display is not up.
    std::optional<std::uint32_t> displayID;
    // Listed among the coordinator's streamed displays.
    bool streamed = false;
    // How many connected viewers watch it.
    std::int64_t watchers = 0;
    // Why its stream link cannot be copied now (the server would refuse the link); none when it can.
    std::optional<std::string> streamLinkUnavailable;
    friend bool operator==(const SavedDisplay&, const SavedDisplay&) = default;
  };
  struct Client {
    ClientSummary summary;
    std::optional<std::string> pairingActivity;
    friend bool operator==(const Client&, const Client&) = default;
  };

  bool bridgeAvailable = true;
  std::vector<SavedDisplay> displays;
  double preferredRefreshRate = 60;
  std::optional<std::string> error;

  bool isRunning = false;
  // The LAN address, for stream links.
  std::optional<std::string> serverURL;
  // Where a browser opens the page: the LAN address, else loopback for this computer.
  std::optional<PageAddress> page;
  // The settings start from the models' defaults; the menu reads the models' values before it is shown.
  std::int64_t jpegFrameRate = kDefaultStreamFrameRate;
  std::optional<std::int64_t> jpegMaxBitrate;
  bool webRTCEnabled = false;
  std::int64_t webRTCFrameRate = WebRTCDefaults::frameRate;
  WebRTCCodec webRTCCodec = WebRTCDefaults::codec;
  bool webRTCHardwareH264 = false;
  std::int64_t webRTCMaxBitrate = WebRTCDefaults::maxBitrate;
  bool webRTCLowestLatency = WebRTCDefaults::lowestLatency;
  bool webRTCRetina = WebRTCDefaults::retina;
  ReceiverCodec receiverCodec = ReceiverCodec::automatic;
  std::vector<std::int64_t> receiverFrameRateChoices =
      std::vector<std::int64_t>(kStreamFrameRates.begin(), kStreamFrameRates.end());
  std::int64_t receiverFrameRate = kDefaultStreamFrameRate;
  std::optional<std::int64_t> receiverMaxBitrate;
  bool receiverLowestLatency = true;
  bool allowsControl = false;
  JXProtocol::PointerMode pointerMode = JXProtocol::PointerMode::both;
  bool hasControlPermission = true;
  bool canOpenControlSettings = false;
  std::string controlSettingsName;
  bool requiresPairing = true;
  std::string pinDisplayText;
  bool encryptsBrowsers = false;
  bool sharesScreens = true;
  bool screensRetina = false;
  std::vector<Client> clients;
  std::vector<ClientSummary> fileTargets;
  ViewerLimitsMap viewerLimits;
  std::int64_t pairedDeviceCount = 0;
  std::int64_t streamLinkCount = 0;

  AutostartEntry::Status loginStatus = AutostartEntry::Status::notRegistered;
  friend bool operator==(const DisplayMenuState&, const DisplayMenuState&) = default;
};

// What the menu acts on: the shared models and what only the application can do.
struct DisplayMenuModels {
  MainActor& mainActor;
  ServerController& server;
  LoginItem& loginItem;
  bool bridgeAvailable = true;
  std::function<void()> openMainWindow;
  std::function<void(const Uuid&)> openPreview;
  // Opens an address in the default browser.
  std::function<void(const std::string&)> openURL;
  std::function<void()> quit;
};

DisplayMenuState readDisplayMenuState(const DisplayMenuModels& models);
// The tree; `models` none: the same tree with no actions (what it shows only).
MenuTree buildDisplayMenu(const DisplayMenuState& state, DisplayMenuModels* models);

// The texts of a connected viewer, shared with the Connected Devices page.
// Its name, or "Connecting…" when it has none.
std::string viewerName(const ClientSummary& client);
// Name, " · " and address, then " · " and the pairing activity when there is one.
std::string deviceRowTitle(const ClientSummary& client, const std::optional<std::string>& pairingActivity);

}  // namespace jx
