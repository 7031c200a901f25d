/*
 * Holds a local copy of an X keymap and finds in it the keycode for a macOS key or the stroke for
 * a keysym. The constructor stores the keysyms as one flat table, a fixed number per keycode, and
 * locateMacKeys fills macKeys_ from it, which keycodeOfMacKey then reads. assign edits the table
 * alone, so located keys follow a change only after locateMacKeys runs again. strokeOf searches
 * the table directly and sees an edit at once. keysymOfScalar needs no map and supplies the
 * keysyms to search for.
 */
#include "platform/x11/KeyboardMap.h"

// keysymdef.h defines only the groups asked for.
#define XK_MISCELLANY
#define XK_LATIN1
#define XK_KOREAN
#include <X11/XF86keysym.h>
#include <X11/keysymdef.h>
#include <linux/input-event-codes.h>

#include <algorithm>

namespace jx::x11 {

namespace {

// Each row offers two ways to find a key: by its evdev position, or by the symbol a US layout puts
// on it.
struct MacKeyRow {
  std::uint16_t macKeyCode;
  std::uint16_t evdevCode;
  Keysym usKeysym;
};

// macOS virtual key code -> evdev position and US keysym, by code.
constexpr MacKeyRow macKeyRows[] = {
    {0, KEY_A, XK_a},
    {1, KEY_S, XK_s},
    {2, KEY_D, XK_d},
    {3, KEY_F, XK_f},
    {4, KEY_H, XK_h},
    {5, KEY_G, XK_g},
    {6, KEY_Z, XK_z},
    {7, KEY_X, XK_x},
    {8, KEY_C, XK_c},
    {9, KEY_V, XK_v},
    {10, KEY_102ND, XK_less},  // ISO section key
    {11, KEY_B, XK_b},
    {12, KEY_Q, XK_q},
    {13, KEY_W, XK_w},
    {14, KEY_E, XK_e},
    {15, KEY_R, XK_r},
    {16, KEY_Y, XK_y},
    {17, KEY_T, XK_t},
    {18, KEY_1, XK_1},
    {19, KEY_2, XK_2},
    {20, KEY_3, XK_3},
    {21, KEY_4, XK_4},
    {22, KEY_6, XK_6},
    {23, KEY_5, XK_5},
    {24, KEY_EQUAL, XK_equal},
    {25, KEY_9, XK_9},
    {26, KEY_7, XK_7},
    {27, KEY_MINUS, XK_minus},
    {28, KEY_8, XK_8},
    {29, KEY_0, XK_0},
    {30, KEY_RIGHTBRACE, XK_bracketright},
    {31, KEY_O, XK_o},
    {32, KEY_U, XK_u},
    {33, KEY_LEFTBRACE, XK_bracketleft},
    {34, KEY_I, XK_i},
    {35, KEY_P, XK_p},
    {36, KEY_ENTER, XK_Return},
    {37, KEY_L, XK_l},
    {38, KEY_J, XK_j},
    {39, KEY_APOSTROPHE, XK_apostrophe},
    {40, KEY_K, XK_k},
    {41, KEY_SEMICOLON, XK_semicolon},
    {42, KEY_BACKSLASH, XK_backslash},
    {43, KEY_COMMA, XK_comma},
    {44, KEY_SLASH, XK_slash},
    {45, KEY_N, XK_n},
    {46, KEY_M, XK_m},
    {47, KEY_DOT, XK_period},
    {48, KEY_TAB, XK_Tab},
    {49, KEY_SPACE, XK_space},
    {50, KEY_GRAVE, XK_grave},
    {51, KEY_BACKSPACE, XK_BackSpace},
    {53, KEY_ESC, XK_Escape},
    {54, KEY_RIGHTMETA, XK_Super_R},
    {55, KEY_LEFTMETA, XK_Super_L},
    {56, KEY_LEFTSHIFT, XK_Shift_L},
    {57, KEY_CAPSLOCK, XK_Caps_Lock},
    {58, KEY_LEFTALT, XK_Alt_L},
    {59, KEY_LEFTCTRL, XK_Control_L},
    {60, KEY_RIGHTSHIFT, XK_Shift_R},
    {61, KEY_RIGHTALT, XK_Alt_R},
    {62, KEY_RIGHTCTRL, XK_Control_R},
    {64, KEY_F17, XK_F17},
    {65, KEY_KPDOT, XK_KP_Decimal},
    {67, KEY_KPASTERISK, XK_KP_Multiply},
    {69, KEY_KPPLUS, XK_KP_Add},
    {71, KEY_NUMLOCK, XK_Num_Lock},  // keypad Clear
    {72, KEY_VOLUMEUP, XF86XK_AudioRaiseVolume},
    {73, KEY_VOLUMEDOWN, XF86XK_AudioLowerVolume},
    {74, KEY_MUTE, XF86XK_AudioMute},
    {75, KEY_KPSLASH, XK_KP_Divide},
    {76, KEY_KPENTER, XK_KP_Enter},
    {78, KEY_KPMINUS, XK_KP_Subtract},
    {79, KEY_F18, XK_F18},
    {80, KEY_F19, XK_F19},
    {81, KEY_KPEQUAL, XK_KP_Equal},
    {82, KEY_KP0, XK_KP_0},
    {83, KEY_KP1, XK_KP_1},
    {84, KEY_KP2, XK_KP_2},
    {85, KEY_KP3, XK_KP_3},
    {86, KEY_KP4, XK_KP_4},
    {87, KEY_KP5, XK_KP_5},
    {88, KEY_KP6, XK_KP_6},
    {89, KEY_KP7, XK_KP_7},
    {90, KEY_F20, XK_F20},
    {91, KEY_KP8, XK_KP_8},
    {92, KEY_KP9, XK_KP_9},
    {93, KEY_YEN, XK_yen},
    {94, KEY_RO, XK_underscore},
    {95, KEY_KPJPCOMMA, XK_KP_Separator},
    {96, KEY_F5, XK_F5},
    {97, KEY_F6, XK_F6},
    {98, KEY_F7, XK_F7},
    {99, KEY_F3, XK_F3},
    {100, KEY_F8, XK_F8},
    {101, KEY_F9, XK_F9},
    {102, KEY_HANJA, XK_Hangul_Hanja},  // Eisu (LANG2)
    {103, KEY_F11, XK_F11},
    {104, KEY_HANGEUL, XK_Hangul},  // Kana (LANG1)
    {105, KEY_SYSRQ, XK_Print},
    {106, KEY_F16, XK_F16},
    {107, KEY_SCROLLLOCK, XK_Scroll_Lock},
    {109, KEY_F10, XK_F10},
    {110, KEY_COMPOSE, XK_Menu},
    {111, KEY_F12, XK_F12},
    {113, KEY_PAUSE, XK_Pause},
    {114, KEY_INSERT, XK_Insert},  // Help stands where Insert does
    {115, KEY_HOME, XK_Home},
    {116, KEY_PAGEUP, XK_Prior},
    {117, KEY_DELETE, XK_Delete},
    {118, KEY_F4, XK_F4},
    {119, KEY_END, XK_End},
    {120, KEY_F2, XK_F2},
    {121, KEY_PAGEDOWN, XK_Next},
    {122, KEY_F1, XK_F1},
    {123, KEY_LEFT, XK_Left},
    {124, KEY_RIGHT, XK_Right},
    {125, KEY_DOWN, XK_Down},
    {126, KEY_UP, XK_Up},
};

// An X keycode in the evdev numbering is the evdev code plus 8: KEY_A is 30 and stands at keycode
// 38.
constexpr int evdevOffset = 8;
// Keycodes up to here mean the same keys in the evdev and the xfree86 numbering.
constexpr int lastSharedKeycode = 96;

// Keysyms below 0x100 are the Latin-1 characters, which layouts move around; Return (0xFF0D), the
// arrows or the keypad keep their meaning across layouts.
bool isPrinting(Keysym keysym) {
  return keysym < 0x100;
}

}  // namespace

std::optional<Keysym> keysymOfScalar(char32_t scalar) {
  switch (scalar) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0A:
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  // The control characters not handled above have no key to type them.
  if (scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0)) return std::nullopt;
  // Latin-1 keysyms equal their code points: U+00E9 is keysym 0xE9.
  if (scalar < 0x100) return static_cast<Keysym>(scalar);
  // Refuses surrogates, values past Unicode's end and the last two code points of each plane:
  // 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((scalar >= 0xD800 && scalar < 0xE000) || scalar > 0x10FFFF || (scalar & 0xFFFE) == 0xFFFE) return std::nullopt;
  // Other characters use X's Unicode keysym range: U+20AC becomes 0x010020AC.
  return 0x01000000u | static_cast<Keysym>(scalar);
}

