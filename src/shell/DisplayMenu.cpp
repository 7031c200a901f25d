/*
 * Reads the shared models into a plain DisplayMenuState, then turns that state into a tree of menu
 * items whose actions call back into the models. What the tree shows comes from the state alone;
 * the models pointer serves only the actions, and a null pointer leaves them empty. Actions carry
 * the ids, flags and copies they need from build time and look up everything else in the live
 * models when they run. The sharing settings are read and shown only while sharing runs, so
 * reading and building have to agree on that condition.
 */
#include "shell/DisplayMenu.h"

#include "core/Executors.h"
#include "core/MainActor.h"
#include "displays/NewDisplayChoices.h"
#include "sharing/ServerController.h"
#include "shell/LoginItem.h"
#include "shell/SharingCardModels.h"
#include "shell/SharingCardTexts.h"

namespace jx {

namespace {

using Kind = MenuItem::Kind;
constexpr std::string_view kDot = " \u00B7 ";

// MenuItem::choice compares these doubles with == to place the check mark, so a current rate that
// is not exactly one of kRefreshRateChoices leaves every option unchecked.
std::vector<std::pair<std::string, double>> refreshRateOptions() {
  std::vector<std::pair<std::string, double>> options;
  for (double rate : kRefreshRateChoices) options.emplace_back(refreshRateChoiceLabel(rate), rate);
  return options;
}

// The menu's form of the options the cards show.
template <class T>
std::vector<std::pair<std::string, T>> pairs(const std::vector<labels::Option<T>>& options) {
  std::vector<std::pair<std::string, T>> made;
  // An option holds its tag before its text, while MenuItem::choice takes the title first, so the
  // two change places here.
  for (const auto& option : options) made.emplace_back(option.text, option.tag);
  return made;
}

// An action only where there are models to act on.
template <class F>
std::function<void()> act(DisplayMenuModels* models, F work) {
  // An empty function rather than one that does nothing, so that whoever holds the item can tell
  // that there is no action.
  if (!models) return {};
  // Only the pointer is copied, not the models, so the models must live at least as long as any
  // item built with them.
  return [models, work = std::move(work)] { work(*models); };
}
// T appears only in the return type and cannot be deduced, so callers name it, as in
// choose<double>(models, ...). Without models the result is empty, and MenuItem::choice then gives
// its options no action either.
template <class T, class F>
std::function<void(T)> choose(DisplayMenuModels* models, F work) {
  if (!models) return {};
  return [models, work = std::move(work)](T value) { work(*models, value); };
}

// Declared ahead of its definition because the item builders below use it in their actions.
void spawnOnMain(DisplayMenuModels& models, Task<void> task, const char* what);

// A preset of 1920 by 1080 reads "1920 × 1080", then two spaces and the preset's name.
std::string presetTitle(const DisplayPreset& preset) {
  return std::to_string(preset.width) + " \u00D7 " + std::to_string(preset.height) + "  " + preset.name;
}

// A section per family, in family order, even for a family without presets.
void addPresetSections(std::vector<MenuItem>& items, const std::vector<DisplayPreset>& presets,
                       DisplayMenuModels* models) {
  for (auto family : kPresetFamilies) {
    items.push_back(MenuItem::section(std::string(rawValue(family))));
    for (const auto& preset : presets) {
      // The whole list is walked once per family, so presets keep their own order within a section
      // even if the list mixes families. A preset whose family is not in kPresetFamilies gets no
      // row.
      if (preset.family != family) continue;
      // The action holds its own copy of the preset and does not depend on the list still existing
      // when the item is chosen.
      items.push_back(MenuItem::command(
          presetTitle(preset), act(models, [preset](DisplayMenuModels& m) { m.server.manager().addPreset(preset); })));
    }
  }
}

MenuItem addDisplayMenu(const DisplayMenuState& state, DisplayMenuModels* models) {
  std::vector<MenuItem> items;
  items.push_back(MenuItem::choice<double>("Refresh Rate", refreshRateOptions(), state.preferredRefreshRate,
                                           choose<double>(models, [](DisplayMenuModels& m, double rate) {
                                             m.server.manager().setPreferredRefreshRate(rate);
                                           })));
  std::vector<MenuItem> standard;
  addPresetSections(standard, DisplayPreset::standard(), models);
  items.push_back(MenuItem::submenu("Standard (Recommended)", std::move(standard)));
  // addPresetSections appends to the vector it is given, so the note and the separator put in
  // first stay above the sections.
  std::vector<MenuItem> retina{
      MenuItem::text("Retina sends four times as many pixels and uses more processing power and bandwidth"),
      MenuItem::separator()};
  addPresetSections(retina, DisplayPreset::retina(), models);
  items.push_back(MenuItem::submenu("Retina (HiDPI)", std::move(retina)));
  return MenuItem::submenu("Add Display", std::move(items));
}

MenuItem savedDisplayMenu(const DisplayMenuState& state, const DisplayMenuState::SavedDisplay& display,
                          DisplayMenuModels* models) {
  const auto& configuration = display.configuration;
  // Copied out because `configuration` refers into the state, which may be gone by the time an
  // action runs. The actions find the display again by this id.
  const Uuid id = configuration.id;
  std::vector<MenuItem> items;
  // What counts is whether there is a number, not which one: an active display without a handle is
  // read as 0 and still belongs in the other branch, where it shows "Display ID 0".
  if (!display.displayID) {
    items.push_back(MenuItem::text("Inactive"));
    items.push_back(MenuItem::command("Reactivate Display",
                                      act(models, [id](DisplayMenuModels& m) { m.server.manager().reactivate(id); })));
  } else {
    items.push_back(MenuItem::text("Active" + std::string(kDot) + "Display ID " + std::to_string(*display.displayID)));
    items.push_back(MenuItem::choice<double>("Refresh Rate", refreshRateOptions(), configuration.refreshRate,
                                             choose<double>(models, [id](DisplayMenuModels& m, double rate) {
                                               m.server.manager().setRefreshRate(id, rate);
                                             })));
    // The count is shown whenever the display is streamed, even at zero: 0 gives "Viewing on 0
    // devices", 1 gives "Viewing on 1 device" and 2 gives "Viewing on 2 devices".
    if (display.streamed)
      items.push_back(MenuItem::text("Viewing on " + std::to_string(display.watchers) + " device" +
                                     (display.watchers == 1 ? "" : "s")));
    items.push_back(MenuItem::command("Preview", act(models, [id](DisplayMenuModels& m) {
                                        // The callback may be unset, and calling an empty
                                        // std::function throws; the item then stays in the menu
                                        // and does nothing.
                                        if (m.openPreview) m.openPreview(id);
                                      })));
    // Three outcomes: without running sharing or a LAN address there is no row at all, with a
    // reason against the link there is a text giving it, and otherwise there is the command. A
    // loopback page address does not count, as serverURL is the LAN address only.
    if (state.isRunning && state.serverURL && display.streamLinkUnavailable)
      items.push_back(MenuItem::text("Copy Stream Link (MJPEG): " + *display.streamLinkUnavailable));
    else if (state.isRunning && state.serverURL)
      items.push_back(MenuItem::command("Copy Stream Link (MJPEG)", act(models, [id](DisplayMenuModels& m) {
                                          // The address may have gone since the menu was built.
                                          auto url = m.server.serverURL();
                                          if (!url) return;
                                          spawnOnMain(m, m.server.copyStreamLink(*url, id), "copy stream link");
                                        })));
  }
  // Outside both branches, so an inactive display can be removed without reactivating it first.
  items.push_back(MenuItem::command("Remove", act(models, [id](DisplayMenuModels& m) {
                                      spawnOnMain(m, m.server.manager().remove(id), "remove display");
                                    })));
  return MenuItem::submenu(
      configuration.name + "  " + configuration.sizeLabel() + std::string(kDot) + configuration.refreshRateLabel(),
      std::move(items));
}

MenuItem deviceMenu(const DisplayMenuState& state, const DisplayMenuState::Client& client, DisplayMenuModels* models) {
  const auto& summary = client.summary;
  const std::string title = deviceRowTitle(summary, client.pairingActivity);
  // Uses the overload that takes plain values, fed from the state, so that building the tree reads
  // nothing from the feed. Without limits of its own the viewer gets a plain text row instead of a
  // submenu.
  const auto limits =
      deviceLimits(summary, state.webRTCEnabled, state.viewerLimits, state.webRTCFrameRate, state.webRTCMaxBitrate);
  if (!limits) return MenuItem::text(title);
  using Limit = DeviceLimits::Limit;
  std::vector<MenuItem> items;
  // A WebRTC viewer's own limits, under the titles of the WebRTC card's settings.
  const auto& titles = cards::kWebRTCTexts;
  items.push_back(MenuItem::choice<Limit>(
      std::string(titles.frameRate.title), pairs(limits->frameRateOptions), limits->frameRate,
      choose<Limit>(
          models, [limits](DisplayMenuModels& m, Limit value) { limits->chooseFrameRate(m.server.webRTC(), value); })));
  // The action keeps the whole snapshot, because the limit that is not chosen is sent along from
  // it. With 30 fps and 8 Mbps shown, choosing 15 Mbps sends 30 and 15. The tree must therefore be
  // rebuilt after a limit changes, or a later choice would send the old partner value.
  items.push_back(MenuItem::choice<Limit>(std::string(titles.maxBitrate.title), pairs(limits->bitrateOptions),
                                          limits->maxBitrate,
                                          choose<Limit>(models, [limits](DisplayMenuModels& m, Limit value) {
                                            limits->chooseMaxBitrate(m.server.webRTC(), value);
                                          })));
  items.push_back(MenuItem::text("Remembered for this device"));
  // Only limits stored for this device count here: 30 fps and 8 Mbps add " · 30 fps, 8 Mbps" to
  // the title, while a device on both defaults keeps the bare title.
  const std::string suffix = limits->summary();
  return MenuItem::submenu(suffix.empty() ? title : title + std::string(kDot) + suffix, std::move(items));
}

// The page's address; a loopback one is marked as this computer's only and is not offered for copying, as no
// other device can use it.
void addAddressItems(std::vector<MenuItem>& menu, const DisplayMenuState& state, DisplayMenuModels* models) {
  // Without a page address there is nothing to open or copy, so the text stands in for all the
  // address rows.
  if (!state.page) {
    menu.push_back(MenuItem::text("No network connection"));
    return;
  }
  menu.push_back(MenuItem::text(state.page->url));
  if (state.page->thisComputerOnly) menu.push_back(MenuItem::text(std::string(kThisComputerOnlyLine)));
  menu.push_back(MenuItem::command("Open on This Computer", act(models, [](DisplayMenuModels& m) {
                                     // The address is asked for again when the item is chosen,
                                     // since it may have changed or gone after the menu was built;
                                     // the action then opens the current one or does nothing.
                                     if (auto page = m.server.pageAddress(); page && m.openURL) m.openURL(page->url);
                                   })));
  if (!state.page->thisComputerOnly)
    menu.push_back(
        MenuItem::command("Copy Address", act(models, [](DisplayMenuModels& m) { m.server.copyServerURL(); })));
}

void addBrowserItems(std::vector<MenuItem>& menu, const DisplayMenuState& state, DisplayMenuModels* models) {
  using Limit = std::optional<std::int64_t>;
  menu.push_back(
      MenuItem::choice<std::int64_t>("JPEG Frame Rate", pairs(cards::jpegFrameRateOptions()), state.jpegFrameRate,
                                     choose<std::int64_t>(models, [](DisplayMenuModels& m, std::int64_t rate) {
                                       m.server.coordinator().setJPEGStreamFrameRate(rate);
                                     })));
  menu.push_back(MenuItem::choice<Limit>(
      "JPEG Maximum Bitrate", pairs(cards::jpegBitrateOptions()), state.jpegMaxBitrate,
      choose<Limit>(models,
                    [](DisplayMenuModels& m, Limit value) { m.server.coordinator().setJPEGStreamMaxBitrate(value); })));
  // The action stores the opposite of the value shown, not of the live one. If the item showed
  // "on", choosing it always sets "off", so running the same action twice does not switch the
  // setting back. The other check items that capture their flag work the same way.
  const bool webRTC = state.webRTCEnabled;
  menu.push_back(MenuItem::check("Efficient Streaming (WebRTC)", webRTC, act(models, [webRTC](DisplayMenuModels& m) {
                                   m.server.webRTC().setIsEnabled(!webRTC);
                                 })));
  // The remaining rows are settings of WebRTC alone and appear once a tree is built with it
  // enabled.
  if (!webRTC) return;
  menu.push_back(MenuItem::choice<std::int64_t>(
      "WebRTC Frame Rate", pairs(cards::webRTCFrameRateOptions()), state.webRTCFrameRate,
      choose<std::int64_t>(models,
                           [](DisplayMenuModels& m, std::int64_t rate) { m.server.webRTC().setFrameRate(rate); })));
  // The list depends on whether the server reports a hardware H.264 encoder, so the codec options
  // can differ between machines.
  menu.push_back(MenuItem::choice<WebRTCCodec>(
      "WebRTC Codec", pairs(cards::webRTCCodecOptions(state.webRTCHardwareH264)), state.webRTCCodec,
      choose<WebRTCCodec>(models, [](DisplayMenuModels& m, WebRTCCodec codec) { m.server.webRTC().setCodec(codec); })));
  // The options follow the codec currently set, so changing the codec can change this list. A
  // stored ceiling that is not in it leaves no option checked.
  menu.push_back(MenuItem::choice<std::int64_t>(
      "WebRTC Maximum Bitrate", pairs(cards::webRTCBitrateOptions(state.webRTCCodec)), state.webRTCMaxBitrate,
      choose<std::int64_t>(models,
                           [](DisplayMenuModels& m, std::int64_t value) { m.server.webRTC().setMaxBitrate(value); })));
  const bool lowest = state.webRTCLowestLatency;
  menu.push_back(MenuItem::check("WebRTC Reduce Delay", lowest, act(models, [lowest](DisplayMenuModels& m) {
                                   m.server.webRTC().setLowestLatency(!lowest);
                                 })));
  auto quality = MenuItem::choice<bool>(
      "WebRTC Display Quality", {{"Standard", false}, {"Retina (H.264 only)", true}}, state.webRTCRetina,
      choose<bool>(models, [](DisplayMenuModels& m, bool on) { m.server.webRTC().setRetina(on); }));
  // MenuItem::choice has no parameter for this, so it is set afterwards. The item stays in the
  // menu with its stored value checked when the codec does not send Retina; it is only disabled.
  quality.enabled = WebRTCFeed::sendsRetina(state.webRTCCodec);
  menu.push_back(std::move(quality));
}

void addReceiverAppItems(std::vector<MenuItem>& menu, const DisplayMenuState& state, DisplayMenuModels* models) {
  using Limit = std::optional<std::int64_t>;
  menu.push_back(MenuItem::choice<ReceiverCodec>(
      "Vellumar App Codec", pairs(cards::receiverCodecOptions()), state.receiverCodec,
      choose<ReceiverCodec>(models,
                            [](DisplayMenuModels& m, ReceiverCodec codec) { m.server.setReceiverCodec(codec); })));
  // The choices come from the coordinator by way of the state, unlike the JPEG and WebRTC frame
  // rates, whose option functions take no arguments.
  menu.push_back(MenuItem::choice<std::int64_t>(
      "Vellumar App Frame Rate", pairs(cards::frameRateOptions(state.receiverFrameRateChoices)),
      state.receiverFrameRate, choose<std::int64_t>(models, [](DisplayMenuModels& m, std::int64_t rate) {
        m.server.coordinator().setReceiverStreamFrameRate(rate);
      })));
  menu.push_back(MenuItem::choice<Limit>("Vellumar App Maximum Bitrate", pairs(cards::receiverBitrateOptions()),
                                         state.receiverMaxBitrate,
                                         choose<Limit>(models, [](DisplayMenuModels& m, Limit value) {
                                           m.server.coordinator().setReceiverStreamMaxBitrate(value);
                                         })));
  const bool receiverLowest = state.receiverLowestLatency;
  menu.push_back(MenuItem::check(
      "Vellumar App Reduce Delay", receiverLowest,
      act(models, [receiverLowest](DisplayMenuModels& m) { m.server.setReceiverLowestLatency(!receiverLowest); })));
}

void addControlItems(std::vector<MenuItem>& menu, const DisplayMenuState& state, DisplayMenuModels* models) {
  const bool control = state.allowsControl;
  menu.push_back(MenuItem::check("Allow Remote Control", control, act(models, [control](DisplayMenuModels& m) {
                                   m.server.control().setAllowsControl(!control);
                                 })));
  // The pointer mode and the permission commands matter only while control is allowed, so the
  // switch is the last row when it is off.
  if (!control) return;
  using JXProtocol::PointerMode;
  menu.push_back(MenuItem::choice<PointerMode>("Show Pointer On", pairs(cards::pointerModeOptions()), state.pointerMode,
                                               choose<PointerMode>(models, [](DisplayMenuModels& m, PointerMode mode) {
                                                 m.server.control().setPointerMode(mode);
                                               })));
  // From here on control is switched on but the system permission is missing. The settings command
  // depends on there being a settings page; "Quit & Reopen" is added in either case, as it stands
  // outside that condition.
  if (state.hasControlPermission) return;
  // Where the system has no settings page for the permission, there is nowhere to send the user.
  if (state.canOpenControlSettings)
    menu.push_back(
        MenuItem::command("Allow Vellumar Redozo in " + state.controlSettingsName + " Settings\u2026",
                          act(models, [](DisplayMenuModels& m) { m.server.control().openAccessibilitySettings(); })));
  menu.push_back(MenuItem::command("Quit & Reopen to Enable Remote Control",
                                   act(models, [](DisplayMenuModels& m) { m.server.control().relaunchApp(); })));
}

void addPairingItems(std::vector<MenuItem>& menu, const DisplayMenuState& state, DisplayMenuModels* models) {
  const bool pairing = state.requiresPairing;
  menu.push_back(MenuItem::check("Require Pairing Code", pairing, act(models, [pairing](DisplayMenuModels& m) {
                                   m.server.setRequiresPairing(!pairing);
                                 })));
  // Used by both branches below, of which only one runs, so a tree holds at most one such item.
  // Capturing by reference is fine for the lambda itself, as it is called only inside this
  // function; the action it builds holds just the models pointer.
  auto newCode = [&] {
    return MenuItem::command("New Pairing Code", act(models, [](DisplayMenuModels& m) {
                               spawnOnMain(m, m.server.renewPin(), "new pairing code");
                             }));
  };
  if (!pairing) {
    menu.push_back(MenuItem::text("Anyone on the same network can view shared displays"));
    // Without required pairing the code serves only for control. Pairing off and control off shows
    // the notice alone, pairing off and control on adds the code and "New Pairing Code", and
    // pairing on shows those two without the notice.
    if (state.allowsControl) {
      menu.push_back(MenuItem::text("Pairing code to control: " + state.pinDisplayText));
      menu.push_back(newCode());
    }
  } else {
    menu.push_back(MenuItem::text("Pairing code: " + state.pinDisplayText));
    menu.push_back(newCode());
  }
}

void addScreenItems(std::vector<MenuItem>& menu, const DisplayMenuState& state, DisplayMenuModels* models) {
  const bool encrypts = state.encryptsBrowsers;
  menu.push_back(MenuItem::check("Encrypt Browser Connections", encrypts, act(models, [encrypts](DisplayMenuModels& m) {
                                   m.server.setEncryptsBrowsers(!encrypts);
                                 })));
  const bool screens = state.sharesScreens;
  menu.push_back(
      MenuItem::check("Share Built-in and Connected Displays", screens,
                      act(models, [screens](DisplayMenuModels& m) { m.server.setSharesScreens(!screens); })));
  // The quality applies to the shared screens, so the row goes away with them.
  if (screens)
    menu.push_back(MenuItem::choice<bool>(
        "Shared Screen Quality in Vellumar App", pairs(cards::qualityOptions()), state.screensRetina,
        choose<bool>(models, [](DisplayMenuModels& m, bool on) { m.server.setScreensRetina(on); })));
}

// A row per connected viewer, "Send File To" and the forget command.
void addDeviceItems(std::vector<MenuItem>& menu, const DisplayMenuState& state, DisplayMenuModels* models) {
  if (state.clients.empty()) {
    menu.push_back(MenuItem::text("No Devices Connected"));
  } else {
    for (const auto& client : state.clients) menu.push_back(deviceMenu(state, client, models));
  }
  // Without targets the submenu is left out altogether rather than shown empty. Each action copies
  // its client, since the state's list may be gone when a file is sent.
  if (!state.fileTargets.empty()) {
    std::vector<MenuItem> targets;
    for (const auto& client : state.fileTargets)
      targets.push_back(MenuItem::command(viewerName(client) + "\u2026",
                                          act(models, [client](DisplayMenuModels& m) { m.server.sendFiles(client); })));
    menu.push_back(MenuItem::submenu("Send File To", std::move(targets)));
  }
  // Either kind is enough, because one command covers both: no paired devices and one stream link
  // give a sum of 1 and the command appears, while 0 and 0 leave it out.
  if (state.pairedDeviceCount + state.streamLinkCount >= 1)
    menu.push_back(MenuItem::command("Forget Paired Devices & Stream Links", act(models, [](DisplayMenuModels& m) {
                                       spawnOnMain(m, m.server.forgetAllDevices(), "forget paired devices");
                                     })));
}

void addSharingSection(std::vector<MenuItem>& menu, const DisplayMenuState& state, DisplayMenuModels* models) {
  menu.push_back(MenuItem::section("Display Sharing"));
  const bool running = state.isRunning;
  // The direction is fixed when the tree is built: an item that showed sharing as running turns it
  // off, even if sharing has stopped in the meantime.
  menu.push_back(MenuItem::check("Display Sharing", running, act(models, [running](DisplayMenuModels& m) {
                                   // turnOn clears the last error and starts; turnOff stops the streams first.
                                   if (running) {
                                     m.server.turnOff();
                                   } else {
                                     m.server.turnOn();
                                   }
                                 })));
  // While sharing is off the switch is the section's only row. The fields used below were then not
  // read from the models and still hold their defaults, so showing them would present settings
  // that may not be the stored ones.
  if (!running) return;
  addAddressItems(menu, state, models);
  addBrowserItems(menu, state, models);
  addReceiverAppItems(menu, state, models);
  addControlItems(menu, state, models);
  addPairingItems(menu, state, models);
  addScreenItems(menu, state, models);
  addDeviceItems(menu, state, models);
}

// Menu actions return nothing and cannot await a task, so the task is moved into spawnDetached
// together with the main actor's executor and a short name for the work.
void spawnOnMain(DisplayMenuModels& models, Task<void> task, const char* what) {
  spawnDetached(models.mainActor.executor(), std::move(task), what);
}

// The Display Sharing section's values, read only while sharing runs.
void readSharingState(DisplayMenuState& state, const ServerController& server) {
  auto& coordinator = server.coordinator();
  auto& webRTC = server.webRTC();
  auto& control = server.control();
  const auto& clients = server.clients();
  state.serverURL = server.serverURL();
  state.page = server.pageAddress();
  state.jpegFrameRate = coordinator.jpegSettings().maxFrameRate;
  state.jpegMaxBitrate = coordinator.storedJPEGMaxBitrate();
  state.webRTCEnabled = webRTC.isEnabled();
  state.webRTCFrameRate = webRTC.frameRate();
  state.webRTCCodec = webRTC.codec();
  // Kept in the state so that the codec options can be built later without asking the server.
  state.webRTCHardwareH264 = server.hardwareEncoders().webRTCH264;
  state.webRTCMaxBitrate = webRTC.maxBitrate();
  state.webRTCLowestLatency = webRTC.lowestLatency();
  state.webRTCRetina = webRTC.retina();
  state.receiverCodec = server.receiverCodec();
  state.receiverFrameRateChoices = coordinator.receiverFrameRateChoices();
  state.receiverFrameRate = coordinator.storedReceiverFrameRate();
  state.receiverMaxBitrate = coordinator.storedReceiverMaxBitrate();
  state.receiverLowestLatency = server.receiverLowestLatency();
  state.allowsControl = control.allowsControl();
  state.pointerMode = control.pointerMode();
  state.hasControlPermission = control.hasPermission();
  state.canOpenControlSettings = RemoteControl::canOpenAccessibilitySettings();
  state.controlSettingsName = RemoteControl::accessibilityName();
  state.requiresPairing = server.requiresPairing();
  state.pinDisplayText = server.pinDisplayText();
  state.encryptsBrowsers = server.encryptsBrowsers();
  state.sharesScreens = server.sharesScreens();
  state.screensRetina = server.screensRetina();
  // Each viewer is stored with its pairing activity, so deviceMenu needs no server for the row's
  // title. This appends to the list, so the function expects a fresh state; a second call on the
  // same one would list every viewer twice.
  for (const auto& client : clients) state.clients.push_back({client, server.pairingActivity(client)});
  state.fileTargets = server.fileTargets();
  // The limits of all devices are taken over as one map; deviceMenu looks up its viewer in it by
  // device key.
  state.viewerLimits = webRTC.viewerLimits();
  state.pairedDeviceCount = server.pairedDeviceCount();
  state.streamLinkCount = server.streamLinkCount();
}

}  // namespace

MenuItem MenuItem::command(std::string title, std::function<void()> action) {
  // The factories name only the fields their kind uses. The rest keep the struct's defaults, so an
  // item starts enabled, unchecked and without a shortcut; a caller that wants something else
  // changes the returned item, as with Quit.
  return {.kind = Kind::command, .title = std::move(title), .action = std::move(action)};
}
MenuItem MenuItem::check(std::string title, bool checked, std::function<void()> action) {
  return {.kind = Kind::check, .title = std::move(title), .checked = checked, .action = std::move(action)};
}
MenuItem MenuItem::text(std::string title) {
  return {.kind = Kind::text, .title = std::move(title)};
}
MenuItem MenuItem::separator() {
  return {.kind = Kind::separator};
}
MenuItem MenuItem::section(std::string title) {
  return {.kind = Kind::section, .title = std::move(title)};
}
MenuItem MenuItem::submenu(std::string title, std::vector<MenuItem> children) {
  return {.kind = Kind::submenu, .title = std::move(title), .children = std::move(children)};
}

// Matches items of any kind, section headers included, unlike findMenuItem, and returns the first
// when titles repeat. The pointer leads into `children` and is lost once that vector changes or
// the item goes.
const MenuItem* MenuItem::child(std::string_view title) const {
  for (const auto& item : children)
    if (item.title == title) return &item;
  return nullptr;
}

// Goes down one level per title and returns a pointer into the tree, valid only while the tree
// stays as it is. An empty path gives none.
const MenuItem* findMenuItem(const MenuTree& tree, const std::vector<std::string_view>& path) {
  const std::vector<MenuItem>* level = &tree;
  const MenuItem* found = nullptr;
  for (auto title : path) {
    // Cleared at each step; otherwise a title missing on this level would go unnoticed and the
    // match from the level above would be returned.
    found = nullptr;
    // Headers and separators are passed over because a header can share its title with an item:
    // "Display Sharing" is both the section and the switch right after it, and without this the
    // path would end at the header, which has no action.
    for (const auto& item : *level)
      if (item.kind != Kind::separator && item.kind != Kind::section && item.title == title) {
        found = &item;
        break;
      }
    if (!found) return nullptr;
    // An item without children leaves an empty level, so a path that goes on past it ends in none.
    level = &found->children;
  }
  return found;
}

std::string viewerName(const ClientSummary& client) {
  return client.name.empty() ? "Connecting\u2026" : client.name;
}

std::string deviceRowTitle(const ClientSummary& client, const std::optional<std::string>& pairingActivity) {
  std::string title = viewerName(client) + std::string(kDot) + client.address;
  if (pairingActivity) title += std::string(kDot) + *pairingActivity;
  return title;
}

DisplayMenuState readDisplayMenuState(const DisplayMenuModels& models) {
  auto& server = models.server;
  auto& manager = server.manager();
  auto& coordinator = server.coordinator();
  DisplayMenuState state;
  state.bridgeAvailable = models.bridgeAvailable;
  const auto& clients = server.clients();
  for (const auto& configuration : manager.configurations()) {
    // Starts out as inactive; the number, the streamed flag and the watchers are filled in only
    // when the manager has a live display for this id.
    DisplayMenuState::SavedDisplay display{.configuration = configuration};
    if (auto live = manager.activeDisplay(configuration.id)) {
      // A live display may have no handle. It gets 0 rather than none, because none would make the
      // menu call it inactive and offer to reactivate it.
      display.displayID = live->handle ? live->handle->displayID() : 0;
      display.streamed = coordinator.activeDisplays().contains(configuration.id);
      // Adds one for each viewer watching this display: with three viewers, two of them on it, the
      // count is 2.
      for (const auto& client : clients) display.watchers += client.watching == configuration.id ? 1 : 0;
    }
    // Asked for inactive displays too, although savedDisplayMenu uses the answer only for active
    // ones.
    display.streamLinkUnavailable = server.streamLinkUnavailable(configuration.id);
    state.displays.push_back(std::move(display));
  }
  state.preferredRefreshRate = manager.preferredRefreshRate();
  // The first error there is, in this order; else the stored files left as they were.
  for (const auto* error :
       {&manager.lastError.get(), &models.loginItem.lastError(), &server.lastError(), &coordinator.lastError.get()})
    if (*error) {
      // Stopping here is what gives the list its order: with errors from both the login item and
      // the server, the login item's is shown and the server's is not. The pointers lead to the
      // models' own values, so only the chosen text is copied.
      state.error = *error;
      break;
    }
  if (!state.error && server.keptFilesNotice()) state.error = server.keptFilesNotice()->brief;
  state.loginStatus = models.loginItem.status();
  state.isRunning = server.isRunning();
  // While sharing is off the section's fields keep their defaults, so two states read then do not
  // differ in them when compared.
  if (state.isRunning) readSharingState(state, server);
  return state;
}



// The order of the calls is the order of the rows. A block that can be missing, such as the saved
// displays or the error, brings its own separator, so leaving it out never puts two separators
// side by side.
MenuTree buildDisplayMenu(const DisplayMenuState& state, DisplayMenuModels* models) {
  MenuTree menu;
  menu.push_back(MenuItem::command("Open Vellumar Redozo\u2026", act(models, [](DisplayMenuModels& m) {
                                     if (m.openMainWindow) m.openMainWindow();
                                   })));
  menu.push_back(MenuItem::separator());
  // This decides only whether a display can be added; saved displays are still listed below when
  // virtual displays are not available.
  if (state.bridgeAvailable) {
    menu.push_back(addDisplayMenu(state, models));
  } else {
    menu.push_back(MenuItem::text("Virtual displays aren't supported by this X server."));
  }
  if (!state.displays.empty()) {
    menu.push_back(MenuItem::separator());
    for (const auto& display : state.displays) menu.push_back(savedDisplayMenu(state, display, models));
    menu.push_back(MenuItem::command("Remove All Displays", act(models, [](DisplayMenuModels& m) {
                                       spawnOnMain(m, m.server.manager().removeAll(), "remove all displays");
                                     })));
  }
  menu.push_back(MenuItem::separator());
  addSharingSection(menu, state, models);
  if (state.error) {
    menu.push_back(MenuItem::separator());
    menu.push_back(MenuItem::text(*state.error));
  }
  menu.push_back(MenuItem::separator());
  // Only the status `enabled` counts as on. With any other status the item is unchecked and
  // choosing it enables the login entry.
  const bool atLogin = state.loginStatus == AutostartEntry::Status::enabled;
  menu.push_back(MenuItem::check("Open at Login", atLogin,
                                 act(models, [atLogin](DisplayMenuModels& m) { m.loginItem.setEnabled(!atLogin); })));
  // An autostart entry never waits for anyone's approval, so there is no settings command to follow it.
  menu.push_back(MenuItem::separator());
  auto quit = MenuItem::command("Quit", act(models, [](DisplayMenuModels& m) {
                                  if (m.quit) m.quit();
                                }));
  // The command factory takes no shortcut, so it is set here, before the item is moved into the
  // menu.
  quit.shortcut = std::string(kQuitShortcut);
  menu.push_back(std::move(quit));
  return menu;
}

}  // namespace jx
