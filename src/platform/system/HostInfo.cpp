#include "platform/system/HostInfo.h"

#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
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
    address.ipv4 = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET;
    if (address.ipv4) {
      char host[NI_MAXHOST] = {};
      if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
        address.numericHost = host;
    }
    entries.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return entries;
}

std::optional<std::string> hostName() {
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
        value.push_back(raw[++i]);
      } else {
        value.push_back(c);
      }
    }
    found = value;  // the last assignment wins, as in a shell
  }
  if (!found || found->empty()) return std::nullopt;
  return found;
}

}  // namespace jx::system
