#pragma once
// What the system reads from a monitor's EDID: the 128-byte base block's identity and the monitor name
// descriptor. Extension blocks are ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/x11/DisplayServices.h"

namespace jx {

struct EdidInfo {
  // Vendor (the three-letter maker code packed as the block stores it), product and serial number.
  DisplayIdentity identity;
  // The monitor name descriptor, printable ASCII with the padding removed; empty when there is none.
  std::string name;
  friend bool operator==(const EdidInfo&, const EdidInfo&) = default;
};

// Reads a base block; none when it is shorter than 128 bytes or does not start with the EDID header.
// The checksum is not checked: monitors with a wrong one exist and their identity is still good.
std::optional<EdidInfo> parseEdid(std::span<const std::uint8_t> bytes);

// The maker code's three letters ("DEL" for 0x10AC); empty when a letter is out of range.
std::string edidVendorLetters(std::uint32_t vendor);

}  // namespace jx
