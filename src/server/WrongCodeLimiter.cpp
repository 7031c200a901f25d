/*
 * Keeps two lists, wrong codes and replaced codes, each in time order, and drops entries one
 * window old from the front before every answer. Recording a wrong code adds it to the first list
 * and counts it against its network and the total, while a refusal is worked out from the times
 * still listed. Calls must pass times that do not go backwards, since only the front is examined
 * for age.
 */
#include "server/WrongCodeLimiter.h"

#include <algorithm>
#include <vector>


namespace jx {

WrongCodeLimiter::WrongCodeLimiter() : WrongCodeLimiter(Limits()) {}

std::optional<Clock::Duration> WrongCodeLimiter::refusedFor(std::string_view address, Clock::TimePoint now) {
  forgetBefore(now);
  const auto network = net::networkOfAddress(address);
  std::vector<Clock::TimePoint> times;
  for (const auto& entry : recent_)
    if (entry.network == network) times.push_back(entry.at);
  // With a limit of 0 there is no entry to index, so this refuses with a zero wait.
  if (limits_.perAddress == 0) return Clock::Duration::zero();
  // With a limit of 5 and seven times, index 2 decides: once it leaves, four remain.
  if (times.size() < limits_.perAddress) return std::nullopt;
  // Oldest first: codes are checked again once all but perAddress - 1 of them have left the window.
  return times[times.size() - limits_.perAddress] + limits_.window - now;
}

WrongCodeLimiter::Recorded WrongCodeLimiter::recordWrongCode(std::string_view address, Clock::TimePoint now) {
  forgetBefore(now);
  recent_.push_back({now, net::networkOfAddress(address)});
  const auto& network = recent_.back().network;
  Recorded recorded;
  recorded.fromAddress = static_cast<std::size_t>(
      std::count_if(recent_.begin(), recent_.end(), [&](const Entry& entry) { return entry.network == network; }));
  recorded.totalReached = recent_.size() - voided_ >= limits_.total;
  return recorded;
}

void WrongCodeLimiter::codeReplaced(std::string code, Clock::TimePoint now) {
  forgetBefore(now);
  if (code.empty()) return;
  replaced_.push_back({now, std::move(code)});
}

bool WrongCodeLimiter::replacedLately(std::string_view code, Clock::TimePoint now) {
  forgetBefore(now);
  return std::any_of(replaced_.begin(), replaced_.end(), [&](const Replaced& entry) { return entry.code == code; });
}

void WrongCodeLimiter::forgetBefore(Clock::TimePoint now) {
  while (!recent_.empty() && now - recent_.front().at >= limits_.window) {
    // Voided entries are the oldest, so each one dropped here is voided while any are left; this
    // keeps voided_ within recent_.size() and the subtraction in recordWrongCode from wrapping.
    recent_.pop_front();
    if (voided_ > 0) --voided_;
  }
  while (!replaced_.empty() && now - replaced_.front().at >= limits_.window) replaced_.pop_front();
}

}  // namespace jx
