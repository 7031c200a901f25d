/*
 * Builds page addresses from the current LAN addresses, ports and host name, and stream links from
 * a finished page address. The main address is tried first and loopback only when there is no LAN
 * address; each URL passes one host check, and a missing part gives none instead of a partial URL.
 */
#include "sharing/ServerAddresses.h"

#include "server/StreamServer.h"

namespace jx {

namespace {

// A host that cannot stand in a URL as it is (a forged or odd host name) gives no address at all.
std::optional<std::string> urlOf(std::string_view scheme, const std::string& host, std::uint16_t port,
                                 bool trailingSlash) {
  if (!isSafeRedirectHost(host)) return std::nullopt;
  return std::string(scheme) + "://" + host + ":" + std::to_string(port) + (trailingSlash ? "/" : "");
}

// Tests the port as well, which is what lets callers dereference secureHTTPPort.
bool encryptedPage(const AddressInputs& inputs) { return inputs.encryptsBrowsers && inputs.secureHTTPPort; }

}  // namespace

std::optional<std::string> serverURL(const AddressInputs& inputs) {
  if (inputs.addresses.empty()) return std::nullopt;
  const auto& first = inputs.addresses.front().ip;
  if (encryptedPage(inputs))
    return urlOf("https", inputs.localHostName.value_or(first), *inputs.secureHTTPPort, true);
  if (!inputs.httpPort) return std::nullopt;
  return urlOf("http", first, *inputs.httpPort, true);
}

// Swaps the host form of serverURL: over HTTPS that one prefers the host name and this one gives
// the IP; over HTTP it is the other way round.
std::optional<std::string> alternateAddress(const AddressInputs& inputs) {
  if (!inputs.localHostName) return std::nullopt;
  if (encryptedPage(inputs) && !inputs.addresses.empty())
    return urlOf("https", inputs.addresses.front().ip, *inputs.secureHTTPPort, false);
  if (!inputs.httpPort) return std::nullopt;
  return urlOf("http", *inputs.localHostName, *inputs.httpPort, false);
}

std::optional<PageAddress> pageAddress(const AddressInputs& inputs) {
  if (auto url = serverURL(inputs)) return PageAddress{*url, false};
  // A LAN address that gave no URL, for want of a port or a usable host, is not replaced by
  // loopback.
  if (!inputs.addresses.empty()) return std::nullopt;
  // Over HTTPS while browsers are encrypted, as on the LAN.
  std::optional<std::string> loopback;
  if (encryptedPage(inputs)) {
    loopback = urlOf("https", "127.0.0.1", *inputs.secureHTTPPort, true);
  } else if (inputs.httpPort) {
    loopback = urlOf("http", "127.0.0.1", *inputs.httpPort, true);
  }
  if (!loopback) return std::nullopt;
  return PageAddress{*loopback, true};
}

std::string streamLinkURL(const std::string& pageAddress, const Uuid& display,
                          const std::optional<std::string>& token) {
  // An upper-case UUID and a hexadecimal token need no escaping.
  auto link = pageAddress;
  if (link.empty() || link.back() != '/') link += '/';
  link += "stream.mjpg?display=" + display.string();
  if (token) link += "&token=" + *token;
  return link;
}

std::string pinDisplayText(const std::string& pin) {
  if (pin.size() != 6) return pin;
  return pin.substr(0, 3) + " " + pin.substr(3);
}

}  // namespace jx
