#pragma once
// The X server's core keyboard mapping as the input poster reads it: which keycode stands where a macOS
// key sits on the keyboard, and which keycode and level type a keysym.
//
// A macOS key code goes to its Linux evdev code (the same physical position on a PC keyboard) and from
// there to X keycode evdev + 8, which is how every evdev keymap numbers its keys. That position is checked
// against the server's keymap: a key whose meaning does not depend on the layout (Return, arrows, F-keys,
// modifiers, keypad) must carry its own keysym there; otherwise the keymap numbers keys differently (the
// older xfree86 keycodes of a server without evdev devices) and the key is found by that keysym instead.
// Printing keys (letters, digits, punctuation) stay on their position, so the layout decides what they type.
// The two numberings agree up to keycode 96; a position above it counts only on a keymap numbered the evdev
// way (its navigation keys stand where evdev puts them), since the xfree86 way has Home and End there.
// No key is ever located on a spare keycode that the poster remapped for typing.
//
// Codes 105, 107 and 113 are F13, F14 and F15 on a Mac keyboard but also what Print Screen, Scroll Lock and
// Pause of a PC keyboard arrive as; they are posted as Print Screen, Scroll Lock and Pause, which Linux
// desktops act on, where F13 to F15 have no common use.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace jx::x11 {

using Keysym = std::uint32_t;
using Keycode = std::uint8_t;

inline constexpr Keysym noSymbol = 0;

// The keysym that types one Unicode scalar value: Latin-1 as itself, others as Unicode keysyms, a few
// control characters as their keys; nothing for other control characters and non-characters.
std::optional<Keysym> keysymOfScalar(char32_t scalar);

class KeyboardMap {
 public:
  struct Stroke {
    Keycode keycode = 0;
    bool shifted = false;  // level 2 of the key's first group
    friend bool operator==(const Stroke&, const Stroke&) = default;
  };

  KeyboardMap() = default;
  // `keysyms` holds `keysymsPerKeycode` entries for each keycode from `firstKeycode` on.
  KeyboardMap(Keycode firstKeycode, int keysymsPerKeycode, std::vector<Keysym> keysyms);

  Keycode minKeycode() const { return minKeycode_; }
  Keycode maxKeycode() const { return maxKeycode_; }
  std::span<const Keysym> keysymsOf(Keycode keycode) const;
  bool isUnmapped(Keycode keycode) const;
  // Replaces a keycode's keysyms, as a mapping change does.
  void assign(Keycode keycode, std::span<const Keysym> keysyms);

  // The keycode that stands for a macOS key, decided when the map was made (or the keys were located again);
  // nothing when the keymap has no such key.
  std::optional<Keycode> keycodeOfMacKey(std::uint16_t macKeyCode) const;
  // Locates the macOS keys again as if `spares` were empty: what a remap of ours put there is no key.
  void locateMacKeys(const std::set<Keycode>& spares);
  // Mac keys whose keycode was found by keysym rather than by position.
  std::size_t keysFoundBySymbol() const { return foundBySymbol_; }

  // The keycode and level that type `keysym` with no modifier or with Shift alone; first level preferred.
  std::optional<Stroke> strokeOf(Keysym keysym) const;

 private:
  std::optional<Stroke> find(Keysym keysym, int levels, const std::set<Keycode>& skipped = {}) const;
  bool carries(Keycode keycode, Keysym keysym) const;
  bool numbersKeysTheEvdevWay(const std::set<Keycode>& spares) const;

  Keycode minKeycode_ = 0;
  Keycode maxKeycode_ = 0;
  int perKeycode_ = 0;
  std::vector<Keysym> keysyms_;
  std::map<std::uint16_t, Keycode> macKeys_;
  std::size_t foundBySymbol_ = 0;
};

}  // namespace jx::x11
