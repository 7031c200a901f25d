/*
 * Drives an X server through RandR: it lists displays, applies layouts, and turns spare outputs
 * into virtual displays. Requests follow one pattern: take the mutex, grab the server if something
 * will change, read a fresh snapshot, plan on it, then send the plan through apply, which undoes
 * its work on a refusal. A virtual display is claimed first, switched on once its modes are known,
 * and released at the end. Ownership is written on the output itself as a process id, so a later
 * process can clean up after one that ended. A second connection on its own thread listens for
 * changes and posts them to the main actor.
 */
#include "platform/x11/RandrDisplays.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/Log.h"
#include "platform/x11/DisplayLayout.h"
#include "platform/x11/RandrState.h"
#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

namespace {

// Tells whether a recorded owner still lives. A zombie counts as ended, since it will never
// release its output, although kill would still find it.
bool processRunning(std::int64_t pid) {
  // kill gives zero and negative ids another meaning (process groups), so they must not reach it;
  // a value beyond pid_t would be cut to some other process's id.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces and parentheses, so the
    // search runs from the end. In "42 (a) b) S 1" the last ")" is followed by a space and then
    // the state, S.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
  }
  // Reached when the stat file can't be opened. Signal 0 only tests for existence, and EPERM means
  // the process exists but belongs to another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Physical size at 96 dots per inch: 1920 pixels are 20 inches, so 508 mm; 1080 pixels give
// 285.75, rounded to 286.
std::int64_t millimetersOf(std::int64_t pixels) { return std::llround(static_cast<double>(pixels) * 25.4 / 96.0); }

// Leaves id and name_len at zero: plannedModes fills in the name length, and the id is known only
// once the server has the mode.
xcb_randr_mode_info_t modeInfoFrom(const ModeTimings& timings) {
  xcb_randr_mode_info_t info{};
  info.width = timings.width;
  info.height = timings.height;
  info.dot_clock = timings.dotClock;
  info.hsync_start = timings.hsyncStart;
  info.hsync_end = timings.hsyncEnd;
  info.htotal = timings.htotal;
  info.vsync_start = timings.vsyncStart;
  info.vsync_end = timings.vsyncEnd;
  info.vtotal = timings.vtotal;
  // Positive horizontal and negative vertical sync is how monitors recognise reduced-blanking
  // timings.
  info.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
  return info;
}

// Leaves out id and name length, which say nothing about the signal, so a mode read from the
// server can be compared with a planned one.
bool sameTimings(const xcb_randr_mode_info_t& a, const xcb_randr_mode_info_t& b) {
  return a.width == b.width && a.height == b.height && a.dot_clock == b.dot_clock && a.hsync_start == b.hsync_start &&
         a.hsync_end == b.hsync_end && a.htotal == b.htotal && a.vsync_start == b.vsync_start &&
         a.vsync_end == b.vsync_end && a.vtotal == b.vtotal && a.mode_flags == b.mode_flags;
}

// The spare output a new virtual display takes, or none.
const OutputRecord* chooseSpareOutput(const ServerState& state) {
  const OutputRecord* chosen = nullptr;
  for (const auto& output : state.outputs) {
    if (!isSpareOutputName(output.outputName) || output.rootBounds) continue;
    const auto& details = state.details.at(output.id);
    // An owner id left by a process that has ended doesn't block the output; claim clears such
    // leftovers before using it.
    if (details.ownerPid && processRunning(*details.ownerPid)) continue;
    // A display needs a CRTC to scan it out. Only one that drives no output will do, as taking a
    // busy one would switch off or change another display.
    bool crtcFree = std::any_of(details.possibleCrtcs.begin(), details.possibleCrtcs.end(), [&](auto crtc) {
      auto it = state.crtcs.find(crtc);
      return it != state.crtcs.end() && it->second.outputs.empty();
    });
    if (!crtcFree) continue;
    // An output the driver shows connected already goes first: a display on another one would leave that one
    // connected too once it is gone.
    if (details.connected) return &output;
    if (!chosen) chosen = &output;
  }
  return chosen;
}

// A virtual display's modes as X is to have them: each requested size (doubled for HiDPI) and rate with
// reduced-blanking timings, under a name of its own; a size named twice is made once.
struct PlannedMode {
  std::string name;
  xcb_randr_mode_info_t info;
};

Expected<std::vector<PlannedMode>, VirtualOutputFailure> plannedModes(const std::string& outputName,
                                                                      const std::vector<VirtualModeRequest>& requests,
                                                                      bool hiDPI) {
  std::vector<PlannedMode> planned;
  for (const auto& request : requests) {
    // The limit applies to the requested size, before any doubling; a final size that gets no
    // timings fails further down with the error of reducedBlankingTimings.
    if (request.width > static_cast<std::uint64_t>(kMaxScreenSide) ||
        request.height > static_cast<std::uint64_t>(kMaxScreenSide))
      return Unexpected(
          VirtualOutputFailure{fmt::format("{}x{} is larger than X allows", request.width, request.height)});
    // With HiDPI the mode has twice the pixels each way: a request for 1280x800 becomes a
    // 2560x1600 mode.
    std::uint64_t width = hiDPI ? request.width * 2 : request.width;
    std::uint64_t height = hiDPI ? request.height * 2 : request.height;
    auto timings = reducedBlankingTimings(width, height, request.refreshRate);
    if (!timings) return Unexpected(VirtualOutputFailure{timings.error()});
    std::string name = virtualModeName(outputName, width, height, request.refreshRate);
    // The name is built from output, final size and rate, so equal names mean the same request.
    // The first one keeps its place, which matters because switchOn starts the display in the
    // first mode.
    bool duplicate = std::any_of(planned.begin(), planned.end(), [&](const PlannedMode& p) { return p.name == name; });
    if (duplicate) continue;
    auto info = modeInfoFrom(*timings);
    // The protocol sends the name's text apart from this struct, so its length has to be given
    // here.
    info.name_len = static_cast<std::uint16_t>(name.size());
    planned.push_back({name, info});
  }
  return planned;
}

ConfigurationFailure failure(ConfigurationStep step, DisplayId display, int code, std::string message) {
  return ConfigurationFailure{step, display, code, std::move(message)};
}

}  // namespace

