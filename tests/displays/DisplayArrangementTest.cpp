// The arrangement's geometry (valid positions, snapping) and its transactions on the fake display layer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "displays/DisplayArrangement.h"
#include "fakes/FakeDisplays.h"

namespace jx {
namespace {

using Placement = VirtualDisplayConfiguration::Placement;
using Point = DisplayArrangement::Point;

// A position is valid when the rectangle overlaps none of the others and shares a stretch of edge,
// not just a corner, with at least one.
TEST(DisplayArrangementGeometry, ValidPositionsOverlapNothingAndShareAnEdge) {
  const DisplayRect main{0, 0, 1920, 1080};
  const DisplayRect side{1920, 0, 1280, 800};
  struct Case {
    const char* what;
    DisplayRect rect;
    std::vector<DisplayRect> others;
    bool valid;
  };
  // For the left case, -800 + 800 = 0 meets the main display's left edge, and y from 500 to 1100
  // shares 580 points with 0 to 1080. At (1920, 1200) the x edges line up, but y starts below
  // 1080, so nothing is shared. With no other display there is no edge to share, so that is
  // invalid too.
  const Case cases[] = {
      {"no other display", {0, 1080, 800, 600}, {}, false},
      {"below, sharing part of the bottom edge", {100, 1080, 800, 600}, {main}, true},
      {"left, sharing part of the left edge", {-800, 500, 800, 600}, {main}, true},
      {"above the side display only", {2000, -600, 800, 600}, {main, side}, true},
      {"touching at a corner only", {1920, 1080, 800, 600}, {main}, false},
      {"beside but out of reach", {1920, 1200, 800, 600}, {main}, false},
      {"apart", {3000, 3000, 800, 600}, {main}, false},
      {"overlapping one while touching another", {1900, 800, 800, 600}, {main, {2700, 800, 100, 100}}, false},
      {"identical", main, {main}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayArrangement::isValidPosition(c.rect, c.others), c.valid) << c.what;
}

// The order is right, left, below, above. Each candidate is flush on one axis and takes the other
// from the proposed point, which is clamped to keep a minimum overlap and then snapped to a nearby
// start, centre or end alignment.
TEST(DisplayArrangementGeometry, SnappedOriginGivesFourCandidatesInOrder) {
  const DisplayRect other{0, 0, 1920, 1080};
  const DisplayArrangement::Size size{1280, 800};
  struct Case {
    const char* what;
    Point proposed;
    std::array<Point, 4> candidates;
  };
  // The flush values are x = 1920 or -1280 and y = 1080 or -800. With 64 points of overlap, the
  // free x runs from -1216 to 1856 and the free y from -736 to 1016. Alignments are x = 0, 320,
  // 640 and y = 0, 140, 280. In the first case x = 1900 is clamped to 1856, while y = 300 stays,
  // being 20 points from 280 and so beyond the snap distance of 8.
  const Case cases[] = {
      // Clamped to the 64-point minimum overlap on x, no snapping.
      {"worked example right", {1900, 300}, {{{1920, 300}, {-1280, 300}, {1856, 1080}, {1856, -800}}}},
      // 323 snaps to the centre alignment 320; y is clamped to −736.
      {"worked example above", {323, -790}, {{{1920, -736}, {-1280, -736}, {320, 1080}, {320, -800}}}},
      // Halfway between start (0) and end (640) is the centre alignment itself.
      {"halfway", {320, 140}, {{{1920, 140}, {-1280, 140}, {320, 1080}, {320, -800}}}},
      // Far away: pulled back to overlap by the minimum on both axes.
      {"far away", {-9000, 9000}, {{{1920, 1016}, {-1280, 1016}, {-1216, 1080}, {-1216, -800}}}},
      // Within the distance of the left edges (start).
      {"near start", {6, 285}, {{{1920, 280}, {-1280, 280}, {0, 1080}, {0, -800}}}},
      // Half points round away from zero.
      {"rounding", {100.5, 100.5}, {{{1920, 101}, {-1280, 101}, {101, 1080}, {101, -800}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DisplayArrangement::snappedOrigin(size, c.proposed, other, 8), c.candidates) << c.what;
}

// The minimum overlap here is 25 rather than 64, so x may run from -75 to 175 and the proposed 500
// becomes 175.
TEST(DisplayArrangementGeometry, SmallDisplaysNeedAQuarterOverlapAndTheSnapDistanceIsInclusive) {
  // A 100-point display against a 200-point one must overlap by a quarter of 100.
  auto small = DisplayArrangement::snappedOrigin({100, 100}, {500, 50}, {0, 0, 200, 200}, 0);
  EXPECT_EQ(small[0], (Point{200, 50}));   // y: 50 is the centre alignment itself
  EXPECT_EQ(small[2], (Point{175, 200}));  // x: clamped to 200 − 25
  const DisplayRect other{0, 0, 1920, 1080};
  EXPECT_EQ(DisplayArrangement::snappedOrigin({1280, 800}, {8, 300}, other, 8)[2], (Point{0, 1080}));
  // At 8 points from the left edge x snaps to 0; at 8.5 it is out of reach and is only rounded, to
  // 9. Index 2 is the candidate below.
  EXPECT_EQ(DisplayArrangement::snappedOrigin({1280, 800}, {8.5, 300}, other, 8)[2], (Point{9, 1080}));
}

TEST(DisplayArrangementGeometry, FailuresDescribeTheOperationAndCode) {
  EXPECT_EQ((DisplayArrangement::Failure{"Finding a 3840 × 2160 mode", 1001}).description(),
            "Finding a 3840 × 2160 mode failed with CGError 1001");
  EXPECT_EQ((DisplayArrangement::Failure{"CGCompleteDisplayConfiguration", -1}).description(),
            "CGCompleteDisplayConfiguration failed with CGError -1");
}

// Member order matters: the fake displays need the actor, the arrangement needs the displays, and
// main is read through the arrangement. It is read once, so it keeps the starting main display's
// id even after another one becomes main.
class DisplayArrangementTest : public ::testing::Test {
 protected:
  HeadlessMainActor actor;
  test::FakeDisplays displays{actor};
  DisplayArrangement arrangement{displays};
  const DisplayId main = arrangement.mainDisplayID();

  // Reads what the latest transaction asked for, which can say more than the resulting bounds. It
  // returns a value, so it cannot use the ASSERT macros; without a transaction it records a
  // failure and returns an empty change.
  DisplayChange lastChange(DisplayId display) {
    auto configuration = displays.lastConfiguration();
    EXPECT_TRUE(configuration && configuration->changes.count(display));
    return configuration ? configuration->changes[display] : DisplayChange{};
  }
};

TEST_F(DisplayArrangementTest, OnlineDisplaysAreTheActiveOnesUpToThirtyTwo) {
  EXPECT_EQ(arrangement.onlineDisplays(), std::vector<DisplayId>{main});
  EXPECT_EQ(arrangement.bounds(main), (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(arrangement.bounds(9999).isEmpty());
  // With the main display this makes 41, of which the list keeps 32, the main one first.
  for (int n = 0; n < 40; ++n) displays.addScreen("HDMI-" + std::to_string(n), {1920 + 100 * n, 0, 100, 100});
  auto online = arrangement.onlineDisplays();
  ASSERT_EQ(online.size(), 32u);
  EXPECT_EQ(online.front(), main);
  displays.setServerAnswers(false);
  EXPECT_TRUE(arrangement.onlineDisplays().empty());
  // Without an answer the main display's id is 0, so callers have to take 0 as no display.
  EXPECT_EQ(arrangement.mainDisplayID(), 0u);
}

TEST_F(DisplayArrangementTest, ApplyOriginsMovesInOneTransactionAndAnEmptyMapDoesNothing) {
  auto side = displays.addScreen("HDMI-1", {1920, 0, 1280, 720});
  int before = displays.configurationCount();
  // An empty map counts as success but must not open a transaction, which the unchanged count
  // shows.
  EXPECT_TRUE(arrangement.applyOrigins({}, true));
  EXPECT_EQ(displays.configurationCount(), before);

  // -1280.9 becomes -1280 and 300.7 becomes 300; rounding down would have given -1281.
  EXPECT_TRUE(arrangement.applyOrigins({{side, {-1280.9, 300.7}}}, false));
  EXPECT_EQ(displays.configurationCount(), before + 1);
  EXPECT_EQ(arrangement.bounds(side), (DisplayRect{-1280, 300, 1280, 720}));  // truncated toward zero

  // Origins that fit no 32-bit coordinate are refused here, not wrapped.
  for (double bad : {std::nan(""), 3e9, -std::numeric_limits<double>::infinity()}) {
    auto refused = arrangement.applyOrigins({{side, {bad, 0}}}, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (DisplayArrangement::Failure{"CGConfigureDisplayOrigin", kBadValue}));
  }
  // None of the three refusals added a transaction; the count still includes just the valid move.
  EXPECT_EQ(displays.configurationCount(), before + 1);
}

TEST_F(DisplayArrangementTest, RefusedStepsNameTheirOperation) {
  auto side = displays.addScreen("HDMI-1", {1920, 0, 1280, 720});
  // setMode looks for a matching mode first, so without this one it would fail before reaching the
  // step under test.
  displays.addMode(side, 1024, 768, 60);
  struct Case {
    ConfigurationStep step;
    const char* operation;
  };
  // The last two columns of behaviour differ for primary: makeMain reports a refusal there under
  // the origin operation's name, as moving the main display is expressed through origins.
  const Case cases[] = {
      {ConfigurationStep::begin, "CGBeginDisplayConfiguration"},
      {ConfigurationStep::origin, "CGConfigureDisplayOrigin"},
      {ConfigurationStep::mode, "CGConfigureDisplayWithDisplayMode"},
      {ConfigurationStep::complete, "CGCompleteDisplayConfiguration"},
      {ConfigurationStep::primary, "CGConfigureDisplayOrigin"},
  };
  for (const auto& c : cases) {
    // The failure is armed again for each case, and its code 8 has to come back unchanged in the
    // error.
    displays.failNextAt(c.step, 8);
    Expected<void, DisplayArrangement::Failure> result;
    switch (c.step) {
      case ConfigurationStep::mode:
        result = arrangement.setMode(side, 1024, 768, 60);
        break;
      case ConfigurationStep::primary:
        result = arrangement.makeMain(side);
        break;
      // The begin, origin and complete steps are all reached through a plain move.
      default:
        result = arrangement.applyOrigins({{side, {0, 1080}}}, false);
        break;
    }
    ASSERT_FALSE(result) << c.operation;
    EXPECT_EQ(result.error(), (DisplayArrangement::Failure{c.operation, 8}));
    EXPECT_EQ(arrangement.bounds(side), (DisplayRect{1920, 0, 1280, 720}));  // nothing stayed in effect
    EXPECT_EQ(arrangement.mainDisplayID(), main);
  }
}

TEST_F(DisplayArrangementTest, PlaceDisplayPutsItOutsideEverythingLevelWithTheMainDisplay) {
  auto tall = displays.addScreen("HDMI-1", {1920, 0, 1600, 900});
  auto placed = displays.addScreen("HDMI-2", {3520, 0, 1280, 900});
  const std::vector<DisplayId> all{main, tall, placed};
  struct Case {
    Placement placement;
    std::vector<DisplayId> others;
    DisplayPoint origin;
  };
  // The listed displays without the placed one form a union: main and tall together span x from 0
  // to 3520 and y from 0 to 1080. Left is therefore 0 - 1280 = -1280, and right is 3520 rather
  // than 4800, which counting the placed display itself would give. Displays outside the list are
  // ignored, so right of main alone is 1920 although tall is there.
  const Case cases[] = {
      {Placement::right, {main}, {1920, 0}}, {Placement::above, {main}, {0, -900}}, {Placement::right, all, {3520, 0}},
      {Placement::left, all, {-1280, 0}},    {Placement::below, all, {0, 1080}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(arrangement.placeDisplay(placed, c.placement, c.others));
    EXPECT_EQ(lastChange(placed).origin, c.origin);
    // Every case is measured against the same starting arrangement.
    ASSERT_TRUE(arrangement.applyOrigins({{placed, {3520, 0}}}, false));
  }

  // Placing the main display keeps its own bounds in the union.
  ASSERT_TRUE(arrangement.placeDisplay(main, Placement::right, {main, tall}));
  EXPECT_EQ(lastChange(main).origin, (DisplayPoint{3520, 0}));
}

TEST_F(DisplayArrangementTest, PlaceDisplayEndsMirroringOnlyOfADisplayInTheList) {
  // The same bounds as the main display make the fake report this one as its mirror.
  auto mirror = displays.addScreen("HDMI-1", {0, 0, 1920, 1080});
  ASSERT_EQ(arrangement.display(mirror)->mirrorOf, main);

  ASSERT_TRUE(arrangement.placeDisplay(mirror, Placement::right, {mirror}));  // mirrors one outside the list
  // An empty mirrorOf means that the transaction says nothing about mirroring; the value 0 further
  // down is an explicit request to end it.
  EXPECT_EQ(lastChange(mirror).mirrorOf, std::nullopt);
  EXPECT_EQ(lastChange(mirror).origin, (DisplayPoint{1920, 0}));

  // Moving back onto the main display restores the mirror, so the second half starts from the same
  // state as the first.
  ASSERT_TRUE(arrangement.applyOrigins({{mirror, {0, 0}}}, false));
  ASSERT_EQ(arrangement.display(mirror)->mirrorOf, main);
  ASSERT_TRUE(arrangement.placeDisplay(mirror, Placement::below, {main, mirror}));
  EXPECT_EQ(lastChange(mirror).mirrorOf, DisplayId{0});
  EXPECT_EQ(arrangement.bounds(mirror), (DisplayRect{0, 1080, 1920, 1080}));
  EXPECT_EQ(arrangement.display(mirror)->mirrorOf, 0u);
}

// The main display is the one at the origin, so making side main shifts both by -1920 in x: side
// goes from 1920 to 0 and the old main from 0 to -1920. Their relative positions stay the same.
TEST_F(DisplayArrangementTest, MakeMainMovesTheGlobalOrigin) {
  auto side = displays.addScreen("HDMI-1", {1920, 0, 1280, 720});
  ASSERT_TRUE(arrangement.makeMain(side));
  EXPECT_EQ(arrangement.mainDisplayID(), side);
  EXPECT_EQ(arrangement.bounds(side), (DisplayRect{0, 0, 1280, 720}));
  EXPECT_EQ(arrangement.bounds(main), (DisplayRect{-1920, 0, 1920, 1080}));
}

TEST_F(DisplayArrangementTest, SetModeChoosesTheExactSizeAndRate) {
  auto side = displays.addScreen("HDMI-1", {1920, 0, 800, 600});
  // The order of adding matters: 50 comes before 75, so it is the one chosen when the requested
  // rate does not exist.
  auto fifty = displays.addMode(side, 1280, 720, 50);
  auto seventyFive = displays.addMode(side, 1280, 720, 75);
  // Same width but another height: its 60 Hz must not win when 1280 x 720 at 60 is requested.
  displays.addMode(side, 1280, 800, 60);

  ASSERT_TRUE(arrangement.setMode(side, 1280, 720, 75));
  EXPECT_EQ(lastChange(side).modeId, seventyFive);
  ASSERT_TRUE(arrangement.setMode(side, 1280, 720, 60));  // no mode at 60: the first of the size
  EXPECT_EQ(lastChange(side).modeId, fifty);
  // Changing the mode resizes the display but keeps its origin.
  EXPECT_EQ(arrangement.bounds(side), (DisplayRect{1920, 0, 1280, 720}));

  int before = displays.configurationCount();
  auto missing = arrangement.setMode(side, 3840, 2160, 60);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description(), "Finding a 3840 × 2160 mode failed with CGError 1001");
  // A missing size is reported before any transaction begins, so the display keeps its mode.
  EXPECT_EQ(displays.configurationCount(), before);
}

}  // namespace
}  // namespace jx
