#pragma once
// Text as the bytes a socket or an encoder takes.

#include <cstdint>
#include <span>
#include <string_view>

namespace jx {

// Views `text`'s characters; valid as long as `text` is.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace jx