// Public methods take mutex_ themselves, while the private helpers that talk to the server expect
// it to be held; the mutex isn't recursive, so a public method must not call another that locks
// it. The watcher thread enters only through changeArrived and connectionEnded, which touch
// atomics and post. Shared ownership lets a posted handler find out that the object is gone.
class RandrDisplays::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(MainActor& mainActor, std::string displayName) : mainActor_(mainActor), displayName_(std::move(displayName)) {}

  void open();
  void sweepEndedOwners();

  bool isAvailable();
  std::vector<DisplayInfo> activeDisplays();
  std::vector<DisplayMode> modes(DisplayId display);
  Expected<void, ConfigurationFailure> configure(const DisplayConfiguration& configuration);
  Subscription observeChanges(std::function<void()> changed);
  Expected<DisplayId, VirtualOutputFailure> claim(const VirtualOutputDescription& description,
                                                  std::function<void()> terminated);
  Expected<void, VirtualOutputFailure> switchOn(DisplayId id, const std::vector<VirtualModeRequest>& modes,
                                                bool hiDPI);
  void release(DisplayId id);

  // The event thread's side: a change arrived, or the connection ended.
  void changeArrived();
  void connectionEnded();

  const std::string& displayName() const { return displayName_; }
  bool opened() const { return usable(); }
  xcb_window_t root() const { return root_; }

 private:
  // One claimed output, from claim until release erases it. switchedOn is set once its layout is
  // applied, and terminated once its loss has been noticed, so that the owner is told a single
  // time.
  struct Live {
    std::string outputName;
    bool switchedOn = false;
    bool terminated = false;
    std::function<void()> terminated_;
    // Set together, and only when the output had both size properties at the claim.
    std::optional<std::uint32_t> previousWidthMm, previousHeightMm;
  };

  // Asked before each sequence of requests, since a connection can fail at any time and then stays
  // failed.
  bool usable() const { return conn_ && hasRandr_ && !xcb_connection_has_error(conn_.get()); }
  xcb_connection_t* c() const { return conn_.get(); }
  std::optional<ServerState> readState();
  Expected<void, ConfigurationFailure> apply(const ServerState& state, const LayoutPlan& plan,
                                             const std::map<DisplayId, ConfigurationStep>& steps,
                                             const std::map<DisplayId, xcb_randr_crtc_t>& newCrtcs);
  int setScreenSize(std::int64_t width, std::int64_t height);
  int setCrtc(const CrtcState& crtc, xcb_timestamp_t configTimestamp);
  void restore(const ServerState& captured, const std::set<xcb_randr_crtc_t>& touched);
  void clearOutput(DisplayId id, const std::string& outputName, std::optional<std::uint32_t> widthMm,
                   std::optional<std::uint32_t> heightMm);
  void deleteOurProperties(DisplayId id);
  void handleChange();

  MainActor& mainActor_;
  std::string displayName_;
  log::LoggerPtr log_ = log::logger("displays");
  std::mutex mutex_;  // one request sequence at a time on the connection; guards live_
  Connection conn_;
  xcb_window_t root_ = 0;
  bool hasRandr_ = false;
  Atoms atoms_;
  std::map<DisplayId, Live> live_;
  // True from the first change until handleChange starts, so a burst of events costs one run.
  std::atomic<bool> changePending_{false};
  std::atomic<bool> connectionLost_{false};
  std::mutex observersMutex_;
  // Held weakly: an observer whose token nobody owns any more drops out at the next change.
  std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

