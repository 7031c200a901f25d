/*
 * Moves integers to and from buffers by shifting, most significant byte first, whatever the host's
 * byte order or alignment; callers must guarantee sizeof(T) bytes.
 */
#pragma once
// Big-endian (network order) integers in byte buffers.

#include <cstddef>
#include <cstdint>

namespace jx {

template <class T>
void putBigEndian(std::uint8_t* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
T getBigEndian(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

}  // namespace jx
