#pragma once
// Secure random numbers (pairing codes, tokens, UUIDs); tests substitute a deterministic source.

#include <cstddef>
#include <cstdint>
#include <span>

namespace jx {

class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  virtual void fill(std::span<std::byte> bytes) = 0;

  std::uint64_t next64();
  // Uniform in [0, bound), without modulo bias; bound must be positive.
  std::uint64_t uniform(std::uint64_t bound);
};

// The kernel's random source (getrandom).
class SystemRandom final : public SecureRandom {
 public:
  void fill(std::span<std::byte> bytes) override;
};

}  // namespace jx
