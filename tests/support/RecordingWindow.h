#pragma once
// A window of a test client at known root bounds that records the pointer and key events it receives, and
// reads what the server holds down. Header only: tests that include it link XCB through jx_platform.
//
// It looks key events up in the keymap as Xlib does: Xlib marks its keymap stale when it reads a keymap change
// off the connection, not when the client reaches that event, so every key event read along with the change is
// looked up in the server's keymap of the moment, also one that came before it. A keycode remapped too soon
// after a key typed on it shows here as the later character.

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace jx::test {

struct RecordedEvent {
  std::uint8_t type = 0;    // XCB_BUTTON_PRESS, XCB_MOTION_NOTIFY, XCB_KEY_PRESS, ...
  std::uint8_t detail = 0;  // button or keycode
  std::int16_t rootX = 0, rootY = 0, eventX = 0, eventY = 0;
  std::uint16_t state = 0;   // modifier and button mask before the event
  std::uint32_t keysym = 0;  // key events: the keysym at the level the state selects, read when recorded
};

class RecordingWindow {
 public:
  RecordingWindow(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(connection_);
    std::uint32_t values[] = {screen->white_pixel, 1,
                              XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                  XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS |
                                  XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
    bool mapped = false;
    waitUntil([&] { return mapped; },
              [&](xcb_generic_event_t* event) {
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) mapped = true;
              });
    if (!mapped) throw std::runtime_error("the recording window was not mapped");
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  ~RecordingWindow() { xcb_disconnect(connection_); }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  // Reads events until `done` holds for what was recorded, or `limit` passes. True when it held.
  bool waitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    return waitUntil([&] { return done(events_); }, [&](xcb_generic_event_t* event) { record(event); }, limit);
  }
  // Reads as a client whose loop handles its events once a frame does: at each tick of a timer of `frame` (under a
  // second), everything that has arrived; until `done` holds for what was recorded, or `limit` passes.
  bool waitForReadingOncePerFrame(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                                  std::chrono::milliseconds frame, std::chrono::milliseconds limit) {
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer < 0) throw std::runtime_error("no timerfd for the frames");
    const timespec period{0, std::chrono::duration_cast<std::chrono::nanoseconds>(frame).count()};
    const itimerspec every{period, period};
    timerfd_settime(timer, 0, &every, nullptr);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = done(events_);
    while (!held && std::chrono::steady_clock::now() < deadline && !xcb_connection_has_error(connection_)) {
      pollfd tick{timer, POLLIN, 0};
      if (::poll(&tick, 1, static_cast<int>(frame.count()) * 2) > 0) {
        std::uint64_t ticks = 0;
        if (::read(timer, &ticks, sizeof ticks) < 0) break;
      }
      while (readAvailable(xcb_poll_for_event, [&](xcb_generic_event_t* event) { record(event); })) {
      }
      held = done(events_);
    }
    ::close(timer);
    return held;
  }
  // Reads what has arrived, without waiting; whether `done` holds for what was recorded. For a wait that polls
  // alongside other work (a main actor that posts the input).
  bool sees(const std::function<bool(const std::vector<RecordedEvent>&)>& done) {
    while (readAvailable(xcb_poll_for_event, [&](xcb_generic_event_t* event) { record(event); })) {
    }
    return done(events_);
  }
  // Reads every event the server has sent so far: the reply to a round trip comes after all of them. To see that
  // input another client sent caused nothing more, first make a round trip on that client's connection (the server
  // delivers XTEST input while it carries out the request).
  const std::vector<RecordedEvent>& catchUp() {
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    readAvailable(xcb_poll_for_queued_event, [&](xcb_generic_event_t* event) { record(event); });
    return events_;
  }
  const std::vector<RecordedEvent>& events() const { return events_; }
  void clear() { events_.clear(); }

  // Keysyms of the key presses recorded so far, modifier keys left out.
  std::vector<std::uint32_t> typedKeysyms() const {
    std::vector<std::uint32_t> keysyms;
    for (const auto& event : events_) {
      bool modifierKey = event.keysym >= 0xffe1 && event.keysym <= 0xffee;
      if (event.type == XCB_KEY_PRESS && !modifierKey) keysyms.push_back(event.keysym);
    }
    return keysyms;
  }

  // Button bits (Button1Mask ... Button5Mask) the server holds down now.
  std::uint16_t buttonsDown() {
    auto* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    std::uint16_t mask = reply ? reply->mask & 0x1f00 : 0xffff;
    free(reply);
    return mask;
  }
  // Keycodes the server holds down now.
  std::vector<std::uint8_t> keysDown() {
    std::vector<std::uint8_t> keycodes;
    auto* reply = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
    if (!reply) return {0};
    for (int keycode = 0; keycode < 256; ++keycode) {
      if (reply->keys[keycode / 8] & (1 << (keycode % 8))) keycodes.push_back(static_cast<std::uint8_t>(keycode));
    }
    free(reply);
    return keycodes;
  }

 private:
  template <class Done, class Handle>
  bool waitUntil(Done done, Handle handle, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (readAvailable(xcb_poll_for_event, handle)) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || xcb_connection_has_error(connection_)) return false;
      // Until the server sends something.
      pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
    }
    return true;
  }

  // Takes every event the connection has now (`next` reads the socket, or only what is queued), then handles them
  // in order; false when there was none.
  template <class Next, class Handle>
  bool readAvailable(Next next, Handle handle) {
    std::vector<xcb_generic_event_t*> batch;
    while (xcb_generic_event_t* event = next(connection_)) batch.push_back(event);
    for (auto* event : batch)
      if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) keymapStale_ = true;
    for (auto* event : batch) {
      handle(event);
      free(event);
    }
    return !batch.empty();
  }

  void record(xcb_generic_event_t* event) {
    std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
      keymapStale_ = true;
      return;
    }
    if (type != XCB_BUTTON_PRESS && type != XCB_BUTTON_RELEASE && type != XCB_MOTION_NOTIFY && type != XCB_KEY_PRESS &&
        type != XCB_KEY_RELEASE)
      return;
    // Pointer and key events share one layout.
    auto* input = reinterpret_cast<xcb_key_press_event_t*>(event);
    RecordedEvent recorded{type,           input->detail,  input->root_x, input->root_y,
                           input->event_x, input->event_y, input->state};
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) recorded.keysym = keysymOf(input->detail, input->state);
    events_.push_back(recorded);
  }

  // The core protocol's choice within the first group: Shift selects the second keysym when there is one.
  std::uint32_t keysymOf(std::uint8_t keycode, std::uint16_t state) {
    if (keymapStale_ || keysyms_.empty()) readKeymap();
    std::size_t index = static_cast<std::size_t>(keycode - minKeycode_) * perKeycode_;
    if (keycode < minKeycode_ || index + 1 >= keysyms_.size()) return 0;
    std::uint32_t second = perKeycode_ > 1 ? keysyms_[index + 1] : 0;
    return (state & XCB_MOD_MASK_SHIFT) && second != 0 ? second : keysyms_[index];
  }

  void readKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    minKeycode_ = setup->min_keycode;
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, minKeycode_, setup->max_keycode - minKeycode_ + 1), nullptr);
    if (!reply) return;
    auto* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
    perKeycode_ = reply->keysyms_per_keycode;
    free(reply);
    keymapStale_ = false;
  }

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  std::vector<RecordedEvent> events_;
  std::vector<std::uint32_t> keysyms_;
  std::uint8_t minKeycode_ = 8;
  std::size_t perKeycode_ = 1;
  bool keymapStale_ = true;
};

}  // namespace jx::test
