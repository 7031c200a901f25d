#pragma once
// UUIDs as the system writes them (upper-case, 36 characters) and reads them (either case).

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/Random.h"

namespace jx {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) UUID.
  static Uuid random(SecureRandom& random);
  // The 8-4-4-4-12 hexadecimal form in either case; nullopt for anything else.
  static std::optional<Uuid> parse(std::string_view text);

  std::string string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool isNil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace jx

template <>
struct std::hash<jx::Uuid> {
  std::size_t operator()(const jx::Uuid& id) const noexcept;
};