// Every early return leaves usable() false, so the other methods then answer with empty results or
// errors.
void RandrDisplays::Impl::open() {
  int screenNumber = 0;
  // A null name makes xcb read $DISPLAY. xcb_connect returns an object even on failure, which is
  // why the error is asked for separately.
  conn_.reset(xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber));
  if (xcb_connection_has_error(c())) {
    log_->info("no X display answers at {}", displayName_.empty() ? "$DISPLAY" : displayName_);
    return;
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c()));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return;
  root_ = screens.data->root;

  auto version = await(c(), xcb_randr_query_version_reply, xcb_randr_query_version(c(), 1, 5));
  // Outputs and CRTCs came with RandR 1.2: an answer of 1.1 is refused, while 1.2, 1.5 and 2.0
  // pass.
  hasRandr_ = version.reply && (version.reply->major_version > 1 ||
                                (version.reply->major_version == 1 && version.reply->minor_version >= 2));
  if (!hasRandr_) {
    log_->info("the X display has no RandR 1.2");
    return;
  }
  const std::pair<xcb_atom_t*, const char*> names[] = {
      {&atoms_.ownerPid, "JX_OWNER_PID"}, {&atoms_.name, "JX_NAME"},       {&atoms_.vendor, "JX_VENDOR"},
      {&atoms_.product, "JX_PRODUCT"},    {&atoms_.serial, "JX_SERIAL"},   {&atoms_.edid, "EDID"},
      {&atoms_.widthMm, "WIDTH_MM"},      {&atoms_.heightMm, "HEIGHT_MM"}};
  std::vector<xcb_intern_atom_cookie_t> cookies;
  // All requests go out before the first answer is awaited, which costs about one round trip
  // instead of one for each name. Cookies keep the order of names, so index i below belongs to
  // both.
  for (const auto& [atom, name] : names)
    cookies.push_back(xcb_intern_atom(c(), 0, static_cast<std::uint16_t>(std::strlen(name)), name));
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    auto answer = await(c(), xcb_intern_atom_reply, cookies[i]);
    if (answer.reply) *names[i].first = answer.reply->atom;
  }
}

std::optional<ServerState> RandrDisplays::Impl::readState() {
  if (!usable()) return std::nullopt;
  return readServerState(c(), root_, atoms_);
}

// Returns 0 or the X error code. The server refuses a size that would leave an active CRTC outside
// the screen, hence the order of growing and shrinking in apply and restore.
int RandrDisplays::Impl::setScreenSize(std::int64_t width, std::int64_t height) {
  auto cookie = xcb_randr_set_screen_size_checked(c(), root_, static_cast<std::uint16_t>(width),
                                                  static_cast<std::uint16_t>(height),
                                                  static_cast<std::uint32_t>(millimetersOf(width)),
                                                  static_cast<std::uint32_t>(millimetersOf(height)));
  return check(c(), cookie);
}

// Returns 0 on success, otherwise an X error or a RandR status. The server turns down a request
// whose configuration timestamp is out of date, so callers pass one from a recent snapshot.
int RandrDisplays::Impl::setCrtc(const CrtcState& crtc, xcb_timestamp_t configTimestamp) {
  auto cookie = xcb_randr_set_crtc_config(c(), crtc.id, XCB_CURRENT_TIME, configTimestamp,
                                          static_cast<std::int16_t>(crtc.bounds.x),
                                          static_cast<std::int16_t>(crtc.bounds.y), crtc.mode, crtc.rotation,
                                          static_cast<std::uint32_t>(crtc.outputs.size()), crtc.outputs.data());
  auto answer = await(c(), xcb_randr_set_crtc_config_reply, cookie);
  if (answer.error) return answer.error;
  return answer.reply->status;  // XCB_RANDR_SET_CONFIG_SUCCESS is 0
}

// Puts every touched CRTC, the screen size and the primary output back as captured; best effort.
void RandrDisplays::Impl::restore(const ServerState& captured, const std::set<xcb_randr_crtc_t>& touched) {
  auto now = readState();
  if (!now) return;
  // The larger of both sizes holds the old positions as well as the new ones while CRTCs move.
  // Going back from 3840x1080 to 1920x1200, the screen is 3840x1200 in between.
  setScreenSize(std::max(now->screenWidth, captured.screenWidth), std::max(now->screenHeight, captured.screenHeight));
  // Read again because the resize may have moved the timestamp; the earlier one serves if that
  // read fails.
  auto timestamp = readState().value_or(*now).configTimestamp;
  for (auto id : touched)
    if (auto it = captured.crtcs.find(id); it != captured.crtcs.end()) setCrtc(it->second, timestamp);
  setScreenSize(captured.screenWidth, captured.screenHeight);
  xcb_randr_set_output_primary(c(), root_, captured.primary);
  xcb_flush(c());
}

