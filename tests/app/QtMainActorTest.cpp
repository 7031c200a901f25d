/*
 * Checks that the actor's executor runs posted work, timer completions and resumed coroutines
 * inside Qt's event loop. The test body and the loop share one thread, so nothing of it runs until
 * spin() processes events.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <boost/asio/steady_timer.hpp>

#include <thread>

#include "app/QtMainActor.h"
#include "core/Executors.h"

namespace jx {
namespace {

class QtMainActorTest : public ::testing::Test {
 protected:
  // Runs Qt's event loop until `done` holds or two seconds pass.
  template <class Predicate>
  bool spin(Predicate done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Asked once more, so that work done in the last pass before the deadline still counts.
    return done();
  }
  // QCoreApplication keeps referring to argc and argv, so these members are declared before it and
  // outlive it.
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[1] = {name_};
  QCoreApplication app_{argc_, argv_};
  QtMainActor actor_;
};

TEST_F(QtMainActorTest, RunsPostedWorkInOrderInQtsEventLoop) {
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) {
    asio::post(actor_.executor(), [&, i] {
      EXPECT_TRUE(actor_.isCurrent());
      order.push_back(i);
    });
  }
  // Work posted from another thread keeps its place after what was posted before.
  std::thread([&] { asio::post(actor_.executor(), [&] { order.push_back(100); }); }).join();
  // The thread was joined after its post, so 100 was queued behind 0 to 99 before any of them ran.
  ASSERT_TRUE(spin([&] { return order.size() == 101; }));
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(QtMainActorTest, TimersRunOnTheHelperContextAndCompleteInQt) {
  asio::steady_timer timer(actor_.executor(), std::chrono::milliseconds(2));
  bool fired = false;
  timer.async_wait([&](boost::system::error_code ec) {
    EXPECT_FALSE(ec);
    EXPECT_TRUE(actor_.isCurrent());
    fired = true;
  });
  EXPECT_TRUE(spin([&] { return fired; }));
}

TEST_F(QtMainActorTest, CoroutineHopsToAStrandAndBack) {
  ThreadPool pool(2);
  Executor strand = pool.makeStrand();
  std::vector<bool> onMain;
  bool done = false;
  asio::co_spawn(
      actor_.executor(),
      [&]() -> Task<void> {
        onMain.push_back(actor_.isCurrent());
        // From here the body runs on a pool thread until the next hop. The vector needs no lock,
        // because the coroutine's parts run one after another.
        co_await resumeOn(strand);
        onMain.push_back(actor_.isCurrent());
        co_await resumeOn(actor_.executor());
        onMain.push_back(actor_.isCurrent());
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(spin([&] { return done; }));
  EXPECT_EQ(onMain, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace jx
