#pragma once
// Places for accepted connections, shared by the listeners of one server. A connection that has not proven a
// pairing (a code or a token) is "unproven": so many of those from one address at most, and when every place
// is taken a newcomer takes the place of the oldest unproven connection of the address that holds the most of
// them, so a flood from some addresses cannot keep a viewer from another one out. A proven connection is never
// evicted. The excess is refused at accept, so strangers cannot take every descriptor of the process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace jx::net {

// The host part of a connection's remote address ("192.0.2.7:5000", "::1:5000", "[::1]:5000").
std::string hostOfAddress(std::string_view address);

// The peer a connection is counted as: the address itself, an IPv4-mapped IPv6 address as IPv4. IPv6 peers
// count per address, not per /64: every host of an IPv6 LAN shares one /64, and one of them must not use up
// the others' share. A text that is no address stands for itself. Takes an address with its port
// ("192.0.2.7:5000", "::1:5000", "[::1]:5000").
std::string networkOfAddress(std::string_view address);

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  struct Limits {
    // Unproven connections from one address.
    std::size_t perNetwork = 32;
    // Connections in all, proven or not.
    std::size_t total = 512;
  };

  // One held place; given back when the last copy goes (with the connection that holds it). Thread-safe.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // The connection proved a pairing: it is no longer counted against its address's share and never evicted.
    void prove();
    // Called once, on the thread of the admission that took the place, when a newcomer takes it; at once when
    // that already happened. The holder ends its connection.
    void onEvicted(std::function<void()> evict);

   private:
    friend class ConnectionLimiter;
    Place(std::weak_ptr<ConnectionLimiter> limiter, std::string network, std::uint16_t port)
        : limiter_(std::move(limiter)), network_(std::move(network)), port_(port) {}

    const std::weak_ptr<ConnectionLimiter> limiter_;
    const std::string network_;
    const std::uint16_t port_;  // the local port the connection came to
    // Guarded by the limiter's mutex.
    bool proven_ = false;
    bool evicted_ = false;
    std::uint64_t sequence_ = 0;  // admission order
    std::list<Place*>::iterator unproven_;
    std::function<void()> evict_;
  };
  using Slot = std::shared_ptr<Place>;

  static std::shared_ptr<ConnectionLimiter> make(Limits limits);

  // A place for a connection from `address` ("host:port"), or nothing when its address holds its share of
  // unproven places, or every place is taken and no address holds more unproven ones than its own (by two).
  Slot admit(std::string_view address) {
    std::optional<std::uint16_t> evictedFrom;
    return admit(address, 0, evictedFrom);
  }
  // The same for a connection that came to local port `port`; when it takes another connection's place,
  // `evictedFrom` is the local port that connection came to.
  Slot admit(std::string_view address, std::uint16_t port, std::optional<std::uint16_t>& evictedFrom);

  const Limits& limits() const { return limits_; }
  std::size_t count() const;
  // Places held from the address of `address`, proven or not.
  std::size_t count(std::string_view address) const;
  // Connections refused so far.
  std::size_t refused() const;
  // Connections whose place a newcomer took so far.
  std::size_t evicted() const;

 private:
  struct Network {
    std::list<Place*> unproven;  // oldest first
    std::size_t proven = 0;
  };
  explicit ConnectionLimiter(Limits limits) : limits_(limits) {}
  void release(Place& place);
  void prove(Place& place);
  // Takes the oldest unproven place of the address holding the most, when it holds two more than `newcomer`;
  // returns its eviction to run once the lock is let go.
  std::function<void()> evictFor(const Network& newcomer, std::optional<std::uint16_t>& evictedFrom);
  void forget(const std::string& network);

  const Limits limits_;
  mutable std::mutex mutex_;  // guards what follows and every place's own state
  std::map<std::string, Network, std::less<>> networks_;
  std::size_t total_ = 0;
  std::size_t refused_ = 0;
  std::size_t evictions_ = 0;
  std::uint64_t admissions_ = 0;
};

}  // namespace jx::net
