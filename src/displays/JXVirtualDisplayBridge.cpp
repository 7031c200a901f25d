/*
 * Creates virtual displays through the display services and wraps each in a handle that owns it.
 * Creation runs in a fixed order: availability and modes are checked, the output is made, its
 * modes are applied, and only then does a handle exist. Removal by the system travels back through
 * a callback that finds the handle by weak reference and posts its termination handler to the main
 * actor.
 */
#include "displays/JXVirtualDisplayBridge.h"

#include <boost/asio/post.hpp>

#include "core/Log.h"

namespace jx {

std::string JXVirtualDisplayError::localizedDescription() const {
  switch (code) {
    case kAPIMissing:
      return "This X server has no outputs for virtual displays.";
    case kNoModes:
      return "A display needs at least one mode.";
    case kCreationRefused:
      return "The X server refused to create the virtual display.";
    case kModesRejected:
      return "The X server rejected the display's mode list.";
  }
  // Also covers the default code 0, which belongs to no listed failure.
  return "Unknown virtual display error " + std::to_string(code) + ".";
}

JXDisplayHandle::JXDisplayHandle(std::shared_ptr<VirtualOutput> display, std::string name)
    : name_(std::move(name)), display_(std::move(display)) {}

void JXDisplayHandle::invalidate() {
  terminationHandler_ = nullptr;
  display_.reset();
}

JXVirtualDisplayBridge::JXVirtualDisplayBridge(MainActor& mainActor, DisplayServices& displays)
    : mainActor_(mainActor), displays_(displays) {}

bool JXVirtualDisplayBridge::isAvailable() {
  // A negative answer is kept as well, so an output that appears later does not change it for this
  // bridge.
  std::call_once(availabilityChecked_, [this] { available_ = displays_.isAvailable(); });
  return available_;
}

std::shared_ptr<JXDisplayHandle> JXVirtualDisplayBridge::createDisplayWithDescriptor(
    const JXDisplayDescriptor& descriptor, JXVirtualDisplayError* error) {
  auto log = log::logger("displays");
  // The caller's error is written only on failure; after a success it keeps whatever it held
  // before.
  auto fail = [&](int code) -> std::shared_ptr<JXDisplayHandle> {
    if (error) *error = JXVirtualDisplayError{code};
    return nullptr;
  };
  if (!isAvailable()) return fail(JXVirtualDisplayError::kAPIMissing);
  if (descriptor.modes.empty()) return fail(JXVirtualDisplayError::kNoModes);

  VirtualOutputDescription description;
  description.name = descriptor.name;
  description.maxPixelsWide = descriptor.maxPixelsWide;
  description.maxPixelsHigh = descriptor.maxPixelsHigh;
  description.widthMillimeters = descriptor.sizeInMillimeters.width;
  description.heightMillimeters = descriptor.sizeInMillimeters.height;
  description.identity = {descriptor.vendorID, descriptor.productID, descriptor.serialNumber};
  // RandR outputs carry no colour description, so the sRGB primaries and D65 white point have no place.

  // The layer calls this on the main actor; the handle's own handler runs one turn later, and only while
  // the handle still exists. The callback never keeps the handle alive.
  auto handleRef = std::make_shared<std::weak_ptr<JXDisplayHandle>>();
  auto executor = mainActor_.executor();
  // The output needs its callback before the handle can exist, so the callback shares a box
  // holding an empty weak reference, filled at the end. Until then the lock yields nothing and a
  // termination is ignored.
  auto terminated = [handleRef, executor] {
    auto handle = handleRef->lock();
    if (!handle || !handle->terminationHandler()) return;
    asio::post(executor, handle->terminationHandler());
  };

  auto output = displays_.createVirtualOutput(description, std::move(terminated));
  if (!output) {
    log->error("virtual display {} was refused: {}", descriptor.name, output.error().message);
    return fail(JXVirtualDisplayError::kCreationRefused);
  }
  std::shared_ptr<VirtualOutput> display = std::move(*output);

  std::vector<VirtualModeRequest> modes;
  // The order is kept, since the descriptor lists its modes by preference.
  for (const auto& mode : descriptor.modes) modes.push_back({mode.width(), mode.height(), mode.refreshRate()});
  if (auto applied = display->applyModes(modes, descriptor.hiDPI); !applied) {
    log->error("the modes of virtual display {} were rejected: {}", descriptor.name, applied.error().message);
    display.reset();  // the output is released at once
    return fail(JXVirtualDisplayError::kModesRejected);
  }

  // The handle is made once the modes are accepted, so a caller never receives a display without
  // them.
  auto handle = std::make_shared<JXDisplayHandle>(std::move(display), descriptor.name);
  *handleRef = handle;
  return handle;
}

}  // namespace jx