// Carries out a plan in a fixed order: grow the screen, set the CRTCs, shrink, choose the primary.
// A refusal puts back the state given, so that must be the snapshot the plan was made from. steps
// only names the step to blame in an error; newCrtcs gives a CRTC to outputs that have none yet.
Expected<void, ConfigurationFailure> RandrDisplays::Impl::apply(const ServerState& state, const LayoutPlan& plan,
                                                                const std::map<DisplayId, ConfigurationStep>& steps,
                                                                const std::map<DisplayId, xcb_randr_crtc_t>& newCrtcs) {
  auto stepOf = [&](DisplayId id) {
    auto it = steps.find(id);
    return it == steps.end() ? ConfigurationStep::origin : it->second;
  };
  std::set<xcb_randr_crtc_t> touched;
  auto undo = [&](ConfigurationFailure failure) {
    restore(state, touched);
    return Unexpected(std::move(failure));
  };

  // Grow first, so that every CRTC fits while it moves; shrink at the end.
  std::int64_t grownWidth = std::max(state.screenWidth, plan.screenWidth);
  std::int64_t grownHeight = std::max(state.screenHeight, plan.screenHeight);
  if (grownWidth != state.screenWidth || grownHeight != state.screenHeight) {
    if (int code = setScreenSize(grownWidth, grownHeight))
      return undo(failure(ConfigurationStep::complete, 0, code,
                          fmt::format("the server refused a {}x{} screen", grownWidth, grownHeight)));
  }
  auto timestamp = state.configTimestamp;
  // A resize can change the server's configuration timestamp, and the CRTC requests below would
  // then be refused with the old one.
  if (grownWidth != state.screenWidth || grownHeight != state.screenHeight) {
    auto grown = readState();
    if (!grown) return undo(failure(ConfigurationStep::complete, 0, kConnectionLost, "the server went away"));
    timestamp = grown->configTimestamp;
  }

  for (const auto& placement : plan.placements) {
    CrtcState target;
    if (auto added = newCrtcs.find(placement.id); added != newCrtcs.end()) {
      target.id = added->second;
      target.outputs = {placement.id};
    } else {
      auto crtc = state.crtcs.find(state.details.at(placement.id).crtc);
      // An output without a known CRTC isn't lit, so there is nothing to move.
      if (crtc == state.crtcs.end()) continue;
      // Starting from the current record keeps the rotation and any other outputs the CRTC drives.
      target = crtc->second;
    }
    target.mode = placement.modeId;
    DisplayRect wanted = placement.rootBounds;
    auto current = state.crtcs.find(target.id);
    // Leaves alone a CRTC that already has the right mode and place, which spares its display a
    // needless mode change.
    if (current != state.crtcs.end() && current->second.mode == target.mode &&
        current->second.bounds.origin() == wanted.origin())
      continue;
    target.bounds = wanted;
    // Noted before the request, so that a CRTC whose change fails is put back too.
    touched.insert(target.id);
    if (int code = setCrtc(target, timestamp))
      return undo(failure(stepOf(placement.id), placement.id, code,
                          fmt::format("the server refused to put output {} at {},{}", placement.id, wanted.x,
                                      wanted.y)));
  }

  // A plan without a screen size leaves the screen as it is. Going from 3840x1080 to 1920x1080,
  // the screen stays 3840 wide until here, when no CRTC needs the right half any more.
  if (plan.screenWidth > 0 && (plan.screenWidth != grownWidth || plan.screenHeight != grownHeight)) {
    if (int code = setScreenSize(plan.screenWidth, plan.screenHeight))
      return undo(failure(ConfigurationStep::complete, 0, code, "the server refused to shrink the screen"));
  }
  if (plan.primary != state.primary) {
    if (int code = check(c(), xcb_randr_set_output_primary_checked(c(), root_, plan.primary)))
      return undo(failure(ConfigurationStep::primary, plan.primary, code, "the server refused the primary output"));
  }
  return {};
}

// Asks less than claim does: it doesn't look for a free CRTC, so a yes here is no promise that a
// claim succeeds.
bool RandrDisplays::Impl::isAvailable() {
  std::lock_guard lock(mutex_);
  auto state = readState();
  if (!state) return false;
  for (const auto& output : state->outputs) {
    if (!isSpareOutputName(output.outputName) || output.rootBounds) continue;
    const auto& details = state->details.at(output.id);
    if (!details.ownerPid || !processRunning(*details.ownerPid)) return true;
  }
  return false;
}

std::vector<DisplayInfo> RandrDisplays::Impl::activeDisplays() {
  std::lock_guard lock(mutex_);
  auto state = readState();
  if (!state) return {};
  return describeDisplays(state->outputs, state->primary);
}

std::vector<DisplayMode> RandrDisplays::Impl::modes(DisplayId display) {
  std::lock_guard lock(mutex_);
  auto state = readState();
  if (!state) return {};
  const OutputRecord* output = state->output(display);
  return output ? output->modes : std::vector<DisplayMode>{};
}

