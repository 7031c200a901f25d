#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "net/LANAddresses.h"
#include "support/TestSupport.h"

namespace jx::LANAddresses {
namespace {

system::InterfaceAddress entry(std::string name, std::string ip, bool up = true, bool running = true) {
  system::InterfaceAddress e;
  e.interface = std::move(name);
  e.up = up;
  e.running = running;
  e.loopback = e.interface == "lo";
  e.ipv4 = ip.find(':') == std::string::npos;
  if (e.ipv4) e.numericHost = std::move(ip);
  return e;
}

system::InterfaceLink link(std::string name, int index, std::string kind = "", int master = 0, bool routed = false,
                           bool ethernet = true) {
  return system::InterfaceLink{std::move(name), index, ethernet, std::move(kind), master, routed};
}

// Links of every kind, named so that no name gives the kind away.
const std::vector<system::InterfaceLink> kLinks = {
    link("lo", 1, "", 0, false, false),
    link("v0", 2),                          // a card of its own
    link("eth0", 3, "veth"),                // the host's end of a container's link
    link("c0", 4, "veth", 0, true),         // a container's way out
    link("br-lan", 5, "bridge"),            // a bridge over a card
    link("p5", 6, "", 5),
    link("eth1", 7, "bridge"),              // docker0-like: only veths and taps as ports
    link("p7", 8, "veth", 7),
    link("p7t", 9, "tun", 7),
    link("br9", 10, "bridge", 0, true),     // a bridge without ports that carries the default route
    link("wlan0", 11, "tun"),               // a tap
    link("en1", 12, "vxlan"),
    link("en2", 13, "wireguard", 0, false, false),
    link("en3", 14, "", 0, false, false),   // tun: no link layer
    link("vlan5", 15, "vlan"),
    link("bond0", 16, "bond"),
    link("mv0", 17, "macvlan"),
};

TEST(LANAddresses, LinksCountByTheirKindNotTheirName) {
  struct Case {
    const char* link;
    bool lan;
  };
  const Case cases[] = {
      {"lo", false},   {"v0", true},    {"eth0", false}, {"c0", true},   {"br-lan", true}, {"eth1", false},
      {"br9", true},   {"wlan0", false}, {"en1", false}, {"en2", false}, {"en3", false},   {"vlan5", true},
      {"bond0", true}, {"mv0", true},
  };
  for (const Case& c : cases) {
    auto found = std::find_if(kLinks.begin(), kLinks.end(), [&](const auto& l) { return l.name == c.link; });
    ASSERT_NE(found, kLinks.end()) << c.link;
    EXPECT_EQ(isLANLink(*found, kLinks), c.lan) << c.link;
  }
}

TEST(LANAddresses, OnlyPrivateAndLinkLocalAddressesCount) {
  struct Case {
    const char* ip;
    bool counts;
  };
  const Case cases[] = {
      {"10.0.0.1", true},      {"10.255.255.254", true}, {"172.16.0.1", true},     {"172.31.255.1", true},
      {"172.15.0.1", false},   {"172.32.0.1", false},    {"192.168.1.5", true},    {"192.169.1.5", false},
      {"169.254.7.7", true},   {"169.253.7.7", false},   {"198.51.100.7", false},  {"8.8.8.8", false},
      {"100.64.0.1", false},   {"127.0.0.1", false},     {"10.0.0", false},        {"10.0.0.1.2", false},
      {"10.0.0.256", false},   {"", false},              {"10.0.0.1x", false},     {"fd00::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPrivateOrLinkLocal(c.ip), c.counts) << c.ip;
}

TEST(LANAddresses, SelectKeepsUpAddressesOfLANLinksInNameOrder) {
  std::vector<system::InterfaceAddress> list = {
      entry("wlan0", "192.168.1.5"),        // a tap
      entry("lo", "127.0.0.1"),
      entry("v0", "10.0.0.6"),
      entry("eth1", "172.17.0.1"),          // docker0-like bridge
      entry("eth0", "10.9.9.9"),            // host end of a veth
      entry("en1", "10.8.0.1"),             // vxlan
      entry("mv0", "192.168.60.1", true, false),  // cable unplugged
      entry("vlan5", "192.168.60.2", false, false),
      entry("v0", "fd00::6"),
      entry("v0", "198.51.100.7"),          // not a private address
      entry("v0:1", "10.0.0.5"),            // a labelled address of v0
      entry("v0", "169.254.3.4"),
      entry("br-lan", "192.168.3.1"),
      entry("c0", "172.16.5.5"),
      entry("unlisted0", "192.168.7.7"),    // no link known: taken as a card of its own
  };
  std::vector<Address> expected = {
      {"br-lan", "192.168.3.1"}, {"c0", "172.16.5.5"}, {"unlisted0", "192.168.7.7"}, {"v0", "10.0.0.6"},
      {"v0", "169.254.3.4"},     {"v0:1", "10.0.0.5"},
  };
  EXPECT_EQ(select(list, kLinks), expected);
}

TEST(LANAddresses, InterfaceNamesThatAreNotUtf8AreRepaired) {
  auto addresses =
      select({entry("en\xff"
                    "0",
                    "10.1.1.1")},
             {});
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].interface,
            "en\xEF\xBF\xBD"
            "0");
}

TEST(LANAddresses, AddressesAreEqualAndHashableOverBothFields) {
  std::unordered_set<Address> set = {{"en0", "10.0.0.1"}, {"en0", "10.0.0.1"}, {"en1", "10.0.0.1"}};
  EXPECT_EQ(set.size(), 2u);
}

// The real interface list, read inside a private network namespace with interfaces made for the test: there
// only veths, bridges, taps and VXLANs can be made, so the LAN link is a veth that carries the default route,
// as in a container.
TEST(LANAddresses, CurrentReadsTheSystemListInAPrivateNamespace) {
  auto probe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lan_addresses_probe";
  std::string script = R"(
set -e
ip link set lo up
pair() { ip link add "$1" type veth peer name "$2"; ip link set "$2" up; ip link set "$1" up; }
pair v0 p0; ip addr add 10.0.0.6/24 dev v0; ip addr add 10.0.0.5/24 dev v0 label v0:1
ip addr add 198.51.100.7/24 dev v0; ip addr add 169.254.3.4/16 dev v0; ip route add default dev v0
pair eth0 p1; ip addr add 192.168.50.11/24 dev eth0
ip link add br0 type bridge; pair br0-port br0-peer; ip link set br0-port master br0; ip link set br0 up
ip addr add 172.17.0.1/16 dev br0
ip link add wlan0 type vxlan id 7 dstport 4789 dev v0; ip link set wlan0 up; ip addr add 192.168.9.1/24 dev wlan0
for i in $(seq 100); do ip link show br0 | grep -q LOWER_UP && break; sleep 0.02; done
exec )" + test::shellQuote(probe.string());
  auto result = test::runCommand("unshare -rn sh -c " + test::shellQuote(script));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output,
            "v0 10.0.0.6\n"
            "v0 169.254.3.4\n"
            "v0:1 10.0.0.5\n");
}

