#pragma once
// One input event for the system's event stream, in the shape the remote control builds it: a type,
// a location, flags and the numbered fields of a mouse, scroll, gesture or keyboard event. A poster
// turns it into real input (XTest on X11); tests record it.

#include <cstdint>
#include <optional>
#include <string>

namespace jx {

// Root-window pixels; fractions are allowed, a poster rounds down.
struct EventPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const EventPoint&, const EventPoint&) = default;
};

struct EventRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const EventRect&, const EventRect&) = default;
};

enum class SystemEventType : std::uint32_t {
  null = 0,
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  scrollWheel = 22,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
  gesture = 29,
};

// Event flag masks.
namespace EventFlags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t secondaryFunction = 0x800000;
inline constexpr std::uint64_t modifierMask = shift | control | option | command | secondaryFunction;

// The flag a held modifier key (macOS virtual key code) contributes; 0 for caps lock and other keys.
std::uint64_t ofModifierKey(std::uint16_t macKeyCode);
}  // namespace EventFlags

// Values of the phase fields, as the scroll and gesture phases give them.
namespace EventPhase {
inline constexpr std::int64_t mayBegin = 128;
inline constexpr std::int64_t began = 1;
inline constexpr std::int64_t changed = 2;
inline constexpr std::int64_t ended = 4;
inline constexpr std::int64_t cancelled = 8;
}  // namespace EventPhase
namespace EventMomentumPhase {
inline constexpr std::int64_t began = 1;
inline constexpr std::int64_t changed = 2;
inline constexpr std::int64_t ended = 3;
}  // namespace EventMomentumPhase

inline constexpr std::int64_t gestureKindMagnify = 8;

// Fields a kind of event does not use stay at their defaults.
struct SystemEvent {
  SystemEventType type = SystemEventType::null;
  EventPoint location;
  std::uint64_t flags = 0;

  // Mouse events.
  std::int64_t buttonNumber = 0;  // 0 left, 1 right, 2 middle
  std::int64_t subtype = 0;       // field 7
  std::int64_t clickState = 0;    // field 1; 0 when not set

  // Scroll-wheel events, in pixel units: wheel 1 vertical, wheel 2 horizontal, positive up and left.
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::int32_t wheel3 = 0;
  std::int64_t continuous = 0;                // field 88
  std::optional<std::int64_t> scrollPhase;    // field 99
  std::optional<std::int64_t> momentumPhase;  // field 123
  // Field 42, the user data of the event's source: the remote control puts its viewer's number there, so a poster
  // that keeps wheel state between events keeps it per viewer. 0: none.
  std::uint64_t sourceUserData = 0;

  // Gesture events (type gesture).
  std::int64_t gestureKind = 0;              // field 110
  double magnification = 0;                  // field 113
  std::optional<std::int64_t> gesturePhase;  // field 132

  // Keyboard events.
  std::uint16_t keyCode = 0;  // macOS virtual key code
  bool keyDown = false;
  std::int64_t autorepeat = 0;   // field 8
  std::u16string unicodeString;  // typed text; key code 0 then

  friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

// A one-line description for logs and test failures.
std::string describe(const SystemEvent& event);

}  // namespace jx
