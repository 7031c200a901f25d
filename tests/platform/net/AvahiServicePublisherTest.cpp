/*
 * Announces services through AvahiServicePublisher and judges the result by browsing a private
 * Avahi daemon. publish and withdraw are expected to return without waiting, so tests poll with
 * expectSoon or waitUntil until a predicate such as shows holds, then browse again where exact
 * contents matter. The publisher must keep the latest request and announce it again when the
 * daemon or the bus comes back. The last two tests need no daemon: they check name shortening and
 * the parser for browse output.
 */
#include "platform/net/AvahiServicePublisher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <thread>

#include "support/PrivateAvahi.h"
#include "support/TestSupport.h"

namespace jx::net {
namespace {

using namespace std::chrono_literals;
using test::BrowsedService;
using Services = std::vector<BrowsedService>;

constexpr const char* kPublishedType = "_jx-test._tcp";
constexpr const char* kHost = "jx-test-host";

std::optional<BrowsedService> named(const Services& services, const std::string& name) {
  for (const auto& service : services)
    if (service.name == name) return service;
  return std::nullopt;
}

// name and port are captured by value because the returned predicate is called after this
// function's parameters are gone. Other services in the list do not matter; tests that care check
// the size themselves.
auto shows(std::string name, std::uint16_t port) {
  return [name, port](const Services& services) {
    auto found = named(services, name);
    return found && found->port == port;
  };
}

std::string describe(const Services& services) {
  std::string text = services.empty() ? "no services" : "";
  for (const auto& s : services) {
    text += "\"" + s.name + "\" " + s.type + " " + s.host + " " + s.address + ":" + std::to_string(s.port) + " TXT";
    for (const auto& t : s.txt) text += " \"" + t + "\"";
    text += "\n";
  }
  return text;
}

class AvahiServicePublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::PrivateAvahi::enterNamespaces(kHost));
    avahi.emplace();
  }

  void startAvahi() {
    avahi->startBus();
    avahi->startDaemon();
    ASSERT_FALSE(HasFailure());
  }

  // Browses until `accept` holds; the failure shows what was there instead.
  void expectSoon(const std::function<bool(const Services&)>& accept, const std::string& what) {
    // waitUntil fills this list, so the failure text can describe what browsing found. A failure
    // here is not fatal, and the test goes on.
    Services last;
    EXPECT_TRUE(avahi->waitUntil(kPublishedType, accept, last)) << what << "; browsing found:\n"
                                                                << describe(last) << "daemon log:\n"
                                                                << avahi->daemonLog();
  }

  std::optional<test::PrivateAvahi> avahi;
};

TEST_F(AvahiServicePublisherTest, AnnouncesReplacesAndWithdraws) {
  startAvahi();
  AvahiServicePublisher publisher(kPublishedType, "Test Mac");
  publisher.publish(4242, {{"ws", "4241"}});
  Services found;
  ASSERT_TRUE(avahi->waitUntil(kPublishedType, shows("Test Mac", 4242), found))
      << describe(found) << avahi->daemonLog();
  ASSERT_EQ(found.size(), 1u) << describe(found);
  EXPECT_EQ(found[0].type, kPublishedType);
  EXPECT_EQ(found[0].host, std::string(kHost) + ".local");
  EXPECT_EQ(found[0].address, "10.77.0.1");
  EXPECT_EQ(found[0].txt, std::vector<std::string>{"ws=4241"});

  // A new port and TXT replace the announcement rather than adding a second one.
  publisher.publish(4343, {{"ws", "4342"}, {"path", "/a b"}});
  expectSoon(shows("Test Mac", 4343), "the new port");
  // expectSoon keeps its list to itself, so a fresh browse is needed. A size of one shows that the
  // old announcement was replaced.
  found = avahi->browse(kPublishedType);
  ASSERT_EQ(found.size(), 1u) << describe(found);
  auto txt = found[0].txt;
  // Sorted so that the order in which the entries come back does not matter.
  std::sort(txt.begin(), txt.end());
  EXPECT_EQ(txt, (std::vector<std::string>{"path=/a b", "ws=4342"}));

  publisher.withdraw();
  expectSoon([](const Services& s) { return s.empty(); }, "withdrawn");
  publisher.withdraw();  // nothing announced: nothing happens

  // Without TXT entries the record holds the single empty string DNS-SD asks for.
  publisher.publish(4444, {});
  expectSoon(shows("Test Mac", 4444), "announced again");
  found = avahi->browse(kPublishedType);
  ASSERT_EQ(found.size(), 1u) << describe(found);
  // Both forms are accepted, an empty list and a list with one empty string.
  EXPECT_TRUE(found[0].txt.empty() || found[0].txt == std::vector<std::string>{""}) << describe(found);
}

