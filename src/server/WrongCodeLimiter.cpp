#include "server/WrongCodeLimiter.h"

#include <algorithm>


namespace jx {

WrongCodeLimiter::WrongCodeLimiter() : WrongCodeLimiter(Limits()) {}

bool WrongCodeLimiter::refuses(std::string_view address, Clock::TimePoint now) {
  forgetBefore(now);
  const auto network = net::networkOfAddress(address);
  auto fromNetwork =
      std::count_if(recent_.begin(), recent_.end(), [&](const Entry& entry) { return entry.network == network; });
  return static_cast<std::size_t>(fromNetwork) >= limits_.perAddress;
}

bool WrongCodeLimiter::recordWrongCode(std::string_view address, Clock::TimePoint now) {
  forgetBefore(now);
  recent_.push_back({now, net::networkOfAddress(address)});
  return recent_.size() - voided_ >= limits_.total;
}

void WrongCodeLimiter::forgetBefore(Clock::TimePoint now) {
  while (!recent_.empty() && now - recent_.front().at >= limits_.window) {
    recent_.pop_front();
    if (voided_ > 0) --voided_;
  }
}

}  // namespace jx