KeyboardMap::KeyboardMap(Keycode firstKeycode, int keysymsPerKeycode, std::vector<Keysym> keysyms)
    : minKeycode_(firstKeycode), perKeycode_(std::max(keysymsPerKeycode, 1)), keysyms_(std::move(keysyms)) {
  // Cuts off an incomplete last keycode: 10 keysyms at 4 per keycode leave 2 keycodes and 8
  // keysyms. The width was raised to at least 1, so this cannot divide by zero.
  std::size_t count = keysyms_.size() / static_cast<std::size_t>(perKeycode_);
  keysyms_.resize(count * static_cast<std::size_t>(perKeycode_));
  // An empty table still gets a range of one keycode, which is why keysymsOf and assign test for
  // emptiness as well as range.
  maxKeycode_ = count == 0 ? firstKeycode : static_cast<Keycode>(std::min<std::size_t>(firstKeycode + count - 1, 255));
  locateMacKeys({});
}

// Returns either nothing or exactly perKeycode_ entries; find relies on that when it indexes by
// level.
std::span<const Keysym> KeyboardMap::keysymsOf(Keycode keycode) const {
  if (keysyms_.empty() || keycode < minKeycode_ || keycode > maxKeycode_) return {};
  auto width = static_cast<std::size_t>(perKeycode_);
  return std::span<const Keysym>(keysyms_).subspan((keycode - minKeycode_) * width, width);
}

