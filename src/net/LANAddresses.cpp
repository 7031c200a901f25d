/*
 * Finds the addresses and names under which this machine can be reached on the local network. The
 * system's address list is filtered by interface state, by address range and by the kind of link
 * behind each address, then sorted by interface name. The filtering works on lists passed in, so
 * it can run without asking the system; only the functions for the current addresses and names
 * query it.
 */
#include "net/LANAddresses.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace jx::LANAddresses {

namespace {

// Invalid UTF-8 sequences become U+FFFD, so an odd interface name cannot spoil the text shown.
std::string repairedUtf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // The length check comes first and guards the reads of the continuation bytes below.
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid && length > 1) {
      // The mask keeps the lead's payload bits. For C3 A9 it is 0x1F, leaving 3; 3*64 + 0x29 =
      // 0xE9. The smallest value for each length then rejects overlong forms such as C0 80, which
      // decodes to 0.
      std::uint32_t code = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      static constexpr std::array<std::uint32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= smallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a broken sequence can give several replacements: E2 82 41
      // becomes two U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

}  // namespace

bool isLANLink(const system::InterfaceLink& link, const std::vector<system::InterfaceLink>& links) {
  // Tunnels without a link layer (tun, WireGuard, ipip, sit, GRE) and loopback are not Ethernet.
  if (!link.ethernet) return false;
  // Ethernet-framed overlays and virtual machines' taps ("tun" is tap's kind too).
  static constexpr std::array<std::string_view, 8> overlays = {"tun",     "vxlan",  "geneve",    "gretap",
                                                               "ip6gretap", "erspan", "ip6erspan", "nlmon"};
  if (std::find(overlays.begin(), overlays.end(), link.kind) != overlays.end()) return false;
  if (link.kind == "veth") return link.defaultRoute;
  if (link.kind == "bridge") {
    if (link.defaultRoute) return true;
    return std::any_of(links.begin(), links.end(), [&](const system::InterfaceLink& port) {
      // Ports that are bridges are left out, which keeps the recursion one level deep even if
      // bridges name each other as master.
      return port.masterIndex == link.index && port.kind != "bridge" && isLANLink(port, links);
    });
  }
  return true;
}

bool isPrivateOrLinkLocal(std::string_view ip) {
  std::array<unsigned, 4> octets{};
  const char* at = ip.data();
  const char* end = ip.data() + ip.size();
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return false;
      ++at;
    }
    auto [next, error] = std::from_chars(at, end, octets[i]);
    if (error != std::errc() || octets[i] > 255) return false;
    at = next;
  }
  if (at != end) return false;
  // Masking with 0xF0 matches second octets 16 to 31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
  return octets[0] == 10 || (octets[0] == 172 && (octets[1] & 0xF0) == 16) ||
         (octets[0] == 192 && octets[1] == 168) || (octets[0] == 169 && octets[1] == 254);
}

std::vector<Address> select(const std::vector<system::InterfaceAddress>& entries,
                            const std::vector<system::InterfaceLink>& links) {
  std::vector<Address> addresses;
  for (const auto& entry : entries) {
    if (!entry.up || !entry.running || entry.loopback || !entry.ipv4 || !entry.numericHost) continue;
    if (!isPrivateOrLinkLocal(*entry.numericHost)) continue;
    // An address's label ("eth0:1") names its link before the colon.
    const std::string_view linkName = std::string_view(entry.interface).substr(0, entry.interface.find(':'));
    auto link = std::find_if(links.begin(), links.end(),
                             [&](const system::InterfaceLink& candidate) { return candidate.name == linkName; });
    // The result keeps the full label, such as "eth0:1"; only this lookup uses the part before the
    // colon.
    if (link != links.end() && !isLANLink(*link, links)) continue;
    addresses.push_back(Address{repairedUtf8(entry.interface), *entry.numericHost});
  }
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const Address& a, const Address& b) { return a.interface < b.interface; });
  return addresses;
}

std::vector<Address> current() {
  auto entries = system::interfaceAddresses();
  if (!entries) return {};
  // If the links cannot be read, the list is empty and no address is dropped for its link kind; if
  // the addresses cannot be read, the result is empty.
  return select(*entries, system::interfaceLinks().value_or(std::vector<system::InterfaceLink>{}));
}

std::optional<std::string> localHostName() {
  auto name = system::hostName();
  if (!name) return std::nullopt;
  // "studio.lan" gives "studio.local"; a name that starts with a dot has an empty first label and
  // gives nothing.
  auto label = name->substr(0, name->find('.'));
  if (label.empty()) return std::nullopt;
  return label + ".local";
}

std::optional<std::string> computerName() {
  if (auto pretty = system::prettyHostName()) return pretty;
  return system::hostName();
}

}  // namespace jx::LANAddresses
