/*
 * Brings virtual displays up and down through the bridge and keeps the saved list, the live list
 * and the real screen layout in step. A command edits the saved configurations, then starts a task
 * on the main actor whose failure ends up in lastError. Activation goes from a free slot to a
 * descriptor, a handle, a wait for the output and a position; deactivation runs the other way and
 * notes the position first. Since the main actor can run other work at each co_await, the code
 * copies lists before looping over awaits and reads them again afterwards.
 */
#include "displays/VirtualDisplayManager.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "core/Clock.h"
#include "core/Overloaded.h"

namespace jx {
namespace {

using namespace std::chrono_literals;

// The waits below poll at this interval, so a count of checks is also a time limit: 100 checks
// give about 10 s to come online, 30 checks about 3 s to reach the exact width or to leave.
constexpr auto kPause = 100ms;
constexpr int kOnlineChecks = 100;
constexpr int kExactWidthChecks = 30;
constexpr int kLeaveChecks = 30;
constexpr std::string_view kMainDisplayLabel = "Restoring the main display";

// White space and line breaks of Unicode (general category Z, the C0 breaks and tab, NEL).
bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `at`; its length in `length` (1 for a malformed byte).
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  length = 1;
  if (lead < 0x80) return lead;
  // The lead byte tells how many continuation bytes follow. A stray continuation byte (0x80 to
  // 0xBF) gives 0 and is reported as U+FFFD, as is a sequence cut off by the end of the text.
  // U+FFFD is not white space, so malformed bytes are kept by the trimming.
  std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (extra == 0 || at + extra >= text.size()) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3 further
  // bytes. For E2 80 83 the lead gives 2, the next byte makes 0x80 and the last 0x2003, an em
  // space.
  char32_t c = lead & (0x3F >> extra);
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // Set only once the whole sequence has proved well formed; on the early returns length stays 1,
  // so a caller steps over one bad byte and tries again at the next.
  length = extra + 1;
  return c;
}

// Works on code points, so multi-byte spaces are removed whole and a character is never cut in the
// middle. Text of nothing but white space leaves start at the end and gives an empty string.
std::string trimmedWhitespaceAndNewlines(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t length = 0;
    if (!isWhitespaceOrNewline(decodeAt(text, start, length))) break;
    start += length;
  }
  // Scan forward, remembering where the last non-space code point ends.
  std::size_t end = start;
  for (std::size_t at = start; at < text.size();) {
    std::size_t length = 0;
    bool space = isWhitespaceOrNewline(decodeAt(text, at, length));
    at += length;
    if (!space) end = at;
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace

std::string localizedDescription(VirtualDisplayError error) {
  switch (error) {
    case VirtualDisplayError::didNotComeOnline:
      return "The virtual display couldn't start. Try again.";
    case VirtualDisplayError::sizeNotAvailable:
      return "The X server couldn't make a display of this size. Try a different size.";
  }
  // Reached only by a value outside the enumerators, since both cases return.
  return {};
}

// The free function needs its jx:: here: inside this member the unqualified name would find the
// member itself, which takes no argument.
std::string DisplayFailure::localizedDescription() const {
  return std::visit(Overloaded{
                        [](VirtualDisplayError e) { return jx::localizedDescription(e); },
                        [](const JXVirtualDisplayError& e) { return e.localizedDescription(); },
                        [](const DisplayArrangement::Failure& e) { return e.description(); },
                        [](const boost::system::error_code& e) { return e.message(); },
                    },
                    error);
}

// The manager has to be owned by a shared_ptr, because startTask calls shared_from_this and the
// callbacks use weak_from_this. The Private tag lets make_shared reach the public constructor
// while keeping other code from building a manager on the stack.
std::shared_ptr<VirtualDisplayManager> VirtualDisplayManager::create(Environment& env, JXVirtualDisplayBridge& bridge,
                                                                     DisplayServices& displays, DisplayStore store) {
  return std::make_shared<VirtualDisplayManager>(Private{}, env, bridge, displays, std::move(store));
}

std::shared_ptr<VirtualDisplayManager> VirtualDisplayManager::create(Environment& env, JXVirtualDisplayBridge& bridge,
                                                                     DisplayServices& displays) {
  return create(env, bridge, displays, DisplayStore(env.dataFolder, log::logger("store")));
}

// store_ is declared before configurations_ in the class, and that order matters: members are
// initialised in declaration order and configurations_ is loaded through store_. The live list
// starts empty; saved displays come up only through restoreSavedDisplays or reactivate.
VirtualDisplayManager::VirtualDisplayManager(Private, Environment& env, JXVirtualDisplayBridge& bridge,
                                             DisplayServices& displays, DisplayStore store)
    : env_(env),
      bridge_(bridge),
      displayServices_(displays),
      arrangement_(displays),
      store_(std::move(store)),
      log_(log::logger("displays")),
      configurations_(store_.load()),
      preferredRefreshRate_(env.settings.number<double>(kPreferredRefreshRateKey, 60.0, {60.0, 120.0})) {}

void VirtualDisplayManager::setPreferredRefreshRate(double rate) {
  preferredRefreshRate_.set(rate);
  env_.settings.set(kPreferredRefreshRateKey, rate);
}

// Returns a copy, so a coroutine can go on using the handle and configuration after the entry has
// left the live list.
std::optional<VirtualDisplayManager::ActiveDisplay> VirtualDisplayManager::activeDisplay(const Uuid& id) const {
  for (const auto& display : displays())
    if (display.id() == id) return display;
  return std::nullopt;
}

bool VirtualDisplayManager::isActive(const Uuid& id) const {
  return activeDisplay(id).has_value();
}

// Both sets are needed: during a restart the id is not in activating_ while the old output is
// still being taken down, and restarting_ covers that stretch.
bool VirtualDisplayManager::isStarting(const Uuid& id) const {
  return activating_.get().contains(id) || restarting_.get().contains(id);
}

std::optional<VirtualDisplayConfiguration> VirtualDisplayManager::configuration(const Uuid& id) const {
  for (const auto& configuration : configurations())
    if (configuration.id == id) return configuration;
  return std::nullopt;
}

void VirtualDisplayManager::markRestarting(const Uuid& id, bool restarting) {
  auto ids = restarting_.get();
  if (restarting) {
    ids.insert(id);
  } else {
    ids.erase(id);
  }
  restarting_.set(std::move(ids));
}

void VirtualDisplayManager::startTask(Task<void> task, const char* what) {
  // The task keeps the manager alive until it ends, as a task started by a command does.
  auto run = [](std::shared_ptr<VirtualDisplayManager>, Task<void> inner) -> Task<void> { co_await std::move(inner); };
  // The lambda captures nothing and takes the manager and the task as parameters, because
  // parameters are moved into the coroutine frame. Captures would live in the local closure, which
  // is gone once startTask returns.
  spawnDetached(env_.mainActor.executor(), run(shared_from_this(), std::move(task)), what);
}

Task<boost::system::error_code> VirtualDisplayManager::pause() {
  // as_tuple makes an interrupted sleep come back as an error value instead of an exception, so
  // each waiting loop can decide for itself whether to fail or just stop.
  auto [error] = co_await asyncSleep(env_.clock, kPause, asio::as_tuple(asio::use_awaitable));
  co_return error;
}

void VirtualDisplayManager::storeConfigurations(std::vector<VirtualDisplayConfiguration> configurations) {
  configurations_.set(std::move(configurations));
  // Saves from configurations_, as the argument has been moved from by now.
  store_.save(configurations_.get());
}

// The change is made on a copy of the list, so a refused change or an unknown id leaves both the
// state and the store untouched. Callers use the empty result to skip a needless restart.
std::optional<VirtualDisplayConfiguration> VirtualDisplayManager::updateSaved(
    const Uuid& id, const std::function<bool(VirtualDisplayConfiguration&)>& change) {
  auto list = configurations_.get();
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.id == id; });
  if (found == list.end() || !change(*found)) return std::nullopt;
  // Copied out before the list is moved away, which would leave found pointing into a list no
  // longer owned here.
  auto updated = *found;
  storeConfigurations(std::move(list));
  return updated;
}

