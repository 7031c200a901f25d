#pragma once
// The one owner of the system's virtual displays: the saved configurations ("displays.json"), the displays
// live right now, the last failure as one line for the user and the refresh rate new displays get. It makes
// displays from presets or custom sizes, brings saved ones back (at launch, on reactivate, after a rename or
// a rate change), takes them down (on removal, at quit, when the server removes one), keeps them where the
// user put them and gives the main-display role back to a physical screen.
//
// Confined to the main actor. Commands return at once and report failures only through `lastError`; the
// awaitable operations never fail towards their caller. Outside this class a display is named by its
// configuration's id; its display number comes from `activeDisplay(id)->handle->displayID()`.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/Environment.h"
#include "core/Executors.h"
#include "core/Expected.h"
#include "core/Log.h"
#include "core/Observed.h"
#include "core/Uuid.h"
#include "displays/DisplayArrangement.h"
#include "displays/DisplayPreset.h"
#include "displays/DisplayStore.h"
#include "displays/JXVirtualDisplayBridge.h"
#include "displays/VirtualDisplayConfiguration.h"

namespace jx {

// The manager's own failures.
enum class VirtualDisplayError { didNotComeOnline, sizeNotAvailable };
std::string localizedDescription(VirtualDisplayError error);

// Any failure the manager turns into a sentence: its own, the bridge's, the arrangement's, or an
// interrupted pause.
struct DisplayFailure {
  std::variant<VirtualDisplayError, JXVirtualDisplayError, DisplayArrangement::Failure, boost::system::error_code>
      error;
  std::string localizedDescription() const;
  friend bool operator==(const DisplayFailure&, const DisplayFailure&) = default;
};

class VirtualDisplayManager : public std::enable_shared_from_this<VirtualDisplayManager> {
  struct Private {};

 public:
  // One live display.
  struct ActiveDisplay {
    struct Size {
      std::int64_t width = 0;  // points
      std::int64_t height = 0;
      friend bool operator==(const Size&, const Size&) = default;
    };
    VirtualDisplayConfiguration configuration;  // as activated, with the slot it got
    std::shared_ptr<JXDisplayHandle> handle;
    // Its size as its mode has it now, once that is not the configuration's: the mode was changed from outside
    // (the desktop's display settings, xrandr). The configuration keeps the size the user chose.
    std::optional<Size> modeSize;
    const Uuid& id() const { return configuration.id; }
    Size size() const { return modeSize.value_or(Size{configuration.width, configuration.height}); }
    friend bool operator==(const ActiveDisplay&, const ActiveDisplay&) = default;
  };

  // Awaited just before a live display is invalidated, so that every capture of it has stopped first.
  using DisconnectHook = std::function<Task<void>(Uuid)>;

  static constexpr std::string_view kPreferredRefreshRateKey = "preferredRefreshRate";

  // The manager reads the saved configurations from `store` and "preferredRefreshRate" from the settings.
  static std::shared_ptr<VirtualDisplayManager> create(Environment& env, JXVirtualDisplayBridge& bridge,
                                                       DisplayServices& displays, DisplayStore store);
  // The same with the store of the environment's data folder.
  static std::shared_ptr<VirtualDisplayManager> create(Environment& env, JXVirtualDisplayBridge& bridge,
                                                       DisplayServices& displays);
  VirtualDisplayManager(Private, Environment& env, JXVirtualDisplayBridge& bridge, DisplayServices& displays,
                        DisplayStore store);
  VirtualDisplayManager(const VirtualDisplayManager&) = delete;
  VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

  // Observed state (read inside withObservationTracking to follow it).
  // The saved displays in the order they were first brought up.
  const std::vector<VirtualDisplayConfiguration>& configurations() const { return configurations_.get(); }
  // The live displays in the order their activation began.
  const std::vector<ActiveDisplay>& displays() const { return displays_.get(); }
  // The last failure as shown to the user; the user interface may assign it.
  Observed<std::optional<std::string>> lastError;
  double preferredRefreshRate() const { return preferredRefreshRate_.get(); }
  // Stores the rate and writes the setting, also when unchanged; the rate is not checked.
  void setPreferredRefreshRate(double rate);
  const DisconnectHook& onDisconnect() const { return onDisconnect_.get(); }
  void setOnDisconnect(DisconnectHook hook) { onDisconnect_.assign(std::move(hook)); }

  // Queries.
  std::optional<ActiveDisplay> activeDisplay(const Uuid& id) const;
  bool isActive(const Uuid& id) const;
  // Observed: the display is on its way up, from the moment a restart takes its old output down (or an
  // activation begins) until the new output is online and in place.
  bool isStarting(const Uuid& id) const;
  std::optional<VirtualDisplayConfiguration> configuration(const Uuid& id) const;
  const DisplayArrangement& arrangement() const { return arrangement_; }