// The names as the probe reads them in private user, UTS and mount namespaces, where the test sets the host name
// and lays its own /etc/machine-info (or none) over /etc.
TEST(LANAddresses, NamesComeFromTheHostNameAndThePrettyHostName) {
  struct Case {
    const char* hostName;
    const char* machineInfo;  // null: no such file
    const char* expected;
  };
  const Case cases[] = {
      {"studio-7.example.org", nullptr, "local studio-7.local\ncomputer studio-7.example.org\n"},
      {"studio-7", "ICON_NAME=computer\n", "local studio-7.local\ncomputer studio-7\n"},
      {"studio-7", "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Anna's Studio\"\n",
       "local studio-7.local\ncomputer Anna's Studio\n"},
  };
  const auto probe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lan_addresses_probe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostName + std::string(c.machineInfo ? " with machine-info" : ""));
    test::TempFolder etc;
    if (std::filesystem::exists("/etc/ld.so.cache")) std::filesystem::copy_file("/etc/ld.so.cache", etc.path() / "ld.so.cache");
    if (c.machineInfo) std::ofstream(etc.path() / "machine-info") << c.machineInfo;
    const std::string script = "hostname " + test::shellQuote(c.hostName) + " && mount --bind " +
                               test::shellQuote(etc.path().string()) + " /etc && exec " +
                               test::shellQuote(probe.string()) + " names";
    auto result = test::runCommand("unshare -rum sh -c " + test::shellQuote(script));
    ASSERT_EQ(result.exitCode, 0) << "this machine does not allow user, UTS and mount namespaces: " << result.output;
    EXPECT_EQ(result.output, c.expected);
  }
}

}  // namespace
}  // namespace jx::LANAddresses
