/*
 * Plays an X server's outputs in memory: modes, positions, the primary and the screen size sit in
 * one shared State that the virtual outputs hold too. Layout changes from configure, switchOn and
 * release are planned by planConfiguration and then go through State::apply, which does all its
 * refusing before it writes. The methods that stand for outside events edit the records directly.
 * Notices are posted to the main actor rather than sent at once, so a test has to let its executor
 * run before terminations and observers are called.
 */
#include "fakes/FakeDisplays.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include <boost/asio/post.hpp>

namespace jx::test {

namespace {
constexpr DisplayId kFirstOutputId = 0x4e;  // where the dummy driver's outputs start
}

struct FakeDisplays::State : std::enable_shared_from_this<State> {
  // A claim begins with its output still off. Only a switched-on claim can be terminated, and the
  // terminated flag keeps its callback from running twice.
  struct Claim {
    bool switchedOn = false;
    bool terminated = false;
    std::function<void()> onTerminated;
  };

  explicit State(MainActor& actor) : mainActor(actor) {}

  MainActor& mainActor;
  bool answers = true;
  bool connectionLost = false;
  std::vector<OutputRecord> outputs;
  DisplayId primary = 0;
  std::map<DisplayId, Claim> claims;
  std::int64_t screenWidth = 0, screenHeight = 0;
  std::int64_t limitWidth = kMaxScreenSide, limitHeight = kMaxScreenSide;
  // Armed for one refusal: it stays set until a call to apply reaches that step, or is refused for
  // the screen limit.
  std::optional<std::pair<ConfigurationStep, int>> failNext;
  int configurations = 0;
  std::optional<DisplayConfiguration> last;
  std::uint32_t nextModeId = 0x200;
  // Starts past the sixteen dummy outputs, at 0x5e, so added screens never share an id with them.
  DisplayId nextOutputId = kFirstOutputId + 16;
  bool changePending = false;
  bool holdOffline = false;
  // Mode requests and the hiDPI flag of outputs whose switch-on is being held back.
  std::map<DisplayId, std::pair<std::vector<VirtualModeRequest>, bool>> held;
  std::vector<std::weak_ptr<std::function<void()>>> observers;

  bool usable() const { return answers && !connectionLost; }

  // The pointer leads into the vector, so it must not be kept across adding or removing outputs.
  OutputRecord* output(DisplayId id) {
    for (auto& record : outputs)
      if (record.id == id) return &record;
    return nullptr;
  }

  // Several changes before the executor runs give one notice. The posted handler holds only a weak
  // reference, so it does nothing once the state is gone.
  void changed() {
    if (changePending) return;
    changePending = true;
    asio::post(mainActor.executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->handleChange();
    });
  }

  void handleChange() {
    // Cleared before any callback runs, so a change made by a callback posts a further notice.
    changePending = false;
    // Callbacks are collected first and called after the loop, because one may release its output
    // and so erase from the map being walked.
    std::vector<std::function<void()>> terminations;
    for (auto& [id, claim] : claims) {
      // A claim that was never switched on has no bounds yet, which must not count as a loss.
      if (!claim.switchedOn || claim.terminated) continue;
      OutputRecord* record = output(id);
      if (!connectionLost && record && record->rootBounds) continue;
      claim.terminated = true;
      if (claim.onTerminated) terminations.push_back(claim.onTerminated);
    }
    for (auto& terminated : terminations) terminated();
    std::erase_if(observers, [](const auto& weak) { return weak.expired(); });
    // Walks a copy, since an observer may subscribe another and make the vector reallocate.
    auto copy = observers;
    for (const auto& weak : copy)
      if (auto observer = weak.lock()) (*observer)();
  }

  bool refuses(ConfigurationStep step) const { return failNext && failNext->first == step; }

