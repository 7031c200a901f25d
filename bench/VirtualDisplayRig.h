#pragma once
// For benchmarks: the real display and capture pieces on a private Xorg, headless on this thread's main actor, and
// one virtual display of a given size made through the virtual display manager. Taken down on destruction.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "PrivateXorg.h"
#include "capture/CaptureController.h"
#include "core/Log.h"
#include "platform/x11/RandrDisplays.h"
#include "platform/x11/XScreenCaptureService.h"

namespace jx::bench {

class VirtualDisplayRig {
 public:
  // `display` is the X server to use (":N"); `poolThreads` 0 sizes the shared pool as the application does.
  explicit VirtualDisplayRig(const std::string& display, std::size_t poolThreads = 2)
      : pool_(poolThreads),
        data_(std::filesystem::temp_directory_path() / fmt::format("jx-bench-{}", ::getpid())),
        dataFolder_{data_},
        env{actor, pool_, clock, random_, settings_, dataFolder_, true, "127.0.0.1", &io_},
        displays_{actor, display},
        bridge_{actor, displays_},
        manager(
            VirtualDisplayManager::create(env, bridge_, displays_, DisplayStore(dataFolder_, log::logger("store")))),
        screens_{displays_},
        service_{actor, displays_, display},
        registry(CaptureController::create(env, *manager, &screens_, service_, access_)) {}

  ~VirtualDisplayRig() {
    auto done = std::make_shared<bool>(false);
    spawnDetached(
        actor.executor(),
        [](std::shared_ptr<VirtualDisplayManager> manager, std::shared_ptr<bool> done) -> Task<void> {
          co_await manager->tearDownAllDisplays();
          *done = true;
        }(manager, done),
        "bench tear-down");
    actor.runUntil([&] { return *done; }, std::chrono::seconds(20));
    std::error_code ignored;
    std::filesystem::remove_all(data_, ignored);
  }
  VirtualDisplayRig(const VirtualDisplayRig&) = delete;
  VirtualDisplayRig& operator=(const VirtualDisplayRig&) = delete;

  // Makes a virtual display of width x height; its id and where it lies, or nothing (with the reason printed).
  std::optional<std::pair<Uuid, DisplayInfo>> makeDisplay(int width, int height) {
    const std::size_t before = manager->displays().size();
    manager->addCustomSize(width, height, false);
    actor.runUntil([&] { return manager->displays().size() > before || manager->lastError.get(); },
                   std::chrono::seconds(20));
    if (manager->displays().size() <= before) {
      std::fprintf(stderr, "no virtual display: %s\n", manager->lastError.get().value_or("?").c_str());
      return std::nullopt;
    }
    const auto live = manager->displays().back();
    const auto info = manager->arrangement().display(live.handle->displayID());
    if (!info) return std::nullopt;
    return std::pair{live.id(), *info};
  }

  HeadlessMainActor actor;
  SystemClock clock;

 private:
  ThreadPool pool_;
  IoThreads io_{1};
  SystemRandom random_;
  SettingsStore settings_;
  std::filesystem::path data_;
  DataFolder dataFolder_;

 public:
  Environment env;

 private:
  x11::RandrDisplays displays_;
  JXVirtualDisplayBridge bridge_;

 public:
  std::shared_ptr<VirtualDisplayManager> manager;

 private:
  ScreenDirectory screens_;
  x11::XScreenCaptureService service_;
  X11ScreenCaptureAccess access_;

 public:
  std::shared_ptr<CaptureController> registry;
};

}  // namespace jx::bench
