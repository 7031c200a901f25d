#pragma once
// A test on the private Xorg with the real capture composition: display manager, screen directory, the X11
// capture service and the capture registry, as the application composes them.

#include <gtest/gtest.h>

#include <memory>

#include "capture/CaptureController.h"
#include "core/Environment.h"
#include "displays/JXVirtualDisplayBridge.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"
#include "platform/system/ScreenCaptureAccess.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XScreenCaptureService.h"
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
  Environment env{actor, pool, clock, random, settings, dataFolder, true};
  x11::RandrDisplays displays{actor, xorg.display()};
  JXVirtualDisplayBridge bridge{actor, displays};
  std::shared_ptr<VirtualDisplayManager> manager = VirtualDisplayManager::create(env, bridge, displays);
  ScreenDirectory screens{displays};
  x11::XScreenCaptureService service{actor, displays, xorg.display()};
  X11ScreenCaptureAccess access;
  std::shared_ptr<CaptureController> registry = CaptureController::create(env, *manager, &screens, service, access);
};

}  // namespace jx::test
