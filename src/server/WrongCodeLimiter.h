#pragma once
// Wrong pairing codes counted across connections: per remote host and over all hosts within a sliding
// window. Past either limit every further code is refused until old wrong codes leave the window, so a
// reconnecting guesser cannot walk the million codes.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "core/Clock.h"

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

  // True when a code from `host` must not be checked at `now`.
  bool refuses(std::string_view host, Clock::TimePoint now);
  void recordWrongCode(std::string_view host, Clock::TimePoint now);

 private:
  void forgetBefore(Clock::TimePoint now);

  struct Entry {
    Clock::TimePoint at;
    std::string host;
  };
  const Limits limits_;
  // Oldest first; never longer than the total limit, since codes past it are refused unrecorded.
  std::deque<Entry> recent_;
};

// The host part of a transport's remote address ("192.0.2.7:5000", "::1:5000", "[::1]:5000").
std::string hostOfAddress(std::string_view address);

}  // namespace jx
