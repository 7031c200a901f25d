/*
 * Watches AvahiServiceBrowser report the names of services on a private bus and daemon that the
 * tests start and stop. The browser calls Reports with the full list of names, and tests poll
 * until the latest list is the one they expect. Where log messages matter, the LogCapture is made
 * before the browser so that its first messages are not missed.
 */
#include "platform/net/AvahiServiceBrowser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/net/AvahiServicePublisher.h"
#include "support/PrivateAvahi.h"
#include "support/TestSupport.h"

namespace jx::net {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr const char* kType = "_jx-test._tcp";

// Every list the browser reported, in order.
class Reports {
 public:
  // The callback keeps a pointer to this object. In the tests Reports is a fixture member and the
  // browsers are locals, so a browser goes before the object it calls.
  AvahiServiceBrowser::ResultsChanged callback() {
    return [this](const Names& names) {
      std::lock_guard lock(mutex_);
      all_.push_back(names);
    };
  }
  std::vector<Names> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  // Waits until the last report is `names`.
  bool waitForLast(const Names& names, std::chrono::milliseconds limit = 20s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The lock lasts for the comparison alone; held during the sleep it would keep the
        // callback out.
        std::lock_guard lock(mutex_);
        // Order counts in the comparison. Waiting for an empty list needs an actual report of one:
        // having no reports yet does not match.
        if (!all_.empty() && all_.back() == names) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string describe() const {
    std::string text;
    // Reads through all(), which takes the lock itself; locking here as well would lock a
    // non-recursive mutex twice.
    for (const auto& names : all()) {
      text += "[";
      for (const auto& name : names) text += " \"" + name + "\"";
      text += " ]\n";
    }
    return text.empty() ? "no reports\n" : text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Names> all_;
};

class AvahiServiceBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespaces come first so that PrivateAvahi is built inside them, which is why avahi is
    // an optional. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(test::PrivateAvahi::enterNamespaces("jx-test-host"));
    avahi.emplace();
  }
  void startAvahi() {
    avahi->startBus();
    avahi->startDaemon();
    ASSERT_FALSE(HasFailure());
  }

  std::optional<test::PrivateAvahi> avahi;
  Reports reports;
};

TEST_F(AvahiServiceBrowserTest, ReportsServicesComingAndGoing) {
  startAvahi();
  AvahiServiceBrowser browser(kType, reports.callback());
  auto first = avahi->publishElsewhere("First", kType, 9);
  EXPECT_TRUE(reports.waitForLast({"First"})) << reports.describe() << avahi->daemonLog();
  // Our own process's announcements count too.
  AvahiServicePublisher ours(kType, "Second");
  ours.publish(4242, {});
  // A report is the whole list, not the change: First is still in it when Second arrives.
  EXPECT_TRUE(reports.waitForLast({"First", "Second"})) << reports.describe();
  // Another type is not reported.
  auto other = avahi->publishElsewhere("Other", "_other._tcp", 10);

  first.stop();
  EXPECT_TRUE(reports.waitForLast({"Second"})) << reports.describe();
  ours.withdraw();
  EXPECT_TRUE(reports.waitForLast({})) << reports.describe();
  for (const auto& names : reports.all())
    EXPECT_EQ(std::count(names.begin(), names.end(), "Other"), 0) << reports.describe();
}

TEST_F(AvahiServiceBrowserTest, WaitsForTheDaemonAndFollowsItsRestarts) {
  avahi->startBus();
  test::LogCapture log;
  auto made = std::chrono::steady_clock::now();
  AvahiServiceBrowser browser(kType, reports.callback());
  EXPECT_LT(std::chrono::steady_clock::now() - made, 1s) << "making the browser waited for the daemon";
  EXPECT_TRUE(log.waitFor("local services are not browsed: waiting for the Avahi daemon"));

  avahi->startDaemon();
  auto service = avahi->publishElsewhere("Somebody", kType, 9);
  EXPECT_TRUE(reports.waitForLast({"Somebody"})) << reports.describe() << avahi->daemonLog();

  // The daemon goes: so do its results. It comes back: so do they.
  service.stop();
  avahi->stopDaemon();
  EXPECT_TRUE(reports.waitForLast({})) << reports.describe();
  avahi->startDaemon();
  // The service was stopped before the daemon, so it has to be published again. The empty report
  // in between proves that the match below is a new one.
  service = avahi->publishElsewhere("Somebody", kType, 9);
  EXPECT_TRUE(reports.waitForLast({"Somebody"})) << reports.describe() << avahi->daemonLog();
}

TEST_F(AvahiServiceBrowserTest, WithoutASystemBusLogsAndKeepsTrying) {
  test::LogCapture log;
  AvahiServiceBrowser browser(kType, reports.callback());
  EXPECT_TRUE(log.waitFor("local services are not browsed: the Avahi daemon cannot be reached"));
  startAvahi();
  auto service = avahi->publishElsewhere("Somebody", kType, 9);
  EXPECT_TRUE(reports.waitForLast({"Somebody"})) << reports.describe() << avahi->daemonLog();
}

TEST_F(AvahiServiceBrowserTest, NoReportAfterTheBrowserIsGone) {
  startAvahi();
  auto service = avahi->publishElsewhere("Somebody", kType, 9);
  {
    AvahiServiceBrowser browser(kType, reports.callback());
    EXPECT_TRUE(reports.waitForLast({"Somebody"})) << reports.describe();
  }
  // Counted after the browser's destructor has returned. Stopping the service would give a live
  // browser something to report.
  auto count = reports.all().size();
  service.stop();
  std::this_thread::sleep_for(500ms);  // room for a report that must not come to show
  EXPECT_EQ(reports.all().size(), count) << reports.describe();
}

}  // namespace
}  // namespace jx::net