Expected<void, ConfigurationFailure> RandrDisplays::Impl::configure(const DisplayConfiguration& configuration) {
  std::lock_guard lock(mutex_);
  if (!usable()) return Unexpected(failure(ConfigurationStep::begin, 0, kConnectionLost, "no X display answers"));
  // Keeps other clients from changing the layout between the snapshot and the last request; the
  // plan would otherwise rest on positions that no longer hold.
  ServerGrab grab(c());
  auto state = readState();
  if (!state) return Unexpected(failure(ConfigurationStep::begin, 0, kConnectionLost, "no X display answers"));
  auto plan = planConfiguration(state->outputs, state->primary, configuration);
  // Nothing has been sent yet, so a rejected plan needs no undoing.
  if (!plan) return Unexpected(plan.error());
  return apply(*state, *plan, stepsOf(configuration), {});
}

Subscription RandrDisplays::Impl::observeChanges(std::function<void()> changed) {
  auto token = std::make_shared<std::function<void()>>(std::move(changed));
  std::lock_guard lock(observersMutex_);
  observers_.push_back(token);
  return Subscription(token);
}

// The size properties aren't in the list because the driver owns them; clearOutput writes those
// back instead.
void RandrDisplays::Impl::deleteOurProperties(DisplayId id) {
  for (xcb_atom_t atom : {atoms_.ownerPid, atoms_.name, atoms_.vendor, atoms_.product, atoms_.serial})
    xcb_randr_delete_output_property(c(), id, atom);
}

// Marks an output as ours without lighting it; switchOn does that later. Choosing and marking
// happen under one server grab, so two processes can't take the same output.
Expected<DisplayId, VirtualOutputFailure> RandrDisplays::Impl::claim(const VirtualOutputDescription& description,
                                                                     std::function<void()> terminated) {
  std::lock_guard lock(mutex_);
  if (!usable()) return Unexpected(VirtualOutputFailure{"no X display answers"});
  ServerGrab grab(c());
  auto state = readState();
  if (!state) return Unexpected(VirtualOutputFailure{"no X display answers"});

  const OutputRecord* chosen = chooseSpareOutput(*state);
  if (!chosen) return Unexpected(VirtualOutputFailure{"every spare output is taken"});
  const auto& details = state->details.at(chosen->id);
  // An owner id here belongs to a process that has ended, as chooseSpareOutput passes over running
  // ones. chosen and details still point into the snapshot taken before the clearing.
  if (details.ownerPid) clearOutput(chosen->id, chosen->outputName, std::nullopt, std::nullopt);

  auto writeNumber = [&](xcb_atom_t atom, xcb_atom_t type, std::uint32_t value) {
    return check(c(), xcb_randr_change_output_property_checked(c(), chosen->id, atom, type, 32,
                                                               XCB_PROP_MODE_REPLACE, 1, &value));
  };
  // From here on, each write runs only if those before it succeeded, so code holds the first
  // failure.
  int code = writeNumber(atoms_.ownerPid, XCB_ATOM_INTEGER, static_cast<std::uint32_t>(::getpid()));
  if (!code && !description.name.empty()) {
    // The name goes in as an atom: xrandr shows atoms as text, and strings only as "?".
    // Long names are cut at a character boundary, so the name read back stays valid UTF-8.
    std::size_t length = std::min<std::size_t>(description.name.size(), 1024);
    // Continuation bytes of UTF-8 have the form 10xxxxxx. With 1023 ASCII letters and then a
    // two-byte character, byte 1024 is a continuation, so the length drops to 1023 and the whole
    // character goes. A name of up to 1024 bytes skips the loop.
    while (length < description.name.size() && (static_cast<unsigned char>(description.name[length]) & 0xC0) == 0x80)
      --length;
    auto atom = await(c(), xcb_intern_atom_reply,
                      xcb_intern_atom(c(), 0, static_cast<std::uint16_t>(length), description.name.data()));
    code = atom.reply ? writeNumber(atoms_.name, XCB_ATOM_ATOM, atom.reply->atom) : atom.error;
  }
  if (!code) code = writeNumber(atoms_.vendor, XCB_ATOM_CARDINAL, description.identity.vendor);
  if (!code) code = writeNumber(atoms_.product, XCB_ATOM_CARDINAL, description.identity.product);
  if (!code) code = writeNumber(atoms_.serial, XCB_ATOM_CARDINAL, description.identity.serial);
  if (code) {
    // Takes back whatever was written before the refusal, above all the owner id, which would keep
    // the output taken for as long as this process runs.
    deleteOurProperties(chosen->id);
    return Unexpected(VirtualOutputFailure{fmt::format("the server refused the identity of {} (X error {})",
                                                       chosen->outputName, code)});
  }

  Live live;
  live.outputName = chosen->outputName;
  live.terminated_ = std::move(terminated);
  // The dummy driver reports a physical size through these; put them back on release.
  if (details.widthMm && details.heightMm) {
    live.previousWidthMm = details.widthMm;
    live.previousHeightMm = details.heightMm;
    // Brings any double into range before the conversion: 300.4 becomes 300, a negative value or
    // NaN 0, and 70000 becomes 65535.
    auto mm = [](double value) {
      return static_cast<std::uint32_t>(std::clamp(std::llround(std::isfinite(value) ? value : 0), 0LL, 65535LL));
    };
    // The results are ignored: a display with the wrong physical size still works, so this doesn't
    // fail the claim.
    writeNumber(atoms_.widthMm, XCB_ATOM_INTEGER, mm(description.widthMillimeters));
    writeNumber(atoms_.heightMm, XCB_ATOM_INTEGER, mm(description.heightMillimeters));
  }
  live_[chosen->id] = std::move(live);
  log_->info("took output {} for a virtual display", chosen->outputName);
  return chosen->id;
}

