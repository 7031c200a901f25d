/*
 * Hashes the name space's bytes followed by the name and makes a UUID from the first 16 of the 20
 * digest bytes.
 */
#include "platform/crypto/NameBasedUuid.h"

#include <algorithm>
#include <string>

#include "platform/crypto/Digest.h"

namespace jx::crypto {

Uuid nameBasedUuid(const Uuid& nameSpace, std::string_view name) {
  std::string input(nameSpace.bytes().begin(), nameSpace.bytes().end());
  input.append(name);
  Sha1Digest digest = sha1(input);
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  // The low half is kept: 0xA7 becomes 0x57.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5
  // The low six bits are kept: 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

}  // namespace jx::crypto
