#include "server/AvahiPublishing.h"

#include <gtest/gtest.h>

#include "net/LANAddresses.h"
#include "platform/net/AvahiServicePublisher.h"
#include "support/PrivateAvahi.h"

namespace jx {
namespace {

using test::BrowsedService;
using Services = std::vector<BrowsedService>;

// The viewer server's service as another machine on the network browses it: named after the computer,
// TXT "ws" with the plain WebSocket port, gone once withdrawn.
TEST(AvahiPublishing, TheViewerServiceIsNamedAfterTheComputer) {
  ASSERT_TRUE(test::PrivateAvahi::enterNamespaces("jx-test-host"));
  test::PrivateAvahi avahi;
  avahi.startBus();
  avahi.startDaemon();
  ASSERT_FALSE(HasFailure());

  auto computer = net::serviceNameWithinLabel(LANAddresses::computerName().value_or(""));
  ASSERT_TRUE(computer);
  auto publisher = makeAvahiServicePublisher();
  publisher->publish(8379, {{"ws", "8378"}});
  Services found;
  bool shown = avahi.waitUntil(
      "_jx-stream._tcp", [&](const Services& s) { return s.size() == 1 && s[0].name == *computer; }, found);
  ASSERT_TRUE(shown) << found.size() << " services;\n" << avahi.daemonLog();
  EXPECT_EQ(found[0].port, 8379);
  EXPECT_EQ(found[0].txt, std::vector<std::string>{"ws=8378"});

  publisher->withdraw();
  EXPECT_TRUE(avahi.waitUntil(
      "_jx-stream._tcp", [](const Services& s) { return s.empty(); }, found))
      << found.size() << " services left";
}

}  // namespace
}  // namespace jx
