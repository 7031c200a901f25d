/*
 * Decodes a monitor's identity and name from raw EDID bytes. parseEdid checks the length and
 * header once, and the fixed offsets it reads afterwards rely on that check. It then walks the
 * four descriptors and hands the text of the first name descriptor to descriptorText.
 * edidVendorLetters works apart from that, on the packed vendor value parseEdid stores.
 */
#include "platform/x11/Edid.h"

#include <algorithm>
#include <array>

namespace jx {

namespace {

constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t kBaseBlockSize = 128;
constexpr std::size_t kDescriptorOffsets[] = {54, 72, 90, 108};
constexpr std::size_t kDescriptorSize = 18;
constexpr std::uint8_t kMonitorNameTag = 0xFC;

// Descriptor text: up to 13 bytes, ended by a line feed and padded with spaces.
std::string descriptorText(std::span<const std::uint8_t> text) {
  std::string result;
  for (std::uint8_t byte : text) {
    if (byte == 0x0A || byte == 0x00) break;
    if (byte >= 0x20 && byte < 0x7F) result.push_back(static_cast<char>(byte));
  }
  while (!result.empty() && result.back() == ' ') result.pop_back();
  while (!result.empty() && result.front() == ' ') result.erase(result.begin());
  return result;
}

}  // namespace

std::optional<EdidInfo> parseEdid(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kBaseBlockSize || !std::equal(kHeader.begin(), kHeader.end(), bytes.begin())) return std::nullopt;
  EdidInfo info;
  // The vendor is big-endian, the product and serial little-endian: bytes 0x10 0xAC make vendor
  // 0x10AC, while 0x34 0x12 make product 0x1234.
  info.identity.vendor = static_cast<std::uint32_t>(bytes[8]) << 8 | bytes[9];
  info.identity.product = static_cast<std::uint32_t>(bytes[10]) | static_cast<std::uint32_t>(bytes[11]) << 8;
  info.identity.serial = static_cast<std::uint32_t>(bytes[12]) | static_cast<std::uint32_t>(bytes[13]) << 8 |
                         static_cast<std::uint32_t>(bytes[14]) << 16 | static_cast<std::uint32_t>(bytes[15]) << 24;
  for (std::size_t offset : kDescriptorOffsets) {
    auto descriptor = bytes.subspan(offset, kDescriptorSize);
    // A display descriptor has a zero pixel clock where a timing descriptor has its clock.
    bool isDisplayDescriptor = descriptor[0] == 0 && descriptor[1] == 0 && descriptor[2] == 0;
    if (isDisplayDescriptor && descriptor[3] == kMonitorNameTag) {
      info.name = descriptorText(descriptor.subspan(5));
      break;
    }
  }
  return info;
}

std::string edidVendorLetters(std::uint32_t vendor) {
  std::string letters;
  // Five bits per letter, highest first: 0x10AC splits into 4, 5 and 12, which gives "DEL".
  for (int shift : {10, 5, 0}) {
    std::uint32_t letter = (vendor >> shift) & 0x1F;
    // One value outside 1 to 26 discards the letters already gathered.
    if (letter < 1 || letter > 26) return {};
    letters.push_back(static_cast<char>('A' + letter - 1));
  }
  return letters;
}

}  // namespace jx
