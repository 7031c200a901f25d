/*
 * Translates viewers' input events into platform events and hands them to the poster callback. For
 * each event, inject copies the viewer's held state, lets the handler for that case update it and
 * post, then stores it back or drops the entry once nothing is held. Flags are computed from the
 * held keys, so a modifier affects later events only after its press was recorded. Typed text
 * bypasses the held state. Scroll fractions live in a map of their own, and releaseClient clears a
 * viewer from both maps.
 */
#include "remote/InputInjector.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "protocol/Graphemes.h"
#include "protocol/MacKeyCode.h"

namespace jx {

using JXProtocol::InputEvent;
using JXProtocol::MouseButton;

namespace {

// Marks events as coming from another application rather than from a device.
constexpr std::int64_t mouseSubtype = 3;

struct ButtonTypes {
  SystemEventType down;
  SystemEventType up;
  SystemEventType dragged;
  std::int64_t number;
};

// Left and right have event types of their own. Middle uses the "other" types, where the button
// number 2 tells which button is meant.
ButtonTypes typesOf(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return {SystemEventType::leftMouseDown, SystemEventType::leftMouseUp, SystemEventType::leftMouseDragged, 0};
    case MouseButton::right:
      return {SystemEventType::rightMouseDown, SystemEventType::rightMouseUp, SystemEventType::rightMouseDragged, 1};
    case MouseButton::middle:
      break;
  }
  return {SystemEventType::otherMouseDown, SystemEventType::otherMouseUp, SystemEventType::otherMouseDragged, 2};
}

std::int64_t phaseValue(JXProtocol::ScrollPhase phase) {
  switch (phase) {
    case JXProtocol::ScrollPhase::mayBegin:
      return EventPhase::mayBegin;
    case JXProtocol::ScrollPhase::began:
      return EventPhase::began;
    case JXProtocol::ScrollPhase::changed:
      return EventPhase::changed;
    case JXProtocol::ScrollPhase::ended:
      return EventPhase::ended;
    case JXProtocol::ScrollPhase::cancelled:
      break;
  }
  return EventPhase::cancelled;
}

// Computed from the enumerator's numeric value, so reordering the protocol's enum would change
// what is posted.
std::int64_t momentumValue(JXProtocol::MomentumPhase phase) {
  return static_cast<std::int64_t>(phase) + 1;
}

// Fractions 0 to 1 of the display; 1.0 lands on the last column or row, never outside.
EventPoint displayPoint(double x, double y, const EventRect& bounds) {
  // With bounds.x 100 and width 1920, x = 0.5 gives 1060, while x = 1.0 is held to 1919 and gives
  // 2019, the last column. Only the upper end is limited here, so the fractions must not be
  // negative.
  return {bounds.x + std::min(x * bounds.width, bounds.width - 1),
          bounds.y + std::min(y * bounds.height, bounds.height - 1)};
}

SystemEvent mouseEvent(SystemEventType type, EventPoint location, std::int64_t buttonNumber, std::uint64_t flags) {
  SystemEvent event;
  event.type = type;
  event.location = location;
  event.buttonNumber = buttonNumber;
  event.subtype = mouseSubtype;
  event.flags = flags;
  return event;
}

bool isLineBreak(char32_t scalar) {
  switch (scalar) {
    case 10:
    case 11:
    case 12:
    case 13:
    case 133:
    case 8232:
    case 8233:
      return true;
    default:
      return false;
  }
}

// Joins a leading surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A lone
// surrogate is returned as it is, and empty input gives 0, which is not a line break.
char32_t firstScalar(const std::u16string& units) {
  if (units.empty()) return 0;
  char16_t first = units[0];
  if (first >= 0xD800 && first < 0xDC00 && units.size() > 1 && units[1] >= 0xDC00 && units[1] < 0xE000)
    return 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (units[1] - 0xDC00);
  return first;
}

}  // namespace

InputInjector::InputInjector(Post poster, PointerLocation pointerLocation, ForgetSource forgetSource)
    : poster_(std::move(poster)),
      pointerLocation_(std::move(pointerLocation)),
      forgetSource_(std::move(forgetSource)) {}

// The first byte ends up highest: bytes 01 to 08 give 0x0102030405060708. scroll and releaseClient
// must both use this number, or the platform would be told to forget a different source from the
// one that scrolled.
std::uint64_t InputInjector::sourceUserData(const Uuid& client) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | client.bytes()[i];
  return value;
}

const std::set<std::uint16_t>& InputInjector::arrowKeys() {
  static const std::set<std::uint16_t> keys{123, 124, 125, 126};
  return keys;
}

const std::set<std::uint16_t>& InputInjector::functionKeys() {
  // F1 to F20, then help, home, page up, forward delete, end, page down.
  static const std::set<std::uint16_t> keys{122, 120, 99,  118, 96, 97, 98, 100, 101, 109, 103, 111, 105,
                                            107, 113, 106, 64,  79, 80, 90, 114, 115, 116, 117, 119, 121};
  return keys;
}

