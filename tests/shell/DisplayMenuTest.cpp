// The tray menu's tree, built from plain states: which items stand where, which are checked, enabled or
// missing, for the displays, the Display Sharing section, the device rows and the application items.

#include <gtest/gtest.h>

#include "shell/DisplayMenu.h"

namespace jx {
namespace {

using Kind = MenuItem::Kind;

// One line per item: "---" a separator, "# T" a section header, "T >" a submenu or choice, "[x] T"/"[ ] T" a
// check item or option, "(T)" a text, "T" a command; "!" ahead of a disabled item.
std::string line(const MenuItem& item) {
  // Built up first, so that the mark of a disabled item can be put ahead of it at the end. A
  // separator returns early and never gets that mark.
  std::string text;
  switch (item.kind) {
    case Kind::separator:
      return "---";
    case Kind::section:
      text = "# " + item.title;
      break;
    // Both kinds give the same line, so an expected line does not tell a submenu from a choice.
    // The same holds for a check item and an option below.
    case Kind::submenu:
    case Kind::choice:
      text = item.title + " >";
      break;
    case Kind::check:
    case Kind::option:
      text = (item.checked ? "[x] " : "[ ] ") + item.title;
      break;
    case Kind::text:
      text = "(" + item.title + ")";
      break;
    case Kind::command:
      text = item.title;
      break;
  }
  return item.enabled ? text : "!" + text;
}

// Goes over one level; what lies inside a submenu is read with childLines().
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
  std::vector<std::string> made;
  for (const auto& item : items) made.push_back(line(item));
  return made;
}

// The lines of the Display Sharing section: from its header up to the separator after it.
std::vector<std::string> sharingSection(const MenuTree& tree) {
  // Stays empty if the tree has no such header, so a missing section fails the comparison.
  std::vector<std::string> section;
  bool inside = false;
  for (const auto& item : tree) {
    // The kind is compared as well as the title, because the switch inside the section is also
    // called Display Sharing. The header itself is left out of the result.
    if (item.kind == Kind::section && item.title == "Display Sharing") {
      inside = true;
      continue;
    }
    // Separators ahead of the header are passed over, since the search is not inside the section
    // yet.
    if (inside && item.kind == Kind::separator) break;
    if (inside) section.push_back(line(item));
  }
  return section;
}

// The path consists of bare titles, without the marks line() adds. A path that leads nowhere gives
// a line of its own, so that it cannot be mistaken for a submenu with no items.
std::vector<std::string> childLines(const MenuTree& tree, const std::vector<std::string_view>& path) {
  const auto* item = findMenuItem(tree, path);
  if (!item) return {"<missing>"};
  return lines(item->children);
}

// Compares whole lines, so a disabled item with its leading mark does not count as the enabled
// one. The VP8 case depends on that.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Makes a repeatable id by putting the number into the last byte; numbers that differ within 0 to
// 255 give different ids.
Uuid uuid(int n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return Uuid(bytes);
}

// A saved display is inactive unless a live display id is given. Its own id comes from the length
// of its name, 4 for Desk and 6 for Tablet, so displays in one state need names of different
// lengths.
DisplayMenuState::SavedDisplay saved(std::string name, double rate, std::optional<std::uint32_t> live = std::nullopt) {
  DisplayMenuState::SavedDisplay display;
  // The length is read before the name is moved away on the next line.
  display.configuration.id = uuid(static_cast<int>(name.size()));
  display.configuration.name = std::move(name);
  display.configuration.width = 1920;
  display.configuration.height = 1080;
  display.configuration.refreshRate = rate;
  display.displayID = live;
  return display;
}

// Sharing on with an address, pairing required, everything else at its default.
DisplayMenuState sharing() {
  // The section tests start from this state and change just what their case is about.
  DisplayMenuState state;
  state.isRunning = true;
  state.serverURL = "http://192.168.1.20:8377/";
  // The flag is false because other devices can reach this address; the loopback case sets it to
  // true.
  state.page = PageAddress{*state.serverURL, false};
  state.pinDisplayText = "482 913";
  return state;
}

// Pins the whole top level, separators included, for a state left at its defaults.
TEST(DisplayMenu, TopLevelWithoutDisplaysAndWithSharingOff) {
  DisplayMenuState state;
  const auto tree = buildDisplayMenu(state, nullptr);
  EXPECT_EQ(lines(tree),
            (std::vector<std::string>{"Open Vellumar Redozo\u2026", "---", "Add Display >", "---", "# Display Sharing",
                                      "[ ] Display Sharing", "---", "[ ] Open at Login", "---", "Quit"}));
  // line() leaves shortcuts out, so this one is checked on the item itself.
  EXPECT_EQ(tree.back().shortcut, "Ctrl+Q");
}

// Runs once with virtual displays supported and once without. Without support a text takes the
// place of Add Display, while the saved displays and the item that removes them stay.
TEST(DisplayMenu, SavedDisplaysStandBelowAddDisplayWithRemoveAllAndNoSeparatorBetween) {
  struct Case {
    bool bridge;
    std::string second;
  };
  for (const auto& c :
       {Case{true, "Add Display >"}, Case{false, "(Virtual displays aren't supported by this X server.)"}}) {
    DisplayMenuState state;
    state.bridgeAvailable = c.bridge;
    // One display is inactive and one is live, yet both get the same form of title; the difference
    // shows in their submenus.
    state.displays = {saved("Desk", 60), saved("Tablet", 120, 7)};
    const auto tree = buildDisplayMenu(state, nullptr);
    const auto top = lines(tree);
    // Guards the range of eight lines taken below, which would otherwise reach past the end of a
    // shorter menu.
    ASSERT_GE(top.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 8),
              (std::vector<std::string>{"Open Vellumar Redozo\u2026", "---", c.second, "---",
                                        "Desk  1920 \u00D7 1080 \u00B7 60 Hz >",
                                        "Tablet  1920 \u00D7 1080 \u00B7 120 Hz >", "Remove All Displays", "---"}))
        << c.bridge;
  }
}

