/*
 * Checks where and in what order work runs on the main actor and on a pool's strands. Work posted
 * to the headless actor only queues up; it runs on the thread that calls runUntilIdle or runUntil,
 * so each test queues first and then drives the actor. A strand's work runs on pool threads
 * without being driven, so the tests wait for a flag or a counter before they read results.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <thread>
#include <vector>

#include "core/Executors.h"
#include "core/MainActor.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

TEST(HeadlessMainActor, RunsPostedWorkInOrderOnTheCallingThread) {
  HeadlessMainActor actor;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    asio::post(actor.executor(), [&, i] {
      EXPECT_TRUE(actor.isCurrent());
      order.push_back(i);
      // Work posted from inside runs after everything already queued.
      if (i == 0) asio::post(actor.executor(), [&] { order.push_back(1000); });
    });
  }
  // Posting has run nothing yet, and this thread counts as the actor's only while it is running
  // the queue.
  EXPECT_FALSE(actor.isCurrent());
  actor.runUntilIdle();
  // The 100 posted handlers plus the one that handler 0 posts from inside.
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order.back(), 1000);
}

TEST(HeadlessMainActor, CoroutineHopsToAStrandAndBack) {
  HeadlessMainActor actor;
  ThreadPool pool(2);
  Executor strand = pool.makeStrand();
  std::thread::id mainThread = std::this_thread::get_id();
  std::vector<std::string> steps;
  bool done = false;
  // The coroutine refers to locals of this test, so the test must not return before done is set.
  asio::co_spawn(
      actor.executor(),
      [&]() -> Task<void> {
        EXPECT_TRUE(actor.isCurrent());
        steps.push_back("main");
        co_await resumeOn(strand);
        EXPECT_FALSE(actor.isCurrent());
        // target finds the strand only under its exact type, so the type named here must match
        // what makeStrand wraps.
        EXPECT_TRUE(strand.target<asio::strand<asio::thread_pool::executor_type>>()->running_in_this_thread());
        EXPECT_NE(test::currentThread(), mainThread);
        steps.push_back("strand");
        co_await resumeOn(actor.executor());
        EXPECT_TRUE(actor.isCurrent());
        EXPECT_EQ(test::currentThread(), mainThread);
        steps.push_back("main again");
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(actor.runUntil([&] { return done; }));
  EXPECT_EQ(steps, (std::vector<std::string>{"main", "strand", "main again"}));
}

TEST(HeadlessMainActor, TimersBoundToTheActorCompleteOnIt) {
  HeadlessMainActor actor;
  asio::steady_timer timer(actor.executor(), std::chrono::milliseconds(1));
  bool fired = false;
  timer.async_wait([&](boost::system::error_code ec) {
    EXPECT_FALSE(ec);
    EXPECT_TRUE(actor.isCurrent());
    fired = true;
  });
  EXPECT_TRUE(actor.runUntil([&] { return fired; }));
}

TEST(HeadlessMainActor, EndsWithQueuedCoroutineWorkWithoutRunningIt) {
  bool ran = false;
  {
    // Nothing drives this actor, so both coroutines are still queued when the block ends. The flag
    // lives outside the block so that it can be read after the actor is gone.
    HeadlessMainActor actor;
    asio::co_spawn(actor.executor(), [&]() -> Task<void> {
      co_await resumeOn(actor.executor());
      ran = true;
    }, asio::detached);
    asio::co_spawn(actor.executor(), []() -> Task<void> { co_return; }, [](std::exception_ptr) {});
  }
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, StrandRunsItsWorkOneAtATimeInOrder) {
  ThreadPool pool(4);
  Executor strand = pool.makeStrand();
  std::atomic<int> inside{0};
  std::vector<int> order;
  std::atomic<int> finished{0};
  for (int i = 0; i < 200; ++i) {
    asio::post(strand, [&, i] {
      // fetch_add returns the earlier count, so anything but 0 means that another handler was
      // inside at the same time. The plain vector needs no lock for the same reason.
      EXPECT_EQ(inside.fetch_add(1), 0);
      order.push_back(i);
      inside.fetch_sub(1);
      // Counted last, so once the waiting loop sees 200, every push_back is complete and order can
      // be read from this thread.
      finished.fetch_add(1);
    });
  }
  while (finished.load() < 200) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace jx
