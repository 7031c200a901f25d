/*
 * Counts connections per normalised peer address and decides at admission whether a newcomer gets
 * a free place, takes someone else's or is refused. Each Place points back to the limiter weakly
 * and returns itself on destruction, while the limiter keeps raw pointers to unproven places,
 * oldest first. prove() moves a place from that list to a plain count, beyond the reach of
 * eviction. One mutex guards all of this, and eviction callbacks run only after it is released.
 */
#include "platform/net/ConnectionLimiter.h"

#include <boost/asio/ip/address.hpp>

#include <iterator>

namespace jx::net {

// endpointText writes IPv6 without brackets: the port is always after the last colon.
std::string hostOfAddress(std::string_view address) {
  if (address.starts_with('[')) {
    const auto end = address.find(']');
    return std::string(end == std::string_view::npos ? address.substr(1) : address.substr(1, end - 1));
  }
  // "::1:5000" gives "::1". The port has to be there: a bare "::1" would be cut to ":".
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
  return v6.to_string();
}

std::shared_ptr<ConnectionLimiter> ConnectionLimiter::make(Limits limits) {
  return std::shared_ptr<ConnectionLimiter>(new ConnectionLimiter(limits));
}

ConnectionLimiter::Slot ConnectionLimiter::admit(std::string_view address, std::uint16_t port,
                                                 std::optional<std::uint16_t>& evictedFrom) {
  std::string network = networkOfAddress(address);
  std::function<void()> eviction;
  Slot place;
  {
    std::lock_guard lock(mutex_);
    // Creates the entry for a new address, which is why both refusals below call forget().
    auto& from = networks_[network];
    if (from.unproven.size() >= limits_.perNetwork) {
      ++refused_;
      forget(network);
      return nullptr;
    }
    if (total_ >= limits_.total) {
      // `from` stays valid: the victim must hold two more unproven places than the newcomer, so it
      // is another entry and keeps at least one place.
      eviction = evictFor(from, evictedFrom);
      if (!eviction) {
        ++refused_;
        forget(network);
        return nullptr;
      }
    }
    place = Slot(new Place(weak_from_this(), network, port));
    place->sequence_ = ++admissions_;
    from.unproven.push_back(place.get());
    place->unproven_ = std::prev(from.unproven.end());
    ++total_;
  }
  // Run without the lock, since the callback may drop the evicted connection's last Slot, whose
  // destructor locks the same mutex.
  if (eviction) eviction();
  return place;
}

std::function<void()> ConnectionLimiter::evictFor(const Network& newcomer,
                                                  std::optional<std::uint16_t>& evictedFrom) {
  Network* victim = nullptr;
  for (auto& [name, network] : networks_) {
    if (network.unproven.empty()) continue;
    // The most unproven places; between equals, the one holding the oldest.
    if (!victim || network.unproven.size() > victim->unproven.size() ||
        (network.unproven.size() == victim->unproven.size() &&
         network.unproven.front()->sequence_ < victim->unproven.front()->sequence_))
      victim = &network;
  }
  // With 3 places held by the newcomer, a victim needs 5; afterwards both hold 4. At a difference
  // of one, the two addresses would only swap roles and could evict each other endlessly.
  if (!victim || victim->unproven.size() < newcomer.unproven.size() + 2) return nullptr;
  Place* oldest = victim->unproven.front();
  victim->unproven.pop_front();
  // The place is given up now, though its holder may live on; the flag makes its later release()
  // and prove() do nothing.
  oldest->evicted_ = true;
  evictedFrom = oldest->port_;
  --total_;
  ++evictions_;
  forget(oldest->network_);
  auto evict = std::move(oldest->evict_);
  oldest->evict_ = nullptr;
  // admit() reads an empty function as a refusal, so a place without a callback yet yields one
  // that does nothing. A later onEvicted() sees the flag and runs its callback at once.
  return evict ? std::move(evict) : std::function<void()>([] {});
}

void ConnectionLimiter::forget(const std::string& network) {
  auto found = networks_.find(network);
  if (found != networks_.end() && found->second.unproven.empty() && found->second.proven == 0) networks_.erase(found);
}

void ConnectionLimiter::prove(Place& place) {
  std::lock_guard lock(mutex_);
  // The list iterator is valid only while the place is unproven, so a second call must not reach
  // the erase. `total_` stays the same, as the place is still held.
  if (place.evicted_ || place.proven_) return;
  auto& network = networks_[place.network_];
  network.unproven.erase(place.unproven_);
  ++network.proven;
  place.proven_ = true;
}

void ConnectionLimiter::release(Place& place) {
  std::lock_guard lock(mutex_);
  if (place.evicted_) return;
  auto found = networks_.find(place.network_);
  if (found != networks_.end()) {
    if (place.proven_)
      --found->second.proven;
    else
      found->second.unproven.erase(place.unproven_);
    forget(place.network_);
  }
  if (total_ > 0) --total_;
}

ConnectionLimiter::Place::~Place() {
  // A place outliving its limiter goes back to nobody.
  if (auto limiter = limiter_.lock()) limiter->release(*this);
}

void ConnectionLimiter::Place::prove() {
  if (auto limiter = limiter_.lock()) limiter->prove(*this);
}

void ConnectionLimiter::Place::onEvicted(std::function<void()> evict) {
  auto limiter = limiter_.lock();
  if (!limiter) return;
  {
    std::lock_guard lock(limiter->mutex_);
    // Checked under the lock, so the callback is either stored before an eviction or run here
    // after one, never lost between them.
    if (!evicted_) {
      evict_ = std::move(evict);
      return;
    }
  }
  if (evict) evict();
}

std::size_t ConnectionLimiter::count() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ConnectionLimiter::count(std::string_view address) const {
  const auto network = networkOfAddress(address);
  std::lock_guard lock(mutex_);
  // Looking up with find() leaves no empty entry behind for an unknown address.
  auto found = networks_.find(network);
  return found == networks_.end() ? 0 : found->second.unproven.size() + found->second.proven;
}

std::size_t ConnectionLimiter::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::size_t ConnectionLimiter::evicted() const {
  std::lock_guard lock(mutex_);
  return evictions_;
}

}  // namespace jx::net
