#include "server/WrongCodeLimiter.h"

#include <algorithm>

namespace jx {

WrongCodeLimiter::WrongCodeLimiter() : WrongCodeLimiter(Limits()) {}

bool WrongCodeLimiter::refuses(std::string_view host, Clock::TimePoint now) {
  forgetBefore(now);
  if (recent_.size() >= limits_.total) return true;
  auto fromHost = std::count_if(recent_.begin(), recent_.end(), [&](const Entry& entry) { return entry.host == host; });
  return static_cast<std::size_t>(fromHost) >= limits_.perAddress;
}

void WrongCodeLimiter::recordWrongCode(std::string_view host, Clock::TimePoint now) {
  forgetBefore(now);
  recent_.push_back({now, std::string(host)});
}

void WrongCodeLimiter::forgetBefore(Clock::TimePoint now) {
  while (!recent_.empty() && now - recent_.front().at >= limits_.window) recent_.pop_front();
}

std::string hostOfAddress(std::string_view address) {
  if (address.starts_with('[')) {
    auto end = address.find(']');
    return std::string(end == std::string_view::npos ? address.substr(1) : address.substr(1, end - 1));
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, colon));
}

}  // namespace jx
