/*
 * Converts each system event into an ordered list of X input steps and sends nothing itself.
 * translate picks a handler by event type, and the handlers append to one list; most presses pass
 * through withModifiersOf, which lifts held modifiers around them. Held keys and buttons, wheel
 * leftovers, magnification and spare keycodes persist between calls and are updated as the steps
 * are made, so the lists have to be played completely and in order. A remap step, for one,
 * precedes the press that depends on it.
 */
#include "platform/x11/FakeInputTranslator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace jx::x11 {

namespace {

using InputKind = FakeInput::Kind;

constexpr std::uint16_t macShift = 56;
constexpr std::uint16_t macControl = 59;
constexpr std::uint16_t macRightControl = 62;

// Floors instead of truncating, so -0.5 lands on pixel -1 and not on 0, and clamps to the 16-bit
// range. The negated comparison also catches NaN, which would otherwise reach the cast; it becomes
// the minimum.
std::int16_t rootPixel(double value) {
  double floored = std::floor(value);
  if (!(floored >= std::numeric_limits<std::int16_t>::min())) return std::numeric_limits<std::int16_t>::min();
  if (floored > std::numeric_limits<std::int16_t>::max()) return std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(floored);
}

FakeInput motion(EventPoint location) {
  return {InputKind::motion, rootPixel(location.x), rootPixel(location.y)};
}
FakeInput input(InputKind kind, std::uint8_t detail) {
  return {kind, 0, 0, detail};
}

// 0 left, 1 right, 2 middle -> X buttons 1, 3, 2.
std::optional<std::uint8_t> xButton(std::int64_t buttonNumber) {
  switch (buttonNumber) {
    case 0:
      return 1;
    case 1:
      return 3;
    case 2:
      return 2;
    default:
      return std::nullopt;
  }
}

// An event without a phase starts nothing, because an empty optional equals neither value.
bool startsGesture(const std::optional<std::int64_t>& phase) {
  return phase == EventPhase::began || phase == EventPhase::mayBegin;
}

}  // namespace

FakeInputTranslator::FakeInputTranslator(KeyboardMap keyboard) : keyboard_(std::move(keyboard)) {
  // The counter is an int because the highest keycode can be 255, where an 8-bit counter would
  // wrap and the loop would not end.
  for (int keycode = keyboard_.minKeycode(); keycode <= keyboard_.maxKeycode(); ++keycode) {
    if (keyboard_.isUnmapped(static_cast<Keycode>(keycode))) spares_.push_back(static_cast<Keycode>(keycode));
  }
}

std::vector<FakeInput> FakeInputTranslator::translate(const SystemEvent& event) {
  Steps steps;
  switch (event.type) {
    case SystemEventType::mouseMoved:
    case SystemEventType::leftMouseDragged:
    case SystemEventType::rightMouseDragged:
    case SystemEventType::otherMouseDragged:
      steps.push_back(motion(event.location));
      break;
    case SystemEventType::leftMouseDown:
    case SystemEventType::rightMouseDown:
    case SystemEventType::otherMouseDown:
      button(event, true, steps);
      break;
    case SystemEventType::leftMouseUp:
    case SystemEventType::rightMouseUp:
    case SystemEventType::otherMouseUp:
      button(event, false, steps);
      break;
    case SystemEventType::scrollWheel:
      scroll(event, steps);
      break;
    case SystemEventType::gesture:
      if (event.gestureKind == gestureKindMagnify) magnify(event, steps);
      break;
    case SystemEventType::keyDown:
    case SystemEventType::keyUp:
      // Typed text plays on the down event; its up event carries the same text and adds nothing.
      if (!event.unicodeString.empty()) {
        if (event.keyDown) withModifiersOf(event.flags, steps, [&](Steps& inner) { type(event.unicodeString, inner); });
      } else if (event.keyDown) {
        withModifiersOf(event.flags, steps, [&](Steps& inner) { key(event, inner); });
      } else {
        // Releases are not wrapped; modifiers are lifted around presses only.
        key(event, steps);
      }
      break;
    case SystemEventType::flagsChanged:
      // Goes to key() unwrapped, since this event is itself the modifier change; keyDown tells
      // press from release.
      key(event, steps);
      break;
    case SystemEventType::null:
      break;
  }
  return steps;
}