const std::set<std::uint16_t>& InputInjector::keypadKeys() {
  static const std::set<std::uint16_t> keys{65, 67, 69, 71, 75, 76, 78, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
  return keys;
}

// Flags are joined with OR, so when two held keys share a flag, releasing one of them leaves it
// set.
std::uint64_t InputInjector::modifierFlags(const std::set<std::uint16_t>& keys) {
  std::uint64_t flags = 0;
  for (auto code : keys) flags |= EventFlags::ofModifierKey(code);
  return flags;
}

// The three key sets do not overlap, so a code matches one branch at most: 123 gets both flags,
// 122 only secondaryFunction, 65 only numericPad. These flags belong to the key itself and are
// added to those of the held modifiers.
std::uint64_t InputInjector::keyFlags(std::uint16_t code) {
  if (arrowKeys().contains(code)) return EventFlags::numericPad | EventFlags::secondaryFunction;
  if (functionKeys().contains(code)) return EventFlags::secondaryFunction;
  if (keypadKeys().contains(code)) return EventFlags::numericPad;
  return 0;
}

InputInjector::Held InputInjector::held(const Uuid& client) const {
  auto found = held_.find(client);
  return found == held_.end() ? Held{} : found->second;
}

// Nothing means no scroll is in progress. A scroll that has come out whole so far still has an
// entry, with both amounts 0.
std::optional<InputInjector::ScrollAmount> InputInjector::scrollRemainder(const Uuid& client) const {
  auto found = scrollRemainders_.find(client);
  if (found == scrollRemainders_.end()) return std::nullopt;
  return found->second;
}

void InputInjector::inject(const InputEvent& event, const Uuid& client, const EventRect& bounds) {
  Held held = this->held(client);
  std::visit(
      [&](const auto& value) {
        using Case = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Case, InputEvent::Move>)
          move(value, bounds, held);
        else if constexpr (std::is_same_v<Case, InputEvent::Button>)
          button(value, bounds, held);
        else if constexpr (std::is_same_v<Case, InputEvent::Scroll>)
          scroll(value, client, held);
        else if constexpr (std::is_same_v<Case, InputEvent::Magnify>)
          magnify(value, held);
        else if constexpr (std::is_same_v<Case, InputEvent::Key>)
          key(value, held);
        else
          typeText(value.text);
      },
      event.value);
  // Storing only non-empty states keeps held_ limited to viewers that hold something, which
  // releaseAll relies on for its list.
  if (held.empty())
    held_.erase(client);
  else
    held_[client] = std::move(held);
}

void InputInjector::move(const InputEvent::Move& move, const EventRect& bounds, const Held& held) {
  auto point = displayPoint(move.x, move.y, bounds);
  auto flags = modifierFlags(held.keys);
  // One event is posted per move even with several buttons held: the first of left, right and
  // middle decides the drag type.
  for (auto button : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
    if (held.buttons.contains(button)) {
      auto types = typesOf(button);
      poster_(mouseEvent(types.dragged, point, types.number, flags));
      return;
    }
  }
  poster_(mouseEvent(SystemEventType::mouseMoved, point, 0, flags));
}

void InputInjector::button(const InputEvent::Button& button, const EventRect& bounds, Held& held) {
  auto types = typesOf(button.button);
  SystemEventType type = types.down;
  if (button.down) {
    held.buttons.insert(button.button);
  } else {
    // A release without a recorded press is dropped, for example one arriving after releaseClient
    // has already let the button go.
    if (held.buttons.erase(button.button) == 0) return;
    type = types.up;
  }
  auto event = mouseEvent(type, displayPoint(button.x, button.y, bounds), types.number, modifierFlags(held.keys));
  // A count below 1 leaves the event's default click state.
  if (button.clicks >= 1) event.clickState = button.clicks;
  poster_(event);
}

void InputInjector::scroll(const InputEvent::Scroll& scroll, const Uuid& client, const Held& held) {
  // Wheel amounts are whole numbers, so the fraction is carried to the next event. A remainder of
  // 0.6 plus a dy of 0.7 makes 1.3: 1 is posted and 0.3 kept. Truncation goes toward zero, so -1.3
  // posts -1 and keeps -0.3.
  ScrollAmount total = scrollRemainder(client).value_or(ScrollAmount{});
  total.dx += scroll.dx;
  total.dy += scroll.dy;
  ScrollAmount whole{std::trunc(total.dx), std::trunc(total.dy)};
  // The end of either the gesture or its momentum discards the fraction, so the next scroll starts
  // from zero.
  bool ends = scroll.phase == JXProtocol::ScrollPhase::ended || scroll.momentum == JXProtocol::MomentumPhase::ended;
  if (ends)
    scrollRemainders_.erase(client);
  else
    scrollRemainders_[client] = ScrollAmount{total.dx - whole.dx, total.dy - whole.dy};

  SystemEvent event;
  event.type = SystemEventType::scrollWheel;
  event.wheel1 = static_cast<std::int32_t>(whole.dy);
  event.wheel2 = static_cast<std::int32_t>(whole.dx);
  event.continuous = 1;
  event.sourceUserData = sourceUserData(client);
  if (scroll.phase) event.scrollPhase = phaseValue(*scroll.phase);
  if (scroll.momentum) event.momentumPhase = momentumValue(*scroll.momentum);
  event.flags = modifierFlags(held.keys);
  // Posted even when both whole amounts are 0, because the event may still carry a phase change.
  poster_(event);
}