TEST(DisplayMenu, DisplaySubmenusFollowTheirLiveDisplayRateViewersAndAddress) {
  struct Case {
    std::string what;
    DisplayMenuState::SavedDisplay display;
    bool running;
    bool address;
    std::string title;
    std::vector<std::string> items;
  };
  // Takes the display by value and returns the changed copy, so a case can wrap saved() in place.
  // The watcher count is set together with the streamed flag, so that a streamed display with 0
  // watchers can be told from one that is not streamed.
  auto streamed = [](DisplayMenuState::SavedDisplay display, std::int64_t watchers) {
    display.streamed = true;
    display.watchers = watchers;
    return display;
  };
  // With a reason set, the item turns into a text that carries the reason in place of the command.
  auto unlinkable = [](DisplayMenuState::SavedDisplay display) {
    display.streamLinkUnavailable = "the reason";
    return display;
  };
  // The stream link needs a live display, sharing turned on and an address. The inactive case
  // lacks the first, the 59.94 case the second and the case with one viewer the third, so none of
  // them lists the link.
  const std::vector<Case> cases{
      {"inactive",
       saved("Desk", 60),
       true,
       true,
       "Desk  1920 \u00D7 1080 \u00B7 60 Hz",
       {"(Inactive)", "Reactivate Display", "Remove"}},
      {"75 Hz marks no rate",
       saved("Desk", 75, 3),
       true,
       true,
       "Desk  1920 \u00D7 1080 \u00B7 75 Hz",
       {"(Active \u00B7 Display ID 3)", "Refresh Rate >", "Preview", "Copy Stream Link (MJPEG)", "Remove"}},
      {"59.94 truncates",
       saved("Desk", 59.94, 3),
       false,
       true,
       "Desk  1920 \u00D7 1080 \u00B7 59 Hz",
       {"(Active \u00B7 Display ID 3)", "Refresh Rate >", "Preview", "Remove"}},
      {"one viewer",
       streamed(saved("Desk", 60, 3), 1),
       true,
       false,
       "Desk  1920 \u00D7 1080 \u00B7 60 Hz",
       {"(Active \u00B7 Display ID 3)", "Refresh Rate >", "(Viewing on 1 device)", "Preview", "Remove"}},
      {"three viewers",
       streamed(saved("Desk", 60, 3), 3),
       true,
       true,
       "Desk  1920 \u00D7 1080 \u00B7 60 Hz",
       {"(Active \u00B7 Display ID 3)", "Refresh Rate >", "(Viewing on 3 devices)", "Preview",
        "Copy Stream Link (MJPEG)", "Remove"}},
      {"a link that would be refused is unavailable with its reason",
       unlinkable(saved("Desk", 60, 3)),
       true,
       true,
       "Desk  1920 \u00D7 1080 \u00B7 60 Hz",
       {"(Active \u00B7 Display ID 3)", "Refresh Rate >", "Preview", "(Copy Stream Link (MJPEG): the reason)", "Remove"}},
      {"streamed, nobody watching",
       streamed(saved("Desk", 60, 3), 0),
       true,
       true,
       "Desk  1920 \u00D7 1080 \u00B7 60 Hz",
       {"(Active \u00B7 Display ID 3)", "Refresh Rate >", "(Viewing on 0 devices)", "Preview",
        "Copy Stream Link (MJPEG)", "Remove"}},
  };
  // Every case gets a state of its own with a single display, which is then looked up by its full
  // title. A wrong size or rate in the title therefore fails as a missing item.
  for (const auto& c : cases) {
    DisplayMenuState state;
    state.isRunning = c.running;
    if (c.address) state.serverURL = "http://10.0.0.2:8377/";
    state.displays = {c.display};
    const auto tree = buildDisplayMenu(state, nullptr);
    EXPECT_EQ(childLines(tree, {c.title}), c.items) << c.what;
    // An inactive display has no Refresh Rate submenu to look into.
    if (c.display.displayID) {
      const auto rates = childLines(tree, {c.title, "Refresh Rate"});
      // Compared with the exact rate and not with the one in the title: 59.94 reads 59 Hz there
      // and marks neither option, just as 75 does. No case uses 120, so that option is expected
      // unmarked throughout.
      const bool at60 = c.display.configuration.refreshRate == 60;
      EXPECT_EQ(rates, (std::vector<std::string>{at60 ? "[x] 60 Hz" : "[ ] 60 Hz", "[ ] 120 Hz"})) << c.what;
    }
  }
}