bool KeyboardMap::isUnmapped(Keycode keycode) const {
  auto syms = keysymsOf(keycode);
  // A keycode outside the map does not count as unmapped, so it is not offered as a spare.
  return !syms.empty() && std::all_of(syms.begin(), syms.end(), [](Keysym sym) { return sym == noSymbol; });
}

void KeyboardMap::assign(Keycode keycode, std::span<const Keysym> keysyms) {
  if (keysyms_.empty() || keycode < minKeycode_ || keycode > maxKeycode_) return;
  auto width = static_cast<std::size_t>(perKeycode_);
  auto first = keysyms_.begin() + static_cast<std::ptrdiff_t>((keycode - minKeycode_) * width);
  // Overwrites every level: missing keysyms become noSymbol and extra ones are ignored, so an
  // empty span empties the keycode.
  for (std::size_t i = 0; i < width; ++i)
    first[static_cast<std::ptrdiff_t>(i)] = i < keysyms.size() ? keysyms[i] : noSymbol;
}

bool KeyboardMap::carries(Keycode keycode, Keysym keysym) const {
  auto syms = keysymsOf(keycode);
  return std::find(syms.begin(), syms.end(), keysym) != syms.end();
}

// The first keycode with `keysym` at the lowest of the first `levels` levels, `skipped` left out.
std::optional<KeyboardMap::Stroke> KeyboardMap::find(Keysym keysym, int levels,
                                                     const std::set<Keycode>& skipped) const {
  // Without this, noSymbol would match the first empty slot.
  if (keysym == noSymbol) return std::nullopt;
  // Levels form the outer loop, so an unshifted match on any keycode wins over a shifted one on a
  // lower keycode. Only level 1 is reported as shifted; a match on a higher level is good for its
  // keycode alone.
  for (int level = 0; level < std::min(perKeycode_, levels); ++level) {
    for (int keycode = minKeycode_; keycode <= maxKeycode_; ++keycode) {
      if (skipped.contains(static_cast<Keycode>(keycode))) continue;
      if (keysymsOf(static_cast<Keycode>(keycode))[static_cast<std::size_t>(level)] == keysym)
        return Stroke{static_cast<Keycode>(keycode), level == 1};
    }
  }
  return std::nullopt;
}

