#pragma once
// Viewer input: the flat wire record of an "input" message and the validated event the rest of the
// system works with, positions as fractions of the watched display measured from its top-left corner.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/Expected.h"
#include "core/Json.h"
#include "protocol/JXProtocol.h"
#include "protocol/RawValue.h"

namespace jx::JXProtocol {

enum class MouseButton { left, right, middle };
// The phase of a scroll or pinch gesture on the viewer's trackpad.
enum class ScrollPhase { mayBegin, began, changed, ended, cancelled };
// The coasting that follows a scroll gesture.
enum class MomentumPhase { began, changed, ended };

struct InputEvent {
  struct Move {
    double x = 0;
    double y = 0;
    bool operator==(const Move&) const = default;
  };
  struct Button {
    MouseButton button = MouseButton::left;
    bool down = false;
    double x = 0;
    double y = 0;
    // 2 for the second click of a double click; 1 to 3.
    std::int64_t clicks = 1;
    bool operator==(const Button&) const = default;
  };
  // Distances in pixels, -10000 to 10000.
  struct Scroll {
    double dx = 0;
    double dy = 0;
    std::optional<ScrollPhase> phase;
    std::optional<MomentumPhase> momentum;
    bool operator==(const Scroll&) const = default;
  };
  // -1 to 1, as a pinch changes the magnification.
  struct Magnify {
    double amount = 0;
    std::optional<ScrollPhase> phase;
    bool operator==(const Magnify&) const = default;
  };
  // A macOS virtual key code (MacKeyCode).
  struct Key {
    std::uint16_t code = 0;
    bool down = false;
    bool operator==(const Key&) const = default;
  };
  // 1 to maxTextLength grapheme clusters to type.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  using Case = std::variant<Move, Button, Scroll, Magnify, Key, Text>;
  Case value;

  template <class C>
  requires(!std::is_same_v<std::remove_cvref_t<C>, InputEvent> && std::is_constructible_v<Case, C&&>)
      InputEvent(C&& event)
      : value(std::forward<C>(event)) {}

  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  // "move", "button", "scroll", "magnify", "key" or "text".
  std::string_view name() const;

  bool operator==(const InputEvent&) const = default;
};

// The flat record of an "input" message. Every key but "type" and "event" is optional; keys an event
// does not use are ignored by validation.
struct InputWire {
  std::string event;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<MouseButton> button;
  std::optional<bool> down;
  std::optional<std::int64_t> clicks;
  std::optional<double> dx;
  std::optional<double> dy;
  std::optional<ScrollPhase> phase;
  std::optional<MomentumPhase> momentum;
  std::optional<double> amount;
  std::optional<std::uint16_t> code;
  // A USB HID keyboard usage, the alternative to "code"; read, never written (toJson leaves it out).
  std::optional<std::int64_t> usage;
  std::optional<std::string> text;

  InputWire() = default;
  // The record that writes `event`: "event" and the case's own keys, nothing else.
  explicit InputWire(const InputEvent& event);

  // Strict: a present key of the wrong kind, out of its type's range or not a raw value of its enumeration
  // fails before validation, whatever the event.
  static json::Result<InputWire> fromJson(const json::Json& value);
  json::Json toJson() const;

  // Bounds, clamps and defaults; fails with ProtocolError::badInput and its sentence.
  Expected<InputEvent, ProtocolError> validate() const;

  bool operator==(const InputWire&) const = default;
};

}  // namespace jx::JXProtocol

namespace jx {

template <>
struct RawValues<JXProtocol::MouseButton> {
  static constexpr std::array<std::string_view, 3> texts{"left", "right", "middle"};
  static constexpr std::optional<JXProtocol::MouseButton> fallback = std::nullopt;
};

template <>
struct RawValues<JXProtocol::ScrollPhase> {
  static constexpr std::array<std::string_view, 5> texts{"mayBegin", "began", "changed", "ended", "cancelled"};
  static constexpr std::optional<JXProtocol::ScrollPhase> fallback = std::nullopt;
};

template <>
struct RawValues<JXProtocol::MomentumPhase> {
  static constexpr std::array<std::string_view, 3> texts{"began", "changed", "ended"};
  static constexpr std::optional<JXProtocol::MomentumPhase> fallback = std::nullopt;
};

}  // namespace jx
