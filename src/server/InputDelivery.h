#pragma once
// What the viewer server hands to remote control: one viewer's input event on the display it watches,
// or the end of a viewer's input (everything it holds down must be released).

#include <functional>
#include <variant>

#include "core/Uuid.h"
#include "protocol/InputEvent.h"

namespace jx {

struct InputDelivery {
  struct Event {
    Uuid client;
    Uuid display;
    JXProtocol::InputEvent event;
    bool operator==(const Event&) const = default;
  };
  struct Ended {
    Uuid client;
    bool operator==(const Ended&) const = default;
  };

  std::variant<Event, Ended> value;

  static InputDelivery event(Uuid client, Uuid display, JXProtocol::InputEvent event) {
    return {Event{client, display, std::move(event)}};
  }
  static InputDelivery ended(Uuid client) { return {Ended{client}}; }

  const Uuid& client() const {
    return std::visit([](const auto& delivery) -> const Uuid& { return delivery.client; }, value);
  }
  bool operator==(const InputDelivery&) const = default;
};

// The input endpoint: called on the server's executor, in order, and must return at once (remote
// control queues each delivery for the main actor).
using InputHandler = std::function<void(InputDelivery)>;

}  // namespace jx
