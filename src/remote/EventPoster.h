#pragma once
// The seam between the remote control and the platform's event services: the permission check, the
// request for that permission, the posting of one event and the end of what the platform keeps for one
// source's events (the wheel's leftover of a viewer that left), each replaceable (tests record events).

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/input/SystemEvent.h"

namespace jx {

namespace x11 {
class XTestEventPoster;
}

struct EventPoster {
  std::function<bool()> hasAccess;
  std::function<void()> requestAccess;
  std::function<void(const SystemEvent&)> post;
  // Takes the user data that the source's events carried; may be empty.
  std::function<void(std::uint64_t sourceUserData)> forgetSource;

  // The live poster: events go to the X server through XTest.
  static EventPoster live(std::shared_ptr<x11::XTestEventPoster> xtest);
};

}  // namespace jx