  // Carries out a plan whole or not at all: every refusal comes before the first write. Each
  // placement must name an existing output, and `steps` says which step a failure on that output
  // is reported as.
  Expected<void, ConfigurationFailure> apply(const LayoutPlan& plan,
                                             const std::map<DisplayId, ConfigurationStep>& steps) {
    // The code is passed by value, so it survives the reset of failNext here.
    auto refuse = [&](ConfigurationStep step, DisplayId display, int code, std::string message) {
      failNext.reset();
      return Unexpected(ConfigurationFailure{step, display, code, std::move(message)});
    };
    if (refuses(ConfigurationStep::begin)) return refuse(ConfigurationStep::begin, 0, failNext->second, "refused");
    // Compares the larger of the old and new sizes with the limit: under a 1920 wide limit, a 3840
    // wide screen cannot even be changed to 1920.
    if (std::max(plan.screenWidth, screenWidth) > limitWidth || std::max(plan.screenHeight, screenHeight) > limitHeight)
      return refuse(ConfigurationStep::complete, 0, kBadMatch,
                    fmt::format("the server refused a {}x{} screen", plan.screenWidth, plan.screenHeight));
    for (const auto& placement : plan.placements) {
      const OutputRecord* record = output(placement.id);
      // Only an output that gets switched on, moved or given another mode can trip the armed
      // failure; an unchanged one leaves it waiting.
      bool moves = !record->rootBounds || record->rootBounds->origin() != placement.rootBounds.origin() ||
                   record->currentModeId != placement.modeId;
      auto step = steps.count(placement.id) ? steps.at(placement.id) : ConfigurationStep::origin;
      if (moves && refuses(step)) return refuse(step, placement.id, failNext->second, "refused");
    }
    if (refuses(ConfigurationStep::complete)) return refuse(ConfigurationStep::complete, 0, failNext->second, "refused");
    if (plan.primary != primary && refuses(ConfigurationStep::primary))
      return refuse(ConfigurationStep::primary, plan.primary, failNext->second, "refused");

    for (const auto& placement : plan.placements) {
      OutputRecord* record = output(placement.id);
      record->rootBounds = placement.rootBounds;
      record->currentModeId = placement.modeId;
    }
    // A plan with no width leaves the screen size as it was.
    if (plan.screenWidth > 0) {
      screenWidth = plan.screenWidth;
      screenHeight = plan.screenHeight;
    }
    primary = plan.primary;
    changed();
    return {};
  }

  // Plans the layout again with nothing requested. The armed failure is set aside meanwhile, so
  // this internal pass does not use up the one a test meant for its own call.
  void normalize() {
    if (auto plan = planConfiguration(outputs, primary, {})) {
      auto failing = failNext;
      failNext.reset();
      (void)apply(*plan, {});
      failNext = failing;
    }
  }

  // Gives a claimed output its modes and turns it on in the first one. The layout is tried on a
  // copy, so a request that cannot be planned leaves the record untouched.
  Expected<void, VirtualOutputFailure> switchOn(DisplayId id, const std::vector<VirtualModeRequest>& requests,
                                                bool hiDPI) {
    auto claim = claims.find(id);
    if (claim == claims.end() || claim->second.switchedOn)
      return Unexpected(VirtualOutputFailure{"the output is not waiting for its modes"});
    if (requests.empty()) return Unexpected(VirtualOutputFailure{"a display needs at least one mode"});
    if (!usable()) return Unexpected(VirtualOutputFailure{"no X display answers"});
    // Reports success though the output stays off and its claim is not marked as switched on; a
    // repeated call replaces the held request.
    if (holdOffline) {
      held[id] = {requests, hiDPI};
      return {};
    }
    OutputRecord* record = output(id);
    std::vector<DisplayMode> added;
    for (const auto& request : requests) {
      // Checked before the doubling below, which therefore cannot overflow.
      if (request.width > static_cast<std::uint64_t>(kMaxScreenSide) ||
          request.height > static_cast<std::uint64_t>(kMaxScreenSide))
        return Unexpected(VirtualOutputFailure{"larger than X allows"});
      // With hiDPI, a 1280x720 request becomes a mode of 2560x1440 pixels.
      std::uint64_t width = hiDPI ? request.width * 2 : request.width;
      std::uint64_t height = hiDPI ? request.height * 2 : request.height;
      auto timings = reducedBlankingTimings(width, height, request.refreshRate);
      if (!timings) return Unexpected(VirtualOutputFailure{timings.error()});
      DisplayMode mode;
      mode.name = virtualModeName(record->outputName, width, height, request.refreshRate);
      // Requests that come out with the same name yield one mode, the first. The first request is
      // always kept, so added.front() below exists.
      if (std::any_of(added.begin(), added.end(), [&](const DisplayMode& m) { return m.name == mode.name; })) continue;
      mode.id = nextModeId++;
      mode.width = mode.pixelWidth = static_cast<std::int64_t>(width);
      mode.height = mode.pixelHeight = static_cast<std::int64_t>(height);
      mode.refreshRate = refreshRateOf(timings->dotClock, timings->htotal, timings->vtotal);
      added.push_back(mode);
    }
    auto trial = outputs;
    for (auto& candidate : trial) {
      if (candidate.id != id) continue;
      auto origin = placeRightOfAll(outputs, primary);
      candidate.modes.insert(candidate.modes.end(), added.begin(), added.end());
      candidate.rootBounds = DisplayRect{origin.x, origin.y, added.front().pixelWidth, added.front().pixelHeight};
      candidate.currentModeId = added.front().id;
    }
    auto plan = planConfiguration(trial, primary, {});
    if (!plan) return Unexpected(VirtualOutputFailure{plan.error().message});
    // The modes go on the record before apply makes one of them current, and are taken off again
    // if it refuses.
    auto modesBefore = record->modes;
    record->modes.insert(record->modes.end(), added.begin(), added.end());
    if (auto applied = apply(*plan, {}); !applied) {
      record->modes = modesBefore;
      return Unexpected(VirtualOutputFailure{applied.error().message});
    }
    // From here on, losing its bounds terminates the claim. The notice apply posted runs later, so
    // it already sees this flag.
    claim->second.switchedOn = true;
    return {};
  }