  // Commands: each returns at once, starting at most one task on the main actor.
  void addPreset(const DisplayPreset& preset);
  // The size is not checked against the preset limits; one the display layer cannot make is reported as
  // `sizeNotAvailable`.
  void addCustomSize(std::int64_t width, std::int64_t height, bool hiDPI);
  void reactivate(const Uuid& id);
  void rename(const Uuid& id, const std::string& name);
  void setRefreshRate(const Uuid& id, double rate);
  // Moves a display (virtual or not) that the user dropped in the arrangement map; `name` is for messages.
  void move(DisplayId display, const std::string& name, DisplayArrangement::Point origin);

  // Awaitable operations; none fails towards its caller.
  Task<void> remove(Uuid id);
  Task<void> removeAll();
  // Brings the saved displays up one after another, in saved order; a failure does not stop the rest.
  Task<void> restoreSavedDisplays();
  // At quit: takes every live display down, remembering where it stood; the configurations stay saved.
  Task<void> tearDownAllDisplays();

  // The inner operations.
  // Returns the live display; nothing when the id is already live or being activated.
  Task<Expected<std::optional<ActiveDisplay>, DisplayFailure>> activate(VirtualDisplayConfiguration configuration,
                                                                        bool isNew);
  Task<void> deactivate(Uuid id, bool rememberPosition);
  void restart(const VirtualDisplayConfiguration& configuration);
  Task<void> handleTermination(Uuid id);
  std::int64_t freeSlot(const VirtualDisplayConfiguration& configuration) const;
  std::string defaultName() const;
  Task<Expected<void, DisplayFailure>> waitUntilOnline(DisplayId display);
  Task<Expected<void, DisplayFailure>> switchToExactWidth(ActiveDisplay display);
  Task<void> performReporting(std::string label, Task<Expected<void, DisplayFailure>> operation);
  void reportFailure(const std::string& label, const DisplayFailure& error);

  // Positions and the main-display guard.
  void rememberPosition(const ActiveDisplay& display);
  void savePosition(const Uuid& id, DisplayArrangement::Point point);
  void restorePosition(const ActiveDisplay& display);
  void startScreenObserver();
  // Takes each live display's size from its mode as it is now (ActiveDisplay::modeSize); displays still
  // being activated are left until they are up.
  void followModeSizes();
  bool hasScreenObserver() const { return static_cast<bool>(screenObserver_); }
  void keepMainDisplayPhysical();

 private:
  using Activation = Expected<std::optional<ActiveDisplay>, DisplayFailure>;
  Task<Activation> activateSteps(VirtualDisplayConfiguration configuration, bool isNew);
  // Waits for a new live display, brings it to its exact width and puts it in place.
  Task<Expected<void, DisplayFailure>> bringOnline(ActiveDisplay active, bool isNew);
  // An activation as a reported operation; a custom size that does not come online is `sizeNotAvailable`.
  Task<Expected<void, DisplayFailure>> activation(VirtualDisplayConfiguration configuration, bool isNew,
                                                  bool customSize);
  void startTask(Task<void> task, const char* what);
  void markRestarting(const Uuid& id, bool restarting);
  void addDisplay(std::int64_t width, std::int64_t height, bool hiDPI, bool customSize);
  // Pauses 0.1 s; an error when the pause was interrupted.
  Task<boost::system::error_code> pause();
  void storeConfigurations(std::vector<VirtualDisplayConfiguration> configurations);
  // Changes the saved configuration with the id and saves the list, unless there is none or `change` says
  // it changed nothing; returns the changed configuration.
  std::optional<VirtualDisplayConfiguration> updateSaved(
      const Uuid& id, const std::function<bool(VirtualDisplayConfiguration&)>& change);
  void removeLive(const Uuid& id);

  Environment& env_;
  JXVirtualDisplayBridge& bridge_;
  DisplayServices& displayServices_;
  DisplayArrangement arrangement_;
  DisplayStore store_;
  log::LoggerPtr log_;
  Observed<std::vector<VirtualDisplayConfiguration>> configurations_;
  Observed<std::vector<ActiveDisplay>> displays_;
  Observed<DisconnectHook> onDisconnect_;
  Observed<double> preferredRefreshRate_;
  // Ids whose activation runs now: a second activation of one of them returns at once.
  Observed<std::set<Uuid>> activating_;
  // Ids whose restart runs now (their old output going, then the new one coming up).
  Observed<std::set<Uuid>> restarting_;
  Subscription screenObserver_;
};

}  // namespace jx
