/*
 * Gathers what the system knows of this machine on the network: addresses from getifaddrs, links
 * from an rtnetlink dump, and names from gethostname and /etc/machine-info. The link path has the
 * most steps: interfaceLinks sends one dump request, linkOf decodes each reply by way of
 * forEachAttribute, and once the dump has ended defaultRouteLinks supplies the names to mark. The
 * functions keep no state between calls, so each call reads the system anew. A failed read of the
 * addresses or links gives nullopt, not a partial list.
 */
#include "platform/system/HostInfo.h"

#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
// After net/if.h, whose definitions the kernel's headers then leave alone.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <fstream>
#include <set>
#include <sstream>

namespace jx::system {

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    InterfaceAddress address;
    address.interface = entry->ifa_name ? entry->ifa_name : "";
    address.up = entry->ifa_flags & IFF_UP;
    address.running = entry->ifa_flags & IFF_RUNNING;
    address.loopback = entry->ifa_flags & IFF_LOOPBACK;
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    address.ipv4 = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET;
    if (address.ipv4) {
      char host[NI_MAXHOST] = {};
      if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
        address.numericHost = host;
    }
    // Entries of other families are kept too, without numericHost, so one interface can appear
    // several times.
    entries.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return entries;
}

namespace {

struct Descriptor {
  int fd;
  // Closes the socket on every return path of interfaceLinks; a negative fd means it was never
  // opened.
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The attributes of one rtnetlink message part, by type.
template <class Visit>
void forEachAttribute(const rtattr* attribute, int length, Visit visit) {
  // RTA_NEXT also lowers length by the aligned size of the attribute it leaves, so length is what
  // remains, and RTA_OK stops at an attribute that would run past it.
  for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) visit(*attribute);
}

// The payload size counts the terminating NUL: "eth0" arrives as 5 bytes and becomes 4 characters.
// An empty payload gives an empty string.
std::string attributeText(const rtattr& attribute) {
  const auto* text = static_cast<const char*>(RTA_DATA(&attribute));
  std::size_t size = RTA_PAYLOAD(&attribute);
  while (size > 0 && text[size - 1] == '\0') --size;
  return std::string(text, size);
}

InterfaceLink linkOf(const nlmsghdr& message) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
  InterfaceLink link;
  link.index = info->ifi_index;
  link.ethernet = info->ifi_type == ARPHRD_ETHER;
  forEachAttribute(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(&message)), [&](const rtattr& attribute) {
    switch (attribute.rta_type) {
      case IFLA_IFNAME:
        link.name = attributeText(attribute);
        break;
      case IFLA_MASTER:
        // The payload must hold the full four bytes before it is read as an index; otherwise
        // masterIndex stays 0.
        if (RTA_PAYLOAD(&attribute) >= sizeof(std::uint32_t))
          link.masterIndex = static_cast<int>(*static_cast<const std::uint32_t*>(RTA_DATA(&attribute)));
        break;
      case IFLA_LINKINFO:
        // This attribute's payload is itself a list of attributes, hence the second walk, which
        // picks out only the kind.
        forEachAttribute(static_cast<const rtattr*>(RTA_DATA(&attribute)), static_cast<int>(RTA_PAYLOAD(&attribute)),
                         [&](const rtattr& nested) {
                           if (nested.rta_type == IFLA_INFO_KIND) link.kind = attributeText(nested);
                         });
        break;
      default:
        break;
    }
  });
  return link;
}

// The names of the links IPv4 default routes of the main table leave through (/proc/net/route belongs to the
// reader's network namespace).
std::set<std::string> defaultRouteLinks() {
  std::set<std::string> names;
  std::ifstream routes("/proc/self/net/route");
  std::string line;
  std::getline(routes, line);  // the heading
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, references, use, metric, mask;
    // A line with fewer than eight fields is skipped.
    if (!(fields >> name >> destination >> gateway >> flags >> references >> use >> metric >> mask)) continue;
    if (destination == "00000000" && mask == "00000000") names.insert(name);
  }
  return names;
}

}  // namespace

std::optional<std::vector<InterfaceLink>> interfaceLinks() {
  Descriptor socket{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (socket.fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  if (::send(socket.fd, &request, request.header.nlmsg_len, 0) < 0) return std::nullopt;

  std::vector<InterfaceLink> links;
  // Aligned for nlmsghdr because the received bytes are read in place through that type.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  // A dump can span several datagrams, so links accumulate over the reads until NLMSG_DONE
  // arrives.
  for (;;) {
    auto got = ::recv(socket.fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return std::nullopt;
    auto length = static_cast<unsigned>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE) {
        // The routes are read once, after the last link, and matched to the links by name.
        const auto routed = defaultRouteLinks();
        for (auto& link : links) link.defaultRoute = routed.contains(link.name);
        return links;
      }
      if (message->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (message->nlmsg_type == RTM_NEWLINK) links.push_back(linkOf(*message));
    }
  }
}

std::optional<std::string> hostName() {
  // gethostname may leave a truncated name unterminated; it is given one byte less than the zeroed
  // array holds, so the last byte stays NUL.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::optional<std::string> prettyHostName() {
  std::ifstream file("/etc/machine-info");
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return prettyHostNameIn(text.str());
}

// Walks the text line by line and undoes the quoting one character at a time, with quote holding
// the open quote character or 0. For example, PRETTY_HOSTNAME="Den \"A\"" gives Den "A": the outer
// quotes are dropped and the escaped ones kept.
std::optional<std::string> prettyHostNameIn(std::string_view machineInfo) {
  constexpr std::string_view key = "PRETTY_HOSTNAME=";
  std::optional<std::string> found;
  while (!machineInfo.empty()) {
    auto end = machineInfo.find('\n');
    auto line = machineInfo.substr(0, end);
    machineInfo = end == std::string_view::npos ? std::string_view() : machineInfo.substr(end + 1);
    if (!line.starts_with(key)) continue;
    auto raw = line.substr(key.size());
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote && c == quote) {
        quote = 0;
      } else if (!quote && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        // A backslash makes the next character literal, except within single quotes, where it
        // stands for itself; so does one at the end of the line.
        value.push_back(raw[++i]);
      } else {
        value.push_back(c);
      }
    }
    found = value;  // the last assignment wins, as in a shell
  }
  // Since the last assignment counts, a later empty one hides an earlier name and gives nullopt.
  if (!found || found->empty()) return std::nullopt;
  return found;
}

}  // namespace jx::system