void VirtualDisplayManager::removeLive(const Uuid& id) {
  auto live = displays_.get();
  std::erase_if(live, [&](const ActiveDisplay& display) { return display.id() == id; });
  displays_.set(std::move(live));
}

// Commands.

void VirtualDisplayManager::addPreset(const DisplayPreset& preset) {
  addDisplay(preset.width, preset.height, preset.hiDPI, false);
}

void VirtualDisplayManager::addCustomSize(std::int64_t width, std::int64_t height, bool hiDPI) {
  addDisplay(width, height, hiDPI, true);
}

// Nothing is saved here: activateSteps adds the configuration to the saved list once the display
// is online and placed, so a failed attempt leaves no entry behind.
void VirtualDisplayManager::addDisplay(std::int64_t width, std::int64_t height, bool hiDPI, bool customSize) {
  VirtualDisplayConfiguration configuration;
  configuration.id = Uuid::random(env_.random);
  configuration.name = defaultName();
  configuration.width = width;
  configuration.height = height;
  configuration.hiDPI = hiDPI;
  configuration.refreshRate = preferredRefreshRate_.get();
  configuration.placement = VirtualDisplayConfiguration::Placement::right;
  // Only a starting value; activateSteps replaces it with a free slot because this id is not saved
  // yet.
  configuration.slot = 1;
  lastError.set(std::nullopt);
  // Taken before the call because the configuration is moved in another argument of the same call,
  // and the order in which arguments are evaluated is not fixed.
  auto name = configuration.name;
  startTask(performReporting(name, activation(std::move(configuration), true, customSize)), "add display");
}

