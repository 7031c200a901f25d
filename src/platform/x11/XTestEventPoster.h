#pragma once
// Posts system events to an X server through the XTEST extension: the input layer that stands in for
// posting events at the HID event tap. Positions are root-window pixels. X has no permission to post
// events: access is granted when the server has XTEST. Confined to one thread (the main actor).
//
// Text that the keymap cannot type goes through spare keycodes remapped to its characters. A spare that has
// typed is remapped again only `spareSettleTime` after the server has delivered that key (a round trip proves
// the delivery): X clients look a key event up in the keymap when they handle it, and nothing in the protocol
// says when a client has. The MappingNotify that follows the key in every client's stream is enough for clients
// that refresh their map when they reach it (xcb and xkbcommon ones, GTK, Qt), but Xlib marks its map stale
// as soon as it reads the notice off the connection, so a key event still queued behind would be looked up in
// the newer map and type the later character. Input held back meanwhile goes out in order, from a timer.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/Expected.h"
#include "platform/input/SystemEvent.h"

namespace jx::x11 {

class XTestEventPoster {
 public:
  // How long a client has to look up a key typed on a spare keycode before that keycode types another character.
  static constexpr std::chrono::milliseconds spareSettleTime{100};

  // Connects to `displayName` (empty: $DISPLAY) and reads its keyboard mapping; input held back goes out on
  // `executor`, the thread the poster is used on. Fails only when the display cannot be opened; a server without
  // XTEST gives a poster without access.
  static Expected<std::unique_ptr<XTestEventPoster>, std::string> open(std::string_view displayName,
                                                                       boost::asio::any_io_executor executor);
  // Releases what it still holds and empties the keycodes it remapped for typing, once what they typed has
  // settled (the one wait on the calling thread, at most `spareSettleTime`). Input still held back is dropped.
  ~XTestEventPoster();
  XTestEventPoster(const XTestEventPoster&) = delete;
  XTestEventPoster& operator=(const XTestEventPoster&) = delete;

  bool hasAccess() const;
  // Nothing to ask for on X; logs when XTEST is missing, since then no request can help.
  void requestAccess();
  void post(const SystemEvent& event);
  // Forgets what the wheel of this source's events left over, after the input posted before.
  void forgetSource(std::uint64_t sourceUserData);
  // Input posted and not yet sent, while a spare keycode settles.
  bool holdsInputBack() const;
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
