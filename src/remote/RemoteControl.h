#pragma once
// The remote control model: whether viewers may control this computer and how they show the pointer, the
// permission to post events (asked of the poster once, when the object is made), and the one queue that
// carries the viewer server's input deliveries to the main actor, where they reach the injector in order.
// Confined to the main actor, apart from the input handler.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Environment.h"
#include "core/Observed.h"
#include "platform/system/Relaunch.h"
#include "protocol/ProtocolTypes.h"
#include "remote/EventPoster.h"
#include "remote/InputInjector.h"
#include "server/InputDelivery.h"

namespace jx {

class RemoteControl {
 public:
  using PointerMode = JXProtocol::PointerMode;
  // The watched display's rectangle in root-window pixels; none when it has none now (deactivated,
  // disconnected).
  using Bounds = std::function<std::optional<EventRect>(const Uuid& display)>;

  static constexpr std::string_view allowsControlKey = "allowsControl";
  static constexpr std::string_view pointerModeKey = "controlPointer";

  // What relaunchApp needs: how this process was started, and how to end it in order.
  struct Relaunch {
    std::optional<ProcessLaunch> launch;
    std::function<void()> terminate;
  };

  RemoteControl(Environment& env, EventPoster poster, InputInjector::PointerLocation pointerLocation, Bounds bounds,
                Relaunch relaunch = {});
  // Ends the queue: deliveries still waiting, and any yielded later, are dropped.
  ~RemoteControl();
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  // Observed settings (read inside withObservationTracking to follow them).
  bool allowsControl() const { return allowsControl_.get(); }
  void setAllowsControl(bool allows);
  PointerMode pointerMode() const { return pointerMode_.get(); }
  void setPointerMode(PointerMode mode);

  bool hasPermission() const { return hasPermission_; }
  // Off when not allowed; allowed when allowed and permitted; needs permission otherwise.
  JXProtocol::ControlState controlState() const;

  // Called after allowsControl or pointerMode changed.
  void setOnStateChange(std::function<void()> handler) { onStateChange_ = std::move(handler); }

  // Queues a delivery for the main actor. Callable from any thread, also after this object is gone.
  const InputHandler& inputHandler() const { return inputHandler_; }

  // Turns control on or off; turning on while already on without permission asks for it again.
  void enableControl(bool enable);

  // X has no permission to post events and no settings page for one: nothing to open. The window hides the
  // link while this answers false.
  static constexpr bool canOpenAccessibilitySettings() { return false; }
  void openAccessibilitySettings() {}
  static const std::string& accessibilityName();
  static const std::string& accessibilitySettingsPath();

  // Starts a shell that runs this application again once this process has ended, then asks the application
  // to quit. Nothing happens when the shell cannot start or the start-up launch is not known.
  void relaunchApp();

  // Main actor only.
  InputInjector& injector() { return injector_; }

 private:
  class DeliveryQueue;

  void consume(InputDelivery delivery);
  void allowsControlDidChange(bool old);
  void pointerModeDidChange(PointerMode old);
  void changed();

  Environment& env_;
  Observed<bool> allowsControl_;
  Observed<PointerMode> pointerMode_;
  bool hasPermission_ = false;
  std::function<void()> onStateChange_;
  EventPoster poster_;
  InputInjector injector_;
  Bounds bounds_;
  Relaunch relaunch_;
  std::shared_ptr<DeliveryQueue> deliveries_;
  InputHandler inputHandler_;
};

}  // namespace jx