  // Gives an output back as a spare. The claim is erased first, so switching off here is not
  // reported as a termination, and a second release returns early. Dropping the held request keeps
  // a later end of holding from turning the output on.
  void release(DisplayId id) {
    held.erase(id);
    if (!claims.erase(id) || !usable()) return;
    OutputRecord* record = output(id);
    record->rootBounds.reset();
    record->currentModeId = 0;
    std::string prefix = virtualModePrefix(record->outputName);
    // Modes without the virtual prefix stay on the output.
    std::erase_if(record->modes, [&](const DisplayMode& mode) { return mode.name.starts_with(prefix); });
    record->name.clear();
    record->identity = {};
    record->isVirtual = false;
    normalize();
    // Needed when normalize finds no plan and posts nothing; otherwise the pending flag merges
    // both notices.
    changed();
  }
};

// Sets up outputs DUMMY0 to DUMMY15 with ids 0x4e to 0x5d. Only the first has a mode and bounds;
// the rest are off.
FakeDisplays::FakeDisplays(MainActor& mainActor) : state_(std::make_shared<State>(mainActor)) {
  for (int n = 0; n <= 15; ++n) {
    OutputRecord record;
    record.id = kFirstOutputId + static_cast<DisplayId>(n);
    record.outputName = "DUMMY" + std::to_string(n);
    state_->outputs.push_back(record);
  }
  DisplayMode mode{state_->nextModeId++, "1920x1080", 1920, 1080, 1920, 1080, 60};
  state_->outputs[0].modes.push_back(mode);
  state_->outputs[0].rootBounds = DisplayRect{0, 0, 1920, 1080};
  state_->outputs[0].currentModeId = mode.id;
  state_->primary = kFirstOutputId;
  state_->screenWidth = 1920;
  state_->screenHeight = 1080;
}

FakeDisplays::~FakeDisplays() = default;

bool FakeDisplays::isAvailable() {
  if (!state_->usable()) return false;
  return std::any_of(state_->outputs.begin(), state_->outputs.end(), [&](const OutputRecord& record) {
    // Both tests are needed: a claimed output has no bounds either until it is switched on.
    return isSpareOutputName(record.outputName) && !record.rootBounds && !state_->claims.count(record.id);
  });
}

std::vector<DisplayInfo> FakeDisplays::activeDisplays() {
  if (!state_->usable()) return {};
  return describeDisplays(state_->outputs, state_->primary);
}

std::vector<DisplayMode> FakeDisplays::modes(DisplayId display) {
  const OutputRecord* record = state_->usable() ? state_->output(display) : nullptr;
  return record ? record->modes : std::vector<DisplayMode>{};
}

Expected<void, ConfigurationFailure> FakeDisplays::configure(const DisplayConfiguration& configuration) {
  // Counted and recorded before any check, so refused configurations show up too.
  ++state_->configurations;
  state_->last = configuration;
  if (!state_->usable()) return Unexpected(ConfigurationFailure{ConfigurationStep::begin, 0, -1, "no X display answers"});
  auto plan = planConfiguration(state_->outputs, state_->primary, configuration);
  if (!plan) return Unexpected(plan.error());
  return state_->apply(*plan, stepsOf(configuration));
}

// The state keeps only a weak pointer to the callback; handleChange drops the entry once the token
// is gone.
Subscription FakeDisplays::observeChanges(std::function<void()> changed) {
  auto token = std::make_shared<std::function<void()>>(std::move(changed));
  state_->observers.push_back(token);
  return Subscription(token);
}

Expected<std::unique_ptr<VirtualOutput>, VirtualOutputFailure> FakeDisplays::createVirtualOutput(
    const VirtualOutputDescription& description, std::function<void()> terminated) {
  if (!state_->usable()) return Unexpected(VirtualOutputFailure{"no X display answers"});
  for (auto& record : state_->outputs) {
    // Takes the first free spare in list order. It stays off, with a claim, until switchOn
    // succeeds.
    if (!isSpareOutputName(record.outputName) || record.rootBounds || state_->claims.count(record.id)) continue;
    record.name = description.name;
    record.identity = description.identity;
    record.isVirtual = true;
    state_->claims[record.id] = State::Claim{false, false, std::move(terminated)};
    state_->changed();
    return std::unique_ptr<VirtualOutput>(std::make_unique<BackedVirtualOutput<State>>(state_, record.id));
  }
  return Unexpected(VirtualOutputFailure{"every spare output is taken"});
}