TEST(DisplayMenu, AddDisplayListsEveryFamilyWithPresetSizesAndTheRetinaNote) {
  DisplayMenuState state;
  // Shows up as the marked rate in the Add Display submenu, where no display exists yet to take a
  // rate from.
  state.preferredRefreshRate = 120;
  const auto tree = buildDisplayMenu(state, nullptr);
  EXPECT_EQ(childLines(tree, {"Add Display"}),
            (std::vector<std::string>{"Refresh Rate >", "Standard (Recommended) >", "Retina (HiDPI) >"}));
  EXPECT_EQ(childLines(tree, {"Add Display", "Refresh Rate"}), (std::vector<std::string>{"[ ] 60 Hz", "[x] 120 Hz"}));
  // Both lists go through the same checks, each against its own presets: the same four headers in
  // the same order, and one line per preset.
  for (auto [list, presets] : {std::pair{"Standard (Recommended)", &DisplayPreset::standard()},
                               std::pair{"Retina (HiDPI)", &DisplayPreset::retina()}}) {
    const auto items = childLines(tree, {"Add Display", list});
    std::vector<std::string> headers;
    for (const auto& item : items)
      if (item.starts_with("# ")) headers.push_back(item);
    EXPECT_EQ(headers, (std::vector<std::string>{"# Mac", "# iPad", "# iPhone", "# Common Sizes"})) << list;
    // Each preset by its own size, not its device's pixels.
    for (const auto& preset : *presets)
      EXPECT_TRUE(contains(
          items, std::to_string(preset.width) + " \u00D7 " + std::to_string(preset.height) + "  " + preset.name))
          << preset.name;
  }
  // Looks for one known preset by its literal title, so the check does not rest on the preset list
  // alone.
  EXPECT_NE(findMenuItem(tree, {"Add Display", "Standard (Recommended)", "1920 \u00D7 1080  1080p"}), nullptr);
  const auto retina = childLines(tree, {"Add Display", "Retina (HiDPI)"});
  // The note and its separator come ahead of the first header in the Retina list.
  EXPECT_EQ(retina[0], "(Retina sends four times as many pixels and uses more processing power and bandwidth)");
  EXPECT_EQ(retina[1], "---");
}

