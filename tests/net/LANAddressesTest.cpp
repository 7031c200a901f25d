#include <gtest/gtest.h>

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

TEST(LANAddresses, SelectKeepsLANInterfacesInNameOrder) {
  std::vector<system::InterfaceAddress> list = {
      entry("wlan0", "192.168.1.5"),
      entry("lo", "127.0.0.1"),
      entry("eth0", "10.0.0.6"),
      entry("docker0", "172.17.0.1"),
      entry("veth1a2b", "10.9.9.9"),
      entry("virbr0", "192.168.122.1"),
      entry("tun0", "10.8.0.1"),
      entry("tap0", "10.7.0.1"),
      entry("en0", "192.168.60.1", true, false),  // cable unplugged
      entry("enp3s0", "192.168.60.2", false, false),
      entry("eth0", "fd00::6"),
      entry("eth0", "10.0.0.5"),
      entry("bridge100", "192.168.2.1"),
      entry("br-lan", "192.168.3.1"),
      entry("en1", "192.168.50.11"),
      entry("wlp2s0", "192.168.7.7"),
  };
  std::vector<Address> expected = {
      {"br-lan", "192.168.3.1"}, {"bridge100", "192.168.2.1"}, {"en1", "192.168.50.11"},  {"eth0", "10.0.0.6"},
      {"eth0", "10.0.0.5"},      {"wlan0", "192.168.1.5"},     {"wlp2s0", "192.168.7.7"},
  };
  EXPECT_EQ(select(list), expected);
}

TEST(LANAddresses, InterfaceNamesThatAreNotUtf8AreRepaired) {
  auto addresses =
      select({entry("en\xff"
                    "0",
                    "10.1.1.1")});
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].interface,
            "en\xEF\xBF\xBD"
            "0");
}

TEST(LANAddresses, AddressesAreEqualAndHashableOverBothFields) {
  std::unordered_set<Address> set = {{"en0", "10.0.0.1"}, {"en0", "10.0.0.1"}, {"en1", "10.0.0.1"}};
  EXPECT_EQ(set.size(), 2u);
}

// The real interface list, read inside a private network namespace with interfaces made for the test.
TEST(LANAddresses, CurrentReadsTheSystemListInAPrivateNamespace) {
  auto probe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lan_addresses_probe";
  std::string script = R"(
set -e
ip link set lo up
pair() { ip link add "$1" type veth peer name "$2"; ip link set "$2" up; ip link set "$1" up; }
pair eth0 p1; ip addr add 10.0.0.6/24 dev eth0; ip addr add 10.0.0.5/24 dev eth0
pair en1 p2; ip addr add 192.168.50.11/24 dev en1
pair wlan0 p3; ip addr add 172.16.0.2/16 dev wlan0; ip -6 addr add fd00::2/64 dev wlan0 nodad
ip link add en0 type veth peer name p4; ip link set en0 up; ip addr add 192.168.60.1/24 dev en0
for bridge in bridge100 docker0; do
  ip link add $bridge type bridge; pair $bridge-port $bridge-peer
  ip link set $bridge-port master $bridge; ip link set $bridge up
done
ip addr add 192.168.2.1/24 dev bridge100; ip addr add 172.17.0.1/16 dev docker0
pair veth9 p9; ip addr add 10.9.9.9/24 dev veth9
for i in $(seq 100); do ip link show bridge100 | grep -q LOWER_UP && break; sleep 0.02; done
exec )" + test::shellQuote(probe.string());
  auto result = test::runCommand("unshare -rn sh -c " + test::shellQuote(script));
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output,
            "bridge100 192.168.2.1\n"
            "en1 192.168.50.11\n"
            "eth0 10.0.0.6\n"
            "eth0 10.0.0.5\n"
            "wlan0 172.16.0.2\n");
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
