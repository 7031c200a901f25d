#pragma once
// The sharing controller over the fake display and capture layers, made and taken down on the main actor as
// the application does it. Always on free ports without an announcement; no netlink unless asked.

#include <chrono>
#include <memory>

#include "fakes/FakeDisplays.h"
#include "fakes/FakeScreenCapture.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "sharing/ServerController.h"
#include "support/TestSupport.h"

namespace jx::test {

class FakeSharingRig {
 public:
  explicit FakeSharingRig(HeadlessMainActor& actor) : actor_(actor) {}

 private:
  HeadlessMainActor& actor_;

 public:
  FakeDisplays displays{actor_};
  JXVirtualDisplayBridge bridge{actor_, displays};
  FakeScreenCapture capture;
  X11ScreenCaptureAccess access;

  // Options as tests want them, to be changed before make().
  static ServerController::Options options() {
    ServerController::Options made;
    made.watchNetwork = false;
    // The same on every machine: nothing in hardware.
    made.hardwareEncoders = HardwareEncoders{};
    return made;
  }
  std::shared_ptr<ServerController> make(Environment& env, ServerController::Options options = FakeSharingRig::options()) {
    options.ports = {0, 0, 0, 0, 0};
    options.advertise = false;
    EventPoster poster{.hasAccess = [] { return true; }, .requestAccess = [] {}, .post = [](const SystemEvent&) {}};
    std::shared_ptr<ServerController> made;
    runOn(actor_.executor(), [&] {
      made = ServerController::create(env, SharingPlatform{displays, bridge, capture, access, nullptr, poster, {}},
                                      std::move(options));
    }, &actor_);
    return made;
  }
  // Lets the controller's own tasks end, then drops it on the main actor.
  void destroy(std::shared_ptr<ServerController>& controller) {
    if (!controller) return;
    actor_.runUntil([&] { return controller.use_count() == 1; }, std::chrono::seconds(5));
    runOn(actor_.executor(), [&] { controller.reset(); }, &actor_);
  }
};

}  // namespace jx::test