void VirtualDisplayManager::reactivate(const Uuid& id) {
  auto saved = configuration(id);
  // An unknown id or a live display is ignored without touching lastError. An activation still
  // under way is caught later, in activate.
  if (!saved || isActive(id)) return;
  lastError.set(std::nullopt);
  // Passing false for isNew makes the display return to its remembered position instead of being
  // placed by its placement.
  startTask(performReporting(saved->name, activation(*saved, false, false)), "reactivate display");
}

// A blank name is ignored and the old one stays. The new name is saved even when the display is
// not live; only a live one is then restarted.
void VirtualDisplayManager::rename(const Uuid& id, const std::string& name) {
  auto trimmed = trimmedWhitespaceAndNewlines(name);
  if (trimmed.empty()) return;
  auto updated = updateSaved(id, [&](VirtualDisplayConfiguration& saved) {
    if (saved.name == trimmed) return false;
    saved.name = trimmed;
    return true;
  });
  if (updated) restart(*updated);
}

void VirtualDisplayManager::setRefreshRate(const Uuid& id, double rate) {
  auto updated = updateSaved(id, [&](VirtualDisplayConfiguration& saved) {
    if (saved.refreshRate == rate) return false;
    saved.refreshRate = rate;
    return true;
  });
  if (updated) restart(*updated);
}

// Applies a changed configuration by taking the live display down and activating it again. The
// copy passed in may hold an older position than the one deactivate saves on the way, which is why
// restorePosition looks at the saved configuration first.
void VirtualDisplayManager::restart(const VirtualDisplayConfiguration& configuration) {
  if (!isActive(configuration.id)) return;
  lastError.set(std::nullopt);
  auto operation = [](VirtualDisplayManager& self,
                      VirtualDisplayConfiguration changed) -> Task<Expected<void, DisplayFailure>> {
    // Kept apart from changed, which is moved into the activation while the id is still needed to
    // clear the mark.
    const Uuid id = changed.id;
    self.markRestarting(id, true);
    co_await self.deactivate(id, true);
    auto activated = co_await self.activation(std::move(changed), false, false);
    // Cleared whether the activation succeeded or failed, so a failed restart does not leave the
    // display shown as starting.
    self.markRestarting(id, false);
    co_return activated;
  };
  startTask(performReporting(configuration.name, operation(*this, configuration)), "restart display");
}

