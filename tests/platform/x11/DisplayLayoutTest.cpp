/*
 * Exercises the display layout functions on hand-built output records, with no X server involved.
 * One helper makes a single record and another a fixed set of five, which most tests hand to the
 * code that either describes the displays or plans a change to them. Rectangles come in two
 * spaces: root space, as X places the outputs, and global space, whose origin is the main
 * display's top left corner. A description goes from root to global, while a plan takes positions
 * in global terms and answers in root coordinates that start at zero. The remaining tests cover
 * mode timings, the names displays go by and the identity read from an EDID.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "fakes/EdidBytes.h"
#include "platform/x11/DisplayLayout.h"

namespace jx {
namespace {

// An empty `root` makes an output that is off: it gets no bounds and no mode. An active one gets a
// single mode of exactly its root size, so a test that wants another mode has to add it first.
OutputRecord output(DisplayId id, std::string name, std::optional<DisplayRect> root, std::uint32_t modeId = 0) {
  OutputRecord record;
  record.id = id;
  record.outputName = std::move(name);
  record.rootBounds = root;
  record.currentModeId = modeId;
  if (root) record.modes.push_back({modeId, "m", root->width, root->height, root->width, root->height, 60});
  return record;
}

// Main display DUMMY0 stands right of DUMMY1 in root space; DUMMY2 mirrors DUMMY0; DUMMY3 is off.
std::vector<OutputRecord> sampleOutputs() {
  // The ids are the vector indexes plus one, which the tests rely on when they write `outputs[1]`
  // for display 2. The last output starts at 3200 = 1280 + 1920, touching the right edge of
  // DUMMY0.
  return {output(1, "DUMMY0", DisplayRect{1280, 0, 1920, 1080}, 10),
          output(2, "DUMMY1", DisplayRect{0, 100, 1280, 720}, 11),
          output(3, "DUMMY2", DisplayRect{1280, 0, 1920, 1080}, 12), output(4, "DUMMY3", std::nullopt),
          output(5, "eDP-1", DisplayRect{3200, 0, 800, 600}, 13)};
}

TEST(DisplayLayout, DescribesActiveOutputsInTheGlobalSpace) {
  auto displays = describeDisplays(sampleOutputs(), 1);
  // Five records go in and the one without root bounds is left out, which is why looking up
  // display 4 below finds nothing.
  ASSERT_EQ(displays.size(), 4u);  // the output without a CRTC is not a display
  const DisplayInfo* main = mainDisplay(displays);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->id, 1u);
  EXPECT_EQ(main->bounds, (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(main->rootBounds, (DisplayRect{1280, 0, 1920, 1080}));
  // Global position is root position minus the main display's root origin: (0, 100) - (1280, 0) =
  // (-1280, 100). Displays left of the main one therefore have negative x.
  EXPECT_EQ(findDisplay(displays, 2)->bounds, (DisplayRect{-1280, 100, 1280, 720}));
  EXPECT_EQ(findDisplay(displays, 2)->mode.id, 11u);
  EXPECT_TRUE(findDisplay(displays, 5)->isBuiltin);
  EXPECT_FALSE(main->isBuiltin);
  EXPECT_EQ(findDisplay(displays, 4), nullptr);
}

TEST(DisplayLayout, MirroringFollowsIdenticalRectanglesAndTheMainDisplayIsTheOriginal) {
  auto displays = describeDisplays(sampleOutputs(), 3);  // DUMMY2 is primary now
  // Displays 1 and 3 share one rectangle. With 3 as primary it becomes the original although 1
  // comes first, and a `mirrorOf` of 0 marks a display that copies no other.
  EXPECT_EQ(findDisplay(displays, 1)->mirrorOf, 3u);
  EXPECT_EQ(findDisplay(displays, 3)->mirrorOf, 0u);
  EXPECT_TRUE(findDisplay(displays, 1)->inMirrorSet);
  EXPECT_TRUE(findDisplay(displays, 3)->inMirrorSet);
  EXPECT_FALSE(findDisplay(displays, 2)->inMirrorSet);

  // Without the main display in the set, the first output in order is the original.
  auto outputs = sampleOutputs();
  // Displays 2 and 5 now share the rectangle at (3200, 0). The main display 1 is not among them,
  // so output order decides and 2 becomes the original.
  outputs[1].rootBounds = outputs[4].rootBounds;
  displays = describeDisplays(outputs, 1);
  EXPECT_EQ(findDisplay(displays, 2)->mirrorOf, 0u);
  EXPECT_EQ(findDisplay(displays, 5)->mirrorOf, 2u);
}

TEST(DisplayLayout, WithoutAnActivePrimaryTheFirstActiveOutputIsMain) {
  // Display 4 is off, so asking for it as primary falls back to display 1. With no active output
  // at all the result is an empty list, not a display without bounds.
  auto displays = describeDisplays(sampleOutputs(), 4);
  EXPECT_EQ(mainDisplay(displays)->id, 1u);
  EXPECT_TRUE(describeDisplays({output(4, "DUMMY3", std::nullopt)}, 0).empty());
}

TEST(DisplayLayout, PlanMovesInGlobalTermsAndKeepsRootCoordinatesNonNegative) {
  DisplayConfiguration move;
  // The three fields are the new global origin, the mode id and the display to mirror. An empty
  // field leaves that aspect of the display as it was.
  move.changes[2] = DisplayChange{DisplayPoint{0, -720}, std::nullopt, std::nullopt};  // above the main display
  auto plan = planConfiguration(sampleOutputs(), 1, move);
  ASSERT_TRUE(plan) << plan.error().message;
  std::map<DisplayId, DisplayRect> root;
  // Placements are looked up by id, so the test does not depend on the order the plan lists them
  // in.
  for (const auto& placement : plan->placements) root[placement.id] = placement.rootBounds;
  // Global x now starts at 0 (nothing left of main any more) and y at -720.
  EXPECT_EQ(root[1], (DisplayRect{0, 720, 1920, 1080}));
  // Root position is global position minus the smallest global x and y, here (0, -720). Display 2
  // lands at (0, 0) and the main display, though not named in the change, is pushed down to y 720.
  EXPECT_EQ(root[2], (DisplayRect{0, 0, 1280, 720}));
  EXPECT_EQ(root[5], (DisplayRect{1920, 720, 800, 600}));
  // The screen is just large enough for the outputs: 1920 + 800 = 2720 wide and 720 + 1080 = 1800
  // high.
  EXPECT_EQ(plan->screenWidth, 2720);
  EXPECT_EQ(plan->screenHeight, 1800);
  EXPECT_EQ(plan->primary, 1u);
}

TEST(DisplayLayout, PlanAppliesModesMirrorsAndPrimary) {
  auto outputs = sampleOutputs();
  // The mode has to be in display 2's own list, because a mode id is accepted only for the display
  // that has it.
  outputs[1].modes.push_back({20, "big", 1600, 900, 1600, 900, 60});
  DisplayConfiguration change;
  change.changes[2] = DisplayChange{std::nullopt, 20, std::nullopt};
  change.changes[5] = DisplayChange{std::nullopt, std::nullopt, 2};
  change.primary = 5;
  auto plan = planConfiguration(outputs, 1, change);
  ASSERT_TRUE(plan) << plan.error().message;
  std::map<DisplayId, OutputPlacement> placed;
  for (const auto& placement : plan->placements) placed[placement.id] = placement;
  EXPECT_EQ(placed[2].modeId, 20u);
  // The origin stays and the size comes from the new mode. The display now reaches x 1600 and
  // overlaps the main display at 1280, which the plan accepts without moving either.
  EXPECT_EQ(placed[2].rootBounds, (DisplayRect{0, 100, 1600, 900}));
  // Only the origins are compared: display 5 has a mode of 800x600, while the display it mirrors
  // is 1600x900.
  EXPECT_EQ(placed[5].rootBounds.origin(), placed[2].rootBounds.origin());
  EXPECT_EQ(plan->primary, 5u);
}

TEST(DisplayLayout, PlanRefusals) {
  // A refusal names the step that failed and the display at fault, and both are checked, since a
  // caller reports them.
  struct Case {
    const char* what;
    DisplayConfiguration configuration;
    ConfigurationStep step;
    DisplayId display;
  };
  auto with = [](DisplayId id, DisplayChange change) {
    DisplayConfiguration configuration;
    configuration.changes[id] = change;
    return configuration;
  };
  DisplayConfiguration unknownPrimary;
  unknownPrimary.primary = 4;
  // Mode 10 belongs to display 1, so display 2 may not take it. In the last case the screen would
  // span 40000 + 1280 = 41280 pixels; that is a fault of the whole layout, hence the step
  // `complete` and display 0.
  const Case cases[] = {
      {"an inactive display", with(4, {DisplayPoint{0, 0}, std::nullopt, std::nullopt}), ConfigurationStep::origin, 4},
      {"an unknown display", with(99, {DisplayPoint{0, 0}, std::nullopt, std::nullopt}), ConfigurationStep::origin, 99},
      {"a mode of another display", with(2, {std::nullopt, 10, std::nullopt}), ConfigurationStep::mode, 2},
      {"mirroring an inactive display", with(2, {std::nullopt, std::nullopt, 4}), ConfigurationStep::mirror, 2},
      {"mirroring itself", with(2, {std::nullopt, std::nullopt, 2}), ConfigurationStep::mirror, 2},
      {"an inactive primary", unknownPrimary, ConfigurationStep::primary, 4},
      {"a screen wider than X allows", with(2, {DisplayPoint{40000, 0}, std::nullopt, std::nullopt}),
       ConfigurationStep::complete, 0},
  };
  for (const auto& c : cases) {
    auto plan = planConfiguration(sampleOutputs(), 1, c.configuration);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error().step, c.step) << c.what;
    EXPECT_EQ(plan.error().display, c.display) << c.what;
  }
}

TEST(DisplayLayout, NewDisplaysGoRightOfAllLevelWithTheMainDisplay) {
  // The answer is in root coordinates: the rightmost edge is 3200 + 800 = 4000, where global terms
  // would give 2720.
  EXPECT_EQ(placeRightOfAll(sampleOutputs(), 1), (DisplayPoint{4000, 0}));
  auto outputs = sampleOutputs();
  // Just display 1 moves down; its former mirror stays at y 0. The result of 300 shows that y
  // follows the main display and not the topmost output.
  outputs[0].rootBounds->y = 300;
  EXPECT_EQ(placeRightOfAll(outputs, 1), (DisplayPoint{4000, 300}));
}

TEST(DisplayLayout, ReducedBlankingTimingsKeepTheRefreshRateExact) {
  struct Case {
    std::uint64_t width, height;
    double rate;
  };
  const Case cases[] = {{3840, 2160, 60},  {3841, 2160, 60},  {1920, 1080, 59.94}, {2560, 1600, 120},
                        {891, 585, 30},    {7680, 4320, 60},  {1434, 660, 143.856}, {1280, 720, 0.5},
                        {32767, 32767, 1}, {1920, 1080, 1000}};
  for (const auto& c : cases) {
    auto timings = reducedBlankingTimings(c.width, c.height, c.rate);
    ASSERT_TRUE(timings) << c.width << "x" << c.height << "@" << c.rate << ": " << timings.error();
    EXPECT_EQ(timings->width, c.width);
    EXPECT_EQ(timings->height, c.height);
    // The comparison has no tolerance, so the timings must give back the very double that was
    // asked for, 143.856 as well as 60.
    EXPECT_EQ(refreshRateOf(timings->dotClock, timings->htotal, timings->vtotal), c.rate)
        << c.width << "x" << c.height << "@" << c.rate;
    // The horizontal total may exceed the width by more than 160, which leaves room to choose
    // totals that suit the rate.
    EXPECT_GE(timings->htotal, c.width + 160);
    EXPECT_LT(timings->hsyncStart, timings->hsyncEnd);
    EXPECT_LE(timings->hsyncEnd, timings->htotal);
    EXPECT_GT(timings->vsyncStart, timings->height);
    EXPECT_LE(timings->vsyncEnd, timings->vtotal);
  }
  // The reduced-blanking shape: 4K at 60 Hz with 160 pixels and at least 460 µs of blanking.
  auto uhd = reducedBlankingTimings(3840, 2160, 60);
  // The width plus 160 is 4000. With 2222 lines at 60 Hz a line takes about 7.5 µs, so the 62
  // blank lines last about 465 µs; 61 would give about 458 µs, short of 460. The clock is 4000 *
  // 2222 * 60.
  EXPECT_EQ(uhd->htotal, 4000);
  EXPECT_EQ(uhd->vtotal, 2222);
  EXPECT_EQ(uhd->dotClock, 533'280'000u);
  EXPECT_EQ(uhd->vsyncEnd - uhd->vsyncStart, 5);  // 16:9
  // A rate that is no short fraction still gets the nearest clock.
  auto odd = reducedBlankingTimings(1920, 1080, M_PI * 10);
  ASSERT_TRUE(odd);
  EXPECT_NEAR(refreshRateOf(odd->dotClock, odd->htotal, odd->vtotal), M_PI * 10, 1e-6);
}

TEST(DisplayLayout, ReducedBlankingTimingsRefuseWhatXCannotShow) {
  struct Case {
    std::uint64_t width, height;
    double rate;
  };
  // The limits are tested one step outside: 32768 and 1001 fail where 32767 and 1000 pass above.
  // NAN compares false with everything, so a plain range check written the wrong way round would
  // let it through.
  const Case cases[] = {{0, 1080, 60},     {1920, 0, 60},    {32768, 1080, 60},       {1920, 1080, 0},
                        {1920, 1080, -60}, {1920, 1080, 1001}, {1920, 1080, NAN},     {1920, 1080, INFINITY},
                        {1ULL << 40, 1080, 60}};
  for (const auto& c : cases)
    EXPECT_FALSE(reducedBlankingTimings(c.width, c.height, c.rate)) << c.width << "x" << c.height << "@" << c.rate;
}

// Each case: outputs side by side in output order (name, EDID name or none, virtual display's made name or
// none), the primary among them, and the name each display goes by.
struct NamingCase {
  std::string what;
  struct Output {
    std::string outputName;
    // No value means no EDID at all, while an empty string means an EDID that carries no name.
    std::optional<std::string> edidName;
    // Having a value is what makes the record a virtual display.
    std::optional<std::string> madeName;
  };
  std::vector<Output> outputs;
  // An index into `outputs`, not a display id.
  std::size_t primary = 0;
  std::vector<std::string> names;
};

std::vector<std::string> namesOf(const NamingCase& c) {
  std::vector<OutputRecord> outputs;
  for (std::size_t i = 0; i < c.outputs.size(); ++i) {
    const auto& wanted = c.outputs[i];
    // Spacing the outputs by 1920 gives each its own rectangle, so none counts as a mirror of
    // another.
    const auto place = static_cast<std::int64_t>(i);
    // Ids start at 70, so a number in an expected name such as "Display 1" cannot be the id by
    // accident.
    auto record = output(static_cast<DisplayId>(70 + i), wanted.outputName, DisplayRect{place * 1920, 0, 1920, 1080},
                         static_cast<std::uint32_t>(i));
    if (wanted.edidName)
      record.edid = test::edidBlock({0x10AC, 0xA0C4, static_cast<std::uint32_t>(i)}, *wanted.edidName);
    record.isVirtual = wanted.madeName.has_value();
    record.name = wanted.madeName.value_or("");
    outputs.push_back(std::move(record));
  }
  std::vector<std::string> names;
  // Every record has root bounds, so no display is left out and the names line up with the
  // outputs.
  for (const auto& display : describeDisplays(outputs, static_cast<DisplayId>(70 + c.primary)))
    names.push_back(display.localizedName);
  return names;
}

TEST(DisplayLayout, ADisplayGoesByTheNameAPersonKnowsItBy) {
  // Places are counted even for displays that go by another name. With HDMI-1 as main it takes
  // place 1 unseen, so DUMMY0 becomes "Display 2", DUMMY2 "Display 3" and DUMMY3 "Display 4".
  const NamingCase cases[] = {
      {"the monitor's own name", {{"HDMI-1", "DELL U2720Q", {}}}, 0, {"DELL U2720Q"}},
      {"its connector without an EDID", {{"HDMI-1", {}, {}}}, 0, {"HDMI-1"}},
      {"its connector when the EDID has no name", {{"DP-2", "", {}}}, 0, {"DP-2"}},
      {"the dummy driver's output is no connector: its place", {{"DUMMY0", {}, {}}}, 0, {"Display 1"}},
      {"nor are virtual or Xwayland outputs",
       {{"DUMMY0", {}, {}}, {"VIRTUAL1", {}, {}}, {"XWAYLAND3", {}, {}}},
       0,
       {"Display 1", "Display 2", "Display 3"}},
      {"places count from the main display, then in output order",
       {{"DUMMY0", {}, {}}, {"DUMMY2", {}, {}}, {"HDMI-1", {}, {}}, {"DUMMY3", {}, {}}},
       2,
       {"Display 2", "Display 3", "HDMI-1", "Display 4"}},
      {"a laptop's panel", {{"eDP-1", "LQ156M1JW01", {}}, {"HDMI-1", {}, {}}}, 0, {"Built-in Display", "HDMI-1"}},
      {"a virtual display keeps its made name and takes no place before a screen",
       {{"DUMMY1", {}, "Side Panel"}, {"DUMMY0", {}, {}}, {"DUMMY2", {}, {}}},
       1,
       {"Side Panel", "Display 1", "Display 2"}},
      {"two monitors of one model are told apart",
       {{"DP-1", "DELL U2720Q", {}}, {"DUMMY0", {}, {}}, {"DP-2", "DELL U2720Q", {}}},
       1,
       {"DELL U2720Q (1)", "Display 1", "DELL U2720Q (2)"}},
      {"a virtual display named as a screen leaves the screen's name alone",
       {{"HDMI-1", {}, {}}, {"DUMMY1", {}, "HDMI-1"}},
       0,
       {"HDMI-1", "HDMI-1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(namesOf(c), c.names) << c.what;
}

TEST(DisplayLayout, NamesAndSpareOutputs) {
  // A whole refresh rate is written without decimals, a fractional one with them.
  EXPECT_EQ(virtualModeName("DUMMY3", 2560, 1600, 60), "jx-DUMMY3-2560x1600@60");
  EXPECT_EQ(virtualModeName("DUMMY3", 1920, 1080, 59.94), "jx-DUMMY3-1920x1080@59.94");
  EXPECT_TRUE(virtualModeName("DUMMY3", 1, 1, 1).starts_with(virtualModePrefix("DUMMY3")));
  for (const char* name : {"DUMMY1", "DUMMY9", "DUMMY15"}) EXPECT_TRUE(isSpareOutputName(name)) << name;
  // DUMMY1 to DUMMY15 are accepted. Number 0, a leading zero, trailing text and another letter
  // case are refused, so the match covers the entire name.
  for (const char* name : {"DUMMY0", "DUMMY16", "DUMMY01", "DUMMY", "DUMMY1x", "HDMI-1", "dummy1"})
    EXPECT_FALSE(isSpareOutputName(name)) << name;
}

TEST(DisplayLayout, IdentityFromEdid) {
  // The bytes not set below stay 0, the checksum at the end among them, so reading the identity
  // does not depend on a valid checksum.
  std::vector<std::uint8_t> edid(128, 0);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  // The vendor is stored high byte first, unlike product and serial. Its three letters are
  // five-bit numbers with A as 1, so D, E, L are 4, 5, 12 and pack to 0x10AC.
  edid[8] = 0x10;  // "DEL": 00100 00101 01100
  edid[9] = 0xAC;
  edid[10] = 0x34;  // product 0x1234, little-endian
  edid[11] = 0x12;
  edid[12] = 0x78;  // serial 0x12345678, little-endian
  edid[13] = 0x56;
  edid[14] = 0x34;
  edid[15] = 0x12;
  EXPECT_EQ(identityFromEdid(edid), (DisplayIdentity{0x10AC, 0x1234, 0x12345678}));
  auto broken = edid;
  // One wrong header byte, or fewer than 128 bytes, gives the empty identity rather than a partly
  // filled one.
  broken[0] = 1;
  EXPECT_EQ(identityFromEdid(broken), DisplayIdentity{});
  EXPECT_EQ(identityFromEdid(std::vector<std::uint8_t>(edid.begin(), edid.begin() + 100)), DisplayIdentity{});
}

}  // namespace
}  // namespace jx
