#pragma once
// Wrong pairing codes counted across connections: per remote address and over all within a sliding window.
// Past the limit of its address a host's codes are refused until its old wrong codes leave the window. The total
// never refuses anything: reaching it tells the owner of the code to make a new one, which voids every guess,
// so a reconnecting guesser cannot walk the million codes, and the owner is never locked out.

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
  // True when the wrong codes of all addresses within the window have reached the total: the code must be
  // renewed (and reset() called).
  bool recordWrongCode(std::string_view address, Clock::TimePoint now);
  // Forgets every wrong code: the code they were guessing at is gone.
  void reset() {
    recent_.clear();
    voided_ = 0;
  }
  // The code was renewed because the total was reached: those codes no longer count toward the total, but
  // each address's own still counts (a guesser must not earn a fresh budget for every new code).
  void voidTotal() { voided_ = recent_.size(); }

 private:
  void forgetBefore(Clock::TimePoint now);

  struct Entry {
    Clock::TimePoint at;
    std::string network;
  };
  const Limits limits_;
  // Oldest first.
  std::deque<Entry> recent_;
  // The oldest so many of recent_ were voided for the total.
  std::size_t voided_ = 0;
};

// The host part of a transport's remote address.
using net::hostOfAddress;

}  // namespace jx
