#include "platform/x11/XTestEventPoster.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <set>

#include "core/Log.h"
#include "platform/x11/FakeInputTranslator.h"
#include "platform/x11/XcbHandles.h"

namespace jx::x11 {

namespace {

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
  Impl(Connection connection, xcb_window_t root, bool hasXTest, KeyboardMap keyboard)
      : connection_(std::move(connection)), root_(root), hasXTest_(hasXTest), translator_(std::move(keyboard)) {}

  ~Impl() {
    if (!usable()) return;
    send(translator_.releaseEverything());
    send(translator_.restoreSpares());
    // A round trip, so the server has carried them out before the connection closes.
    std::free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
  }

  bool usable() const { return hasXTest_ && xcb_connection_has_error(connection_.get()) == 0; }

  void post(const SystemEvent& event) {
    if (!usable()) {
      if (!reportedUnusable_)
        log::logger("input")->error("cannot post input: the X connection is lost or has no XTEST");
      reportedUnusable_ = true;
      return;
    }
    followKeyboardChanges();
    auto dropped = translator_.droppedCharacters();
    send(translator_.translate(event));
    xcb_flush(connection_.get());
    if (translator_.droppedCharacters() != dropped)
      log::logger("input")->warn("typed text had characters no key or spare keycode could type");
  }

  std::optional<EventPoint> pointerLocation() {
    auto reply =
        owned(xcb_query_pointer_reply(connection_.get(), xcb_query_pointer(connection_.get(), root_), nullptr));
    if (!reply) return std::nullopt;
    return EventPoint{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
  }

  std::size_t keysFoundBySymbol() const { return translator_.keyboard().keysFoundBySymbol(); }

 private:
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
    xcb_connection_t* c = connection_.get();
    // Buttons and keys act where the pointer is; only motion names a place.
    auto fake = [c](std::uint8_t type, std::uint8_t detail) {
      xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    for (const auto& step : steps) {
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
};

Expected<std::unique_ptr<XTestEventPoster>, std::string> XTestEventPoster::open(std::string_view displayName) {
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

  return std::unique_ptr<XTestEventPoster>(
      new XTestEventPoster(std::make_unique<Impl>(std::move(connection), root, hasXTest, std::move(*keyboard))));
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

std::optional<EventPoint> XTestEventPoster::pointerLocation() {
  return impl_->pointerLocation();
}

std::size_t XTestEventPoster::keysFoundBySymbol() const {
  return impl_->keysFoundBySymbol();
}

}  // namespace jx::x11
