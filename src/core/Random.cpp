/*
 * Derives 64-bit and bounded random numbers from one virtual fill, and implements that fill with
 * the kernel's getrandom.
 */
#include "core/Random.h"

#include <sys/random.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace jx {

std::uint64_t SecureRandom::next64() {
  std::uint64_t value = 0;
  fill(std::as_writable_bytes(std::span(&value, 1)));
  return value;
}

std::uint64_t SecureRandom::uniform(std::uint64_t bound) {
  assert(bound > 0);
  // Values at or above the largest multiple of bound would favour small results; draw again.
  std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  // With bound 10 the limit ends in 610 and UINT64_MAX in 615, so the top six values are redrawn
  // and each remainder stays equally likely.
  for (;;) {
    std::uint64_t value = next64();
    if (value < limit) return value % bound;
  }
}

void SystemRandom::fill(std::span<std::byte> bytes) {
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked, so each pass continues after those already
  // filled.
  while (done < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace jx
