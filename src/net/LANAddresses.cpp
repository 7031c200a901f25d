#include "net/LANAddresses.h"

#include <algorithm>
#include <array>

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
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid && length > 1) {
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
      ++i;
    }
  }
  return out;
}

}  // namespace

bool isLANInterface(std::string_view name) {
  for (std::string_view prefix : {"en", "eth", "wl", "br"})
    if (name.starts_with(prefix)) return true;
  return false;
}

std::vector<Address> select(const std::vector<system::InterfaceAddress>& entries) {
  std::vector<Address> addresses;
  for (const auto& entry : entries) {
    if (!entry.up || !entry.running || entry.loopback || !entry.ipv4 || !entry.numericHost) continue;
    if (!isLANInterface(entry.interface)) continue;
    addresses.push_back(Address{repairedUtf8(entry.interface), *entry.numericHost});
  }
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const Address& a, const Address& b) { return a.interface < b.interface; });
  return addresses;
}

std::vector<Address> current() {
  auto entries = system::interfaceAddresses();
  if (!entries) return {};
  return select(*entries);
}

std::optional<std::string> localHostName() {
  auto name = system::hostName();
  if (!name) return std::nullopt;
  auto label = name->substr(0, name->find('.'));
  if (label.empty()) return std::nullopt;
  return label + ".local";
}

std::optional<std::string> computerName() {
  if (auto pretty = system::prettyHostName()) return pretty;
  return system::hostName();
}

}  // namespace jx::LANAddresses
