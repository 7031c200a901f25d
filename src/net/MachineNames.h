#pragma once
// The names by which browsers on the LAN reach this machine: its LAN addresses, its host name and ".local"
// name, and loopback. A page's Origin and a request's Host must both be among them before a browser may open
// a viewer socket, so a page on any other name (a DNS-rebinding one, whose Host and Origin agree) cannot; and
// a redirect's Location is built from them, never from whatever Host a request named.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jx {

// "http://host[:port]" or "https://host[:port]" and nothing more, as a browser sends it in Origin.
struct WebOrigin {
  std::string scheme;  // lower case
  std::string host;    // an IPv6 literal in brackets, as a Host header gives it
  std::uint16_t port = 0;
};
std::optional<WebOrigin> parseWebOrigin(std::string_view text);

class MachineNames {
 public:
  MachineNames() = default;
  // `names`: host names ("studio", "studio.local"); `addresses`: numeric addresses of the LAN interfaces.
  MachineNames(std::vector<std::string> names, std::vector<std::string> addresses);
  // This machine now (host name, ".local" name, LAN addresses).
  static MachineNames current();

  // Whether `host` (a Host header's or an Origin's host: a name, an IPv4 address or a bracketed IPv6 one,
  // without its port) names this machine: one of its names or addresses in any letter case, with or without
  // the final dot, "localhost", or a loopback address.
  bool includes(std::string_view host) const;
  // The host a redirect names when the request's own is not one of ours: the first LAN address, else the
  // ".local" name, else "localhost".
  std::string preferred() const;

 private:
  std::vector<std::string> names_;      // lower case, no final dot
  std::vector<std::string> addresses_;  // as given
};

}  // namespace jx
