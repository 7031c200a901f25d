#pragma once
// The publisher the application announces the viewer server through: DNS-SD service "_jx-stream._tcp"
// through the Avahi daemon.

#include <memory>
#include <optional>
#include <string>

#include "server/ServicePublisher.h"

namespace jx {

// Named after the computer (`LANAddresses.computerName`); Avahi's host name when the system gives none.
std::unique_ptr<ServicePublisher> makeAvahiServicePublisher();
// Named `serviceName`; Avahi's host name without one. Avahi's alternative name on a collision.
std::unique_ptr<ServicePublisher> makeAvahiServicePublisher(std::optional<std::string> serviceName);

}  // namespace jx