Task<void> VirtualDisplayManager::remove(Uuid id) {
  co_await deactivate(id, true);
  // Read only after the wait: deactivate may have saved a new position, and other commands may
  // have changed the list meanwhile.
  auto list = configurations_.get();
  std::erase_if(list, [&](const auto& c) { return c.id == id; });
  storeConfigurations(std::move(list));
}

Task<void> VirtualDisplayManager::tearDownAllDisplays() {
  // A copy, because each deactivate removes its entry from displays_ while this loop is running.
  auto live = displays_.get();
  for (const auto& display : live) co_await deactivate(display.id(), true);
}

Task<void> VirtualDisplayManager::removeAll() {
  co_await tearDownAllDisplays();
  configurations_.assign({});
  store_.save({});
}

Task<void> VirtualDisplayManager::restoreSavedDisplays() {
  // Walks a snapshot, as the saved list can change during each activation. A display brought up by
  // other means in the meantime is skipped.
  auto saved = configurations_.get();
  for (const auto& configuration : saved) {
    if (isActive(configuration.id)) continue;
    auto result = co_await activate(configuration, false);
    if (!result) reportFailure(configuration.name, result.error());
  }
}

// Activation and deactivation.

Task<VirtualDisplayManager::Activation> VirtualDisplayManager::activate(VirtualDisplayConfiguration configuration,
                                                                        bool isNew) {
  // Two requests for one display before the first has run (two reactivations, a reactivation during a
  // restart) must not make two live displays of one configuration.
  if (activating_.get().contains(configuration.id) || isActive(configuration.id))
    co_return Activation(std::optional<ActiveDisplay>());
  // Copied before the configuration is moved into activateSteps. There is no co_await between the
  // check above and the insertion below, so two activations of one id cannot both get past the
  // check.
  Uuid id = configuration.id;
  auto activating = activating_.get();
  activating.insert(id);
  activating_.set(std::move(activating));
  auto result = co_await activateSteps(std::move(configuration), isNew);
  // Read again, as other displays may have entered or left the set during the wait. The id has to
  // be out before followModeSizes runs, which passes over displays still being activated.
  activating = activating_.get();
  activating.erase(id);
  activating_.set(std::move(activating));
  // Its mode may have been changed meanwhile.
  if (result) followModeSizes();
  co_return result;
}

Task<VirtualDisplayManager::Activation> VirtualDisplayManager::activateSteps(VirtualDisplayConfiguration copy,
                                                                             bool isNew) {
  // A display that is already saved keeps its slot, and with it the product and serial number
  // derived from size, density and slot; only an unsaved one looks for a free slot.
  if (!configuration(copy.id)) copy.slot = freeSlot(copy);

  auto descriptor = copy.makeDescriptor();
  if (!descriptor) co_return Unexpected(DisplayFailure{VirtualDisplayError::sizeNotAvailable});
  JXVirtualDisplayError bridgeError;
  auto handle = bridge_.createDisplayWithDescriptor(*descriptor, &bridgeError);
  if (!handle) co_return Unexpected(DisplayFailure{bridgeError});

  Uuid id = copy.id;
  // The handler holds the manager weakly: the manager owns the handle through the live list, and a
  // strong pointer back would keep both alive for good.
  handle->setTerminationHandler([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->startTask(self->handleTermination(id), "display termination");
  });
  ActiveDisplay active{copy, handle};
  auto live = displays_.get();
  live.push_back(active);
  // Listed before it is online, so that deactivate can find it if bringing it up fails and
  // handleTermination if the server removes it early.
  displays_.set(std::move(live));

  auto ready = co_await bringOnline(active, isNew);
  if (!ready) {
    // The position is not remembered, so a failed start cannot overwrite the place saved from an
    // earlier run.
    co_await deactivate(id, false);
    co_return Unexpected(ready.error());
  }
  // Checked after the wait, so the display is appended only if no entry with its id exists. What
  // gets saved is the copy with the slot chosen above.
  if (!configuration(id)) {
    auto list = configurations_.get();
    list.push_back(copy);
    storeConfigurations(std::move(list));
  }
  startScreenObserver();
  co_return Activation(std::optional<ActiveDisplay>(active));
}

