#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), as byte strings travel in JSON and in the
// WebSocket handshake.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jx::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Padded input only; white space, a wrong length or a character outside the alphabet gives nullopt.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace jx::base64
