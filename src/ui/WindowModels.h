#pragma once
// What the main window's pages show and act on: the application's shared models, all living on the main actor
// for as long as the window.

#include <functional>
#include <memory>

#include "core/Uuid.h"

namespace jx {
class MainActor;
class ServerController;
class LoginItem;
class Onboarding;
class LocalNetworkCheck;
class ScreenCaptureAccess;
class SettingsStore;
class ThumbnailRounds;
}  // namespace jx

namespace jx::ui {

struct WindowModels {
  MainActor& mainActor;
  ServerController& server;
  LoginItem& loginItem;
  Onboarding& onboarding;
  LocalNetworkCheck& localNetworkCheck;
  // Whether screen recording is allowed, asked without prompting.
  ScreenCaptureAccess& captureAccess;
  // Keeps the window's chosen page.
  SettingsStore& settings;
  // Whether virtual displays can be made here; the toolbar offers "Add Display…" only then.
  bool canAddDisplays = false;
  // Makes the Virtual Displays page's thumbnails and their rounds; none: no thumbnails (under the test runner).
  std::function<std::shared_ptr<ThumbnailRounds>()> makeThumbnails;
  // Opens the preview window of a saved virtual display.
  std::function<void(const Uuid&)> openPreview;
  // Ends the application in order.
  std::function<void()> quit;
};

}  // namespace jx::ui