template <class Body>
void FakeInputTranslator::withModifiersOf(std::uint64_t flags, Steps& steps, Body body) {
  // The body fills its own list first, so when it makes no steps no modifier is released and
  // pressed again for nothing. With Shift held, a click whose flags lack Shift becomes: release
  // Shift, motion, button press, press Shift.
  Steps inner;
  body(inner);
  if (inner.empty()) return;
  std::vector<Keycode> lifted;
  for (const auto& [macKeyCode, keycode] : heldKeys_) {
    auto flag = EventFlags::ofModifierKey(macKeyCode);
    if (flag != 0 && (flags & flag) == 0) lifted.push_back(keycode);
  }
  for (auto keycode : lifted) steps.push_back(input(InputKind::keyRelease, keycode));
  steps.insert(steps.end(), inner.begin(), inner.end());
  // Pressed again in reverse order, so that the releases and presses nest. heldKeys_ keeps these
  // keys throughout, since they are up only within this list.
  for (auto keycode = lifted.rbegin(); keycode != lifted.rend(); ++keycode)
    steps.push_back(input(InputKind::keyPress, *keycode));
}

void FakeInputTranslator::button(const SystemEvent& event, bool press, Steps& steps) {
  auto number = xButton(event.buttonNumber);
  if (!number) return;
  if (press) {
    withModifiersOf(event.flags, steps, [&](Steps& inner) {
      // The pointer moves first, so that the press lands at the event's own location even if no
      // motion event came before it.
      inner.push_back(motion(event.location));
      inner.push_back(input(InputKind::buttonPress, *number));
    });
    heldButtons_.insert(*number);
  } else {
    steps.push_back(motion(event.location));
    // Sent even when the button is not in heldButtons_; that set only serves releaseEverything.
    steps.push_back(input(InputKind::buttonRelease, *number));
    heldButtons_.erase(*number);
  }
}

void FakeInputTranslator::key(const SystemEvent& event, Steps& steps) {
  if (event.keyDown) {
    auto keycode = keyboard_.keycodeOfMacKey(event.keyCode);
    if (!keycode) return;
    // emplace leaves an existing entry alone, so for a key already held `pressed` is false and
    // held->second is still the keycode of the first press, even if the map now gives another.
    auto [held, pressed] = heldKeys_.emplace(event.keyCode, *keycode);
    if (pressed) {
      steps.push_back(input(InputKind::stopAutoRepeat, *keycode));
    } else {
      // The viewer's repeat of a held key. With auto-repeat stopped the server drops a second press, so it
      // goes as release and press, which is how the core protocol reports a repeat; modifiers do not repeat.
      if (event.type == SystemEventType::flagsChanged) return;
      steps.push_back(input(InputKind::keyRelease, held->second));
    }
    steps.push_back(input(InputKind::keyPress, held->second));
    return;
  }
  // Release the keycode that was pressed, even when the keymap has changed since.
  auto held = heldKeys_.find(event.keyCode);
  // A release with no recorded press is still passed on, at the key's current keycode, but without
  // restoring auto-repeat, which was not stopped for it.
  if (held == heldKeys_.end()) {
    if (auto keycode = keyboard_.keycodeOfMacKey(event.keyCode))
      steps.push_back(input(InputKind::keyRelease, *keycode));
    return;
  }
  release(held->second, steps);
  heldKeys_.erase(held);
}

void FakeInputTranslator::release(Keycode keycode, Steps& steps) {
  steps.push_back(input(InputKind::keyRelease, keycode));
  steps.push_back(input(InputKind::restoreAutoRepeat, keycode));
}

void FakeInputTranslator::click(std::uint8_t button, std::int64_t count, Steps& steps) {
  for (std::int64_t i = 0; i < count; ++i) {
    steps.push_back(input(InputKind::buttonPress, button));
    steps.push_back(input(InputKind::buttonRelease, button));
  }
}

