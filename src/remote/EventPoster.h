#pragma once
// The seam between the remote control and the platform's event services: the permission check, the
// request for that permission and the posting of one event, each replaceable (tests record events).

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

  // The live poster: events go to the X server through XTest.
  static EventPoster live(std::shared_ptr<x11::XTestEventPoster> xtest);
};

}  // namespace jx
