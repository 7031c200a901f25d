#pragma once
// Turns the validated input of viewers into system events and posts them: pointer moves and drags,
// buttons with click counts, pixel scrolling with phases, pinch gestures, keys and typed text. It keeps,
// per viewer, the buttons and keys held down and the scroll amount not yet posted, so that modifiers
// apply to later events, drags use the right button and a leaving viewer releases what it holds. Scroll
// events carry their viewer's number as their source's user data, and a leaving viewer's source is
// forgotten, so a platform that keeps wheel state keeps it per viewer and only while the viewer is there.
// Confined to the main actor; deliveries arrive in order.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/Uuid.h"
#include "platform/input/SystemEvent.h"
#include "protocol/InputEvent.h"

namespace jx {

class InputInjector {
 public:
  using Post = std::function<void(const SystemEvent&)>;
  // Where the pointer is now; nothing when it cannot be read.
  using PointerLocation = std::function<std::optional<EventPoint>()>;
  // The platform may drop what it keeps for events of this source's user data.
  using ForgetSource = std::function<void(std::uint64_t sourceUserData)>;

  struct Held {
    std::set<JXProtocol::MouseButton> buttons;
    std::set<std::uint16_t> keys;
    bool empty() const { return buttons.empty() && keys.empty(); }
    friend bool operator==(const Held&, const Held&) = default;
  };

  struct ScrollAmount {
    double dx = 0;
    double dy = 0;
    friend bool operator==(const ScrollAmount&, const ScrollAmount&) = default;
  };

  // The longest run of UTF-16 units one typed-text event carries.
  static constexpr std::size_t maxRunUnits = 20;

  InputInjector(Post poster, PointerLocation pointerLocation, ForgetSource forgetSource = nullptr);

  // `bounds`: the watched display's rectangle in root-window pixels.
  void inject(const JXProtocol::InputEvent& event, const Uuid& client, const EventRect& bounds);
  // Held modifiers do not apply to typed text.
  void typeText(std::string_view text);
  void releaseClient(const Uuid& client);
  void releaseAll();

  // The source's user data of a viewer's scroll events: the first 8 bytes of its identifier.
  static std::uint64_t sourceUserData(const Uuid& client);
  static std::uint64_t modifierFlags(const std::set<std::uint16_t>& keys);
  static std::uint64_t keyFlags(std::uint16_t code);

  static const std::set<std::uint16_t>& arrowKeys();
  static const std::set<std::uint16_t>& functionKeys();
  static const std::set<std::uint16_t>& keypadKeys();

  // What a viewer holds (empty when nothing) and its scroll remainder, for inspection.
  Held held(const Uuid& client) const;
  std::optional<ScrollAmount> scrollRemainder(const Uuid& client) const;

 private:
  void move(const JXProtocol::InputEvent::Move& move, const EventRect& bounds, const Held& held);
  void button(const JXProtocol::InputEvent::Button& button, const EventRect& bounds, Held& held);
  void scroll(const JXProtocol::InputEvent::Scroll& scroll, const Uuid& client, const Held& held);
  void magnify(const JXProtocol::InputEvent::Magnify& magnify, const Held& held);
  void key(const JXProtocol::InputEvent::Key& key, Held& held);
  void flush(std::u16string& pending);
  void postKey(std::uint16_t code, bool down, std::uint64_t flags, bool autorepeat = false);

  Post poster_;
  PointerLocation pointerLocation_;
  ForgetSource forgetSource_;
  std::map<Uuid, Held> held_;
  std::map<Uuid, ScrollAmount> scrollRemainders_;
};

}  // namespace jx