// Lights a claimed output: makes its modes, attaches them, then places it beside the other
// displays. Any failure removes the modes again and leaves switchedOn false, so the caller may try
// once more or release.
Expected<void, VirtualOutputFailure> RandrDisplays::Impl::switchOn(DisplayId id,
                                                                   const std::vector<VirtualModeRequest>& requests,
                                                                   bool hiDPI) {
  std::lock_guard lock(mutex_);
  auto live = live_.find(id);
  if (live == live_.end() || live->second.switchedOn)
    return Unexpected(VirtualOutputFailure{"the output is not waiting for its modes"});
  if (requests.empty()) return Unexpected(VirtualOutputFailure{"a display needs at least one mode"});
  if (!usable()) return Unexpected(VirtualOutputFailure{"no X display answers"});
  const std::string& outputName = live->second.outputName;
  // Worked out before the grab, so bad requests fail without holding up other clients.
  auto modesPlanned = plannedModes(outputName, requests, hiDPI);
  if (!modesPlanned) return Unexpected(modesPlanned.error());
  const std::vector<PlannedMode>& planned = *modesPlanned;

  ServerGrab grab(c());
  auto state = readState();
  if (!state) return Unexpected(VirtualOutputFailure{"no X display answers"});
  if (!state->output(id)) return Unexpected(VirtualOutputFailure{outputName + " is gone"});
  const auto& details = state->details.at(id);
  // Looked up afresh, because claim reserves no CRTC and the one it saw free may since have been
  // taken.
  auto freeCrtc = std::find_if(details.possibleCrtcs.begin(), details.possibleCrtcs.end(), [&](auto crtc) {
    auto it = state->crtcs.find(crtc);
    return it != state->crtcs.end() && it->second.outputs.empty();
  });

  std::vector<xcb_randr_mode_t> added;
  auto undoModes = [&](std::string message) {
    for (auto mode : added) {
      // Detached first, since the server won't destroy a mode that an output still uses.
      xcb_randr_delete_output_mode(c(), id, mode);
      xcb_randr_destroy_mode(c(), mode);
    }
    xcb_flush(c());
    return Unexpected(VirtualOutputFailure{std::move(message)});
  };
  if (freeCrtc == details.possibleCrtcs.end()) return undoModes("no CRTC is free for " + outputName);

  OutputRecord* record = nullptr;
  // Always finds one, as the output was seen in this same snapshot above.
  for (auto& output : state->outputs)
    if (output.id == id) record = &output;
  for (const auto& mode : planned) {
    xcb_randr_mode_t modeId = 0;
    if (auto existing = state->modesByName.find(mode.name); existing != state->modesByName.end()) {
      // A mode of ours left behind by an earlier process; another name clash would be refused by X.
      if (!sameTimings(existing->second, mode.info)) return undoModes("mode " + mode.name + " exists with other timings");
      modeId = existing->second.id;
    } else {
      auto created = await(c(), xcb_randr_create_mode_reply,
                           xcb_randr_create_mode(c(), root_, mode.info, static_cast<std::uint32_t>(mode.name.size()),
                                                 mode.name.data()));
      if (!created.reply) return undoModes(fmt::format("the server refused mode {} (X error {})", mode.name, created.error));
      modeId = created.reply->mode;
    }
    // Recorded before it is attached, so that undoModes also destroys a mode the output refuses.
    added.push_back(modeId);
    if (int code = check(c(), xcb_randr_add_output_mode_checked(c(), id, modeId)))
      return undoModes(fmt::format("the server refused mode {} on {} (X error {})", mode.name, outputName, code));
    xcb_randr_mode_info_t info = mode.info;
    info.id = modeId;
    // The snapshot is kept in step by hand, so the planner knows the new modes without another
    // read from the server.
    record->modes.push_back(modeFrom(info, mode.name));
  }

  // Computed before the record gets its bounds, so the new display isn't placed to the right of
  // itself.
  auto origin = placeRightOfAll(state->outputs, state->primary);
  const auto& first = planned.front().info;
  record->rootBounds = DisplayRect{origin.x, origin.y, first.width, first.height};
  record->currentModeId = added.front();
  // An empty configuration asks for no change beyond what the records say, and they now include
  // the new display.
  auto plan = planConfiguration(state->outputs, state->primary, {});
  if (!plan) return undoModes(plan.error().message);
  auto applied = apply(*state, *plan, {}, {{id, *freeCrtc}});
  // apply has already put the CRTCs back, so the modes are no longer in use and can be destroyed.
  if (!applied) return undoModes(applied.error().message);
  live->second.switchedOn = true;
  log_->info("{} is on with {} mode(s), {}x{} first", outputName, planned.size(), first.width, first.height);
  return {};
}

