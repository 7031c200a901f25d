#pragma once
// One DNS-SD service announced through the Avahi daemon (the system's mDNS responder, reached over the
// system D-Bus). The Avahi calls run on a thread of the publisher's own, so `publish` and `withdraw` only
// record what should be announced and return at once, whatever state the daemon is in.
//
// The announcement follows the daemon: it waits while the daemon is missing, comes back when the daemon
// restarts, and takes Avahi's alternative name ("Name #2") when another host holds the name.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace jx::net {

class AvahiServicePublisher {
 public:
  // `serviceType` such as "_http._tcp". `serviceName` is the name wanted; without one (or when Avahi
  // refuses it) the service takes the daemon's host name.
  AvahiServicePublisher(std::string serviceType, std::optional<std::string> serviceName);
  ~AvahiServicePublisher();
  AvahiServicePublisher(const AvahiServicePublisher&) = delete;
  AvahiServicePublisher& operator=(const AvahiServicePublisher&) = delete;

  // Announces the service on `port` with one TXT string "key=value" per entry, replacing an earlier
  // announcement. Callable from any thread.
  void publish(std::uint16_t port, std::map<std::string, std::string> txt);
  // Withdraws the announcement; does nothing when nothing is announced. Callable from any thread.
  void withdraw();
  // Calls `changed` at once with the host name the daemon announces this machine under ("studio.local",
  // "studio-2.local" after a collision), and on the Avahi thread after every change; none while the daemon
  // does not announce it (missing, or claiming its name). Replaces an earlier follower; callable from any
  // thread, but `changed` must stay callable until the publisher is gone or replaced.
  void followHostName(std::function<void(std::optional<std::string>)> changed);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A wanted name cut to the 63 bytes a DNS label holds, never inside a UTF-8 character; nullopt when
// nothing is left.
std::optional<std::string> serviceNameWithinLabel(std::string_view wanted);

}  // namespace jx::net
