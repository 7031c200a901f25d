#pragma once
// The real surroundings of the running application: system clock and random source, the settings file,
// the data folder and the shared thread pool; the viewer server and the platform services built over the X
// display.

#include <functional>
#include <memory>
#include <optional>

#include "core/Environment.h"
#include "platform/system/Relaunch.h"
#include "platform/x11/XFixesCursorSource.h"
#include "remote/PointerShapeWatcher.h"
#include "remote/RemoteControl.h"
#include "server/StreamServer.h"

namespace jx {

class StreamServer;
class VirtualDisplayManager;
class ScreenDirectory;
class DisplayServices;
namespace x11 {
class XTestEventPoster;
}

class AppEnvironment {
 public:
  // `launch`: how this process was started (for the relaunch); `quit` ends the run in order.
  explicit AppEnvironment(MainActor& mainActor, std::optional<ProcessLaunch> launch = std::nullopt,
                          std::function<void()> quit = {});
  // Stops the server before the pool goes.
  ~AppEnvironment();
  Environment& environment() { return environment_; }
  // Watches the X display's pointer; none without an X display. The sharing controller connects it to the
  // viewer server (connectPointerShapes).
  const std::shared_ptr<PointerShapeWatcher>& pointerShapeWatcher() const { return pointerShapeWatcher_; }

  RemoteControl& remoteControl() { return *remoteControl_; }
  // The server's input reaches remote control, and the server's control state follows it.
  void connectViewerServer(const std::shared_ptr<StreamServer>& server);
  // Where watched displays are, once the displays are composed; until then input finds no display and is
  // dropped. The three must outlive this environment's remote control.
  void useDisplays(const VirtualDisplayManager& manager, const ScreenDirectory* screens, DisplayServices& displays);

  // Starts the viewer server on its usual ports; a failure is logged and the application runs on.
  void startServer();
  const std::shared_ptr<StreamServer>& server() const { return server_; }

 private:
  SystemClock clock_;
  SystemRandom random_;
  SettingsStore settings_;
  DataFolder dataFolder_;
  ThreadPool pool_;
  Environment environment_;
  std::shared_ptr<x11::XTestEventPoster> eventPoster_;
  RemoteControl::Bounds displayBounds_;
  std::unique_ptr<RemoteControl> remoteControl_;
  std::unique_ptr<x11::XFixesCursorSource> cursorSource_;
  // After its source, so it goes first.
  std::shared_ptr<PointerShapeWatcher> pointerShapeWatcher_;
  std::shared_ptr<StreamServer> server_;
};

}  // namespace jx