TEST(DisplayMenu, TheErrorLineStandsBelowTheSharingSection) {
  DisplayMenuState state;
  // The error is set while sharing is off, so the section above it consists of the switch alone.
  state.error = "Display Sharing: the port is taken";
  const auto top = lines(buildDisplayMenu(state, nullptr));
  // Counting from the end leaves the items above the section out of this test. The error has a
  // separator on either side, so it lies outside what sharingSection() returns.
  const std::vector<std::string> tail(top.end() - 7, top.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"[ ] Display Sharing", "---", "(Display Sharing: the port is taken)", "---",
                                            "[ ] Open at Login", "---", "Quit"}));
}

// With sharing off, the settings, the address and the devices are all gone, and the switch that
// turns it on remains.
TEST(DisplayMenuSharing, OffShowsOnlyTheSwitch) {
  DisplayMenuState state;
  EXPECT_EQ(sharingSection(buildDisplayMenu(state, nullptr)), (std::vector<std::string>{"[ ] Display Sharing"}));
}

// The one test that pins the full order of the section; the tests after it check single items
// against this same state.
TEST(DisplayMenuSharing, OnWithDefaultsShowsEveryItemInOrder) {
  EXPECT_EQ(
      sharingSection(buildDisplayMenu(sharing(), nullptr)),
      (std::vector<std::string>{
          "[x] Display Sharing", "(http://192.168.1.20:8377/)", "Open on This Computer", "Copy Address",
          "JPEG Frame Rate >", "JPEG Maximum Bitrate >", "[ ] Efficient Streaming (WebRTC)", "Vellumar App Codec >",
          "Vellumar App Frame Rate >", "Vellumar App Maximum Bitrate >", "[x] Vellumar App Reduce Delay",
          "[ ] Allow Remote Control", "[x] Require Pairing Code", "(Pairing code: 482 913)", "New Pairing Code",
          "[ ] Encrypt Browser Connections", "[x] Share Built-in and Connected Displays",
          "Shared Screen Quality in Vellumar App >", "(No Devices Connected)"}));
}

