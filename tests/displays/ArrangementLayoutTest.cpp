// The arrangement map's geometry: fitting the screens into the map (and a map too small for any layout),
// the drop marker's frame, snapping a dragged screen flush against another without overlapping any, and the
// tiles' minimum size.

#include <gtest/gtest.h>

#include <cmath>

#include "displays/ArrangementLayout.h"

namespace jx {
namespace {

using Frame = ArrangedScreen::Frame;
using Point = DisplayArrangement::Point;

ArrangedScreen screen(DisplayId id, Frame frame, bool isVirtual = false) {
  ArrangedScreen made;
  made.id = id;
  made.frame = frame;
  made.name = "Screen " + std::to_string(id);
  if (isVirtual) made.configurationID = Uuid{};
  return made;
}

TEST(ArrangementLayout, FitsTheArrangementWithAMarginOfEightAndCentresIt) {
  const ArrangementFrames frames{{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1280, 720}}};
  const auto layout = fitArrangement(frames, 500, 170);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->bounds, (Frame{0, 0, 3200, 1080}));
  // (500 - 16) / 3200 = 0.15125 against (170 - 16) / 1080 = 0.1426: the height binds.
  EXPECT_DOUBLE_EQ(layout->scale, 154.0 / 1080.0);
  EXPECT_DOUBLE_EQ(layout->offsetY, 8);
  EXPECT_DOUBLE_EQ(layout->offsetX, (500 - 3200 * layout->scale) / 2);
  const auto mapped = layout->map({1920, 0, 1280, 720});
  EXPECT_DOUBLE_EQ(mapped.x, layout->offsetX + 1920 * layout->scale);
  EXPECT_DOUBLE_EQ(mapped.height, 720 * layout->scale);
  // A small arrangement is enlarged: there is no upper limit to the scale.
  const auto tiny = fitArrangement({{1, {0, 0, 10, 10}}}, 500, 170);
  ASSERT_TRUE(tiny);
  EXPECT_DOUBLE_EQ(tiny->scale, 15.4);
}

TEST(ArrangementLayout, NothingToDrawOrNoRoomToDrawItIsNoLayout) {
  const ArrangementFrames one{{1, {0, 0, 1920, 1080}}};
  struct Case {
    const char* what;
    ArrangementFrames frames;
    double width;
    double height;
  };
  for (const auto& [what, frames, width, height] : std::vector<Case>{
           {"no screens", {}, 500, 170},
           {"screens of no size", {{1, {0, 0, 0, 0}}, {2, {5, 5, 0, 100}}}, 500, 170},
           {"a map exactly as wide as its margins", one, 16, 170},
           {"a map narrower than its margins", one, 10, 170},
           {"a map of no height", one, 500, 0},
           {"a map of negative size", one, -20, -20},
           {"a map of infinite size", one, std::numeric_limits<double>::infinity(), 170},
           {"a map of unknown size", one, std::nan(""), 170},
       }) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(fitArrangement(frames, width, height).has_value());
  }
  // Just more than the margins: a layout with a positive, finite scale.
  const auto small = fitArrangement(one, 17, 17);
  ASSERT_TRUE(small);
  EXPECT_GT(small->scale, 0);
  EXPECT_TRUE(std::isfinite(small->scale));
  // Without a usable layout nothing snaps either.
  EXPECT_FALSE(arrangementSnapTarget(1, one, ArrangementLayout{.scale = 0}, 10, 10));
}

TEST(ArrangementLayout, TheDroppedScreenStaysAtItsDropOriginWithItsOwnSize) {
  const std::vector<ArrangedScreen> screens{screen(1, {0, 0, 1920, 1080}), screen(7, {1920, 0, 1280, 720}, true)};
  auto frames = arrangementFrames(screens, std::nullopt);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(*frameOf(frames, 7), (Frame{1920, 0, 1280, 720}));
  frames = arrangementFrames(screens, std::make_pair(DisplayId{7}, Point{-1280, 200}));
  EXPECT_EQ(*frameOf(frames, 7), (Frame{-1280, 200, 1280, 720}));
  EXPECT_EQ(*frameOf(frames, 1), (Frame{0, 0, 1920, 1080}));
  // A drop of a screen no longer listed changes nothing.
  frames = arrangementFrames(screens, std::make_pair(DisplayId{9}, Point{5, 5}));
  EXPECT_EQ(*frameOf(frames, 7), (Frame{1920, 0, 1280, 720}));
  EXPECT_EQ(frameOf(frames, 9), nullptr);
}

class SnapTest : public ::testing::Test {
 protected:
  // Main 1920x1080 at the origin; a virtual 1280x720 to its right; the map 1 point per 10.
  ArrangementFrames frames{{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1280, 720}}};
  ArrangementLayout layout{.bounds = {0, 0, 3200, 1080}, .scale = 0.1, .offsetX = 0, .offsetY = 0};
};

TEST_F(SnapTest, ADragToTheLeftOfTheMainScreenLandsFlushAgainstItsLeftEdge) {
  // The virtual screen dragged 330 map points left (3300 screen points): its right edge near x = -80.
  const auto target = arrangementSnapTarget(2, frames, layout, -330, 0);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (Point{-1280, 0}));
}

TEST_F(SnapTest, ADragBelowLandsFlushUnderTheScreenAndAlignsItsEdgeWithinTheSnapDistance) {
  // Down by 120 map points and left by 190.5: proposed (15, 1200); the left edges are 15 apart, within 80.
  const auto target = arrangementSnapTarget(2, frames, layout, -190.5, 120);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (Point{0, 1080}));
}

TEST_F(SnapTest, CandidatesThatOverlapAnotherScreenAreRejectedWhileSharedEdgesAreFine) {
  // A third screen below the main one takes the place under it.
  frames.push_back({3, {0, 1080, 1920, 1080}});
  const auto target = arrangementSnapTarget(2, frames, layout, -190, 120);
  ASSERT_TRUE(target);
  // Not overlapping screen 3, and touching one of the others along an edge.
  const Frame placed{target->x, target->y, 1280, 720};
  for (const auto& [id, other] : frames) {
    if (id == 2) continue;
    const bool overlap = placed.x < other.x + other.width && other.x < placed.x + placed.width &&
                         placed.y < other.y + other.height && other.y < placed.y + placed.height;
    EXPECT_FALSE(overlap) << "overlaps screen " << id << " at " << target->x << "," << target->y;
  }
}

TEST_F(SnapTest, ASingleScreenHasNoTargetAndAnUnknownScreenNeither) {
  const ArrangementFrames alone{{1, {0, 0, 1920, 1080}}};
  EXPECT_FALSE(arrangementSnapTarget(1, alone, layout, 50, 50));
  EXPECT_FALSE(arrangementSnapTarget(42, frames, layout, 50, 50));
}

TEST_F(SnapTest, DroppingAScreenWhereItWasGivesItsOwnOrigin) {
  // The caller treats this as no move.
  const auto target = arrangementSnapTarget(2, frames, layout, 0, 0);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, (Point{1920, 0}));
}

TEST(ArrangementLayout, TilesLeaveAGapAndAreNeverSmallerThanEightPoints) {
  EXPECT_EQ(arrangementTile({10, 20, 100, 50}), (Frame{12, 22, 96, 46}));
  EXPECT_EQ(arrangementTile({10, 20, 3, 1}), (Frame{12, 22, 8, 8}));
}

}  // namespace
}  // namespace jx
