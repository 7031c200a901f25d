#pragma once
// Posts system events to an X server through the XTEST extension: the input layer that stands in for
// posting events at the HID event tap. Positions are root-window pixels. X has no permission to post
// events: access is granted when the server has XTEST. Confined to one thread (the main actor).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "platform/input/SystemEvent.h"

namespace jx::x11 {

class XTestEventPoster {
 public:
  // Connects to `displayName` (empty: $DISPLAY) and reads its keyboard mapping. Fails only when the
  // display cannot be opened; a server without XTEST gives a poster without access.
  static Expected<std::unique_ptr<XTestEventPoster>, std::string> open(std::string_view displayName);
  // Releases what it still holds and empties the keycodes it remapped for typing.
  ~XTestEventPoster();
  XTestEventPoster(const XTestEventPoster&) = delete;
  XTestEventPoster& operator=(const XTestEventPoster&) = delete;

  bool hasAccess() const;
  // Nothing to ask for on X; logs when XTEST is missing, since then no request can help.
  void requestAccess();
  void post(const SystemEvent& event);
  // The pointer's position on the root window; nothing when the server does not answer.
  std::optional<EventPoint> pointerLocation();

  // How many Mac keys were found by keysym rather than by position: some when the server's keymap numbers
  // keys the xfree86 way instead of the evdev way.
  std::size_t keysFoundBySymbol() const;

 private:
  class Impl;
  explicit XTestEventPoster(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jx::x11