Task<Expected<void, DisplayFailure>> VirtualDisplayManager::bringOnline(ActiveDisplay active, bool isNew) {
  const auto& configuration = active.configuration;
  DisplayId number = active.handle->displayID();
  // The order matters: the mode can be set only on an output that is there, and the position has
  // to be worked out from the final width.
  if (auto online = co_await waitUntilOnline(number); !online) co_return online;
  if (!configuration.hiDPI && configuration.width == 3840) {
    // Such a display comes up in a 3841-wide mode listed before its 3840 mode.
    if (auto exact = co_await switchToExactWidth(active); !exact) co_return exact;
  }
  if (isNew) {
    auto placed = arrangement_.placeDisplay(number, configuration.placement, arrangement_.onlineDisplays());
    if (!placed) co_return Unexpected(DisplayFailure{placed.error()});
  } else {
    // Unlike the placement of a new display, this cannot fail the activation; a display that
    // cannot go back simply stays where it came up.
    restorePosition(active);
  }
  co_return Expected<void, DisplayFailure>();
}

Task<Expected<void, DisplayFailure>> VirtualDisplayManager::activation(VirtualDisplayConfiguration configuration,
                                                                       bool isNew, bool customSize) {
  auto result = co_await activate(std::move(configuration), isNew);
  if (result) co_return Expected<void, DisplayFailure>();
  DisplayFailure error = result.error();
  // Only the timeout is reworded for a custom size; bridge and arrangement errors and an
  // interrupted pause pass unchanged. An activation that found the id already live or starting
  // counts as success.
  if (customSize && error == DisplayFailure{VirtualDisplayError::didNotComeOnline})
    error = DisplayFailure{VirtualDisplayError::sizeNotAvailable};
  co_return Unexpected(std::move(error));
}

Task<void> VirtualDisplayManager::deactivate(Uuid id, bool rememberPosition) {
  auto live = activeDisplay(id);
  if (!live) co_return;
  // Has to come first, since the position can be read only while the display is still online.
  if (rememberPosition) this->rememberPosition(*live);
  // The hook is copied into this coroutine, so replacing it during the wait does not destroy the
  // one that is running. The display is still valid and listed as live until the hook has
  // finished.
  if (auto hook = onDisconnect_.get()) co_await hook(id);
  DisplayId number = live->handle->displayID();
  live->handle->invalidate();
  removeLive(id);
  // Waits up to about 3 s for the number to leave the online list, so that a restart does not
  // begin while the old output is still there. Running out of checks is not an error; the caller
  // carries on.
  for (int check = 0; check < kLeaveChecks; ++check) {
    auto online = arrangement_.onlineDisplays();
    if (std::find(online.begin(), online.end(), number) == online.end()) break;
    co_await pause();  // an interrupted pause only ends this wait sooner
  }
}

Task<void> VirtualDisplayManager::handleTermination(Uuid id) {
  // A notice that arrives after deactivate has dropped the entry, for instance one following our
  // own invalidate, ends here.
  if (!isActive(id)) co_return;
  log_->info("the system removed display {}", id.string());
  co_await deactivate(id, true);
}

