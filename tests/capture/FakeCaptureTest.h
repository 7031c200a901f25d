#pragma once
// A test of the capture pieces on the fake display layer and capture service: a hiDPI virtual display of 1280x720
// points beside the 1920x1080 screen, both at 60 Hz and offered by the service, and the capture registry over
// them, all on a virtual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "capture/CaptureController.h"
#include "capture/CaptureTestSupport.h"
#include "displays/JXVirtualDisplayBridge.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "fakes/FakeDisplays.h"
#include "fakes/FakeScreenCapture.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "support/TestSupport.h"

namespace jx::test {

class FakeCaptureTest : public ::testing::Test {
 protected:
  TestEnvironment environment;
  FakeDisplays displays{environment.mainActor()};
  JXVirtualDisplayBridge bridge{environment.mainActor(), displays};
  std::shared_ptr<VirtualDisplayManager> manager = VirtualDisplayManager::create(environment.env(), bridge, displays);
  ScreenDirectory screens{displays};
  FakeScreenCapture service;
  X11ScreenCaptureAccess access;
  std::shared_ptr<CaptureController> registry;
  Uuid screen;    // DUMMY0, 1920x1080 at 60 Hz
  Uuid virtual_;  // a hiDPI virtual display of 1280x720 points at 60 Hz

  void SetUp() override {
    manager->addCustomSize(1280, 720, true);
    environment.mainActor().runUntilIdle();
    environment.clock().advance(std::chrono::seconds(5));
    ASSERT_EQ(manager->displays().size(), 1u);
    virtual_ = manager->displays()[0].id();
    ASSERT_EQ(screens.screens().size(), 1u);
    screen = screens.screens()[0].id;
    offerActiveDisplays();
    registry = CaptureController::create(environment.env(), *manager, &screens, service, access);
  }

  void TearDown() override {
    run(manager->tearDownAllDisplays());
    registry.reset();
    environment.mainActor().runUntilIdle();
  }

  // The fake service (or `target`) offers what the display layer has on.
  void offerActiveDisplays(FakeScreenCapture* target = nullptr) {
    std::vector<ShareableDisplay> offered;
    for (const auto& display : displays.activeDisplays())
      offered.push_back({display.id, display.rootBounds.width, display.rootBounds.height, display.mode.refreshRate});
    (target ? *target : service).setDisplays(offered);
  }
  bool waitFor(const std::function<bool()>& done) {
    return environment.mainActor().runUntil(done, std::chrono::seconds(10));
  }
  // Serial queues besides the streams' that the work under test passes through (a server's strand).
  std::vector<Executor> settledQueues;
  // Lets the work on the streams' queues (and settledQueues) come back to the main actor and run out: they and the
  // main actor run until a round in which the queues hand the main actor nothing more.
  void settle() {
    auto& actor = environment.mainActor();
    actor.runUntilIdle();
    do {
      for (const auto& stream : service.streams()) runOn(stream->queue(), [] { return 0; });
      for (const auto& queue : settledQueues) runOn(queue, [] { return 0; });
    } while (actor.runUntilIdle() > 0);
  }
  // Runs a task on the main actor to its end.
  void run(Task<void> task) {
    auto done = startTask(environment.mainActor(), std::move(task));
    ASSERT_TRUE(waitFor([&] { return *done; }));
  }
};

}  // namespace jx::test