TEST_F(AvahiServicePublisherTest, DroppingThePublisherTakesTheServiceOff) {
  startAvahi();
  {
    AvahiServicePublisher publisher(kPublishedType, "Test Mac");
    publisher.publish(4242, {});
    expectSoon(shows("Test Mac", 4242), "announced");
  }
  expectSoon([](const Services& s) { return s.empty(); }, "gone with the publisher");
}

TEST_F(AvahiServicePublisherTest, TakenNameGivesAvahisAlternative) {
  startAvahi();
  auto other = avahi->publishElsewhere("Test Mac", kPublishedType, 9, {"other=1"});
  // The other service must be visible before ours is published; otherwise either could win the
  // name.
  expectSoon(shows("Test Mac", 9), "the other service");

  AvahiServicePublisher publisher(kPublishedType, "Test Mac");
  test::LogCapture log;
  publisher.publish(4242, {{"ws", "4241"}});
  expectSoon(shows("Test Mac #2", 4242), "ours under the alternative name");
  auto found = avahi->browse(kPublishedType);
  EXPECT_EQ(found.size(), 2u) << describe(found);
  ASSERT_TRUE(named(found, "Test Mac")) << describe(found);
  EXPECT_EQ(named(found, "Test Mac")->port, 9) << "the other service keeps its name";
  EXPECT_TRUE(log.waitFor("\"Test Mac\" is taken; trying \"Test Mac #2\""));
}

TEST_F(AvahiServicePublisherTest, AnnouncesAgainAfterTheDaemonRestarts) {
  startAvahi();
  AvahiServicePublisher publisher(kPublishedType, "Test Mac");
  publisher.publish(4242, {{"ws", "4241"}});
  expectSoon(shows("Test Mac", 4242), "announced");

  avahi->stopDaemon();
  // A change while the daemon is away is what comes back.
  publisher.publish(4343, {{"ws", "4342"}});
  avahi->startDaemon();
  // Port 4343 was published while the daemon was down, so finding it rather than 4242 shows that
  // the latest request was kept.
  expectSoon(shows("Test Mac", 4343), "announced after the restart");
  auto found = avahi->browse(kPublishedType);
  ASSERT_EQ(found.size(), 1u) << describe(found);
  EXPECT_EQ(found[0].txt, std::vector<std::string>{"ws=4342"});

  // A second restart without any change still brings it back.
  avahi->stopDaemon();
  avahi->startDaemon();
  expectSoon(shows("Test Mac", 4343), "announced after the second restart");
}

TEST_F(AvahiServicePublisherTest, WaitsForADaemonThatIsNotRunning) {
  avahi->startBus();
  test::LogCapture log;
  AvahiServicePublisher publisher(kPublishedType, "Test Mac");
  publisher.publish(4242, {});
  EXPECT_TRUE(log.waitFor("the service is not announced: waiting for the Avahi daemon"));

  avahi->startDaemon();
  expectSoon(shows("Test Mac", 4242), "announced once the daemon runs");
}

TEST_F(AvahiServicePublisherTest, WithoutASystemBusLogsAndKeepsTrying) {
  test::LogCapture log;
  AvahiServicePublisher publisher(kPublishedType, "Test Mac");
  // Neither bus nor daemon runs at this point; the request has to stand until a later retry
  // succeeds.
  publisher.publish(4242, {});
  EXPECT_TRUE(log.waitFor("the service is not announced: the Avahi daemon cannot be reached"));

  startAvahi();
  expectSoon(shows("Test Mac", 4242), "announced once the bus and daemon run");

  // The bus going away takes the daemon with it; both coming back brings the service back.
  avahi->stopDaemon();
  // publish is not called again after this: the request from the start of the test has to survive
  // the loss of the bus.
  avahi->stopBus();
  startAvahi();
  expectSoon(shows("Test Mac", 4242), "announced after the bus came back");
}

