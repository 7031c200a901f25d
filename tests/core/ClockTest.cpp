/*
 * Exercises the virtual clock, the coroutine sleep and the repeating timer in simulated time, so
 * waits of many seconds finish at once; one test uses the system clock in real time. Callbacks go
 * to the main actor's executor, and advancing the environment's clock has run the due ones by the
 * time it returns, so the tests assert right after it.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "core/Clock.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, FiresDueTimersInDeadlineOrderAndOnlyWhenAdvanced) {
  test::TestEnvironment t;
  std::vector<std::string> fired;
  // Every handle is kept in a variable, even one not used again, because dropping it cancels its
  // timer.
  auto late = t.clock().schedule(t.mainActor().executor(), 300ms, [&] { fired.push_back("300"); });
  auto early = t.clock().schedule(t.mainActor().executor(), 100ms, [&] { fired.push_back("100"); });
  auto tie = t.clock().schedule(t.mainActor().executor(), 100ms, [&] { fired.push_back("100 later"); });
  auto cancelled = t.clock().schedule(t.mainActor().executor(), 200ms, [&] { fired.push_back("200"); });
  cancelled->cancel();
  // Stops 1 ms short of the deadline, then lands on it: a timer is due at exactly 100 ms. The two
  // timers with that deadline fire in the order they were scheduled.
  t.clock().advance(99ms);
  EXPECT_TRUE(fired.empty());
  t.clock().advance(1ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"100", "100 later"}));
  late.reset();  // dropping the handle cancels too
  t.clock().advance(1s);
  EXPECT_EQ(fired.size(), 2u);
  // Cancelled timers must not linger in the clock either, whether cancelled by call or by a
  // dropped handle.
  EXPECT_EQ(t.clock().pendingTimers(), 0u);
}

TEST(VirtualClock, WallTimeMovesWithSteadyTime) {
  VirtualClock clock;
  auto wall = clock.wallMicros();
  clock.advance(1500ms);
  EXPECT_EQ(clock.wallMicros() - wall, 1'500'000u);
}

TEST(AsyncSleep, LoopOfShortWaitsFollowsVirtualTime) {
  test::TestEnvironment t;
  int checks = 0;
  bool finished = false;
  asio::co_spawn(
      t.mainActor().executor(),
      [&]() -> Task<void> {
        // The shape of "wait up to 10 s in 0.1 s steps".
        for (int i = 0; i < 100; ++i) {
          ++checks;
          co_await asyncSleep(t.clock(), 100ms);
        }
        finished = true;
      },
      asio::detached);
  // Brings the coroutine to its first sleep while the clock is still at zero, so that the sleep
  // counts from there.
  t.mainActor().runUntilIdle();
  // Check n happens at (n - 1) * 100 ms, so the 100th falls at 9900 ms and the loop ends after one
  // more sleep, at 10 s. The single advance has to fire timers that were only set while it was
  // under way.
  t.clock().advance(9900ms);
  EXPECT_FALSE(finished);
  EXPECT_EQ(checks, 100);
  t.clock().advance(100ms);
  EXPECT_TRUE(finished);
}

TEST(AsyncSleep, CancellationCompletesWithOperationAborted) {
  test::TestEnvironment t;
  asio::cancellation_signal cancel;
  boost::system::error_code result;
  bool completed = false;
  asyncSleep(t.clock(), 10s,
             asio::bind_cancellation_slot(cancel.slot(),
                                          asio::bind_executor(t.mainActor().executor(), [&](boost::system::error_code ec) {
                                            result = ec;
                                            completed = true;
                                          })));
  cancel.emit(asio::cancellation_type::terminal);
  t.mainActor().runUntilIdle();
  EXPECT_TRUE(completed);
  EXPECT_EQ(result, asio::error::operation_aborted);
  completed = false;
  // Goes past the original 10 s deadline with the flag cleared, so a second completion would show.
  t.clock().advance(20s);
  EXPECT_FALSE(completed);  // completes once only
}

TEST(SystemClock, ScheduledWorkRunsOnTheGivenExecutor) {
  HeadlessMainActor actor;
  SystemClock clock;
  bool fired = false;
  auto timer = clock.schedule(actor.executor(), 2ms, [&] {
    EXPECT_TRUE(actor.isCurrent());
    fired = true;
  });
  bool cancelledFired = false;
  auto cancelled = clock.schedule(actor.executor(), 1ms, [&] { cancelledFired = true; });
  cancelled->cancel();
  EXPECT_TRUE(actor.runUntil([&] { return fired; }));
  // The condition is never true, so this just runs the actor for 20 ms, well past the cancelled
  // timer's 1 ms.
  actor.runUntil([] { return false; }, 20ms);
  EXPECT_FALSE(cancelledFired);
}

TEST(RepeatingTimer, TicksEveryPeriodUntilStopped) {
  test::TestEnvironment t;
  int ticks = 0;
  RepeatingTimer timer(t.clock(), t.mainActor().executor(), 500ms, [&] { ++ticks; });
  timer.start();
  // Ticks come at 500, 1000, 1500 and 2000 ms; starting the timer does not tick by itself.
  t.clock().advance(2200ms);
  EXPECT_EQ(ticks, 4);
  timer.stop();
  t.clock().advance(2s);
  EXPECT_EQ(ticks, 4);
  timer.start();
  t.clock().advance(500ms);
  EXPECT_EQ(ticks, 5);
}

}  // namespace
}  // namespace jx
