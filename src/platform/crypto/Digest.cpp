/*
 * Computes fixed-size SHA-256 and SHA-1 digests with OpenSSL's one-shot call and turns bytes into
 * hexadecimal text.
 */
#include "platform/crypto/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace jx::crypto {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* kind, const void* data, std::size_t size) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  // N must be the exact size of the hash: a longer hash would overrun the array before this check,
  // a shorter one throws here.
  if (EVP_Digest(data, size, out.data(), &length, kind, nullptr) != 1 || length != N)
    throw std::runtime_error("digest failed");
  return out;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return digest<32>(EVP_sha256(), bytes.data(), bytes.size()); }
Sha256Digest sha256(std::string_view bytes) { return digest<32>(EVP_sha256(), bytes.data(), bytes.size()); }
Sha1Digest sha1(std::span<const std::uint8_t> bytes) { return digest<20>(EVP_sha1(), bytes.data(), bytes.size()); }
Sha1Digest sha1(std::string_view bytes) { return digest<20>(EVP_sha1(), bytes.data(), bytes.size()); }

std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // The high half goes first: 0xA7 gives digits[10], then digits[7], so "a7".
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

}  // namespace jx::crypto
