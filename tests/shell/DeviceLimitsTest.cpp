// A viewer's own limits as the tray menu and the Connected Devices page offer them, and how the page tells
// which of its rows changed.

#include <gtest/gtest.h>

#include "shell/DeviceLimits.h"
#include "shell/ViewerRows.h"

namespace jx {
namespace {

// Builds the viewer that the cases start from: with the defaults and a device key it meets the
// conditions for limits of its own, and a case takes one of them away. An empty device stands for
// a browser without a key.
ClientSummary browser(std::string name, std::optional<std::string> device, bool webRTC = true) {
  ClientSummary client;
  client.name = std::move(name);
  client.kind = ClientKind::browser;
  client.usesWebRTC = webRTC;
  client.device = std::move(device);
  return client;
}

// A template, so that one helper reads options whatever type their tags have. It keeps the visible
// texts alone; tags are checked separately.
template <class T>
std::vector<std::string> texts(const std::vector<labels::Option<T>>& options) {
  std::vector<std::string> made;
  for (const auto& option : options) made.push_back(option.text);
  return made;
}

TEST(DeviceLimits, OnlyAWebRTCViewerWithADeviceKeyGetsLimitsAndOnlyWhileWebRTCIsOn) {
  struct Case {
    std::string what;
    ClientSummary client;
    bool webRTCEnabled;
    bool offered;
  };
  // The app viewer differs from the first case in two ways: its kind, and that it does not use
  // WebRTC.
  auto app = browser("Mac", "d1", false);
  app.kind = ClientKind::mac;
  const std::vector<Case> cases{
      {"WebRTC browser", browser("Tab", "d1"), true, true},
      {"WebRTC off", browser("Tab", "d1"), false, false},
      {"no device key", browser("Tab", std::nullopt), true, false},
      {"JPEG browser", browser("Tab", "d1", false), true, false},
      {"app viewer", app, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasDeviceLimits(c.client, c.webRTCEnabled), c.offered) << c.what;
    // Both functions have to agree: the limits are empty exactly where none are offered. The 30
    // and 8 are the general defaults for frame rate and bitrate.
    EXPECT_EQ(deviceLimits(c.client, c.webRTCEnabled, {}, 30, 8).has_value(), c.offered) << c.what;
  }
}

TEST(DeviceLimits, TheDefaultsComeFirstAndTheStoredValuesAreThoseOfThisDevice) {
  // One device has just a bitrate and the other just a frame rate, so a value taken from the wrong
  // entry would show in the summary.
  const ViewerLimitsMap stored{{"d1", {.name = "Tab", .maxBitrate = 8}}, {"d2", {.name = "TV", .frameRate = 15}}};
  // The general values 60 and 15 return in the texts of the two default options.
  auto limits = deviceLimits(browser("Tab", "d1"), true, stored, 60, 15);
  ASSERT_TRUE(limits);
  EXPECT_EQ(texts(limits->frameRateOptions),
            (std::vector<std::string>{"Use Default (60 fps)", "15 fps", "30 fps", "60 fps"}));
  EXPECT_EQ(texts(limits->bitrateOptions),
            (std::vector<std::string>{"Use Default (15 Mbps)", "1 Mbps", "2 Mbps", "3 Mbps", "5 Mbps", "8 Mbps",
                                      "15 Mbps", "25 Mbps"}));
  // The default option has an empty tag, matching the empty frame rate below: the device then has
  // no value of its own.
  EXPECT_EQ(limits->frameRateOptions[0].tag, std::nullopt);
  EXPECT_EQ(limits->device, "d1");
  EXPECT_EQ(limits->name, "Tab");
  EXPECT_TRUE(limits->custom);
  EXPECT_EQ(limits->frameRate, std::nullopt);
  EXPECT_EQ(limits->maxBitrate, 8);
  EXPECT_EQ(limits->summary(), "8 Mbps");

  limits = deviceLimits(browser("TV", "d2"), true, stored, 30, 8);
  EXPECT_EQ(limits->summary(), "15 fps");
  // A device without an entry still gets its options, but is not custom and has an empty summary.
  limits = deviceLimits(browser("New", "d3"), true, stored, 30, 8);
  EXPECT_FALSE(limits->custom);
  EXPECT_EQ(limits->summary(), "");
  limits = deviceLimits(browser("Both", "d4"), true, {{"d4", {.frameRate = 30, .maxBitrate = 5}}}, 30, 8);
  EXPECT_EQ(limits->summary(), "30 fps, 5 Mbps");
}

// The number goes into the last byte of the id, so equal numbers mean the same viewer. Numbers
// from 0 to 255 stay distinct.
ViewerRowState row(int id, std::string activity) {
  ViewerRowState state;
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = static_cast<std::uint8_t>(id);
  state.client.id = Uuid(bytes);
  state.client.name = "Viewer " + std::to_string(id);
  state.activity = std::move(activity);
  return state;
}

// Expected changes are a flag for the same viewers in the same places, and the zero-based indexes
// of rows to redraw. A changed second row gives {true, {1}}; another viewer in its place gives
// {false, {}}, although the length is the same.
TEST(ViewerRows, TheSameViewersRedrawOnlyTheRowsThatChangedAndAnyOtherListIsDrawnAgain) {
  const std::vector<ViewerRowState> shown{row(1, "Display 1"), row(2, "Choosing a display"), row(3, "Display 2")};
  struct Case {
    std::string what;
    std::vector<ViewerRowState> next;
    ViewerRowChanges changes;
  };
  auto limited = shown;
  // Name and activity stay as they were, so the limits alone must mark row 2 as changed.
  limited[2].limits = deviceLimits(browser("Tab", "d1"), true, {}, 30, 8);
  const std::vector<Case> cases{
      {"nothing changed", shown, {true, {}}},
      {"one watches another display", {row(1, "Display 1"), row(2, "Display 1"), row(3, "Display 2")}, {true, {1}}},
      {"limits offered", limited, {true, {2}}},
      {"one left", {row(1, "Display 1"), row(3, "Display 2")}, {false, {}}},
      {"one came",
       {row(1, "Display 1"), row(2, "Choosing a display"), row(3, "Display 2"), row(4, "Connecting")},
       {false, {}}},
      {"another in its place", {row(1, "Display 1"), row(5, "Choosing a display"), row(3, "Display 2")}, {false, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(viewerRowChanges(shown, c.next), c.changes) << c.what;

  // The same page goes through its three states in turn: not running, running without rows,
  // running with rows.
  ViewersPageState page;
  EXPECT_EQ(page.shows(), ViewersPageState::Shows::sharingOff);
  page.running = true;
  EXPECT_EQ(page.shows(), ViewersPageState::Shows::nobody);
  page.rows = shown;
  EXPECT_EQ(page.shows(), ViewersPageState::Shows::viewers);
}

}  // namespace
}  // namespace jx
