/*
 * Drives a LocalNetworkCheck with a fake browse and a hand-moved clock, so three-second probes
 * take no real waiting. The tests start and stop the check on the main actor, feed answers through
 * the fake's callbacks and then read the result and the checking flag. They keep two things apart:
 * the timed check, which ends after three seconds, and the browse beneath it, which runs until the
 * check is stopped or destroyed.
 */
#include "shell/LocalNetworkCheck.h"

#include <gtest/gtest.h>

#include "fakes/FakeLocalNetworkBrowse.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using Result = LocalNetworkCheck::Result;
using namespace std::chrono_literals;

class LocalNetworkCheckTest : public ::testing::Test {
 protected:
  template <class Work>
  auto onMain(Work work) {
    return test::runOn(environment_.mainActor().executor(), work, &environment_.mainActor());
  }

  LocalNetworkCheckTest() {
    onMain([&] { check_.emplace(environment_.env(), browse_.browse()); });
  }
  ~LocalNetworkCheckTest() override {
    onMain([&] { check_.reset(); });
  }

  // Called from the test's own thread, not through onMain. The tests read the check right after
  // it, so they rely on due timers having run by the time it returns.
  void advance(std::chrono::milliseconds by) { environment_.clock().advance(by); }

  test::TestEnvironment environment_;
  test::FakeLocalNetworkBrowse browse_;
  // Optional so that it can be built, replaced and destroyed inside onMain, while the fixture
  // itself lives on the test's thread.
  std::optional<LocalNetworkCheck> check_;
};

TEST_F(LocalNetworkCheckTest, AProbeChecksForThreeSecondsAndAFoundServiceMeansAllowed) {
  EXPECT_EQ(check_->result(), Result::unknown);
  EXPECT_FALSE(check_->isChecking());
  onMain([&] { check_->start(); });
  EXPECT_EQ(browse_.starts, 1);
  EXPECT_TRUE(check_->isChecking());
  advance(2900ms);
  EXPECT_TRUE(check_->isChecking());
  onMain([&] { browse_.found(); });
  EXPECT_EQ(check_->result(), Result::allowed);
  // 2900 ms and these 100 ms make the full three seconds since the start.
  advance(100ms);
  EXPECT_FALSE(check_->isChecking());
  // The browse goes on until the page stops it.
  EXPECT_EQ(browse_.stops, 0);
  onMain([&] { check_->stop(); });
  EXPECT_EQ(browse_.stops, 1);
  EXPECT_EQ(check_->result(), Result::allowed);
}

// Whatever the browse says, or when it says nothing, the probe ends its period with a result that says it.
TEST_F(LocalNetworkCheckTest, EveryProbeEndsItsPeriodWithAResult) {
  // The answers are replayed in order and the last one decides: "found" then "unreachable" ends
  // unreachable, the reverse ends allowed.
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    Result atTheEnd;
  };
  const Case cases[] = {
      {"nothing heard: not announced", {}, Result::notFound},
      {"no daemon", {"unreachable"}, Result::unreachable},
      {"found", {"found"}, Result::allowed},
      {"the daemon came, then the service", {"unreachable", "found"}, Result::allowed},
      {"the daemon went", {"found", "unreachable"}, Result::unreachable},
      {"refused", {"denied"}, Result::denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onMain([&] {
      // A fresh check per case starts from unknown, so one case's result cannot pass for the next
      // one's.
      check_.reset();
      check_.emplace(environment_.env(), browse_.browse());
      check_->start();
    });
    for (const auto& answer : c.answers) {
      onMain([&] {
        if (answer == "found") browse_.found();
        if (answer == "unreachable") browse_.unreachable();
        if (answer == "denied") browse_.denied();
      });
    }
    // No answer, not even a refusal, cuts the period short.
    EXPECT_TRUE(check_->isChecking());
    advance(3s);
    EXPECT_FALSE(check_->isChecking());
    EXPECT_EQ(check_->result(), c.atTheEnd);
  }
}

// A later probe that hears nothing tells that the service is no longer seen; an answer it heard stays.
TEST_F(LocalNetworkCheckTest, ALaterProbeThatHearsNothingEndsNotFound) {
  onMain([&] { check_->start(); });
  onMain([&] { browse_.found(); });
  advance(3s);
  onMain([&] { check_->stop(); });
  onMain([&] { check_->start(); });
  EXPECT_EQ(check_->result(), Result::allowed) << "a new visit starts from the last result";
  advance(3s);
  EXPECT_EQ(check_->result(), Result::notFound);
}

TEST_F(LocalNetworkCheckTest, StartingTwiceBrowsesOnceAndStoppingEndsTheCheckAtOnce) {
  onMain([&] { check_->start(); });
  onMain([&] { check_->start(); });
  EXPECT_EQ(browse_.starts, 1);
  // Stopping ends the check with no time passed, and ends the one browse that both starts share.
  onMain([&] { check_->stop(); });
  EXPECT_FALSE(check_->isChecking());
  EXPECT_EQ(browse_.stops, 1);
  // The stopped period's end changes nothing, and a second stop has nothing to stop.
  advance(5s);
  onMain([&] { check_->stop(); });
  EXPECT_EQ(browse_.stops, 1);

  // A new visit: a new browse and a new three-second period.
  onMain([&] { check_->start(); });
  EXPECT_EQ(browse_.starts, 2);
  EXPECT_TRUE(check_->isChecking());
  // Two seconds and then one: the new period is counted from the second start, not from the
  // stopped one.
  advance(2s);
  EXPECT_TRUE(check_->isChecking());
  advance(1s);
  EXPECT_FALSE(check_->isChecking());
}

TEST_F(LocalNetworkCheckTest, ALaterOppositeAnswerOverwritesTheResultButNothingMakesItUnknownAgain) {
  onMain([&] { check_->start(); });
  onMain([&] { browse_.denied(); });
  EXPECT_EQ(check_->result(), Result::denied);
  onMain([&] { browse_.found(); });
  EXPECT_EQ(check_->result(), Result::allowed);
  // No time passes after this restart, so the earlier answer still stands; a full silent period
  // would turn it into notFound.
  onMain([&] { check_->stop(); });
  onMain([&] { check_->start(); });
  EXPECT_EQ(check_->result(), Result::allowed);
}

TEST_F(LocalNetworkCheckTest, AnswersArrivingAfterTheModelIsGoneDoNothing) {
  onMain([&] { check_->start(); });
  // Copied before the check goes, so the late answer below still has a callback to call.
  auto found = browse_.found;
  onMain([&] { check_.reset(); });
  // Destroying the check stopped its browse without a call to stop.
  EXPECT_EQ(browse_.stops, 1);
  onMain([&] { found(); });
  // Moves past the end of the period the destroyed check had begun; the test passes if neither
  // this nor the late answer touches the dead object.
  advance(5s);
}

}  // namespace
}  // namespace jx
