/*
 * Checks change notification for observed values in two forms. A subscription from observe is told
 * of each change until it is reset, while withObservationTracking notes which values its first
 * function reads and calls its second function once when one of them changes. Callbacks run inside
 * the call that changes the value, so the tests check results straight after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/Observed.h"

namespace jx {
namespace {

TEST(Observed, NotifiesObserversOnlyWhenTheValueChanges) {
  Observed<std::string> name("Studio");
  int notified = 0;
  auto subscription = name.observe([&] { ++notified; });
  EXPECT_FALSE(name.set("Studio"));
  EXPECT_EQ(notified, 0);
  EXPECT_TRUE(name.set("Desk"));
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(name.get(), "Desk");
  name.assign("Desk");  // an assignment that always counts
  EXPECT_EQ(notified, 2);
  // Resetting the subscription ends the notifications, so the count stays at 2 although the next
  // set does change the value.
  subscription.reset();
  name.set("Kitchen");
  EXPECT_EQ(notified, 2);
}

TEST(ObservationTracking, FiresOncePerChangeSetAndOnlyForValuesRead) {
  Observed<int> width(1920);
  Observed<int> height(1080);
  Observed<bool> unread(false);
  int changes = 0;
  int area = withObservationTracking([&] { return width.get() * height.get(); }, [&] { ++changes; });
  EXPECT_EQ(area, 1920 * 1080);

  unread.set(true);
  EXPECT_EQ(changes, 0);
  width.set(1920);  // same value: no change
  EXPECT_EQ(changes, 0);
  width.set(1280);
  height.set(720);  // the same change set: the one-shot tracking already fired
  EXPECT_EQ(changes, 1);
}

TEST(ObservationTracking, ReTrackingFollowsWhatTheNewRunReads) {
  Observed<bool> useFirst(true);
  Observed<std::string> first("a");
  Observed<std::string> second("b");
  std::vector<std::string> runs;
  // render refers to itself by reference, so each change callback runs it again and sets up a new
  // one-shot tracking.
  std::function<void()> render = [&] {
    runs.push_back(withObservationTracking([&] { return useFirst.get() ? first.get() : second.get(); },
                                           [&] { render(); }));
  };
  render();
  second.set("b2");  // not read by the first run
  EXPECT_EQ(runs, (std::vector<std::string>{"a"}));
  // The callback already sees the new value: useFirst reads false, so the new run takes second and
  // adds "b2".
  useFirst.set(false);
  EXPECT_EQ(runs, (std::vector<std::string>{"a", "b2"}));
  first.set("a2");  // no longer read
  second.set("b3");
  EXPECT_EQ(runs, (std::vector<std::string>{"a", "b2", "b3"}));
}

}  // namespace
}  // namespace jx
