// When the Virtual Displays page's thumbnails are taken, on a virtual clock over the fake display layer and a
// grabber that counts its grabs: a round at once when the page shows, one every period while it shows, none
// while it is hidden (no timer left, however long), a new list of displays at once while shown and only at the
// next showing while hidden.

#include <gtest/gtest.h>

#include "displays/ThumbnailRounds.h"
#include "fakes/FakeDisplays.h"
#include "fakes/FakeScreenGrabber.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

class GrantedAccess final : public ScreenCaptureAccess {
 public:
  bool preflight() override { return true; }
  bool request() override { return true; }
};

class ThumbnailRoundsTest : public ::testing::Test {
 public:
  test::TestEnvironment environment;
  HeadlessMainActor& actor = environment.mainActor();
  test::FakeDisplays displays{actor};
  test::FakeScreenGrabber* grabber =
      new test::FakeScreenGrabber([](std::int64_t, std::int64_t) { return 0xFF336699u; });
  GrantedAccess access;
  std::shared_ptr<ThumbnailRounds> rounds = ThumbnailRounds::create(
      environment.env(),
      std::make_shared<ScreenSnapshots>(environment.env(), displays, std::unique_ptr<ScreenGrabber>(grabber), access));
  DisplayId builtin = displays.activeDisplays().front().id;
  DisplayId monitor = displays.addScreen("HDMI-1", {1920, 0, 2560, 1440});

  // Lets the rounds under way end (their grabs run on the pool).
  void finishRounds() {
    if (!rounds) {
      actor.runUntilIdle();
      return;
    }
    ASSERT_TRUE(actor.runUntil([&] { return rounds->roundsUnderWay() == 0; }, 10s));
    actor.runUntilIdle();
  }
  void advance(std::chrono::seconds by) {
    // A second at a time, so that a round a timer started ends before the next timer is due.
    for (auto passed = 0s; passed < by; passed += 1s) {
      environment.clock().advance(1s);
      finishRounds();
    }
  }
};

struct Step {
  std::string what;
  std::function<void(ThumbnailRoundsTest&)> act;
  // Grabs so far, and whether a next round waits on the clock.
  std::size_t grabs;
  bool scheduled;
};

TEST_F(ThumbnailRoundsTest, RoundsRunOnlyWhileThePageShows) {
  const std::vector<Step> steps{
      {"displays wanted before the page shows", [](auto& t) { t.rounds->setWanted({t.builtin}); }, 0, false},
      {"a minute while not yet shown", [](auto& t) { t.advance(60s); }, 0, false},
      {"shown: a round at once", [](auto& t) { t.rounds->setShown(true); }, 1, true},
      {"just under a period", [](auto& t) { t.advance(2s); }, 1, true},
      {"a period after the round", [](auto& t) { t.advance(1s); }, 2, true},
      {"two periods more", [](auto& t) { t.advance(6s); }, 4, true},
      {"hidden: no timer left", [](auto& t) { t.rounds->setShown(false); }, 4, false},
      {"ten periods while hidden", [](auto& t) { t.advance(30s); }, 4, false},
      {"a new list while hidden waits",
       [](auto& t) {
         t.rounds->setWanted({t.builtin, t.monitor});
       },
       4, false},
      {"shown again: both at once", [](auto& t) { t.rounds->setShown(true); }, 6, true},
      {"shown twice changes nothing", [](auto& t) { t.rounds->setShown(true); }, 6, true},
      {"a new list while shown: at once", [](auto& t) { t.rounds->setWanted({t.monitor}); }, 7, true},
      {"the same list: nothing", [](auto& t) { t.rounds->setWanted({t.monitor}); }, 7, true},
      {"a period", [](auto& t) { t.advance(3s); }, 8, true},
      {"no displays: the rounds rest", [](auto& t) { t.rounds->setWanted({}); }, 8, false},
      {"a minute without displays", [](auto& t) { t.advance(60s); }, 8, false},
      {"a display again", [](auto& t) { t.rounds->setWanted({t.builtin}); }, 9, true},
      {"hidden, then gone",
       [](auto& t) {
         t.rounds->setShown(false);
         t.rounds.reset();
         t.advance(30s);
       },
       9, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act(*this);
    finishRounds();
    EXPECT_EQ(grabber->grabs().size(), step.grabs);
    if (rounds) {
      EXPECT_EQ(rounds->roundScheduled(), step.scheduled);
    }
    // Hidden or resting, nothing waits on the clock that could grab later.
    if (!step.scheduled) {
      EXPECT_EQ(environment.clock().pendingTimers(), 0u);
    }
  }
}

TEST_F(ThumbnailRoundsTest, ARoundUnderWayWhenThePageHidesEndsAndStartsNoOther) {
  rounds->setWanted({builtin, monitor});
  rounds->setShown(true);
  // The first grab is under way on the pool; the page hides before the round ends.
  ASSERT_EQ(rounds->roundsUnderWay(), 1u);
  rounds->setShown(false);
  finishRounds();
  EXPECT_EQ(grabber->grabs().size(), 2u);
  EXPECT_EQ(rounds->snapshots()->images().size(), 2u) << "its pictures are kept for the next showing";
  EXPECT_FALSE(rounds->roundScheduled());
  EXPECT_EQ(environment.clock().pendingTimers(), 0u);
  advance(30s);
  EXPECT_EQ(grabber->grabs().size(), 2u);
}

}  // namespace
}  // namespace jx
