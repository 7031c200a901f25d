#pragma once
// Where other devices reach this machine, as windows, the menu and the headless run show it: the sharing
// page's address, the same page by the other host form, stream links and the pairing code as shown.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Uuid.h"
#include "net/LANAddresses.h"

namespace jx {

struct AddressInputs {
  std::vector<LANAddresses::Address> addresses;
  bool encryptsBrowsers = false;
  std::optional<std::uint16_t> httpPort;
  std::optional<std::uint16_t> secureHTTPPort;
  // "<host>.local" while it is announced on the LAN (so it resolves), else none.
  std::optional<std::string> localHostName;
};

// The sharing page ("http://<first address>:<http port>/", or over HTTPS by host name while browsers are
// encrypted); none without a LAN address or a port, or when the text would not be a URL.
std::optional<std::string> serverURL(const AddressInputs& inputs);
// The same page by the other host form, without the trailing slash; none without a local host name.
std::optional<std::string> alternateAddress(const AddressInputs& inputs);

// Where a browser opens the page, as the window, the menu and the headless run show it: the sharing page's
// address, else (no LAN address) the loopback address, which only a browser on this computer can open: it gets
// no QR code and is not offered for copying to another device.
struct PageAddress {
  std::string url;
  bool thisComputerOnly = false;
  friend bool operator==(const PageAddress&, const PageAddress&) = default;
};
// None while no port listens.
std::optional<PageAddress> pageAddress(const AddressInputs& inputs);
// What marks a loopback page address wherever it is shown: after the address in parentheses (the headless run),
// or as a line of its own (the window, the menu).
inline constexpr std::string_view kThisComputerOnly = "this computer only: no address on the local network";
inline constexpr std::string_view kThisComputerOnlyLine = "This computer only: no address on the local network";
// The MJPEG stream link of a display: the page address, "stream.mjpg", the display and, when given, the token.
std::string streamLinkURL(const std::string& pageAddress, const Uuid& display,
                          const std::optional<std::string>& token);
// "123 456" for a six-character code; any other code unchanged.
std::string pinDisplayText(const std::string& pin);

}  // namespace jx
