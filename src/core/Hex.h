#pragma once
// Hexadecimal digits as UUIDs, percent-encoded URLs and IPv6 addresses write them, in either case.

namespace jx {

// The digit's value (0 to 15), or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) {
  return hexValue(c) >= 0;
}

}  // namespace jx