// Where the numberings differ, more of the fixed-meaning keys stand at their evdev positions than elsewhere
// (a keymap with none of them counts as evdev, the numbering of every current server).
bool KeyboardMap::numbersKeysTheEvdevWay(const std::set<Keycode>& spares) const {
  int atEvdevPosition = 0;
  int elsewhere = 0;
  for (const auto& row : macKeyRows) {
    int position = row.evdevCode + evdevOffset;
    // Only keys that can tell the numberings apart get a vote: KEY_HOME stands at 102 + 8 = 110
    // and counts, KEY_A at 38 does not.
    if (position <= lastSharedKeycode || isPrinting(row.usKeysym)) continue;
    if (position <= maxKeycode_ && carries(static_cast<Keycode>(position), row.usKeysym))
      ++atEvdevPosition;
    else if (find(row.usKeysym, perKeycode_, spares))
      ++elsewhere;
  }
  return atEvdevPosition >= elsewhere;
}

void KeyboardMap::locateMacKeys(const std::set<Keycode>& spares) {
  macKeys_.clear();
  foundBySymbol_ = 0;
  bool evdev = numbersKeysTheEvdevWay(spares);
  for (const auto& row : macKeyRows) {
    int position = row.evdevCode + evdevOffset;
    auto keycode = static_cast<Keycode>(position);
    // The position is usable when it lies inside the keymap, its numbering is known and it is not
    // a spare. Spares are left out because their symbols come from typed text, not from a real
    // key.
    bool trusted = position >= minKeycode_ && position <= maxKeycode_ && (evdev || position <= lastSharedKeycode) &&
                   !spares.contains(keycode);
    // A printing key keeps its position whatever symbol is there: on a French layout the US Q key
    // still maps to its place, which types "a". Other keys must carry their own symbol at the
    // position, or they are searched for first.
    bool printing = isPrinting(row.usKeysym);
    // A printing key is found elsewhere only where its symbol is unshifted: a key that shifts to it is another.
    if (trusted && (printing ? !isUnmapped(keycode) : carries(keycode, row.usKeysym))) {
      macKeys_[row.macKeyCode] = keycode;
    } else if (auto found = find(row.usKeysym, printing ? 1 : perKeycode_, spares)) {
      macKeys_[row.macKeyCode] = found->keycode;
      ++foundBySymbol_;
    } else if (trusted && !isUnmapped(keycode)) {
      // The layout puts something else there (AltGr where a US layout has Alt_R): the position wins.
      macKeys_[row.macKeyCode] = keycode;
    }
  }
}

std::optional<Keycode> KeyboardMap::keycodeOfMacKey(std::uint16_t macKeyCode) const {
  auto found = macKeys_.find(macKeyCode);
  // Empty for codes the table lacks, such as 63, and for keys that locateMacKeys could not place.
  if (found == macKeys_.end()) return std::nullopt;
  return found->second;
}

std::optional<KeyboardMap::Stroke> KeyboardMap::strokeOf(Keysym keysym) const {
  // Two levels only, because a Stroke can express no modifier but Shift. A character on a higher
  // level is not found here.
  return find(keysym, 2);
}

}  // namespace jx::x11