// Adds a screen that is already on, without planning, so neither the screen limit nor an armed
// failure applies. The screen only grows: 1280 wide at x 1920 makes it 3200 wide.
DisplayId FakeDisplays::addScreen(const std::string& outputName, DisplayRect rootBounds, double refreshRate,
                                  DisplayIdentity identity, std::vector<std::uint8_t> edid) {
  OutputRecord record;
  record.id = state_->nextOutputId++;
  record.outputName = outputName;
  record.identity = identity;
  record.edid = std::move(edid);
  DisplayMode mode{state_->nextModeId++, fmt::format("{}x{}", rootBounds.width, rootBounds.height),
                   rootBounds.width, rootBounds.height, rootBounds.width, rootBounds.height, refreshRate};
  record.modes.push_back(mode);
  record.rootBounds = rootBounds;
  record.currentModeId = mode.id;
  state_->outputs.push_back(record);
  state_->screenWidth = std::max(state_->screenWidth, rootBounds.maxX());
  state_->screenHeight = std::max(state_->screenHeight, rootBounds.maxY());
  state_->changed();
  return record.id;
}

// The mode is offered but not made current, and no notice is posted. The display must exist.
std::uint32_t FakeDisplays::addMode(DisplayId display, std::int64_t width, std::int64_t height, double refreshRate) {
  DisplayMode mode{state_->nextModeId++, fmt::format("{}x{}", width, height), width, height, width, height,
                   refreshRate};
  state_->output(display)->modes.push_back(mode);
  return mode.id;
}

// Posts no notice, so claims and observers do not hear of it, unlike loseConnection.
void FakeDisplays::setServerAnswers(bool answers) { state_->answers = answers; }

void FakeDisplays::setSpareOutputCount(int count) {
  std::erase_if(state_->outputs, [&](const OutputRecord& record) {
    // The number follows the five letters of DUMMY: with a count of 2, DUMMY3 gives 3 and is
    // removed.
    return isSpareOutputName(record.outputName) && std::stoi(record.outputName.substr(5)) > count;
  });
}

void FakeDisplays::setScreenLimit(std::int64_t width, std::int64_t height) {
  state_->limitWidth = width;
  state_->limitHeight = height;
}

void FakeDisplays::holdVirtualOutputsOffline(bool hold) {
  // Must change before the loop below, or switchOn would hold the same requests again.
  state_->holdOffline = hold;
  if (hold) return;
  auto waiting = std::move(state_->held);
  state_->held.clear();
  for (const auto& [id, modes] : waiting) (void)state_->switchOn(id, modes.first, modes.second);
}

void FakeDisplays::failNextAt(ConfigurationStep step, int code) { state_->failNext = std::pair{step, code}; }

// Leaves the claim in place, so the posted notice finds it without bounds and calls its
// termination callback. Modes and the primary stay as they were.
void FakeDisplays::switchOffFromOutside(DisplayId display) {
  OutputRecord* record = state_->output(display);
  if (!record || !record->rootBounds) return;
  record->rootBounds.reset();
  record->currentModeId = 0;
  // Like xrandr: the screen shrinks to what is left, nothing else moves.
  state_->screenWidth = state_->screenHeight = 0;
  for (const auto& output : state_->outputs) {
    if (!output.rootBounds) continue;
    state_->screenWidth = std::max(state_->screenWidth, output.rootBounds->maxX());
    state_->screenHeight = std::max(state_->screenHeight, output.rootBounds->maxY());
  }
  state_->changed();
}

void FakeDisplays::setPrimaryFromOutside(DisplayId display) {
  state_->primary = display;
  state_->changed();
}

// Every switched-on claim is terminated at the next notice, even though the records keep their
// bounds.
void FakeDisplays::loseConnection() {
  state_->connectionLost = true;
  state_->changed();
}

int FakeDisplays::configurationCount() const { return state_->configurations; }
std::optional<DisplayConfiguration> FakeDisplays::lastConfiguration() const { return state_->last; }

// Goes by the mark set at claiming, so outputs not yet switched on are listed as well.
std::vector<std::string> FakeDisplays::claimedOutputs() const {
  std::vector<std::string> names;
  for (const auto& record : state_->outputs)
    if (record.isVirtual) names.push_back(record.outputName);
  return names;
}

std::int64_t FakeDisplays::screenWidth() const { return state_->screenWidth; }
std::int64_t FakeDisplays::screenHeight() const { return state_->screenHeight; }
DisplayId FakeDisplays::primary() const { return state_->primary; }

}  // namespace jx::test
