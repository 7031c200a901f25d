#pragma once
// Turns system events into the XTest fake-input steps that play them on an X server: pointer motion to
// root-window pixels, buttons 1 to 3, wheel buttons 4 to 7 stepped from accumulated pixels, keys by
// position, typed text by keysym. Pure logic over a keyboard map, so the poster only sends the steps.
//
// X has no pixel scrolling and no pinch through XTest: a scroll becomes one wheel click per
// `pixelsPerWheelStep` pixels accumulated for its source (each viewer's leftover is its own and goes with the
// viewer), and a magnify gesture becomes Control held around one wheel
// click per `magnificationPerWheelStep` of accumulated magnification (up to zoom in, as browsers and
// viewers read Control + wheel).
//
// A key held for a viewer repeats only when the viewer sends its repeats: the server's own auto-repeat is
// stopped for that key while it is held and restored after, and each repeat goes as release and press. Modifiers held
// for one viewer do not apply to presses whose flags leave them out (typed text, another viewer's click): they are
// lifted around them.

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "platform/input/SystemEvent.h"
#include "platform/x11/KeyboardMap.h"

namespace jx::x11 {

struct FakeInput {
  enum class Kind {
    motion,
    buttonPress,
    buttonRelease,
    keyPress,
    keyRelease,
    remap,
    stopAutoRepeat,
    restoreAutoRepeat
  };
  Kind kind = Kind::motion;
  std::int16_t x = 0;  // motion: root-window pixels
  std::int16_t y = 0;
  std::uint8_t detail = 0;   // button, or keycode (of a key, remap or auto-repeat change)
  Keysym keysym = noSymbol;  // remap: the keysym the keycode types from now on; none gives it back empty
  friend bool operator==(const FakeInput&, const FakeInput&) = default;
};

class FakeInputTranslator {
 public:
  static constexpr std::int64_t pixelsPerWheelStep = 40;
  static constexpr double magnificationPerWheelStep = 0.1;
  static constexpr std::uint8_t wheelUp = 4, wheelDown = 5, wheelLeft = 6, wheelRight = 7;

  explicit FakeInputTranslator(KeyboardMap keyboard);

  std::vector<FakeInput> translate(const SystemEvent& event);

  // The server's keymap changed (or was read again after a remap of ours): keeps the spare keycodes that
  // are still empty or still type what this translator gave them.
  void keyboardChanged(KeyboardMap keyboard);
  const KeyboardMap& keyboard() const { return keyboard_; }

  // Releases every button and key pressed through this translator.
  std::vector<FakeInput> releaseEverything();
  // Forgets what the wheel of events with this source's user data left over.
  void forgetSource(std::uint64_t sourceUserData);
  // Empties again the spare keycodes this translator remapped.
  std::vector<FakeInput> restoreSpares();

  std::size_t spareCount() const { return spares_.size(); }
  // Characters typed text held that no key and no spare keycode could type.
  std::size_t droppedCharacters() const { return droppedCharacters_; }

 private:
  using Steps = std::vector<FakeInput>;
  void button(const SystemEvent& event, bool press, Steps& steps);
  void key(const SystemEvent& event, Steps& steps);
  void release(Keycode keycode, Steps& steps);
  void scroll(const SystemEvent& event, Steps& steps);
  void magnify(const SystemEvent& event, Steps& steps);
  void type(const std::u16string& text, Steps& steps);
  void typeScalar(char32_t scalar, Steps& steps);
  std::optional<Keycode> spareFor(Keysym keysym, Steps& steps);
  std::set<Keycode> spareSet() const { return {spares_.begin(), spares_.end()}; }
  // Lifts held modifiers the event's flags leave out around the steps `body` makes, when it makes any.
  template <class Body>
  void withModifiersOf(std::uint64_t flags, Steps& steps, Body body);
  void click(std::uint8_t button, std::int64_t count, Steps& steps);

  KeyboardMap keyboard_;
  std::map<std::uint16_t, Keycode> heldKeys_;  // macOS key code -> the keycode pressed for it
  std::set<std::uint8_t> heldButtons_;
  std::deque<Keycode> spares_;  // least recently used first
  std::map<Keycode, Keysym> assigned_;
  struct WheelLeftover {
    std::int64_t vertical = 0;
    std::int64_t horizontal = 0;
  };
  // By source; an entry only while something is left over.
  std::map<std::uint64_t, WheelLeftover> wheels_;
  double magnification_ = 0;
  std::size_t droppedCharacters_ = 0;
};

}  // namespace jx::x11
