#pragma once
// A test on the private Xorg with the real capture composition: display manager, screen directory, the X11
// capture service and the capture registry, as the application composes them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "capture/CaptureController.h"
#include "core/Environment.h"
#include "displays/JXVirtualDisplayBridge.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XScreenCaptureService.h"
#include "capture/CaptureTestSupport.h"
#include "support/TestSupport.h"
#include "support/XorgServer.h"

namespace jx::test {

class XorgCaptureTest : public ::testing::Test {
 protected:
  XorgServer& xorg = XorgServer::shared();
  HeadlessMainActor actor;
  SystemClock clock;
  DeterministicRandom random;
  SettingsStore settings;
  TempFolder folder;
  DataFolder dataFolder{folder.path() / "data"};
  ThreadPool pool{4};
  Environment env{actor, pool, clock, random, settings, dataFolder, true, "127.0.0.1"};
  x11::RandrDisplays displays{actor, xorg.display()};
  JXVirtualDisplayBridge bridge{actor, displays};
  std::shared_ptr<VirtualDisplayManager> manager = VirtualDisplayManager::create(env, bridge, displays);
  ScreenDirectory screens{displays};
  x11::XScreenCaptureService service{actor, displays, xorg.display()};
  X11ScreenCaptureAccess access;
  std::shared_ptr<CaptureController> registry = CaptureController::create(env, *manager, &screens, service, access);

  // Runs a task on the main actor to its end.
  void run(Task<void> task) {
    auto done = startTask(actor, std::move(task));
    ASSERT_TRUE(actor.runUntil([&] { return *done; }, std::chrono::seconds(15)));
  }
  // A new virtual display of the manager: its id and where it lies on the root window.
  std::pair<Uuid, DisplayInfo> addVirtualDisplay(std::int64_t width, std::int64_t height, bool hiDPI = false) {
    manager->addCustomSize(width, height, hiDPI);
    const auto limit = std::chrono::seconds(15);
    EXPECT_TRUE(actor.runUntil([&] { return !manager->displays().empty() || manager->lastError.get(); }, limit));
    EXPECT_TRUE(actor.runUntil([&] { return !manager->configurations().empty() || manager->lastError.get(); }, limit));
    EXPECT_EQ(manager->lastError.get(), std::nullopt);
    if (manager->displays().empty()) return {};
    auto live = manager->displays().back();
    auto info = manager->arrangement().display(live.handle->displayID());
    EXPECT_TRUE(info);
    return {live.id(), info ? *info : DisplayInfo{}};
  }
};

}  // namespace jx::test