// What a change of state adds to or takes from the section.
TEST(DisplayMenuSharing, ItemsComeAndGoWithTheirConditions) {
  // A case changes a fresh sharing() state, then names lines that must be there and lines that
  // must not. Lines it does not name are left unchecked.
  struct Case {
    std::string what;
    std::function<void(DisplayMenuState&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {"no address",
       [](auto& s) {
         // Both are cleared, since a page without a server address still gives an address line, as
         // the next case shows.
         s.serverURL.reset();
         s.page.reset();
       },
       {"(No network connection)", "JPEG Frame Rate >"},
       {"Open on This Computer", "Copy Address"}},
      // The page answers on loopback: a browser here opens it; no other device could use a copy.
      {"this computer only",
       [](auto& s) {
         // The page alone is left, marked as reachable from this computer only. Opening it here
         // still makes sense, so that command stays while the one for copying goes.
         s.serverURL.reset();
         s.page = PageAddress{"http://127.0.0.1:8377/", true};
       },
       {"(http://127.0.0.1:8377/)", "(This computer only: no address on the local network)", "Open on This Computer",
        "JPEG Frame Rate >"},
       {"Copy Address", "(No network connection)"}},
      {"WebRTC off",
       [](auto&) {},
       {},
       {"WebRTC Frame Rate >", "WebRTC Codec >", "WebRTC Maximum Bitrate >", "[x] WebRTC Reduce Delay",
        "WebRTC Display Quality >"}},
      {"WebRTC on",
       [](auto& s) { s.webRTCEnabled = true; },
       {"[x] Efficient Streaming (WebRTC)", "WebRTC Frame Rate >", "WebRTC Codec >", "WebRTC Maximum Bitrate >",
        "[x] WebRTC Reduce Delay", "WebRTC Display Quality >"},
       {}},
      {"VP8 disables the quality",
       [](auto& s) {
         // The item stays in the menu but is disabled: the marked line must be present and the
         // plain one absent. The Retina option is itself labelled as being for H.264 only.
         s.webRTCEnabled = true;
         s.webRTCCodec = WebRTCCodec::vp8;
       },
       {"!WebRTC Display Quality >"},
       {"WebRTC Display Quality >"}},
      {"control without permission",
       [](auto& s) {
         // The permission has to be taken away explicitly; the case below that sets just
         // allowsControl behaves as permitted.
         s.allowsControl = true;
         s.hasControlPermission = false;
       },
       {"Show Pointer On >", "Quit & Reopen to Enable Remote Control", "(Pairing code: 482 913)"},
       // X has no settings page to send the user to.
       {"Allow Vellumar Redozo in Accessibility Settings\u2026"}},
      {"control with a settings page",
       [](auto& s) {
         // Four fields work together here. The name given for the settings becomes part of the
         // item's title, and the restart item is offered alongside it.
         s.allowsControl = true;
         s.hasControlPermission = false;
         s.canOpenControlSettings = true;
         s.controlSettingsName = "Accessibility";
       },
       {"Allow Vellumar Redozo in Accessibility Settings\u2026", "Quit & Reopen to Enable Remote Control"},
       {}},
      {"control with permission",
       [](auto& s) { s.allowsControl = true; },
       {"Show Pointer On >"},
       {"Quit & Reopen to Enable Remote Control"}},
      {"pairing off, control off",
       [](auto& s) { s.requiresPairing = false; },
       {"(Anyone on the same network can view shared displays)"},
       {"(Pairing code: 482 913)", "(Pairing code to control: 482 913)", "New Pairing Code"}},
      {"pairing off, control on",
       [](auto& s) {
         // Viewing is open to everyone, but control still asks for the code, so the code stays
         // visible under a different wording and can still be renewed.
         s.requiresPairing = false;
         s.allowsControl = true;
       },
       {"(Anyone on the same network can view shared displays)", "(Pairing code to control: 482 913)",
        "New Pairing Code"},
       {"(Pairing code: 482 913)"}},
      {"shared screens off",
       [](auto& s) { s.sharesScreens = false; },
       {"[ ] Share Built-in and Connected Displays"},
       {"Shared Screen Quality in Vellumar App >"}},
      {"nothing paired", [](auto&) {}, {}, {"Forget Paired Devices & Stream Links"}},
      {"one stream link", [](auto& s) { s.streamLinkCount = 1; }, {"Forget Paired Devices & Stream Links"}, {}},
      {"one paired device", [](auto& s) { s.pairedDeviceCount = 1; }, {"Forget Paired Devices & Stream Links"}, {}},
      {"no file target", [](auto&) {}, {}, {"Send File To >"}},
  };
  for (const auto& c : cases) {
    // A new state for each case keeps the changes of one from reaching the next.
    auto state = sharing();
    c.change(state);
    const auto section = sharingSection(buildDisplayMenu(state, nullptr));
    for (const auto& wanted : c.present) EXPECT_TRUE(contains(section, wanted)) << c.what << ": " << wanted;
    for (const auto& unwanted : c.absent) EXPECT_FALSE(contains(section, unwanted)) << c.what << ": " << unwanted;
  }
}

TEST(DisplayMenuSharing, ChoicesMarkTheirValueAndNothingWhenNoOptionMatches) {
  // The options are listed in full, so a case checks which values are offered and in what order as
  // well as which one is marked.
  struct Case {
    std::string what;
    std::function<void(DisplayMenuState&)> change;
    std::string choice;
    std::vector<std::string> options;
  };
  // The mark needs an exact match. A JPEG rate of 24 lies between 15 and 30 and marks neither of
  // them.
  const std::vector<Case> cases{
      {"JPEG 30", [](auto&) {}, "JPEG Frame Rate", {"[ ] 15 fps", "[x] 30 fps", "[ ] 60 fps"}},
      {"JPEG 24 matches nothing",
       [](auto& s) { s.jpegFrameRate = 24; },
       "JPEG Frame Rate",
       {"[ ] 15 fps", "[ ] 30 fps", "[ ] 60 fps"}},
      {"JPEG no limit",
       [](auto&) {},
       "JPEG Maximum Bitrate",
       {"[x] No Limit", "[ ] 5 Mbps", "[ ] 10 Mbps", "[ ] 20 Mbps", "[ ] 40 Mbps"}},
      {"JPEG 20",
       [](auto& s) { s.jpegMaxBitrate = 20; },
       "JPEG Maximum Bitrate",
       {"[ ] No Limit", "[ ] 5 Mbps", "[ ] 10 Mbps", "[x] 20 Mbps", "[ ] 40 Mbps"}},
      {"H.264 lists 50",
       [](auto& s) {
         // The codec is left at its default, H.264, and its list goes up to 50.
         s.webRTCEnabled = true;
         s.webRTCMaxBitrate = 50;
       },
       "WebRTC Maximum Bitrate",
       {"[ ] 3 Mbps (Lower Data Use)", "[ ] 8 Mbps", "[ ] 15 Mbps", "[ ] 25 Mbps", "[x] 50 Mbps"}},
      {"VP8 lists no 50",
       [](auto& s) {
         // With VP8 the list ends at 25; a value that both codecs offer, such as 8, is still
         // marked.
         s.webRTCEnabled = true;
         s.webRTCCodec = WebRTCCodec::vp8;
         s.webRTCMaxBitrate = 8;
       },
       "WebRTC Maximum Bitrate",
       {"[ ] 3 Mbps (Lower Data Use)", "[x] 8 Mbps", "[ ] 15 Mbps", "[ ] 25 Mbps"}},
      {"VP8 with 50 kept marks nothing",
       [](auto& s) {
         // The value 50 is kept in the state although VP8 does not list it. Nothing is marked, and
         // 25 does not step in as the nearest.
         s.webRTCEnabled = true;
         s.webRTCCodec = WebRTCCodec::vp8;
         s.webRTCMaxBitrate = 50;
       },
       "WebRTC Maximum Bitrate",
       {"[ ] 3 Mbps (Lower Data Use)", "[ ] 8 Mbps", "[ ] 15 Mbps", "[ ] 25 Mbps"}},
      {"WebRTC codec",
       [](auto& s) { s.webRTCEnabled = true; },
       "WebRTC Codec",
       {"[x] H.264 (Software)", "[ ] VP8 (Software)"}},
      {"WebRTC codec with a hardware encoder",
       [](auto& s) {
         // The hardware encoder changes the label of H.264 alone; VP8 stays marked as software.
         s.webRTCEnabled = true;
         s.webRTCHardwareH264 = true;
       },
       "WebRTC Codec",
       {"[x] H.264 (Hardware)", "[ ] VP8 (Software)"}},
      {"WebRTC quality",
       [](auto& s) {
         s.webRTCEnabled = true;
         s.webRTCRetina = true;
       },
       "WebRTC Display Quality",
       {"[ ] Standard", "[x] Retina (H.264 only)"}},
      {"app codec",
       [](auto& s) { s.receiverCodec = ReceiverCodec::hevc; },
       "Vellumar App Codec",
       {"[ ] Automatic (Recommended)", "[ ] H.264", "[x] HEVC"}},
      {"120 Hz display offers 120",
       [](auto& s) {
         // This list comes from the state, so 120 appears because it is among the choices given
         // here.
         s.receiverFrameRateChoices = {15, 30, 60, 120};
         s.receiverFrameRate = 120;
       },
       "Vellumar App Frame Rate",
       {"[ ] 15 fps", "[ ] 30 fps", "[ ] 60 fps", "[x] 120 fps"}},
      {"app bitrate automatic",
       [](auto&) {},
       "Vellumar App Maximum Bitrate",
       {"[x] Automatic", "[ ] 3 Mbps", "[ ] 5 Mbps", "[ ] 8 Mbps", "[ ] 15 Mbps", "[ ] 25 Mbps", "[ ] 40 Mbps"}},
      {"pointer",
       [](auto& s) {
         // Control must be allowed, or the section has no pointer choice to look into.
         s.allowsControl = true;
         s.pointerMode = JXProtocol::PointerMode::remote;
       },
       "Show Pointer On",
       {"[ ] Viewing Device Only", "[x] This Computer Only", "[ ] Both (Recommended)"}},
      {"screens retina",
       [](auto& s) { s.screensRetina = true; },
       "Shared Screen Quality in Vellumar App",
       {"[ ] Standard", "[x] Retina"}},
  };
  for (const auto& c : cases) {
    auto state = sharing();
    c.change(state);
    // The path is the title of the choice alone, as these choices stand at the top level of the
    // tree and not in a submenu.
    EXPECT_EQ(childLines(buildDisplayMenu(state, nullptr), {c.choice}), c.options) << c.what;
  }
}

// The id comes from the length of the name plus 40, giving 46 for Studio and 40 for an empty name.
// Clients in one state therefore need names of different lengths, and the offset keeps them apart
// from saved displays with short names.
ClientSummary client(std::string name, std::string address = "10.0.0.9") {
  ClientSummary made;
  made.id = uuid(static_cast<int>(name.size()) + 40);
  made.name = std::move(name);
  made.address = std::move(address);
  return made;
}

// Such a viewer gets a submenu of its own once the state has WebRTC turned on; until then its row
// is a plain text.
ClientSummary webRTCBrowser(std::string name, std::string device) {
  auto made = client(std::move(name));
  made.kind = ClientKind::browser;
  made.usesWebRTC = true;
  made.device = std::move(device);
  return made;
}

// The expected form of the row tells the two apart: parentheses for a text, a closing angle mark
// for a submenu. The parts of a row are joined by middle dots in the order name, address, then
// status or limits.
TEST(DisplayMenuDevices, RowsAreTextsOrDeviceSubmenusWithTheirRememberedLimits) {
  struct Case {
    std::string what;
    std::function<void(DisplayMenuState&)> change;
    std::string row;
  };
  const std::vector<Case> cases{
      {"no name",
       [](auto& s) {
         // A client that has not given its name yet is shown as connecting, with its address.
         s.clients = {{client(""), std::nullopt}};
       },
       "(Connecting\u2026 \u00B7 10.0.0.9)"},
      {"entering the code",
       [](auto& s) {
         s.clients = {{client("Phone"), "entering the pairing code"}};
       },
       "(Phone \u00B7 10.0.0.9 \u00B7 entering the pairing code)"},
      {"an app viewer",
       [](auto& s) {
         auto c = client("Mac");
         c.kind = ClientKind::mac;
         c.device = "d";
         s.clients = {{c, std::nullopt}};
       },
       "(Mac \u00B7 10.0.0.9)"},
      {"a JPEG browser",
       [](auto& s) {
         auto c = webRTCBrowser("Tab", "d1");
         // WebRTC is on and the device key is there, so the missing WebRTC use of this one viewer
         // is what keeps its row a text.
         c.usesWebRTC = false;
         s.webRTCEnabled = true;
         s.clients = {{c, std::nullopt}};
       },
       "(Tab \u00B7 10.0.0.9)"},
      {"WebRTC off",
       [](auto& s) {
         // The same browser as in the cases below, but WebRTC is left off in the state.
         s.clients = {{webRTCBrowser("Tab", "d1"), std::nullopt}};
       },
       "(Tab \u00B7 10.0.0.9)"},
      {"no limits",
       [](auto& s) {
         s.webRTCEnabled = true;
         s.clients = {{webRTCBrowser("Tab", "d1"), std::nullopt}};
       },
       "Tab \u00B7 10.0.0.9 >"},
      {"30 fps",
       [](auto& s) {
         s.webRTCEnabled = true;
         s.clients = {{webRTCBrowser("Tab", "d1"), std::nullopt}};
         // Limits are found by the device key and not by the name of the viewer.
         s.viewerLimits["d1"] = {.name = "Tab", .frameRate = 30};
       },
       "Tab \u00B7 10.0.0.9 \u00B7 30 fps >"},
      {"30 fps and 8 Mbps",
       [](auto& s) {
         s.webRTCEnabled = true;
         s.clients = {{webRTCBrowser("Tab", "d1"), std::nullopt}};
         // Two limits form one part of the row, joined by a comma and with the frame rate first.
         s.viewerLimits["d1"] = {.name = "Tab", .frameRate = 30, .maxBitrate = 8};
       },
       "Tab \u00B7 10.0.0.9 \u00B7 30 fps, 8 Mbps >"},
      {"8 Mbps only",
       [](auto& s) {
         s.webRTCEnabled = true;
         s.clients = {{webRTCBrowser("Tab", "d1"), std::nullopt}};
         s.viewerLimits["d1"] = {.name = "Tab", .maxBitrate = 8};
       },
       "Tab \u00B7 10.0.0.9 \u00B7 8 Mbps >"},
  };
  for (const auto& c : cases) {
    auto state = sharing();
    c.change(state);
    const auto section = sharingSection(buildDisplayMenu(state, nullptr));
    EXPECT_TRUE(contains(section, c.row)) << c.what << "\n" << ::testing::PrintToString(section);
    // The placeholder for an empty list must go as soon as one client is there, whatever form its
    // row takes.
    EXPECT_FALSE(contains(section, "(No Devices Connected)")) << c.what;
  }
}

TEST(DisplayMenuDevices, TheDeviceSubmenuOffersTheDefaultsAndMarksTheRememberedValues) {
  auto state = sharing();
  state.webRTCEnabled = true;
  // The general values show up inside the texts of the default options, as 60 fps and 15 Mbps.
  state.webRTCFrameRate = 60;
  state.webRTCMaxBitrate = 15;
  state.clients = {{webRTCBrowser("Tab", "d1"), std::nullopt}};
  auto tree = buildDisplayMenu(state, nullptr);
  const std::string_view row = "Tab \u00B7 10.0.0.9";
  // With nothing stored for the device, both lists below mark their default option, even though 60
  // fps and 15 Mbps are also listed as options of their own.
  EXPECT_EQ(childLines(tree, {row}),
            (std::vector<std::string>{"Frame Rate >", "Maximum Bitrate >", "(Remembered for this device)"}));
  EXPECT_EQ(childLines(tree, {row, "Frame Rate"}),
            (std::vector<std::string>{"[x] Use Default (60 fps)", "[ ] 15 fps", "[ ] 30 fps", "[ ] 60 fps"}));
  EXPECT_EQ(childLines(tree, {row, "Maximum Bitrate"}),
            (std::vector<std::string>{"[x] Use Default (15 Mbps)", "[ ] 1 Mbps", "[ ] 2 Mbps", "[ ] 3 Mbps",
                                      "[ ] 5 Mbps", "[ ] 8 Mbps", "[ ] 15 Mbps", "[ ] 25 Mbps"}));
  // Storing a bitrate leaves the frame rate without a value, so that list has to go on marking its
  // default.
  state.viewerLimits["d1"] = {.name = "Tab", .maxBitrate = 8};
  tree = buildDisplayMenu(state, nullptr);
  // The limit becomes part of the row's title, so the submenu has to be looked up under the new
  // title after the change.
  const std::string withLimit = "Tab \u00B7 10.0.0.9 \u00B7 8 Mbps";
  EXPECT_EQ(childLines(tree, {withLimit, "Frame Rate"})[0], "[x] Use Default (60 fps)");
  // Counted from zero, the default is 0 and then come 1, 2, 3, 5 and 8 Mbps, which puts 8 Mbps at
  // 5.
  EXPECT_EQ(childLines(tree, {withLimit, "Maximum Bitrate"})[5], "[x] 8 Mbps");
}

TEST(DisplayMenuDevices, SendFileToListsTheTargetsByName) {
  auto state = sharing();
  state.clients = {{client("Studio"), std::nullopt}, {client(""), std::nullopt}};
  // The submenu follows this list, which is kept apart from the connected clients. A target
  // without a name ends in two ellipses: one belongs to the placeholder name and one is added to
  // every target.
  state.fileTargets = {client("Studio"), client("")};
  const auto tree = buildDisplayMenu(state, nullptr);
  EXPECT_EQ(childLines(tree, {"Send File To"}), (std::vector<std::string>{"Studio\u2026", "Connecting\u2026\u2026"}));
}

TEST(DisplayMenu, OpenAtLoginIsCheckedWhileTheEntryIsEnabled) {
  // Of the three states, enabled alone checks the item. An entry that is not registered and one
  // that is not found look the same here.
  for (auto [status, wanted] : {std::pair{AutostartEntry::Status::enabled, "[x] Open at Login"},
                                std::pair{AutostartEntry::Status::notRegistered, "[ ] Open at Login"},
                                std::pair{AutostartEntry::Status::notFound, "[ ] Open at Login"}}) {
    DisplayMenuState state;
    state.loginStatus = status;
    const auto top = lines(buildDisplayMenu(state, nullptr));
    EXPECT_TRUE(contains(top, wanted)) << wanted;
    // None of the three states brings an item that leads to login settings.
    EXPECT_FALSE(contains(top, "Open Login Item Settings\u2026"));
  }
}

}  // namespace
}  // namespace jx
