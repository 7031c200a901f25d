#pragma once
// Announces the viewer server on the local network (DNS-SD service "_jx-stream._tcp"). The publisher
// chooses the service name itself (the computer's name, or an alternative on a collision). Both calls
// return promptly; a publisher that cannot reach its daemon logs that and carries on.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace jx {

// The DNS-SD type the viewer server is announced under (and that the first-run setup browses for).
inline constexpr std::string_view kStreamServiceType = "_jx-stream._tcp";

class ServicePublisher {
 public:
  virtual ~ServicePublisher() = default;
  // Announces the service on `port` with the TXT record `txt`, replacing an earlier announcement.
  virtual void publish(uint16_t port, std::map<std::string, std::string> txt) = 0;
  // Withdraws the announcement; does nothing when nothing is announced.
  virtual void withdraw() = 0;
  // Calls `changed` (on any thread) with the host name this machine is announced under on the LAN
  // ("studio.local"), now and after every change; none while nothing announces it. A publisher that cannot
  // tell never calls it, so its name is never offered.
  virtual void followAnnouncedHostName(std::function<void(std::optional<std::string>)> changed) { (void)changed; }
};

}  // namespace jx