void FakeInputTranslator::scroll(const SystemEvent& event, Steps& steps) {
  auto& wheel = wheels_[event.sourceUserData];
  if (startsGesture(event.scrollPhase)) wheel = {};
  wheel.vertical += event.wheel1;
  wheel.horizontal += event.wheel2;
  // Integer division truncates toward zero, so the leftover keeps its sign: a leftover of 30 plus
  // 55 makes 85, two clicks up and 5 kept; -50 makes one click down and keeps -10.
  auto vertical = wheel.vertical / pixelsPerWheelStep;
  auto horizontal = wheel.horizontal / pixelsPerWheelStep;
  wheel.vertical -= vertical * pixelsPerWheelStep;
  wheel.horizontal -= horizontal * pixelsPerWheelStep;
  // Positive wheel values scroll up and left.
  click(vertical > 0 ? wheelUp : wheelDown, std::abs(vertical), steps);
  click(horizontal > 0 ? wheelLeft : wheelRight, std::abs(horizontal), steps);
  // The end of a scroll or of its momentum drops what is left below one step, so it does not count
  // toward the next gesture.
  bool ends = event.scrollPhase == EventPhase::ended || event.momentumPhase == EventMomentumPhase::ended;
  if (ends || (wheel.vertical == 0 && wheel.horizontal == 0)) wheels_.erase(event.sourceUserData);
}

void FakeInputTranslator::forgetSource(std::uint64_t sourceUserData) {
  wheels_.erase(sourceUserData);
}

void FakeInputTranslator::magnify(const SystemEvent& event, Steps& steps) {
  // One total serves all sources, unlike the wheel leftovers, and starts again with each gesture.
  if (startsGesture(event.gesturePhase)) magnification_ = 0;
  magnification_ += event.magnification;
  // The small bias keeps 0.3 / 0.1 from truncating to 2.
  auto wheelSteps = static_cast<std::int64_t>(
      std::trunc(magnification_ / magnificationPerWheelStep + std::copysign(1e-9, magnification_)));
  // Keeps the fraction of a step for the next event: 0.25 gives two steps and leaves about 0.05.
  magnification_ -= static_cast<double>(wheelSteps) * magnificationPerWheelStep;
  // Cleared before the early return below, so a gesture that ends without a full step leaves
  // nothing behind. Steps already counted for this event are still played.
  if (event.gesturePhase == EventPhase::ended || event.gesturePhase == EventPhase::cancelled) magnification_ = 0;
  if (wheelSteps == 0) return;

  // If either Control is already held it is used as it is; pressing and releasing it here would
  // leave the viewer's held key up on the server.
  bool controlHeld = heldKeys_.contains(macControl) || heldKeys_.contains(macRightControl);
  auto control = keyboard_.keycodeOfMacKey(macControl);
  if (!controlHeld && !control) return;  // a bare wheel would scroll instead of zooming
  if (!controlHeld) steps.push_back(input(InputKind::keyPress, *control));
  click(wheelSteps > 0 ? wheelUp : wheelDown, std::abs(wheelSteps), steps);
  if (!controlHeld) steps.push_back(input(InputKind::keyRelease, *control));
}

void FakeInputTranslator::type(const std::u16string& text, Steps& steps) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t scalar = text[i];
    // Joins a surrogate pair into one scalar: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. An unpaired surrogate goes on as it is, and keysymOfScalar refuses it.
    if (scalar >= 0xD800 && scalar < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    typeScalar(scalar, steps);
  }
}

void FakeInputTranslator::typeScalar(char32_t scalar, Steps& steps) {
  auto keysym = keysymOfScalar(scalar);
  // A character without a keysym is skipped and not counted in droppedCharacters_, which counts
  // only those that found no spare.
  if (!keysym) return;
  auto assigned =
      std::find_if(assigned_.begin(), assigned_.end(), [&](const auto& entry) { return entry.second == *keysym; });
  std::optional<KeyboardMap::Stroke> stroke;
  // A keysym already on a spare skips this lookup, so that spareFor is reached and marks that
  // spare as recently used.
  if (assigned == assigned_.end()) stroke = keyboard_.strokeOf(*keysym);
  auto shift = keyboard_.keycodeOfMacKey(macShift);
  // A shifted stroke cannot be played when the keymap has no left Shift key, so the character
  // falls back to a spare, which needs no Shift.
  if (stroke && stroke->shifted && !shift) stroke.reset();
  if (!stroke) {
    auto spare = spareFor(*keysym, steps);
    if (!spare) {
      ++droppedCharacters_;
      return;
    }
    stroke = KeyboardMap::Stroke{*spare, false};
  }
  if (stroke->shifted) steps.push_back(input(InputKind::keyPress, *shift));
  steps.push_back(input(InputKind::keyPress, stroke->keycode));
  steps.push_back(input(InputKind::keyRelease, stroke->keycode));
  if (stroke->shifted) steps.push_back(input(InputKind::keyRelease, *shift));
}

