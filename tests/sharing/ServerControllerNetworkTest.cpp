// The LAN addresses the controller shows follow the network: through netlink notifications, and whenever a
// menu opens. Each case runs in a private network namespace, where it makes its own interfaces.

#include <gtest/gtest.h>

#include "sharing/FakeSharingRig.h"
#include "support/Chromium.h"
#include "support/TestSupport.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

class ServerControllerNetworkTest : public ::testing::Test {
 protected:
  test::TestEnvironment environment;
  HeadlessMainActor& actor = environment.mainActor();
  test::FakeSharingRig rig{actor};
  std::shared_ptr<ServerController> controller;

  void make(bool watchNetwork) {
    auto options = test::FakeSharingRig::options();
    options.watchNetwork = watchNetwork;
    controller = rig.make(environment.env(), std::move(options));
  }
  void TearDown() override { rig.destroy(controller); }
  static void shell(const std::string& command) {
    auto result = test::runCommand(command);
    ASSERT_EQ(result.exitCode, 0) << command << "\n" << result.output;
  }
  static std::vector<LANAddresses::Address> lan(std::string ip) { return {{"eth0", std::move(ip)}}; }
};

TEST_F(ServerControllerNetworkTest, AddressesFollowNetlinkChanges) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  make(true);
  EXPECT_TRUE(controller->addresses().empty());
  // A veth counts once it carries the default route, which comes after the address: the route's notice too
  // makes the addresses be read again.
  shell("ip link add eth0 type veth peer name veth0 && ip link set veth0 up && ip addr add 10.77.0.1/24 dev eth0 && "
        "ip link set eth0 up");
  shell("ip route add default dev eth0");
  EXPECT_TRUE(actor.runUntil([&] { return controller->addresses() == lan("10.77.0.1"); }, 10s));
  // The last address's going takes the route with it; it comes back with the new one, as DHCP would do.
  shell("ip addr flush dev eth0 && ip addr add 10.77.0.9/24 dev eth0 && ip route add default dev eth0");
  EXPECT_TRUE(actor.runUntil([&] { return controller->addresses() == lan("10.77.0.9"); }, 10s));
  shell("ip link set eth0 down");
  EXPECT_TRUE(actor.runUntil([&] { return controller->addresses().empty(); }, 10s));
}

TEST_F(ServerControllerNetworkTest, OpeningAMenuReadsTheAddressesAgainAndPublishesOnlyAChange) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  make(false);
  int published = 0;
  test::runOn(actor.executor(), [&] {
    withObservationTracking([&] { return controller->addresses(); }, [&] { ++published; });
  }, &actor);
  shell("ip link add eth0 type veth peer name veth0 && ip link set veth0 up && ip addr add 10.77.0.1/24 dev eth0 && "
        "ip link set eth0 up && ip route add default dev eth0");
  actor.runUntil([] { return false; }, 200ms);
  EXPECT_TRUE(controller->addresses().empty());
  test::runOn(actor.executor(), [&] { controller->menuWillOpen(); }, &actor);
  EXPECT_EQ(controller->addresses(), lan("10.77.0.1"));
  EXPECT_EQ(published, 1);
  test::runOn(actor.executor(), [&] {
    withObservationTracking([&] { return controller->addresses(); }, [&] { ++published; });
    controller->menuWillOpen();
  }, &actor);
  EXPECT_EQ(published, 1);
}

}  // namespace
}  // namespace jx