// Switches the output off, removes our modes and identity, and closes the gap it leaves. Needs the lock
// and a server grab.
void RandrDisplays::Impl::clearOutput(DisplayId id, const std::string& outputName, std::optional<std::uint32_t> widthMm,
                                      std::optional<std::uint32_t> heightMm) {
  auto state = readState();
  if (!state || !state->output(id)) return;
  const auto& details = state->details.at(id);
  // An output that is already off has no CRTC to find here, but its modes and properties still
  // need removing.
  if (auto crtc = state->crtcs.find(details.crtc); crtc != state->crtcs.end()) {
    CrtcState off = crtc->second;
    // Other outputs on the same CRTC stay lit. Once none is left the mode must be 0 as well, since
    // the server rejects a mode without outputs.
    std::erase(off.outputs, id);
    if (off.outputs.empty()) off.mode = 0;
    setCrtc(off, state->configTimestamp);
  }
  std::string prefix = virtualModePrefix(outputName);
  for (const auto& mode : state->output(id)->modes) {
    // The name prefix tells our modes from those of the driver or the user, which stay.
    if (!mode.name.starts_with(prefix)) continue;
    xcb_randr_delete_output_mode(c(), id, mode.id);
    xcb_randr_destroy_mode(c(), mode.id);
  }
  deleteOurProperties(id);
  if (details.widthMm && details.heightMm) {
    // Zero stands in when the earlier size isn't known, as when cleaning up after another process.
    std::uint32_t width = widthMm.value_or(0), height = heightMm.value_or(0);
    xcb_randr_change_output_property(c(), id, atoms_.widthMm, XCB_ATOM_INTEGER, 32, XCB_PROP_MODE_REPLACE, 1, &width);
    xcb_randr_change_output_property(c(), id, atoms_.heightMm, XCB_ATOM_INTEGER, 32, XCB_PROP_MODE_REPLACE, 1, &height);
  }
  xcb_flush(c());

  // The removal changed both the layout and the timestamp, so the closing plan needs a new
  // snapshot.
  auto after = readState();
  if (!after) return;
  if (auto plan = planConfiguration(after->outputs, after->primary, {})) {
    if (auto applied = apply(*after, *plan, {}, {}); !applied)
      log_->warn("could not shrink the screen after {}: {}", outputName, applied.error().message);
  }
}

// An unknown or already released id is ignored.
void RandrDisplays::Impl::release(DisplayId id) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  Live live = std::move(it->second);
  // Erased before the output goes dark, so that handleChange, which waits for the same lock,
  // doesn't report our own switching off as one from outside.
  live_.erase(it);
  if (!usable()) return;
  ServerGrab grab(c());
  clearOutput(id, live.outputName, live.previousWidthMm, live.previousHeightMm);
  log_->info("released output {}", live.outputName);
}

void RandrDisplays::Impl::sweepEndedOwners() {
  std::lock_guard lock(mutex_);
  if (!usable()) return;
  ServerGrab grab(c());
  auto state = readState();
  if (!state) return;
  // clearOutput changes the server but not this snapshot, so the loop stays valid. Outputs of this
  // process are passed over because their owner is running.
  for (const auto& output : state->outputs) {
    const auto& details = state->details.at(output.id);
    if (!isSpareOutputName(output.outputName) || !details.ownerPid || processRunning(*details.ownerPid)) continue;
    log_->info("switching off {}, left on by process {} that has ended", output.outputName, *details.ownerPid);
    clearOutput(output.id, output.outputName, std::nullopt, std::nullopt);
  }
}

void RandrDisplays::Impl::changeArrived() {
  // Only the caller that turns the flag from false to true posts; three events before the handler
  // runs lead to one call.
  if (changePending_.exchange(true)) return;
  asio::post(mainActor_.executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->handleChange();
  });
}

void RandrDisplays::Impl::connectionEnded() {
  connectionLost_ = true;
  // Cleared so that changeArrived is sure to post: the handler must run once after the loss is
  // recorded.
  changePending_ = false;
  changeArrived();
}

