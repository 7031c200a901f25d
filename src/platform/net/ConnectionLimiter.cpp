#include "platform/net/ConnectionLimiter.h"

#include <boost/asio/ip/address.hpp>

#include <cstdio>

namespace jx::net {

// endpointText writes IPv6 without brackets: the port is always after the last colon.
std::string hostOfAddress(std::string_view address) {
  if (address.starts_with('[')) {
    const auto end = address.find(']');
    return std::string(end == std::string_view::npos ? address.substr(1) : address.substr(1, end - 1));
  }
  const auto colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

std::string networkOfAddress(std::string_view address) {
  const std::string host = hostOfAddress(address);
  boost::system::error_code error;
  auto parsed = boost::asio::ip::make_address(host, error);
  if (error) return host;
  if (parsed.is_v4()) return parsed.to_string();
  auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::shared_ptr<ConnectionLimiter> ConnectionLimiter::make(Limits limits) {
  return std::shared_ptr<ConnectionLimiter>(new ConnectionLimiter(limits));
}

ConnectionLimiter::Slot ConnectionLimiter::admit(std::string_view address) {
  std::string network = networkOfAddress(address);
  {
    std::lock_guard lock(mutex_);
    auto& fromNetwork = perNetwork_[network];
    if (total_ >= limits_.total || fromNetwork >= limits_.perNetwork) {
      if (fromNetwork == 0) perNetwork_.erase(network);
      ++refused_;
      return nullptr;
    }
    ++fromNetwork;
    ++total_;
  }
  // The place outlives nothing but itself: a limiter that went first leaves nothing to give back to.
  return Slot(static_cast<const void*>(this), [weak = weak_from_this(), network = std::move(network)](const void*) {
    if (auto limiter = weak.lock()) limiter->release(network);
  });
}

void ConnectionLimiter::release(const std::string& network) {
  std::lock_guard lock(mutex_);
  auto found = perNetwork_.find(network);
  if (found != perNetwork_.end() && --found->second == 0) perNetwork_.erase(found);
  if (total_ > 0) --total_;
}

std::size_t ConnectionLimiter::count() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ConnectionLimiter::count(std::string_view address) const {
  const auto network = networkOfAddress(address);
  std::lock_guard lock(mutex_);
  auto found = perNetwork_.find(network);
  return found == perNetwork_.end() ? 0 : found->second;
}

std::size_t ConnectionLimiter::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace jx::net