// Returns the lowest slot that no other saved display of the same size and density uses and whose
// identity no active display carries. With slots 1 and 3 saved and an active display holding the
// identity of slot 2, it tries 2, finds it taken, passes over 3 and returns 4.
std::int64_t VirtualDisplayManager::freeSlot(const VirtualDisplayConfiguration& configuration) const {
  std::set<std::int64_t> used;
  for (const auto& saved : configurations())
    if (saved.id != configuration.id && saved.width == configuration.width && saved.height == configuration.height &&
        saved.hiDPI == configuration.hiDPI)
      used.insert(saved.slot);
  auto active = displayServices_.activeDisplays();
  if (active.size() > DisplayArrangement::kMaxOnlineDisplays) active.resize(DisplayArrangement::kMaxOnlineDisplays);
  std::int64_t slot = 1;
  for (;;) {
    while (used.contains(slot)) ++slot;
    auto candidate = configuration;
    candidate.slot = slot;
    auto identity = candidate.displayIdentity();
    // Compares the derived numbers rather than sizes, so a display of another size whose hash
    // happens to be the same also counts as taken.
    bool taken = std::any_of(active.begin(), active.end(), [&](const DisplayInfo& display) {
      return display.identity.vendor == kVirtualDisplayVendorID && display.identity.product == identity.productNumber &&
             display.identity.serial == identity.serialNumber;
    });
    if (!taken) return slot;
    ++slot;
  }
}

std::string VirtualDisplayManager::defaultName() const {
  std::set<std::string> names;
  for (const auto& saved : configurations()) names.insert(saved.name);
  // Starts at the count plus one and only goes up, so gaps are not filled: with "Virtual Display
  // 1" and "Virtual Display 3" saved, n starts at 3, which is taken, and the result is "Virtual
  // Display 4".
  auto n = configurations().size() + 1;
  while (names.contains(fmt::format("Virtual Display {}", n))) ++n;
  return fmt::format("Virtual Display {}", n);
}

Task<Expected<void, DisplayFailure>> VirtualDisplayManager::waitUntilOnline(DisplayId display) {
  for (int check = 0; check < kOnlineChecks; ++check) {
    auto online = arrangement_.onlineDisplays();
    // Being listed is not enough: the display also needs non-empty bounds, because the later steps
    // compute positions from them. The check comes before the pause, so a display that is already
    // up costs no wait.
    if (std::find(online.begin(), online.end(), display) != online.end() && !arrangement_.bounds(display).isEmpty())
      co_return Expected<void, DisplayFailure>();
    if (auto interrupted = co_await pause()) co_return Unexpected(DisplayFailure{interrupted});
  }
  co_return Unexpected(DisplayFailure{VirtualDisplayError::didNotComeOnline});
}

Task<Expected<void, DisplayFailure>> VirtualDisplayManager::switchToExactWidth(ActiveDisplay display) {
  DisplayId number = display.handle->displayID();
  const auto& configuration = display.configuration;
  auto switched = arrangement_.setMode(number, configuration.width, configuration.height, configuration.refreshRate);
  if (!switched) co_return Unexpected(DisplayFailure{switched.error()});
  for (int check = 0; check < kExactWidthChecks; ++check) {
    // A successful setMode is not taken as proof; the width is polled for up to about 3 s. A
    // timeout is reported as didNotComeOnline, which activation turns into sizeNotAvailable for a
    // custom size.
    if (arrangement_.bounds(number).width == configuration.width) co_return Expected<void, DisplayFailure>();
    if (auto interrupted = co_await pause()) co_return Unexpected(DisplayFailure{interrupted});
  }
  co_return Unexpected(DisplayFailure{VirtualDisplayError::didNotComeOnline});
}

// Reporting.

Task<void> VirtualDisplayManager::performReporting(std::string label, Task<Expected<void, DisplayFailure>> operation) {
  // The failure ends here as a message, so the task around it finishes normally and no caller has
  // to handle an error.
  auto result = co_await std::move(operation);
  if (!result) reportFailure(label, result.error());
}

void VirtualDisplayManager::reportFailure(const std::string& label, const DisplayFailure& error) {
  auto description = error.localizedDescription();
  lastError.set(label + ": " + description);
  log_->error("{}: {}", label, description);
}