void RandrDisplays::Impl::handleChange() {
  // Cleared before the state is read. A change that comes during the read then posts another run;
  // clearing it afterwards could lose that change.
  changePending_ = false;
  std::vector<std::function<void()>> terminations;
  {
    std::lock_guard lock(mutex_);
    std::optional<ServerState> state;
    // Without a state, after a lost connection or a failed read, every switched-on output below
    // counts as gone.
    if (!connectionLost_) state = readState();
    for (auto& [id, live] : live_) {
      // An output still waiting for its modes is dark by nature, so its missing bounds mean
      // nothing.
      if (!live.switchedOn || live.terminated) continue;
      const OutputRecord* output = state ? state->output(id) : nullptr;
      if (output && output->rootBounds) continue;
      live.terminated = true;
      log_->info("{} was switched off from outside", live.outputName);
      if (live.terminated_) terminations.push_back(live.terminated_);
    }
  }
  // Called without the lock because a callback may well release its display, which takes the same
  // mutex. They are copies, so erasing the entry meanwhile does no harm to the one running.
  for (auto& terminated : terminations) terminated();

  std::vector<std::shared_ptr<std::function<void()>>> observers;
  {
    std::lock_guard lock(observersMutex_);
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : observers_)
      if (auto observer = weak.lock()) observers.push_back(observer);
  }
  for (const auto& observer : observers) (*observer)();
}

namespace {

// Reads RandR events from a connection of its own and hands them to the main actor. Events are selected
// before the layer's constructor returns, so no change after it goes unseen.
class EventWatcher {
 public:
  explicit EventWatcher(std::shared_ptr<RandrDisplays::Impl> impl);
  void run(int wakeFd);

 private:
  std::shared_ptr<RandrDisplays::Impl> impl_;
  Connection conn_;
  std::uint8_t firstEvent_ = 0;
};

EventWatcher::EventWatcher(std::shared_ptr<RandrDisplays::Impl> impl) : impl_(std::move(impl)) {
  const auto& name = impl_->displayName();
  conn_.reset(xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr));
  // A failed connection isn't reported here; run meets the error on its first pass and calls
  // connectionEnded.
  if (xcb_connection_has_error(conn_.get())) return;
  const auto* randr = xcb_get_extension_data(conn_.get(), &xcb_randr_id);
  if (randr && randr->present) firstEvent_ = randr->first_event;
  xcb_randr_select_input(conn_.get(), impl_->root(),
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_PROPERTY);
  // A round trip: the selection is in force once the reply is here.
  await(conn_.get(), xcb_get_input_focus_reply, xcb_get_input_focus(conn_.get()));
}

// Blocks until wakeFd becomes readable, the connection fails or poll does. Queued events are
// drained before each poll, because xcb may already have read them into memory, where the
// descriptor no longer announces them.
void EventWatcher::run(int wakeFd) {
  pollfd fds[2] = {{xcb_get_file_descriptor(conn_.get()), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    bool changed = false;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(conn_.get())}) {
      // The top bit only marks events sent by another client, so it is masked off before
      // comparing.
      int type = event->response_type & 0x7f;
      // RandR has two event codes: one for the screen, and one shared by CRTC, output and property
      // changes.
      if (type == firstEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == firstEvent_ + XCB_RANDR_NOTIFY)
        changed = true;
    }
    if (xcb_connection_has_error(conn_.get())) {
      impl_->connectionEnded();
      return;
    }
    if (changed) impl_->changeArrived();
    // An interrupted wait just goes round again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

}  // namespace

RandrDisplays::RandrDisplays(MainActor& mainActor, std::string displayName)
    : impl_(std::make_shared<Impl>(mainActor, std::move(displayName))) {
  impl_->open();
  // Runs before the watcher exists, so the cleanup doesn't come back as a change to report.
  impl_->sweepEndedOwners();
  if (!impl_->opened()) return;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    log::logger("displays")->error("no change events: eventfd failed ({})", std::strerror(errno));
    return;
  }
  // The capture builds the watcher on the constructing thread; only run happens on the new one.
  watcher_ = std::thread([watcher = std::make_shared<EventWatcher>(impl_), fd = wakeFd_] { watcher->run(fd); });
}

RandrDisplays::~RandrDisplays() {
  if (watcher_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    // The thread has to end before the descriptor closes, or poll could be left waiting on a
    // number that is reused for something else.
    watcher_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool RandrDisplays::isAvailable() { return impl_->isAvailable(); }
std::vector<DisplayInfo> RandrDisplays::activeDisplays() { return impl_->activeDisplays(); }
std::vector<DisplayMode> RandrDisplays::modes(DisplayId display) { return impl_->modes(display); }
Expected<void, ConfigurationFailure> RandrDisplays::configure(const DisplayConfiguration& configuration) {
  return impl_->configure(configuration);
}
Subscription RandrDisplays::observeChanges(std::function<void()> changed) {
  return impl_->observeChanges(std::move(changed));
}

// The output comes back claimed but dark, with a share of the implementation, so it can outlive
// this object.
Expected<std::unique_ptr<VirtualOutput>, VirtualOutputFailure> RandrDisplays::createVirtualOutput(
    const VirtualOutputDescription& description, std::function<void()> terminated) {
  auto id = impl_->claim(description, std::move(terminated));
  if (!id) return Unexpected(id.error());
  return std::unique_ptr<VirtualOutput>(std::make_unique<BackedVirtualOutput<Impl>>(impl_, *id));
}

}  // namespace jx::x11
