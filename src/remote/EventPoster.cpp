/*
 * Wraps one shared XTest poster in four callbacks. Each holds its own shared pointer, so the
 * poster lives as long as any copy of them.
 */
#include "remote/EventPoster.h"

#include "platform/x11/XTestEventPoster.h"

namespace jx {

EventPoster EventPoster::live(std::shared_ptr<x11::XTestEventPoster> xtest) {
  return EventPoster{
      .hasAccess = [xtest] { return xtest->hasAccess(); },
      .requestAccess = [xtest] { xtest->requestAccess(); },
      .post = [xtest](const SystemEvent& event) { xtest->post(event); },
      .forgetSource = [xtest](std::uint64_t sourceUserData) { xtest->forgetSource(sourceUserData); },
  };
}

}  // namespace jx
