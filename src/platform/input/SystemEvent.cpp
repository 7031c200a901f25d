/*
 * Maps modifier key codes to flag bits and writes an event as one line of text: type and flags
 * first, then the fields chosen by its type.
 */
#include "platform/input/SystemEvent.h"

#include <fmt/format.h>

namespace jx {

// Command, shift, option and control each have two codes, so 56 and 60 both give shift and the
// flag alone does not tell which key it was. Any other code gives 0, meaning no modifier.
std::uint64_t EventFlags::ofModifierKey(std::uint16_t macKeyCode) {
  switch (macKeyCode) {
    case 54:
    case 55:
      return command;
    case 56:
    case 60:
      return shift;
    case 58:
    case 61:
      return option;
    case 59:
    case 62:
      return control;
    case 63:
      return secondaryFunction;
    default:
      return 0;
  }
}

std::string describe(const SystemEvent& event) {
  // An absent value prints as "-", which keeps it apart from a real 0.
  auto optional = [](const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("-");
  };
  std::string text = fmt::format("type {} flags {:#x}", static_cast<std::uint32_t>(event.type), event.flags);
  switch (event.type) {
    case SystemEventType::keyDown:
    case SystemEventType::keyUp:
    case SystemEventType::flagsChanged:
      // Only the number of units is printed, not the text.
      text += fmt::format(" key {} {} repeat {} units {}", event.keyCode, event.keyDown ? "down" : "up",
                          event.autorepeat, event.unicodeString.size());
      break;
    case SystemEventType::scrollWheel:
      text += fmt::format(" wheels {} {} {} continuous {} phase {} momentum {} source {:#x}", event.wheel1,
                          event.wheel2, event.wheel3, event.continuous, optional(event.scrollPhase),
                          optional(event.momentumPhase), event.sourceUserData);
      break;
    case SystemEventType::gesture:
      text += fmt::format(" gesture {} magnification {} phase {}", event.gestureKind, event.magnification,
                          optional(event.gesturePhase));
      break;
    // Types without a case of their own land here and print the pointer fields.
    default:
      text += fmt::format(" at ({}, {}) button {} subtype {} clicks {}", event.location.x, event.location.y,
                          event.buttonNumber, event.subtype, event.clickState);
      break;
  }
  return text;
}

}  // namespace jx
