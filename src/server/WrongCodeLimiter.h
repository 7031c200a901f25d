#pragma once
// Wrong pairing codes counted across connections: per remote address and over all within a sliding window.
// Past the limit of its address a host's codes are refused until its old wrong codes leave the window. The total
// never refuses anything: reaching it tells the owner of the code to make a new one, which voids every guess,
// so a reconnecting guesser cannot walk the million codes, and the owner is never locked out. For the same
// reason a code replaced within the window is not a wrong code: a device of the owner's that still holds it
// learns that the code has changed and keeps its address's budget.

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

  // What one more wrong code came to.
  struct Recorded {
    // Wrong codes from the address's network within the window, this one included; at perAddress it is refused.
    std::size_t fromAddress = 0;
    // The wrong codes of all addresses within the window have reached the total: the code must be renewed (and
    // voidTotal() or reset() called).
    bool totalReached = false;
  };

  WrongCodeLimiter();
  explicit WrongCodeLimiter(Limits limits) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // True when a code from `address` ("host:port") must not be checked at `now`.
  bool refuses(std::string_view address, Clock::TimePoint now) { return refusedFor(address, now).has_value(); }
  // How long from `now` codes from `address` stay refused: until enough of its wrong codes have left the window
  // to bring it below the limit. None while they are checked.
  std::optional<Clock::Duration> refusedFor(std::string_view address, Clock::TimePoint now);
  Recorded recordWrongCode(std::string_view address, Clock::TimePoint now);
  // Forgets every wrong code: the code they were guessing at is gone.
  void reset() {
    recent_.clear();
    voided_ = 0;
  }
  // The code was renewed because the total was reached: those codes no longer count toward the total, but
  // each address's own still counts (a guesser must not earn a fresh budget for every new code).
  void voidTotal() { voided_ = recent_.size(); }

  // `code` stopped being the pairing code at `now`; for one window it is answered as changed, not counted.
  void codeReplaced(std::string code, Clock::TimePoint now);
  bool replacedLately(std::string_view code, Clock::TimePoint now);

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
  struct Replaced {
    Clock::TimePoint at;
    std::string code;
  };
  // Oldest first; one per renewal, and a forced renewal takes `total` wrong codes.
  std::deque<Replaced> replaced_;
};

// The host part of a transport's remote address.
using net::hostOfAddress;

}  // namespace jx
