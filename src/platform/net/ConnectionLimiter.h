#pragma once
// Places for accepted connections, shared by the listeners of one server: at most so many from one network
// (an IPv4 address, or an IPv6 /64, which one host usually has whole) and so many in all. The excess is
// refused at accept, so strangers cannot take every descriptor of the process.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace jx::net {

// The host part of a connection's remote address ("192.0.2.7:5000", "::1:5000", "[::1]:5000").
std::string hostOfAddress(std::string_view address);

// The network a peer is counted in: the address itself for IPv4 (an IPv4-mapped IPv6 address counts as
// IPv4), the first 64 bits for IPv6 ("2001:db8:1:2::/64"); a text that is no address stands for itself.
// Takes an address with its port ("192.0.2.7:5000", "::1:5000", "[::1]:5000").
std::string networkOfAddress(std::string_view address);

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  struct Limits {
    std::size_t perNetwork = 32;
    std::size_t total = 512;
  };
  // A held place; it is given back when the last copy goes (with the connection that holds it).
  using Slot = std::shared_ptr<const void>;

  static std::shared_ptr<ConnectionLimiter> make(Limits limits);

  // A place for a connection from `address` ("host:port"), or nothing when its network or the whole is full.
  Slot admit(std::string_view address);

  const Limits& limits() const { return limits_; }
  std::size_t count() const;
  std::size_t count(std::string_view address) const;
  // Connections refused so far.
  std::size_t refused() const;

 private:
  explicit ConnectionLimiter(Limits limits) : limits_(limits) {}
  void release(const std::string& network);

  const Limits limits_;
  mutable std::mutex mutex_;  // guards what follows
  std::map<std::string, std::size_t, std::less<>> perNetwork_;
  std::size_t total_ = 0;
  std::size_t refused_ = 0;
};

}  // namespace jx::net
