#include "platform/x11/XTestEventPoster.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>
#include <xcb/xtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "core/Log.h"
#include "platform/x11/FakeInputTranslator.h"
#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

namespace {

// Posted input: an event, or the end of a source's wheel leftover.
struct ForgottenSource {
  std::uint64_t sourceUserData = 0;
};
using Work = std::variant<SystemEvent, ForgottenSource>;

std::optional<KeyboardMap> readKeyboard(xcb_connection_t* connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto reply = owned(xcb_get_keyboard_mapping_reply(
      connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), nullptr));
  if (!reply) return std::nullopt;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
  int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  return KeyboardMap(setup->min_keycode, reply->keysyms_per_keycode, std::vector<Keysym>(keysyms, keysyms + length));
}

}  // namespace

class XTestEventPoster::Impl {
 public:
  Impl(Connection connection, xcb_window_t root, bool hasXTest, KeyboardMap keyboard,
       boost::asio::any_io_executor executor)
      : connection_(std::move(connection)),
        root_(root),
        hasXTest_(hasXTest),
        translator_(std::move(keyboard)),
        settleTimer_(std::move(executor)) {}

  ~Impl() {
    if (!usable()) return;
    settleTimer_.cancel();
    send(translator_.releaseEverything());
    // Emptying a spare is a remap too.
    confirmDelivery();
    auto settled = Clock::now();
    for (const auto& [keycode, deliveredAt] : deliveredAt_) settled = std::max(settled, deliveredAt + spareSettleTime);
    std::this_thread::sleep_until(settled);
    send(translator_.restoreSpares());
    // A round trip, so the server has carried them out before the connection closes.
    roundTrip();
  }

  bool usable() const { return hasXTest_ && xcb_connection_has_error(connection_.get()) == 0; }

  void post(Work work) {
    if (!usable()) {
      if (!reportedUnusable_)
        log::logger("input")->error("cannot post input: the X connection is lost or has no XTEST");
      reportedUnusable_ = true;
      return;
    }
    waiting_.push_back(std::move(work));
    play();
  }

  bool holdsInputBack() const { return !steps_.empty() || !waiting_.empty(); }

