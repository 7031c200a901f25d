#pragma once
// This machine on the local network: the private and link-local IPv4 addresses of its LAN interfaces, its
// local host name and its computer name. Stateless; safe on any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/HostInfo.h"

namespace jx::LANAddresses {

struct Address {
  std::string interface;  // such as eth0
  std::string ip;         // numeric IPv4 text
  bool operator==(const Address&) const = default;
};

std::vector<Address> current();
// The host name's first label followed by ".local"; nullopt when the machine has no host name.
std::optional<std::string> localHostName();
// The user-visible name: the pretty host name, else the host name.
std::optional<std::string> computerName();

// Whether a link reaches the LAN, told by its kind whatever its name: a device of its own (wired, wireless)
// or a VLAN, bond or macvlan on one does; loopback, tunnels (tun/tap, WireGuard, VXLAN, GRE...) do not; a
// bridge does when one of its ports does or it carries the default route (docker0 and virbr0, whose ports
// are veths and taps, do not); a veth only as the default route's link (a container's way out; its
// host-side end is not the LAN). `links` is every link, for the bridge's ports.
bool isLANLink(const system::InterfaceLink& link, const std::vector<system::InterfaceLink>& links);
// 10/8, 172.16/12, 192.168/16 and the link-local 169.254/16, as numeric text.
bool isPrivateOrLinkLocal(std::string_view ip);
// The addresses `current` keeps of an interface address list: up and running, IPv4, private or link-local,
// on a LAN link (an address whose link is not in `links` counts as on a device of its own). Sorted by
// interface name; addresses of one interface keep the list's order.
std::vector<Address> select(const std::vector<system::InterfaceAddress>& entries,
                            const std::vector<system::InterfaceLink>& links);

}  // namespace jx::LANAddresses

template <>
struct std::hash<jx::LANAddresses::Address> {
  std::size_t operator()(const jx::LANAddresses::Address& address) const noexcept {
    auto first = std::hash<std::string>()(address.interface);
    return first ^ (std::hash<std::string>()(address.ip) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
  }
};
