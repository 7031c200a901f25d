/*
 * Fits the Avahi publisher to the server's ServicePublisher interface: each call passes straight
 * through to avahi_, and the two factories differ only in where the service name comes from.
 */
#include "server/AvahiPublishing.h"

#include "net/LANAddresses.h"
#include "platform/net/AvahiServicePublisher.h"

namespace jx {

namespace {

class AvahiPublisher final : public ServicePublisher {
 public:
  explicit AvahiPublisher(std::optional<std::string> serviceName)
      : avahi_(std::string(kStreamServiceType), std::move(serviceName)) {}
  void publish(uint16_t port, std::map<std::string, std::string> txt) override { avahi_.publish(port, std::move(txt)); }
  void withdraw() override { avahi_.withdraw(); }
  void followAnnouncedHostName(std::function<void(std::optional<std::string>)> changed) override {
    avahi_.followHostName(std::move(changed));
  }

 private:
  // Held by value, so it lives exactly as long as the publisher handed to the caller.
  net::AvahiServicePublisher avahi_;
};

}  // namespace

std::unique_ptr<ServicePublisher> makeAvahiServicePublisher() {
  return makeAvahiServicePublisher(LANAddresses::computerName());
}

std::unique_ptr<ServicePublisher> makeAvahiServicePublisher(std::optional<std::string> serviceName) {
  return std::make_unique<AvahiPublisher>(std::move(serviceName));
}

}  // namespace jx
