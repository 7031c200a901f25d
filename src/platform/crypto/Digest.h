#pragma once
// SHA-256 and SHA-1 digests (the platform's hash functions) and their hexadecimal form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace jx::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
Sha1Digest sha1(std::span<const std::uint8_t> bytes);
Sha1Digest sha1(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, no separators.
std::string lowerHex(std::span<const std::uint8_t> bytes);

}  // namespace jx::crypto