// Positions and the main-display guard.

void VirtualDisplayManager::move(DisplayId display, const std::string& name, DisplayArrangement::Point origin) {
  auto active = displayServices_.activeDisplays();
  if (active.size() > DisplayArrangement::kMaxOnlineDisplays) active.resize(DisplayArrangement::kMaxOnlineDisplays);
  const DisplayInfo* moved = findDisplay(active, display);
  // A display that is not found counts as standing at the origin, so moving it to (0, 0) does
  // nothing.
  DisplayRect current = moved ? moved->bounds : DisplayRect{};
  auto currentX = static_cast<double>(current.x), currentY = static_cast<double>(current.y);
  if (origin.x == currentX && origin.y == currentY) return;

  std::map<DisplayId, DisplayArrangement::Point> origins;
  if (moved && moved->isMain) {
    // The main display stays at the global origin; everything else moves the other way.
    double dx = origin.x - currentX, dy = origin.y - currentY;
    // If the main display at (0, 0) is dropped at (100, 0), dx is 100 and a neighbour at (1920, 0)
    // goes to (1820, 0): the same relative layout with the main display unmoved. Mirrors are left
    // out, as they have no place of their own.
    for (const auto& other : active) {
      if (other.id == display || other.mirrorOf != 0) continue;
      origins[other.id] = {static_cast<double>(other.bounds.x) - dx, static_cast<double>(other.bounds.y) - dy};
    }
  } else {
    origins[display] = origin;
  }

  lastError.set(std::nullopt);
  if (auto applied = arrangement_.applyOrigins(origins, true); !applied) {
    reportFailure("Moving " + name, DisplayFailure{applied.error()});
    return;
  }
  // Saved only after the layout was applied. Moving the main display can shift several virtual
  // ones, so each live display found in origins is saved, not just the one dropped.
  for (const auto& live : displays()) {
    auto entry = origins.find(live.handle->displayID());
    if (entry != origins.end()) savePosition(live.id(), entry->second);
  }
}

void VirtualDisplayManager::savePosition(const Uuid& id, DisplayArrangement::Point point) {
  // Rounded before the comparison, so a fraction such as 99.5 against a saved 100 does not cause
  // another write. For a display not saved yet, updateSaved does nothing.
  auto position = VirtualDisplayConfiguration::Position::fromPoint(point.x, point.y);
  updateSaved(id, [&](VirtualDisplayConfiguration& saved) {
    if (saved.lastPosition == position) return false;
    saved.lastPosition = position;
    return true;
  });
}

void VirtualDisplayManager::rememberPosition(const ActiveDisplay& display) {
  auto online = arrangement_.onlineDisplays();
  DisplayId number = display.handle->displayID();
  if (std::find(online.begin(), online.end(), number) == online.end()) return;
  auto info = arrangement_.display(number);
  // A mirror or an empty rectangle says nothing about where the user put the display, so the
  // position saved earlier stays.
  if (!info || info->mirrorOf != 0 || info->bounds.isEmpty()) return;
  savePosition(display.id(), {static_cast<double>(info->bounds.x), static_cast<double>(info->bounds.y)});
}

void VirtualDisplayManager::restorePosition(const ActiveDisplay& display) {
  auto saved = configuration(display.id());
  // The saved configuration wins over the activated copy, which may date from before the last
  // position was written.
  auto place = saved && saved->lastPosition ? saved->lastPosition : display.configuration.lastPosition;
  if (!place) return;
  DisplayId number = display.handle->displayID();
  DisplayRect current = arrangement_.bounds(number);
  if (current.x == place->x && current.y == place->y) return;
  std::vector<DisplayRect> others;
  for (DisplayId other : arrangement_.onlineDisplays())
    if (other != number) others.push_back(arrangement_.bounds(other));
  // Combines the old place with the current size, so a position that fitted the display at another
  // size is tested again.
  DisplayRect wanted{place->x, place->y, current.width, current.height};
  // A place that overlaps another display or touches none stays unused: the display stays where it came up.
  if (!DisplayArrangement::isValidPosition(wanted, others)) return;
  DisplayArrangement::Point origin{static_cast<double>(place->x), static_cast<double>(place->y)};
  if (auto applied = arrangement_.applyOrigins({{number, origin}}, false); !applied)
    log_->error("{} could not go back where it was: {}", display.configuration.name, applied.error().description());
}

