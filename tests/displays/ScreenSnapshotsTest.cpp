// Screen snapshots on the fake display layer and a fake grabber: thumbnail sizes, which thumbnails a
// refresh takes, keeps and drops, and what observers hear.

#include <gtest/gtest.h>

#include <atomic>

#include "displays/ScreenSnapshots.h"
#include "fakes/FakeDisplays.h"
#include "fakes/FakeScreenGrabber.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

TEST(ThumbnailSize, KeepsTheAspectAndAtLeastOneRow) {
  struct Case {
    std::int64_t displayWidth, displayHeight, width;
    std::optional<ThumbnailSize> expected;
  };
  for (const Case& c : {
           Case{1920, 1080, 480, ThumbnailSize{480, 270}},
           Case{2560, 1600, 480, ThumbnailSize{480, 300}},
           Case{1366, 768, 480, ThumbnailSize{480, 269}},  // 269.88 truncated
           Case{3840, 1, 480, ThumbnailSize{480, 1}},      // 0.125 rows become one
           Case{0, 0, 480, ThumbnailSize{480, 1}},
           Case{0, 2, 480, ThumbnailSize{480, 960}},  // width 0 or 1 divides by nothing
           Case{1, 2, 480, ThumbnailSize{480, 960}},
           Case{0, 1080, 480, std::nullopt},  // 518400 rows: more than any image takes
           Case{1920, 1080, 0, std::nullopt},
           Case{1920, 1080, -480, std::nullopt},
           Case{1920, 1080, 20000, std::nullopt},
       }) {
    EXPECT_EQ(thumbnailSize(c.displayWidth, c.displayHeight, c.width), c.expected)
        << c.displayWidth << "x" << c.displayHeight << " at " << c.width;
  }
}

class Access final : public ScreenCaptureAccess {
 public:
  bool granted = true;
  bool preflight() override { return granted; }
  bool request() override { return granted; }
};

Task<void> refreshAndMark(ScreenSnapshots& snapshots, std::vector<DisplayId> wanted, int width,
                          std::atomic<bool>& done) {
  co_await snapshots.refresh(std::move(wanted), width);
  done = true;
}

class ScreenSnapshotsTest : public ::testing::Test {
 protected:
  test::TestEnvironment environment;
  HeadlessMainActor& actor = environment.mainActor();
  test::FakeDisplays displays{actor};
  // The built-in screen is red, the monitor right of it green, the one right of that blue.
  test::FakeScreenGrabber* grabber = new test::FakeScreenGrabber([](std::int64_t x, std::int64_t) -> std::uint32_t {
    return x < 1920 ? 0xFFFF0000 : x < 1920 + 2560 ? 0xFF00FF00 : 0xFF0000FF;
  });
  Access access;
  ScreenSnapshots snapshots{environment.env(), displays, std::unique_ptr<ScreenGrabber>(grabber), access};
  DisplayId builtin = displays.activeDisplays().front().id;
  DisplayId monitor = displays.addScreen("HDMI-1", {1920, 0, 2560, 1440});
  DisplayId third = displays.addScreen("HDMI-2", {1920 + 2560, 0, 800, 600});
  int notified = 0;
  Subscription subscription = snapshots.observeImages([this] { ++notified; });

  void refresh(std::vector<DisplayId> wanted, int width = 480) {
    std::atomic<bool> done = false;
    spawnDetached(actor.executor(), refreshAndMark(snapshots, std::move(wanted), width, done), "refresh");
    ASSERT_TRUE(actor.runUntil([&] { return done.load(); }));
    actor.runUntilIdle();  // the coroutine's own end
  }
  const media::BgraImage* image(DisplayId id) {
    auto found = snapshots.images().find(id);
    return found == snapshots.images().end() ? nullptr : found->second.get();
  }
};

