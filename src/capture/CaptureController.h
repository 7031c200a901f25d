#pragma once
// The capture registry: at most one capture stream per pair of display and configuration, however many
// consumers take its frames. A consumer acquires a capture by the display's identifier (a virtual display's
// configuration id, or a screen's id from the screen directory), adds its sink, and later removes the sink and
// releases the capture; the stream starts for the first user and stops after the last. The registry also
// stops every capture of a virtual display before the display goes (through the manager's disconnect hook)
// and hides the pointer in the captures of displays whose viewers asked for that.
//
// Confined to the main actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "capture/CaptureConfiguration.h"
#include "capture/DisplayCapture.h"
#include "core/Environment.h"
#include "core/Observed.h"
#include "core/Uuid.h"
#include "displays/ScreenDirectory.h"
#include "displays/VirtualDisplayManager.h"

namespace jx {

class CaptureController : public std::enable_shared_from_this<CaptureController> {
  struct Private {};

 public:
  struct Key {
    Uuid display;
    CaptureConfiguration configuration;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Entry {
    std::shared_ptr<DisplayCapture> capture;
    std::int64_t users = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Entries = std::unordered_map<Key, Entry, KeyHash>;

  // Installs the registry's disconnect hook into `manager`. `screens` may be null: then only virtual displays
  // can be captured. The manager, the directory, the service and the access must outlive the registry.
  static std::shared_ptr<CaptureController> create(Environment& env, VirtualDisplayManager& manager,
                                                   ScreenDirectory* screens, ScreenCaptureService& service,
                                                   ScreenCaptureAccess& access);
  CaptureController(Private, Environment& env, VirtualDisplayManager& manager, ScreenDirectory* screens,
                    ScreenCaptureService& service, ScreenCaptureAccess& access);
  CaptureController(const CaptureController&) = delete;
  CaptureController& operator=(const CaptureController&) = delete;

  VirtualDisplayManager& manager() const { return manager_; }
  ScreenDirectory* screens() const { return screens_; }
  // Observed state (read inside withObservationTracking to follow it).
  const Entries& entries() const { return entries_.get(); }

  // The running capture shared by every holder of the key; counts the caller as one user until it releases.
  Task<Expected<std::shared_ptr<DisplayCapture>, CaptureFailure>> acquire(Uuid display,
                                                                          CaptureConfiguration configuration);
  // Gives back one use; after the last one the capture stops. Returns at once.
  void release(const Uuid& display, const CaptureConfiguration& configuration);
  // The same, but only while the registry still holds `held` under that key: a capture the registry already
  // stopped (its display went) has no use left to give back, and a newer capture of the key keeps its uses.
  void release(const Uuid& display, const CaptureConfiguration& configuration,
               const std::shared_ptr<DisplayCapture>& held);
  // Whether the registry holds `held` under that key: false once the display's disconnect took it away.
  bool holds(const Uuid& display, const CaptureConfiguration& configuration,
             const std::shared_ptr<DisplayCapture>& held) const;
  // The displays whose captures must not draw the pointer.
  void setCursorHidden(std::set<Uuid> displays);
  // Stops every capture of the display, one after another, and returns when all have stopped. The manager
  // awaits it (through its disconnect hook) before a virtual display goes.
  Task<void> handleDisplayDisconnect(Uuid display);
  // A little after a capture stopped (its streams' encoders and buffers gone too), the memory they freed goes back
  // to the system; a later stop moves the moment on.
  void returnFreedMemoryLater();

 private:
  // Gives back one use of `key` when its entry still holds `capture` (a failed acquire must not take a use
  // from an entry made after its own was removed).
  void releaseUse(const Key& key, const std::shared_ptr<DisplayCapture>& capture);
  void stopLater(std::shared_ptr<DisplayCapture> capture);

  Environment& env_;
  VirtualDisplayManager& manager_;
  ScreenDirectory* screens_;
  ScreenCaptureService& service_;
  ScreenCaptureAccess& access_;
  Observed<Entries> entries_;
  Observed<std::set<Uuid>> cursorHidden_;
  std::unique_ptr<Timer> memoryReturn_;
};

// Takes one tiny still picture of the first display, which is how a system with a capture permission finds
// out (and asks) whether it has it. Without access it returns at once. On the main actor.
Task<Expected<void, ScreenCaptureFailure>> probeScreenCapture(ScreenCaptureAccess& access,
                                                              ScreenCaptureService& service);

// X has no screen-recording permission and no settings page for one: nothing to open. The window hides the link
// while this answers false.
constexpr bool canOpenScreenRecordingSettings() {
  return false;
}
inline void openScreenRecordingSettings() {}

}  // namespace jx