TEST_F(AvahiServicePublisherTest, CallsReturnWhileTheDaemonHangs) {
  startAvahi();
  AvahiServicePublisher publisher(kPublishedType, "Test Mac");
  publisher.publish(4242, {});
  expectSoon(shows("Test Mac", 4242), "announced");

  // A stopped process stays connected to the bus but answers nothing, which is a different case
  // from stopDaemon.
  avahi->daemon().signal(SIGSTOP);
  // The calls run on a thread of their own so that a blocked one shows up as a time-out here
  // instead of holding up the test.
  auto calls = std::async(std::launch::async, [&] {
    publisher.publish(4343, {});
    publisher.withdraw();
    publisher.publish(4444, {{"ws", "1"}});
  });
  // Far below D-Bus's 25-second reply time-out that a blocking call would wait for.
  bool returned = calls.wait_for(5s) == std::future_status::ready;
  // Resumed before the result is judged, because calls.wait() below could otherwise hang on a call
  // that waits for the daemon.
  avahi->daemon().signal(SIGCONT);
  EXPECT_TRUE(returned) << "publish or withdraw waited for the stopped daemon";
  calls.wait();
  expectSoon(shows("Test Mac", 4444), "the last call wins once the daemon answers");
}

TEST_F(AvahiServicePublisherTest, NamesFallBackToTheHostName) {
  startAvahi();
  struct Case {
    std::optional<std::string> wanted;
    std::string announced;
  };
  // A missing name and an empty one both give the host name; 70 letters are cut to the 63 bytes
  // that a DNS label holds.
  const Case cases[] = {
      {std::nullopt, kHost},
      {"", kHost},
      {std::string(70, 'x'), std::string(63, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted.value_or("(none)"));
    AvahiServicePublisher publisher(kPublishedType, c.wanted);
    publisher.publish(4242, {});
    expectSoon(shows(c.announced, 4242), "announced under " + c.announced);
  }
}

TEST(AvahiServiceName, FitsInOneLabel) {
  struct Case {
    std::string wanted;
    std::optional<std::string> fitting;
  };
  std::string accent = "\xc3\xa9";       // é, two bytes
  std::string cat = "\xf0\x9f\x90\x88";  // four bytes
  // The limit is 63 bytes, and the cut falls between characters. 62 + 2 is 64, so é goes as a
  // whole; 61 + 2 is exactly 63, so it stays and the b is dropped. The four-byte character behaves
  // alike after 60 and 59 letters.
  const Case cases[] = {
      {"", std::nullopt},
      {"Ann's Laptop", "Ann's Laptop"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + accent, std::string(62, 'a')},  // é would end at byte 64
      {std::string(61, 'a') + accent + "b", std::string(61, 'a') + accent},
      {std::string(60, 'a') + cat, std::string(60, 'a')},
      {std::string(59, 'a') + cat + "z", std::string(59, 'a') + cat},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceNameWithinLabel(c.wanted), c.fitting) << c.wanted;
}

TEST(AvahiBrowseOutput, ResolvedLinesAreRead) {
  // The + line carries no address or port and is skipped; the = lines are resolved services. A
  // backslash and three digits give a byte in decimal: \032 is a space and \035 is #, so \0352
  // reads as #2. A semicolon inside quotes belongs to the TXT entry, as in ws=1;2.
  auto services = test::parseBrowseOutput(
      "+;jx0;IPv4;Test\\032Mac;_jx-test._tcp;local\n"
      "=;jx0;IPv4;Test\\032Mac\\032\\0352;_jx-test._tcp;local;h.local;10.77.0.1;4242;\"ws=1;2\" \"a=b\"\n"
      "=;jx0;IPv4;dot\\.name;_jx-test._tcp;local;h.local;10.77.0.1;9;\n");
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].name, "Test Mac #2");
  EXPECT_EQ(services[0].port, 4242);
  EXPECT_EQ(services[0].txt, (std::vector<std::string>{"ws=1;2", "a=b"}));
  EXPECT_EQ(services[1].name, "dot.name");
  EXPECT_TRUE(services[1].txt.empty());
}

}  // namespace
}  // namespace jx::net