void VirtualDisplayManager::startScreenObserver() {
  // One subscription serves the whole manager; later activations return here.
  if (screenObserver_) return;
  screenObserver_ = displayServices_.observeChanges([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // The main-display role is settled first, so that the sizes are then read from the layout it
      // leaves.
      self->keepMainDisplayPhysical();
      self->followModeSizes();
    }
  });
}

void VirtualDisplayManager::followModeSizes() {
  auto live = displays_.get();
  const auto online = displayServices_.activeDisplays();
  bool changed = false;
  for (auto& display : live) {
    // An activation sets the mode itself (3840-wide displays come up in a wider mode first).
    if (!display.handle || activating_.get().contains(display.id())) continue;
    const DisplayInfo* info = findDisplay(online, display.handle->displayID());
    if (!info) continue;
    // The bounds are what a capture grabs; a hiDPI display has two pixels to a point.
    const std::int64_t pixelsPerPoint = display.configuration.hiDPI ? 2 : 1;
    // A hiDPI display configured as 1920 by 1080 has bounds of 3840 by 2160, which divide back to
    // the configured size and leave modeSize empty. Bounds of 2560 by 1440 would give 1280 by 720.
    // Going back to the configured size clears modeSize again.
    const ActiveDisplay::Size now{info->bounds.width / pixelsPerPoint, info->bounds.height / pixelsPerPoint};
    std::optional<ActiveDisplay::Size> modeSize;
    if (now != ActiveDisplay::Size{display.configuration.width, display.configuration.height}) modeSize = now;
    if (display.modeSize == modeSize) continue;
    log_->info("display {} is now {}x{}", log::priv(display.configuration.name), now.width, now.height);
    display.modeSize = modeSize;
    changed = true;
  }
  // Set only on a real difference, so screen changes that leave the sizes alone do not store a new
  // list.
  if (changed) displays_.set(std::move(live));
}

void VirtualDisplayManager::keepMainDisplayPhysical() {
  std::set<DisplayId> virtualDisplays;
  for (const auto& live : displays()) virtualDisplays.insert(live.handle->displayID());
  // Ends the usual case early, and also the repeated call when the changes made below set off the
  // observer again: by then a physical display is main.
  if (!virtualDisplays.contains(arrangement_.mainDisplayID())) return;
  auto online = arrangement_.onlineDisplays();
  std::vector<DisplayInfo> physical;
  for (DisplayId id : online) {
    if (virtualDisplays.contains(id)) continue;
    if (auto info = arrangement_.display(id)) physical.push_back(*info);
  }
  // With no physical display online there is nothing to hand the role to, so a virtual one keeps
  // it.
  if (physical.empty()) return;
  // A built-in panel is preferred; otherwise the first physical display in online order is taken.
  auto builtin = std::find_if(physical.begin(), physical.end(), [](const DisplayInfo& d) { return d.isBuiltin; });
  DisplayId target = builtin != physical.end() ? builtin->id : physical.front().id;
  if (auto made = arrangement_.makeMain(target); !made) {
    reportFailure(std::string(kMainDisplayLabel), DisplayFailure{made.error()});
    return;
  }
  // Making another display main shifts the layout, so each live virtual display is put back on the
  // side its placement names. The first failure is reported and ends the loop.
  for (const auto& live : displays()) {
    auto placed = arrangement_.placeDisplay(live.handle->displayID(), live.configuration.placement, online);
    if (!placed) {
      reportFailure(std::string(kMainDisplayLabel), DisplayFailure{placed.error()});
      return;
    }
  }
}

}  // namespace jx