  std::optional<EventPoint> pointerLocation() {
    auto reply =
        owned(xcb_query_pointer_reply(connection_.get(), xcb_query_pointer(connection_.get(), root_), nullptr));
    if (!reply) return std::nullopt;
    return EventPoint{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
  }

  std::size_t keysFoundBySymbol() const { return translator_.keyboard().keysFoundBySymbol(); }

 private:
  using Clock = std::chrono::steady_clock;

  // Sends the steps of one event after another until none are left or a spare keycode must settle first.
  void play() {
    while (!settling_ && sendSteps() && !waiting_.empty()) {
      auto work = std::move(waiting_.front());
      waiting_.pop_front();
      start(work);
    }
    xcb_flush(connection_.get());
  }

  void start(const Work& work) {
    if (const auto* source = std::get_if<ForgottenSource>(&work)) {
      translator_.forgetSource(source->sourceUserData);
      return;
    }
    followKeyboardChanges();
    auto dropped = translator_.droppedCharacters();
    auto steps = translator_.translate(std::get<SystemEvent>(work));
    steps_.assign(steps.begin(), steps.end());
    if (translator_.droppedCharacters() != dropped)
      log::logger("input")->warn("typed text had characters no key or spare keycode could type");
  }

  // False when it stopped at the remap of a spare that has not settled; the timer goes on from there.
  bool sendSteps() {
    while (!steps_.empty()) {
      const FakeInput& step = steps_.front();
      if (step.kind == FakeInput::Kind::remap) {
        if (auto settled = settledAt(step.detail)) {
          resumeAt(*settled);
          return false;
        }
        deliveredAt_.erase(step.detail);
        if (step.keysym == noSymbol)
          remapped_.erase(step.detail);
        else
          remapped_.insert(step.detail);
      }
      bool typesOnSpare = step.kind == FakeInput::Kind::keyPress || step.kind == FakeInput::Kind::keyRelease;
      if (typesOnSpare && remapped_.contains(step.detail)) undelivered_.insert(step.detail);
      send(step);
      steps_.pop_front();
    }
    confirmDelivery();
    return true;
  }

  // When a spare keycode may take another keysym; nothing when it may now.
  std::optional<Clock::time_point> settledAt(Keycode keycode) {
    if (undelivered_.contains(keycode)) confirmDelivery();
    auto delivered = deliveredAt_.find(keycode);
    if (delivered == deliveredAt_.end() || Clock::now() >= delivered->second + spareSettleTime) return std::nullopt;
    return delivered->second + spareSettleTime;
  }

  void resumeAt(Clock::time_point settled) {
    settling_ = true;
    settleTimer_.expires_at(settled);
    settleTimer_.async_wait([this, alive = std::weak_ptr<int>(alive_)](boost::system::error_code error) {
      if (error || alive.expired()) return;
      settling_ = false;
      play();
    });
  }

  // The server delivers XTEST input while it carries out the request, so the answer to a later request proves
  // that every client has the keys typed on spares so far.
  void confirmDelivery() {
    if (undelivered_.empty()) return;
    roundTrip();
    auto now = Clock::now();
    for (auto keycode : undelivered_) deliveredAt_[keycode] = now;
    undelivered_.clear();
  }

  void roundTrip() {
    std::free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
  }

  // A keyboard mapping change (a new layout, or a remap of ours) makes every client read the keymap anew.
  void followKeyboardChanges() {
    bool changed = false;
    while (auto event = owned(xcb_poll_for_event(connection_.get()))) {
      if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY &&
          reinterpret_cast<xcb_mapping_notify_event_t*>(event.get())->request == XCB_MAPPING_KEYBOARD)
        changed = true;
    }
    if (!changed) return;
    if (auto keyboard = readKeyboard(connection_.get())) translator_.keyboardChanged(std::move(*keyboard));
  }

  void send(const std::vector<FakeInput>& steps) {
    for (const auto& step : steps) send(step);
  }

  void send(const FakeInput& step) {
    xcb_connection_t* c = connection_.get();
    // Buttons and keys act where the pointer is; only motion names a place.
    auto fake = [c](std::uint8_t type, std::uint8_t detail) {
      xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    switch (step.kind) {
      case FakeInput::Kind::motion:
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, step.x, step.y, 0);
        break;
      case FakeInput::Kind::buttonPress:
        fake(XCB_BUTTON_PRESS, step.detail);
        break;
      case FakeInput::Kind::buttonRelease:
        fake(XCB_BUTTON_RELEASE, step.detail);
        break;
      case FakeInput::Kind::keyPress:
        fake(XCB_KEY_PRESS, step.detail);
        break;
      case FakeInput::Kind::keyRelease:
        fake(XCB_KEY_RELEASE, step.detail);
        break;
      case FakeInput::Kind::stopAutoRepeat:
        stopAutoRepeat(step.detail);
        break;
      case FakeInput::Kind::restoreAutoRepeat:
        if (stoppedAutoRepeat_.erase(step.detail) > 0) setAutoRepeat(step.detail, XCB_AUTO_REPEAT_MODE_ON);
        break;
      case FakeInput::Kind::remap: {
        // Both levels, so Shift does not change what a remapped key types; an empty key has one NoSymbol.
        xcb_keysym_t both[] = {step.keysym, step.keysym};
        xcb_change_keyboard_mapping(c, 1, step.detail, step.keysym == noSymbol ? 1 : 2, both);
        break;
      }
    }
  }

