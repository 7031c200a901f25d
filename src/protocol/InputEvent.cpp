/*
 * Converts viewer input between JSON, the flat InputWire record and the typed InputEvent. Incoming
 * data goes through fromJson, which checks the kinds of the values, and then validate, which
 * applies the rules of the named event and builds the matching case. Outgoing data takes the other
 * way: an InputWire is constructed from an event and toJson writes it. Positions, buttons, keys
 * and text are refused when something essential is missing, while scroll and magnify amounts are
 * repaired instead.
 */
#include "protocol/InputEvent.h"

#include <algorithm>
#include <cmath>

#include "core/Overloaded.h"
#include "protocol/Graphemes.h"
#include "protocol/MacKeyCode.h"
#include "protocol/WireReader.h"

namespace jx::JXProtocol {

using json::Json;

namespace {

constexpr double maxScrollDistance = 10000;

// Absent or non-finite numbers are repaired to 0, others clamped.
double repaired(const std::optional<double>& value, double limit) {
  // The finite test comes before the clamp because std::clamp would let a NaN through. With a
  // limit of 10000, 25000 becomes 10000; infinity becomes 0, not the limit.
  if (!value || !std::isfinite(*value)) return 0;
  return std::clamp(*value, -limit, limit);
}

// A position must be present and finite; it is then clamped to 0...1.
Expected<double, ProtocolError> coordinate(std::string_view event, std::string_view key,
                                           const std::optional<double>& value) {
  if (!value || !std::isfinite(*value))
    return Unexpected(ProtocolError::badInput(std::string(event) + " needs " + std::string(key)));
  // Returning the literal also turns -0.0 into plain 0.0. A position of 1.7 becomes 1, so a
  // pointer slightly outside the display lands on its edge.
  if (*value <= 0) return 0.0;
  if (*value > 1) return 1.0;
  return *value;
}

Expected<InputEvent, ProtocolError> validateButton(const InputWire& wire) {
  if (!wire.button || !wire.down) return Unexpected(ProtocolError::badInput("button needs button and down"));
  auto x = coordinate(wire.event, "x", wire.x);
  if (!x) return Unexpected(x.error());
  auto y = coordinate(wire.event, "y", wire.y);
  if (!y) return Unexpected(y.error());
  // An absent click count means a single click; 0 becomes 1 and 5 becomes 3 rather than failing
  // the event.
  std::int64_t clicks = std::clamp<std::int64_t>(wire.clicks.value_or(1), 1, 3);
  return InputEvent::Button{*wire.button, *wire.down, *x, *y, clicks};
}

Expected<InputEvent, ProtocolError> validateKey(const InputWire& wire) {
  auto failure = [] {
    return Unexpected(ProtocolError::badInput("key needs down, and code or the usage of a key a Mac has"));
  };
  if (!wire.down) return failure();
  // A code wins over a usage and is passed on without a lookup in the key table.
  if (wire.code) return InputEvent::Key{*wire.code, *wire.down};
  if (wire.usage) {
    // The condition tests whether a code was found, not its value: usage 4 maps to key code 0,
    // which is a valid key.
    if (auto code = MacKeyCode::fromHIDUsage(*wire.usage)) return InputEvent::Key{*code, *wire.down};
  }
  return failure();
}

}  // namespace

std::string_view InputEvent::name() const {
  // Indexed by the variant's position, so the order must match InputEvent::Case. validate()
  // compares against the same words, so a renamed or added case has to change in both places.
  static constexpr std::array<std::string_view, 6> names{"move", "button", "scroll", "magnify", "key", "text"};
  return names[value.index()];
}

// Inside the body "event" is the parameter, which hides the member of that name. Fields that the
// visited case does not set stay empty.
InputWire::InputWire(const InputEvent& event) : event(event.name()) {
  std::visit(Overloaded{
                 [&](const InputEvent::Move& e) {
                   x = e.x;
                   y = e.y;
                 },
                 [&](const InputEvent::Button& e) {
                   button = e.button;
                   down = e.down;
                   x = e.x;
                   y = e.y;
                   clicks = e.clicks;
                 },
                 [&](const InputEvent::Scroll& e) {
                   dx = e.dx;
                   dy = e.dy;
                   phase = e.phase;
                   momentum = e.momentum;
                 },
                 [&](const InputEvent::Magnify& e) {
                   amount = e.amount;
                   phase = e.phase;
                 },
                 [&](const InputEvent::Key& e) {
                   code = e.code;
                   down = e.down;
                 },
                 [&](const InputEvent::Text& e) { text = e.text; },
             },
             event.value);
}

// Checks nothing that depends on the event: a "move" without x is read here and refused later by
// validate().
json::Result<InputWire> InputWire::fromJson(const Json& value) {
  wire::Reader reader(value);
  InputWire wire;
  wire.event = reader.required<std::string>("event");
  wire.x = reader.optional<double>("x");
  wire.y = reader.optional<double>("y");
  wire.button = reader.optional<MouseButton>("button");
  wire.down = reader.optional<bool>("down");
  wire.clicks = reader.optional<std::int64_t>("clicks");
  wire.dx = reader.optional<double>("dx");
  wire.dy = reader.optional<double>("dy");
  wire.phase = reader.optional<ScrollPhase>("phase");
  wire.momentum = reader.optional<MomentumPhase>("momentum");
  wire.amount = reader.optional<double>("amount");
  wire.code = reader.optional<std::uint16_t>("code");
  wire.usage = reader.optional<std::int64_t>("usage");
  wire.text = reader.optional<std::string>("text");
  return reader.finish(std::move(wire));
}

Json InputWire::toJson() const {
  // Enumerations are written as their raw texts, the same ones RawValues lists.
  auto raw = [](auto value) { return std::string(rawValue(value)); };
  Json record{{"type", "input"}, {"event", event}};
  wire::setIfPresent(record, "x", x);
  wire::setIfPresent(record, "y", y);
  wire::setIfPresent(record, "button", button, raw);
  wire::setIfPresent(record, "down", down);
  wire::setIfPresent(record, "clicks", clicks);
  wire::setIfPresent(record, "dx", dx);
  wire::setIfPresent(record, "dy", dy);
  wire::setIfPresent(record, "phase", phase, raw);
  wire::setIfPresent(record, "momentum", momentum, raw);
  wire::setIfPresent(record, "amount", amount);
  wire::setIfPresent(record, "code", code);
  wire::setIfPresent(record, "text", text);
  return record;
}

Expected<InputEvent, ProtocolError> InputWire::validate() const {
  if (event == "move") {
    // The local x and y hide the members, hence "this->". When both positions are bad, the error
    // names x.
    auto x = coordinate(event, "x", this->x);
    if (!x) return Unexpected(x.error());
    auto y = coordinate(event, "y", this->y);
    if (!y) return Unexpected(y.error());
    return InputEvent::Move{*x, *y};
  }
  if (event == "button") return validateButton(*this);
  // Scroll cannot fail here: without dx and dy it becomes a scroll of distance 0 that still
  // carries its phases, so the end of a gesture gets through.
  if (event == "scroll")
    return InputEvent::Scroll{repaired(dx, maxScrollDistance), repaired(dy, maxScrollDistance), phase, momentum};
  if (event == "magnify") return InputEvent::Magnify{repaired(amount, 1), phase};
  if (event == "key") return validateKey(*this);
  if (event == "text") {
    // Counting stops at one cluster past maxTextLength, so an oversized text is refused without
    // being walked to its end. An empty text counts 0 and is refused too.
    if (!text || !graphemeCountWithin(*text, 1, maxTextLength))
      return Unexpected(ProtocolError::badInput("text needs 1 to " + std::to_string(maxTextLength) + " characters"));
    return InputEvent::Text{*text};
  }
  return Unexpected(ProtocolError::badInput("no such input: " + event));
}

}  // namespace jx::JXProtocol
