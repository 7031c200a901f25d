#pragma once
// Wrong pairing codes counted across connections: per remote network (an IPv4 address, an IPv6 /64) and over
// all within a sliding window. Past either limit every further code is refused until old wrong codes leave the
// window, or the pairing code is renewed, so a reconnecting guesser cannot walk the million codes.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/Clock.h"
#include "platform/net/ConnectionLimiter.h"

namespace jx {

class WrongCodeLimiter {
 public:
  struct Limits {
    std::size_t perAddress = 5;
    std::size_t total = 50;
    Clock::Duration window = std::chrono::minutes(10);
  };

  WrongCodeLimiter();
  explicit WrongCodeLimiter(Limits limits) : limits_(limits) {}

  // True when a code from `address` ("host:port") must not be checked at `now`.
  bool refuses(std::string_view address, Clock::TimePoint now);
  void recordWrongCode(std::string_view address, Clock::TimePoint now);
  // When the total limit, which refuses every code, stops refusing; none while it does not refuse.
  std::optional<Clock::TimePoint> lockedUntil(Clock::TimePoint now);
  // Forgets every wrong code: the code they were guessing at is gone.
  void reset() { recent_.clear(); }

 private:
  void forgetBefore(Clock::TimePoint now);

  struct Entry {
    Clock::TimePoint at;
    std::string network;
  };
  const Limits limits_;
  // Oldest first; never longer than the total limit, since codes past it are refused unrecorded.
  std::deque<Entry> recent_;
};

// The host part of a transport's remote address.
using net::hostOfAddress;

}  // namespace jx