  // The server would repeat a held key on its own; the viewer sends its repeats itself.
  void stopAutoRepeat(Keycode keycode) {
    auto control =
        owned(xcb_get_keyboard_control_reply(connection_.get(), xcb_get_keyboard_control(connection_.get()), nullptr));
    if (!control || !control->global_auto_repeat || !(control->auto_repeats[keycode / 8] & (1u << (keycode % 8))))
      return;
    setAutoRepeat(keycode, XCB_AUTO_REPEAT_MODE_OFF);
    stoppedAutoRepeat_.insert(keycode);
  }

  void setAutoRepeat(Keycode keycode, std::uint32_t mode) {
    std::uint32_t values[] = {keycode, mode};
    xcb_change_keyboard_control(connection_.get(), XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
  }

  Connection connection_;
  xcb_window_t root_;
  bool hasXTest_;
  bool reportedUnusable_ = false;
  FakeInputTranslator translator_;
  std::set<Keycode> stoppedAutoRepeat_;

  // Posted and not yet translated, behind the steps of the event being played.
  std::deque<Work> waiting_;
  std::deque<FakeInput> steps_;
  // Spare keycodes that type what a remap of ours gave them; those typed on since the last round trip; and when
  // the server had delivered the last key typed on each.
  std::set<Keycode> remapped_;
  std::set<Keycode> undelivered_;
  std::map<Keycode, Clock::time_point> deliveredAt_;
  bool settling_ = false;
  boost::asio::steady_timer settleTimer_;
  // Gone with the poster: a timer's completion already queued finds it expired.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

Expected<std::unique_ptr<XTestEventPoster>, std::string> XTestEventPoster::open(std::string_view displayName,
                                                                                boost::asio::any_io_executor executor) {
  std::string name(displayName);
  int screenNumber = 0;
  Connection connection(xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber));
  if (xcb_connection_has_error(connection.get()) != 0)
    return Unexpected("cannot open the X display " + (name.empty() ? std::string("of $DISPLAY") : name));

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return Unexpected("the X display has no screen " + std::to_string(screenNumber));
  xcb_window_t root = screens.data->root;

  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection.get(), &xcb_test_id);
  bool hasXTest = xtest != nullptr && xtest->present;
  if (hasXTest) {
    auto version =
        owned(xcb_test_get_version_reply(connection.get(), xcb_test_get_version(connection.get(), 2, 2), nullptr));
    hasXTest = version != nullptr;
    // Input still arrives while another client grabs the server.
    xcb_test_grab_control(connection.get(), 1);
  }
  auto keyboard = readKeyboard(connection.get());
  if (!keyboard) return Unexpected(std::string("the X server did not give its keyboard mapping"));

  auto logger = log::logger("input");
  if (!hasXTest) logger->error("the X server has no XTEST extension: viewers cannot control it");
  if (keyboard->keysFoundBySymbol() > 0)
    logger->info("{} keys found by keysym: the X keymap does not number keys the evdev way",
                 keyboard->keysFoundBySymbol());

  return std::unique_ptr<XTestEventPoster>(new XTestEventPoster(
      std::make_unique<Impl>(std::move(connection), root, hasXTest, std::move(*keyboard), std::move(executor))));
}

XTestEventPoster::XTestEventPoster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestEventPoster::~XTestEventPoster() = default;

bool XTestEventPoster::hasAccess() const {
  return impl_->usable();
}

void XTestEventPoster::requestAccess() {
  if (!impl_->usable())
    log::logger("input")->error("input cannot be posted: the X server has no usable XTEST extension");
}

void XTestEventPoster::post(const SystemEvent& event) {
  impl_->post(event);
}

void XTestEventPoster::forgetSource(std::uint64_t sourceUserData) {
  impl_->post(ForgottenSource{sourceUserData});
}

bool XTestEventPoster::holdsInputBack() const {
  return impl_->holdsInputBack();
}

std::optional<EventPoint> XTestEventPoster::pointerLocation() {
  return impl_->pointerLocation();
}

std::size_t XTestEventPoster::keysFoundBySymbol() const {
  return impl_->keysFoundBySymbol();
}

}  // namespace jx::x11
