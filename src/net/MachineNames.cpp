/*
 * Parses the origin a browser sends and decides whether a host string means this computer. The
 * constructor brings names into one form, and includes brings the host it is asked about into the
 * same form before comparing; addresses are compared as parsed values instead of text. A
 * MachineNames is a snapshot: after a change of network or host name, only a new current() knows
 * the new values.
 */
#include "net/MachineNames.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

#include "core/AsciiCase.h"
#include "net/LANAddresses.h"
#include "platform/system/HostInfo.h"

namespace jx {

namespace {

// Removes a single dot and leaves a lone "." as it is, so the result is empty only for empty
// input.
std::string withoutFinalDot(std::string text) {
  if (text.size() > 1 && text.back() == '.') text.pop_back();
  return text;
}

bool isLoopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return isLoopback(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  return v6.is_loopback();
}

}  // namespace

std::optional<WebOrigin> parseWebOrigin(std::string_view text) {
  WebOrigin origin;
  const auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  origin.scheme = asciiLowercased(text.substr(0, separator));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  auto rest = text.substr(separator + 3);
  std::string_view port;
  // The colons inside the brackets are part of the address, so the port is looked for only after
  // "]": "[::1]:8380" gives host "[::1]" and port "8380". A colon with no port after it is
  // refused.
  if (rest.starts_with('[')) {
    const auto end = rest.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    origin.host = std::string(rest.substr(0, end + 1));
    rest.remove_prefix(end + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (port.empty() && !rest.empty()) return std::nullopt;
  } else {
    const auto colon = rest.find(':');
    origin.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (origin.host.empty() || origin.host.find_first_of("/?#@ \\") != std::string::npos) return std::nullopt;
  if (port.empty()) {
    origin.port = origin.scheme == "https" ? 443 : 80;
  } else {
    unsigned value = 0;
    for (char c : port) {
      // The limit is tested after each digit, so value cannot overflow however long the text is:
      // "65536" fails on its last digit, when 6553 becomes 65536.
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<unsigned>(c - '0')) > 65535) return std::nullopt;
    }
    origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

// Addresses stay as given because preferred() returns them as text; includes() parses them when it
// compares.
MachineNames::MachineNames(std::vector<std::string> names, std::vector<std::string> addresses)
    : addresses_(std::move(addresses)) {
  for (auto& name : names)
    if (!name.empty()) names_.push_back(withoutFinalDot(asciiLowercased(name)));
}

MachineNames MachineNames::current() {
  std::vector<std::string> names;
  if (auto name = system::hostName()) names.push_back(*name);
  if (auto local = LANAddresses::localHostName()) names.push_back(*local);
  std::vector<std::string> addresses;
  for (auto& address : LANAddresses::current()) addresses.push_back(address.ip);
  return MachineNames(std::move(names), std::move(addresses));
}

bool MachineNames::includes(std::string_view host) const {
  // Only what names and address literals are made of: the address parser reads up to a NUL ("[::1\0…]") and
  // takes a zone after '%' ("[::1%anything]"), either of which would pass as loopback.
  const auto hostCharacter = [](char c) {
    // The cast is needed because std::isalnum is undefined for a negative char.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
           c == ']';
  };
  if (host.empty() || !std::all_of(host.begin(), host.end(), hostCharacter)) return false;
  std::string bare(host);
  const bool bracketed = bare.size() >= 2 && bare.front() == '[' && bare.back() == ']';
  if (bracketed) bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code error;
  // This overload reports failure through error instead of throwing; a failure just means that the
  // host may be a name.
  const auto address = boost::asio::ip::make_address(bare, error);
  if (!error) {
    // A bare IPv6 literal is no host of a URL; an IPv4 one in brackets neither.
    if (address.is_v6() != bracketed) return false;
    if (isLoopback(address)) return true;
    // Comparing parsed values lets different spellings match, such as "fe80:0:0:0:0:0:0:1" and
    // "fe80::1". An own address that does not parse is passed over.
    return std::any_of(addresses_.begin(), addresses_.end(), [&](const std::string& own) {
      boost::system::error_code ownError;
      const auto parsed = boost::asio::ip::make_address(own, ownError);
      return !ownError && parsed == address;
    });
  }
  if (bracketed) return false;
  const std::string name = withoutFinalDot(asciiLowercased(bare));
  if (name == "localhost") return true;
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// The order of the given addresses decides which one is used. Names are stored in lower case
// without a final dot, so the suffix test also finds one given as "Studio.LOCAL.".
std::string MachineNames::preferred() const {
  if (!addresses_.empty()) return addresses_.front();
  for (const auto& name : names_)
    if (name.ends_with(".local")) return name;
  return "localhost";
}

}  // namespace jx
