#pragma once
// What the system says about this machine on the network: interface addresses, links and host names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jx::system {

// One entry of the interface address list.
struct InterfaceAddress {
  std::string interface;  // the interface's name as the kernel gives it (bytes, not checked as UTF-8)
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool ipv4 = false;
  // The numeric text of an IPv4 address; nullopt for other families or when it cannot be written.
  std::optional<std::string> numericHost;
};

// The system's interface address list in its own order; nullopt when it cannot be read.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();

// What the kernel says of one network interface's kind, as rtnetlink reports it in this process's network
// namespace (sysfs may show another one).
struct InterfaceLink {
  std::string name;
  int index = 0;
  // The link layer is Ethernet (wired and wireless cards, bridges, taps, veths); tunnels such as tun,
  // WireGuard or ipip have none.
  bool ethernet = false;
  // The driver's kind for a virtual link ("veth", "bridge", "tun", "vxlan", "wireguard", ...); empty for a
  // device of its own.
  std::string kind;
  // The bridge or bond this link is a port of; 0 for none.
  int masterIndex = 0;
  // An IPv4 default route leaves through this link.
  bool defaultRoute = false;
};

// Every link of this network namespace; nullopt when rtnetlink cannot be read.
std::optional<std::vector<InterfaceLink>> interfaceLinks();

// The kernel's host name; nullopt when unset.
std::optional<std::string> hostName();

// PRETTY_HOSTNAME of /etc/machine-info; nullopt when missing or empty.
std::optional<std::string> prettyHostName();
// The PRETTY_HOSTNAME value of a machine-info text (shell-style assignments, optional quotes).
std::optional<std::string> prettyHostNameIn(std::string_view machineInfo);

}  // namespace jx::system
