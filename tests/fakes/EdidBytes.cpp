/*
 * Builds the 128-byte block by filling a zeroed buffer at fixed offsets, with the checksum last
 * because it covers every byte before it.
 */
#include "fakes/EdidBytes.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace jx::test {

std::vector<std::uint8_t> edidBlock(const DisplayIdentity& identity, std::string_view name) {
  if (name.size() > 13) throw std::invalid_argument("an EDID name has at most 13 characters");
  std::vector<std::uint8_t> block(128, 0);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), block.begin());
  // The vendor goes in high byte first, the product and serial low byte first: serial 0x01020304
  // becomes 04 03 02 01.
  block[8] = static_cast<std::uint8_t>(identity.vendor >> 8);
  block[9] = static_cast<std::uint8_t>(identity.vendor);
  block[10] = static_cast<std::uint8_t>(identity.product);
  block[11] = static_cast<std::uint8_t>(identity.product >> 8);
  for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<std::uint8_t>(identity.serial >> (8 * i));
  block[18] = 1;  // version 1.4
  block[19] = 4;
  // 1920x1080 at 148.5 MHz: a timing descriptor, whose first bytes (the clock) are not zero.
  const std::uint8_t timing[] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                                 0x2C, 0x45, 0x00, 0x56, 0x50, 0x21, 0x00, 0x00, 0x1E};
  std::copy(std::begin(timing), std::end(timing), block.begin() + 54);
  if (!name.empty()) {
    std::uint8_t* descriptor = block.data() + 72;
    descriptor[3] = 0xFC;
    std::fill(descriptor + 5, descriptor + 18, 0x20);
    std::copy(name.begin(), name.end(), descriptor + 5);
    // A shorter name ends with a line feed and keeps the space padding after it; 13 characters
    // fill the field and need no terminator.
    if (name.size() < 13) descriptor[5 + name.size()] = 0x0A;
  }
  const std::uint8_t limits[] = {0x00, 0x00, 0x00, 0xFD, 0x00, 0x32, 0x4B, 0x1E, 0x51,
                                 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
  std::copy(std::begin(limits), std::end(limits), block.begin() + 90);
  int sum = std::accumulate(block.begin(), block.end() - 1, 0);
  // Makes all 128 bytes sum to 0 modulo 256: a sum of 1000 leaves 232, so this byte is 24. The
  // outer modulo turns 256 into 0.
  block[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
  return block;
}

}  // namespace jx::test
