#pragma once
// This machine on the local network: the IPv4 addresses of its wired, wireless and bridge interfaces,
// its local host name and its computer name. Stateless; safe on any thread.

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

// Linux names wired interfaces en*/eth*, wireless wl* and bridges br*/bridge*; everything else
// (loopback, docker*, veth*, virbr*, tun*, tap*) is not part of the LAN.
bool isLANInterface(std::string_view name);
// The addresses `current` keeps of an interface address list, sorted by interface name; addresses of
// one interface keep the list's order.
std::vector<Address> select(const std::vector<system::InterfaceAddress>& entries);

}  // namespace jx::LANAddresses

template <>
struct std::hash<jx::LANAddresses::Address> {
  std::size_t operator()(const jx::LANAddresses::Address& address) const noexcept {
    auto first = std::hash<std::string>()(address.interface);
    return first ^ (std::hash<std::string>()(address.ip) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
  }
};
