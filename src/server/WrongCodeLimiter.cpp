#include "server/WrongCodeLimiter.h"

#include <algorithm>


namespace jx {

WrongCodeLimiter::WrongCodeLimiter() : WrongCodeLimiter(Limits()) {}

bool WrongCodeLimiter::refuses(std::string_view address, Clock::TimePoint now) {
  forgetBefore(now);
  if (recent_.size() >= limits_.total) return true;
  const auto network = net::networkOfAddress(address);
  auto fromNetwork =
      std::count_if(recent_.begin(), recent_.end(), [&](const Entry& entry) { return entry.network == network; });
  return static_cast<std::size_t>(fromNetwork) >= limits_.perAddress;
}

void WrongCodeLimiter::recordWrongCode(std::string_view address, Clock::TimePoint now) {
  forgetBefore(now);
  recent_.push_back({now, net::networkOfAddress(address)});
}

std::optional<Clock::TimePoint> WrongCodeLimiter::lockedUntil(Clock::TimePoint now) {
  forgetBefore(now);
  if (recent_.size() < limits_.total) return std::nullopt;
  // The oldest codes leave the window first; once one has, the total is below the limit again.
  return recent_[recent_.size() - limits_.total].at + limits_.window;
}

void WrongCodeLimiter::forgetBefore(Clock::TimePoint now) {
  while (!recent_.empty() && now - recent_.front().at >= limits_.window) recent_.pop_front();
}

}  // namespace jx