TEST_F(ScreenSnapshotsTest, TakesThumbnailsOfWantedDisplaysOneAtATimeOffTheMainActor) {
  refresh({third, builtin});
  ASSERT_EQ(snapshots.images().size(), 2u);
  ASSERT_TRUE(image(builtin));
  EXPECT_EQ(image(builtin)->width(), 480);
  EXPECT_EQ(image(builtin)->height(), 270);
  EXPECT_EQ(image(builtin)->pixel(0, 0), 0xFFFF0000);
  EXPECT_EQ(image(builtin)->pixel(479, 269), 0xFFFF0000);
  ASSERT_TRUE(image(third));
  EXPECT_EQ(image(third)->height(), 360);
  EXPECT_EQ(image(third)->pixel(240, 180), 0xFF0000FF);
  // Each thumbnail was announced as it arrived; the final clean-up changed nothing.
  EXPECT_EQ(notified, 2);
  // In the order of the active displays, whole displays, never on the main actor's thread.
  auto grabs = grabber->grabs();
  ASSERT_EQ(grabs.size(), 2u);
  EXPECT_EQ(grabs[0].rect, (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(grabs[1].rect, (DisplayRect{1920 + 2560, 0, 800, 600}));
  for (const auto& grab : grabs) EXPECT_NE(grab.thread, std::this_thread::get_id());
}

TEST_F(ScreenSnapshotsTest, DisplaysNoLongerWantedLoseTheirThumbnailsAtTheEnd) {
  refresh({builtin, monitor});
  const media::BgraImage* before = image(monitor);
  notified = 0;
  refresh({monitor});
  EXPECT_EQ(snapshots.images().size(), 1u);
  ASSERT_TRUE(image(monitor));
  EXPECT_NE(image(monitor), before);  // a new picture
  EXPECT_EQ(image(monitor)->pixel(10, 10), 0xFF00FF00);
  EXPECT_EQ(notified, 2);  // the new thumbnail, then the removal
}

TEST_F(ScreenSnapshotsTest, NothingChangesWithoutWantedDisplaysOrWithoutAccess) {
  refresh({builtin, monitor});
  auto before = snapshots.images();
  auto grabsBefore = grabber->grabs().size();
  notified = 0;
  refresh({});
  access.granted = false;
  refresh({third});
  EXPECT_EQ(snapshots.images(), before);
  EXPECT_EQ(grabber->grabs().size(), grabsBefore);
  EXPECT_EQ(notified, 0);

  // Nor when the display server does not answer.
  access.granted = true;
  displays.setServerAnswers(false);
  refresh({third});
  EXPECT_EQ(snapshots.images(), before);
}

TEST_F(ScreenSnapshotsTest, FailedGrabsAndDisplaysThatAreOffKeepTheirEarlierThumbnails) {
  refresh({builtin, monitor, third});
  auto before = snapshots.images();
  grabber->refuse({1920, 0, 2560, 1440});
  displays.switchOffFromOutside(third);
  actor.runUntilIdle();
  refresh({builtin, monitor, third});
  EXPECT_NE(snapshots.images().at(builtin), before.at(builtin));
  EXPECT_EQ(snapshots.images().at(monitor), before.at(monitor));
  EXPECT_EQ(snapshots.images().at(third), before.at(third));

  // A refresh that gets nothing new stores an equal dictionary: nobody is told.
  grabber->refuse({0, 0, 1920, 1080});
  notified = 0;
  refresh({builtin, monitor, third});
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(snapshots.images().size(), 3u);
}

// The refresh holds what it works with: after its owner is gone it still grabs each display, and lets go of the
// grabber when it ends.
TEST_F(ScreenSnapshotsTest, ARefreshOutlivesTheSnapshotsThatStartedIt) {
  struct Seen {
    std::atomic<bool> builtin = false, monitor = false;
  };
  auto seen = std::make_shared<Seen>();
  auto heldByTheGrabber = std::make_shared<int>();
  const std::weak_ptr<int> grabberAlive = heldByTheGrabber;
  auto owned = std::make_unique<ScreenSnapshots>(
      environment.env(), displays,
      std::make_unique<test::FakeScreenGrabber>(
          [seen, held = std::move(heldByTheGrabber)](std::int64_t x, std::int64_t) {
            (x < 1920 ? seen->builtin : seen->monitor) = true;
            return 0xFF123456u;
          }),
      access);
  std::atomic<bool> done = false;
  spawnDetached(actor.executor(), refreshAndMark(*owned, {builtin, monitor}, 480, done), "refresh");
  actor.runUntilIdle();  // the refresh is on its way to the first grab
  owned.reset();
  EXPECT_FALSE(grabberAlive.expired()) << "the refresh keeps the grabber";
  EXPECT_TRUE(actor.runUntil([&] { return done.load(); }));
  actor.runUntilIdle();
  EXPECT_TRUE(seen->builtin && seen->monitor) << "both displays were grabbed";
  EXPECT_TRUE(grabberAlive.expired()) << "the refresh lets go of the grabber when it ends";
}

}  // namespace
}  // namespace jx