// Unlike scrolling, the amount is passed on unrounded, so no remainder is kept.
void InputInjector::magnify(const InputEvent::Magnify& magnify, const Held& held) {
  SystemEvent event;
  event.type = SystemEventType::gesture;
  event.gestureKind = gestureKindMagnify;
  event.magnification = magnify.amount;
  if (magnify.phase) event.gesturePhase = phaseValue(*magnify.phase);
  event.flags = modifierFlags(held.keys);
  poster_(event);
}

void InputInjector::key(const InputEvent::Key& key, Held& held) {
  if (key.code == MacKeyCode::capsLock) return;
  bool autorepeat = false;
  if (key.down) {
    // A second press without a release in between finds the code already in the set and counts as
    // autorepeat.
    autorepeat = !held.keys.insert(key.code).second;
  } else if (held.keys.erase(key.code) == 0) {
    return;
  }
  // The held set is updated before this, so a modifier's own press carries its flag and its
  // release no longer does, unless another held key supplies it.
  postKey(key.code, key.down, modifierFlags(held.keys) | keyFlags(key.code), autorepeat);
}

void InputInjector::postKey(std::uint16_t code, bool down, std::uint64_t flags, bool autorepeat) {
  SystemEvent event;
  // Modifiers use flagsChanged for both directions; keyDown then tells press from release.
  event.type = MacKeyCode::modifiers().contains(code) ? SystemEventType::flagsChanged
               : down                                 ? SystemEventType::keyDown
                                                      : SystemEventType::keyUp;
  event.keyCode = code;
  event.keyDown = down;
  event.flags = flags;
  if (autorepeat) event.autorepeat = 1;
  poster_(event);
}

void InputInjector::typeText(std::string_view text) {
  std::u16string pending;
  for (auto cluster : graphemeClusters(text)) {
    auto units = utf16Units(cluster);
    if (isLineBreak(firstScalar(units))) {
      // Text collected so far must go out before the Return key, or the line break would overtake
      // it.
      flush(pending);
      postKey(MacKeyCode::returnKey, true, 0);
      postKey(MacKeyCode::returnKey, false, 0);
      continue;
    }
    // Clusters are kept whole: with 19 units pending, a cluster of 2 would make 21, so the 19 go
    // first. A cluster longer than the limit is sent in one piece.
    if (!pending.empty() && pending.size() + units.size() > maxRunUnits) flush(pending);
    pending += units;
  }
  flush(pending);
}

void InputInjector::flush(std::u16string& pending) {
  if (pending.empty()) return;
  // The press and the release both carry the text, with key code 0 as a placeholder.
  for (bool down : {true, false}) {
    SystemEvent event;
    event.type = down ? SystemEventType::keyDown : SystemEventType::keyUp;
    event.keyCode = 0;
    event.keyDown = down;
    event.unicodeString = pending;
    poster_(event);
  }
  pending.clear();
}

void InputInjector::releaseClient(const Uuid& client) {
  // Scroll state is cleared before the early return below, since a viewer may have scrolled
  // without holding anything.
  scrollRemainders_.erase(client);
  if (forgetSource_) forgetSource_(sourceUserData(client));
  auto found = held_.find(client);
  if (found == held_.end()) return;
  // The state is taken out of the map before posting, so a repeated call finds nothing to release.
  Held held = std::move(found->second);
  held_.erase(found);

  // Read once, so that all button releases share one location. The keys follow the buttons,
  // without modifier flags.
  std::optional<EventPoint> location = pointerLocation_ ? pointerLocation_() : std::nullopt;
  for (auto button : held.buttons) {
    auto types = typesOf(button);
    poster_(mouseEvent(types.up, location.value_or(EventPoint{}), types.number, 0));
  }
  for (auto code : held.keys) postKey(code, false, keyFlags(code));
}

void InputInjector::releaseAll() {
  // The identifiers are copied first because releaseClient erases from both maps, which would
  // invalidate an iterator over them. A viewer in both maps is listed twice; its second pass finds
  // nothing held.
  std::vector<Uuid> clients;
  for (const auto& [client, held] : held_) clients.push_back(client);
  for (const auto& [client, remainder] : scrollRemainders_) clients.push_back(client);
  for (const auto& client : clients) releaseClient(client);
}

}  // namespace jx