// A spare keycode that types `keysym`: the one that already does, else the least recently used one,
// remapped. Spares are not emptied after each use, so a client that reads the keymap late still sees what
// was typed.
std::optional<Keycode> FakeInputTranslator::spareFor(Keysym keysym, Steps& steps) {
  auto spare = std::find_if(spares_.begin(), spares_.end(), [&](Keycode keycode) {
    auto found = assigned_.find(keycode);
    return found != assigned_.end() && found->second == keysym;
  });
  if (spare == spares_.end()) {
    if (spares_.empty()) return std::nullopt;
    spare = spares_.begin();
    // The same keysym goes on both levels, so the character comes out the same with or without
    // Shift. Updating keyboard_ here keeps the local map in step with the remap step, before the
    // server's new keymap is read.
    Keysym both[] = {keysym, keysym};
    keyboard_.assign(*spare, both);
    // Replaces what this spare typed before; that earlier character needs a spare of its own again
    // the next time.
    assigned_[*spare] = keysym;
    steps.push_back(FakeInput{InputKind::remap, 0, 0, *spare, keysym});
  }
  // Copied out first, since erase invalidates the iterator. Moving the keycode to the back leaves
  // the least recently used one at the front, where the next remap takes it.
  Keycode keycode = *spare;
  spares_.erase(spare);
  spares_.push_back(keycode);
  return keycode;
}

void FakeInputTranslator::keyboardChanged(KeyboardMap keyboard) {
  keyboard_ = std::move(keyboard);
  // Has to run before the spares are filtered, because a mapped spare is kept only while assigned_
  // still lists it. An assignment survives if the keycode's first keysym is still the one given to
  // it; a keycode outside the new map has no keysyms and is dropped.
  std::erase_if(assigned_, [&](const auto& entry) {
    auto syms = keyboard_.keysymsOf(entry.first);
    return syms.empty() || syms[0] != entry.second;
  });
  std::erase_if(spares_,
                [&](Keycode keycode) { return !assigned_.contains(keycode) && !keyboard_.isUnmapped(keycode); });
  // Walking down while pushing to the front leaves the new spares in ascending order ahead of the
  // old ones, so empty keycodes are used before one that still types something.
  for (int keycode = keyboard_.maxKeycode(); keycode >= keyboard_.minKeycode(); --keycode) {
    auto code = static_cast<Keycode>(keycode);
    if (keyboard_.isUnmapped(code) && std::find(spares_.begin(), spares_.end(), code) == spares_.end())
      spares_.push_front(code);
  }
  // What a remap of ours typed there is no key: a key located on a spare would type the leftover character.
  keyboard_.locateMacKeys(spareSet());
}

std::vector<FakeInput> FakeInputTranslator::releaseEverything() {
  Steps steps;
  for (auto button : heldButtons_) steps.push_back(input(InputKind::buttonRelease, button));
  // release also restores auto-repeat, which key() stopped for each held key. Both sets are
  // cleared afterwards, so a second call returns no steps.
  for (const auto& [macKeyCode, keycode] : heldKeys_) release(keycode, steps);
  heldButtons_.clear();
  heldKeys_.clear();
  return steps;
}

std::vector<FakeInput> FakeInputTranslator::restoreSpares() {
  Steps steps;
  for (const auto& [keycode, keysym] : assigned_) {
    // A remap to noSymbol empties the keycode on the server, and the assign below does the same in
    // the local map. The keycodes stay in spares_, ready to be remapped.
    steps.push_back(FakeInput{InputKind::remap, 0, 0, keycode, noSymbol});
    keyboard_.assign(keycode, {});
  }
  assigned_.clear();
  return steps;
}

}  // namespace jx::x11
