// From system events to XTest steps over made-up keymaps: no X server involved.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/x11/FakeInputTranslator.h"

namespace jx::x11 {

// GoogleTest finds this printer through the namespace of `FakeInput`, so it has to stay outside
// the unnamed namespace below. The detail is cast because an 8-bit number would print as a
// character, and the stream is set back to decimal because `std::hex` stays in force.
void PrintTo(const FakeInput& step, std::ostream* out) {
  *out << "{kind " << static_cast<int>(step.kind) << " at " << step.x << "," << step.y << " detail " << int(step.detail)
       << " keysym " << std::hex << step.keysym << std::dec << "}";
}

namespace {

using Kind = FakeInput::Kind;
using Steps = std::vector<FakeInput>;

// X keysym numbers. Latin-1 characters are their own keysyms, which is why yen and bar are plain
// character codes.
constexpr Keysym shiftL = 0xffe1, controlL = 0xffe3, altR = 0xffea, superL = 0xffeb, level3 = 0xfe03;
constexpr Keysym up = 0xff52, returnKey = 0xff0d, print = 0xff61, scrollLock = 0xff14, pause = 0xff13;
constexpr Keysym home = 0xff50, end = 0xff57, yen = 0xa5, bar = '|';

// Keycodes 8 to 255, two keysyms each, the rest empty.
KeyboardMap keymap(const std::map<Keycode, std::pair<Keysym, Keysym>>& keys) {
  // Keycodes 8 to 255 make 248 keys with two slots each, unshifted then shifted. Keycode 38 fills
  // slots 60 and 61. A keycode below 8 would index before the start, so the maps must not contain
  // one. Keys left at `noSymbol` are what the translator can use as spares.
  std::vector<Keysym> keysyms(248 * 2, noSymbol);
  for (const auto& [keycode, syms] : keys) {
    keysyms[(keycode - 8) * 2] = syms.first;
    keysyms[(keycode - 8) * 2 + 1] = syms.second;
  }
  return KeyboardMap(8, 2, keysyms);
}

// An evdev keymap with a German layout (y where a US layout has z, AltGr for right Alt).
KeyboardMap evdevGerman() {
  // Keycode 29 types z and 52 types y, so a test can tell finding a key by position from finding
  // it by what it types. Right Alt's place, 108, holds the AltGr keysym and no key has Alt_R.
  return keymap({{36, {returnKey, 0}},
                 {37, {controlL, 0}},
                 {38, {'a', 'A'}},
                 {43, {'h', 'H'}},
                 {50, {shiftL, 0}},
                 {29, {'z', 'Z'}},
                 {52, {'y', 'Y'}},
                 {20, {'-', '_'}},
                 {78, {scrollLock, 0}},
                 {107, {print, 0}},
                 {108, {level3, 0}},
                 {111, {up, 0}},
                 {127, {pause, 0}},
                 {132, {yen, bar}},
                 {133, {superL, 0}}});
}

// The older xfree86 numbering, as a server without evdev devices has it.
KeyboardMap xfree86() {
  // Several codes clash with the evdev numbering: 111 is Print here and the up arrow there, and
  // Home and End sit on 97 and 103, where evdev has Ro and the keypad comma. A position is thus no
  // proof of the key.
  return keymap({{36, {returnKey, 0}},
                 {37, {controlL, 0}},
                 {38, {'a', 'A'}},
                 {50, {shiftL, 0}},
                 {78, {scrollLock, 0}},
                 {97, {home, 0}},
                 {98, {up, 0}},
                 {103, {end, 0}},
                 {107, {0xffff, 0}},
                 {110, {pause, 0}},
                 {111, {print, 0}},
                 {113, {altR, 0}},
                 {115, {superL, 0}}});
}

// The builders below leave unused fields at zero, because steps are compared whole. `detail` holds
// the keycode for key steps and the button number for button steps.
FakeInput press(Keycode keycode) {
  return {Kind::keyPress, 0, 0, keycode};
}
FakeInput release(Keycode keycode) {
  return {Kind::keyRelease, 0, 0, keycode};
}
FakeInput click(std::uint8_t button, Kind kind) {
  return {kind, 0, 0, button};
}
FakeInput motion(std::int16_t x, std::int16_t y) {
  return {Kind::motion, x, y};
}
// With `noSymbol` as the keysym this step empties the keycode again.
FakeInput remap(Keycode keycode, Keysym keysym) {
  return {Kind::remap, 0, 0, keycode, keysym};
}
// Comes before the first press of a held key, so that the server does not repeat it by itself;
// `restoreRepeat` follows the release.
FakeInput stopRepeat(Keycode keycode) {
  return {Kind::stopAutoRepeat, 0, 0, keycode};
}
FakeInput restoreRepeat(Keycode keycode) {
  return {Kind::restoreAutoRepeat, 0, 0, keycode};
}

// Core X has no scroll distance. A wheel step is a press and release of a button: 4 up, 5 down, 6
// left, 7 right.
Steps wheel(std::uint8_t button, int count) {
  Steps steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back(click(button, Kind::buttonPress));
    steps.push_back(click(button, Kind::buttonRelease));
  }
  return steps;
}

Steps operator+(Steps first, const Steps& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// `down` is separate from the type because a `flagsChanged` event serves both for pressing and for
// releasing a modifier.
SystemEvent key(SystemEventType type, std::uint16_t code, bool down, std::uint64_t flags = 0) {
  SystemEvent event;
  event.type = type;
  event.keyCode = code;
  event.keyDown = down;
  event.flags = flags;
  return event;
}

// Key code 0 is also the A key. It is the string that makes the translator type the text instead
// of holding that key.
SystemEvent text(std::u16string units, bool down = true) {
  auto event = key(down ? SystemEventType::keyDown : SystemEventType::keyUp, 0, down);
  event.unicodeString = std::move(units);
  return event;
}

// Buttons are numbered 0 for left, 1 for right and 2 for middle, which differs from X's 1, 3 and
// 2.
SystemEvent mouse(SystemEventType type, double x, double y, std::int64_t number, std::uint64_t flags = 0) {
  SystemEvent event;
  event.type = type;
  event.location = {x, y};
  event.buttonNumber = number;
  event.flags = flags;
  return event;
}

// Positive values scroll up and left. Without phases the event stands for a plain wheel, and the
// source keeps the leftovers of different viewers apart.
SystemEvent scroll(std::int32_t vertical, std::int32_t horizontal, std::optional<std::int64_t> phase = {},
                   std::optional<std::int64_t> momentum = {}, std::uint64_t source = 0) {
  SystemEvent event;
  event.type = SystemEventType::scrollWheel;
  event.wheel1 = vertical;
  event.wheel2 = horizontal;
  event.scrollPhase = phase;
  event.momentumPhase = momentum;
  event.sourceUserData = source;
  return event;
}
// A scroll of one viewer's source.
SystemEvent scrollOf(std::uint64_t source, std::int32_t vertical) {
  return scroll(vertical, 0, std::nullopt, std::nullopt, source);
}

// The amount is the change since the last event of the gesture, so amounts add up over its events.
SystemEvent magnify(double amount, std::optional<std::int64_t> phase = {}) {
  SystemEvent event;
  event.type = SystemEventType::gesture;
  event.gestureKind = gestureKindMagnify;
  event.magnification = amount;
  event.gesturePhase = phase;
  return event;
}

TEST(KeyboardMapTest, MacKeysByPositionCheckedAgainstTheKeymap) {
  struct Case {
    const char* name;
    std::uint16_t macKeyCode;
    std::optional<Keycode> evdev;
    std::optional<Keycode> xfree86;
  };
  // An empty result means that the key posts nothing. The up arrow shows the search: its evdev
  // position 111 holds the up keysym in the first map but Print in the second, where the key is
  // found by keysym at 98. Printing keys are not searched for like this: code 6 stays on position
  // 52 although that key types y, and gives nothing in the map that has no key there.
  const Case cases[] = {
      {"A by position", 0, 38, 38},
      {"Return", 36, 36, 36},
      {"up arrow found by keysym where keycodes differ", 126, 111, 98},
      {"command is Super", 55, 133, 115},
      {"105 is Print Screen", 105, 107, 111},
      {"107 is Scroll Lock", 107, 78, 78},
      {"113 is Pause", 113, 127, 110},
      {"right option: AltGr's position wins when no Alt_R exists", 61, 108, 113},
      {"printing keys stay on their position whatever the layout types", 6, 52, std::nullopt},
      {"the other of the pair", 16, 29, std::nullopt},
      {"Yen by position where keys are numbered the evdev way; xfree86 has no such key", 93, 132, std::nullopt},
      {"Ro: not the key that shifts to its symbol, and not Home where the numbering is xfree86", 94, std::nullopt,
       std::nullopt},
      {"keypad comma: not End where the numbering is xfree86", 95, std::nullopt, std::nullopt},
      {"fn has no key", 63, std::nullopt, std::nullopt},
      {"unassigned code", 52, std::nullopt, std::nullopt},
  };
  auto evdev = evdevGerman();
  auto old = xfree86();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(evdev.keycodeOfMacKey(test.macKeyCode), test.evdev);
    EXPECT_EQ(old.keycodeOfMacKey(test.macKeyCode), test.xfree86);
  }
  // The count tells how well the expected positions fit. It is 0 when no key needed the search by
  // keysym, and above 0 for the older numbering, where at least the up arrow did.
  EXPECT_EQ(evdev.keysFoundBySymbol(), 0u);
  EXPECT_GT(old.keysFoundBySymbol(), 0u);
}

TEST(KeyboardMapTest, KeysymsOfScalars) {
  // Latin-1 scalars map to themselves and others to 0x1000000 plus the code point, so U+20AC
  // becomes 0x10020AC. Tab and Escape have function keysyms of their own.
  EXPECT_EQ(keysymOfScalar('a'), Keysym('a'));
  EXPECT_EQ(keysymOfScalar(0xe9), Keysym(0xe9));
  EXPECT_EQ(keysymOfScalar(0x20ac), Keysym(0x10020ac));
  EXPECT_EQ(keysymOfScalar(0x1f600), Keysym(0x101f600));
  EXPECT_EQ(keysymOfScalar('\t'), Keysym(0xff09));
  EXPECT_EQ(keysymOfScalar(0x1b), Keysym(0xff1b));
  // Refused are NUL, control characters without a key, a surrogate, a noncharacter and a value
  // above U+10FFFF.
  for (char32_t none :
       {char32_t(0), char32_t(0x07), char32_t(0x85), char32_t(0xd800), char32_t(0xfffe), char32_t(0x110000)})
    EXPECT_FALSE(keysymOfScalar(none)) << std::hex << static_cast<std::uint32_t>(none);
}

TEST(FakeInputTranslatorTest, PointerGoesToRootPixelsAndButtonsOneToThree) {
  FakeInputTranslator translator(evdevGerman());
  // Fractions are cut off, not rounded: 2047.9 becomes 2047. A press or release carries a motion
  // first, so that it takes effect at its own location and not where the pointer last was.
  EXPECT_EQ(translator.translate(mouse(SystemEventType::mouseMoved, 2047.9, 0.5, 0)), Steps{motion(2047, 0)});
  EXPECT_EQ(translator.translate(mouse(SystemEventType::rightMouseDown, 10, 20, 1)),
            (Steps{motion(10, 20), click(3, Kind::buttonPress)}));
  EXPECT_EQ(translator.translate(mouse(SystemEventType::otherMouseDown, 10, 20, 2)),
            (Steps{motion(10, 20), click(2, Kind::buttonPress)}));
  // XTest positions are 16-bit, so 40000 is held at 32767 instead of wrapping to a negative
  // number.
  EXPECT_EQ(translator.translate(mouse(SystemEventType::leftMouseDragged, -5, 40000, 0)), Steps{motion(-5, 32767)});
  EXPECT_EQ(translator.translate(mouse(SystemEventType::leftMouseUp, 1, 2, 0)),
            (Steps{motion(1, 2), click(1, Kind::buttonRelease)}));
  // A fourth button has no counterpart here, and its event posts nothing, not even the motion.
  EXPECT_EQ(translator.translate(mouse(SystemEventType::otherMouseDown, 1, 2, 3)), Steps{});
  // Buttons 3 and 2 were pressed and not released, so both are let go, in button order and not in
  // the order of pressing. The call also clears the record of held input, which is why a second
  // one has nothing to do.
  EXPECT_EQ(translator.releaseEverything(), (Steps{click(2, Kind::buttonRelease), click(3, Kind::buttonRelease)}));
  EXPECT_EQ(translator.releaseEverything(), Steps{});
}

TEST(FakeInputTranslatorTest, WheelStepsFromAccumulatedPixels) {
  struct Case {
    const char* name;
    std::vector<SystemEvent> events;
    // The steps of the last event alone are compared; the events before it set up the leftover.
    Steps stepsOfLast;
  };
  // One step is 40 pixels. Two scrolls of 30 make 60, one step with 20 left over; -85 makes two
  // steps down with -5 left over. After a gesture has ended or a new one has begun, 30 pixels
  // count from zero and fall short. A cancelled phase does not reset: 30 + 10 reaches 40.
  const Case cases[] = {
      {"less than a step posts nothing", {scroll(39, 0)}, {}},
      {"pixels add up across events", {scroll(30, 0), scroll(30, 0)}, wheel(4, 1)},
      {"down is button 5", {scroll(-85, 0)}, wheel(5, 2)},
      {"left is 6, right is 7", {scroll(0, 40), scroll(0, -80)}, wheel(7, 2)},
      {"both axes, vertical first", {scroll(40, -40)}, wheel(4, 1) + wheel(7, 1)},
      {"a leftover does not outlive its gesture",
       {scroll(30, 0, EventPhase::changed), scroll(0, 0, EventPhase::ended), scroll(30, 0)},
       {}},
      {"nor does it outlive the momentum",
       {scroll(30, 0, {}, EventMomentumPhase::changed), scroll(0, 0, {}, EventMomentumPhase::ended), scroll(30, 0)},
       {}},
      {"a new gesture starts from nothing", {scroll(30, 0), scroll(30, 0, EventPhase::began)}, {}},
      {"a cancelled gesture keeps it", {scroll(30, 0), scroll(10, 0, EventPhase::cancelled)}, wheel(4, 1)},
      {"each source has a leftover of its own", {scrollOf(1, -39), scrollOf(2, 40)}, wheel(4, 1)},
      {"which the other's scrolls leave alone", {scrollOf(1, -39), scrollOf(2, 40), scrollOf(1, -1)}, wheel(5, 1)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fresh translator for each case, since leftovers would otherwise carry over from one to the
    // next.
    FakeInputTranslator translator(evdevGerman());
    Steps steps;
    for (const auto& event : test.events) steps = translator.translate(event);
    EXPECT_EQ(steps, test.stepsOfLast);
  }
}

TEST(FakeInputTranslatorTest, AForgottenSourceLeavesNothingOver) {
  FakeInputTranslator translator(evdevGerman());
  // Both sources stand one pixel short of a step down. After source 1 is forgotten its next -1
  // counts from zero, while source 2 goes from -39 to -40 and scrolls.
  translator.translate(scrollOf(1, -39));
  translator.translate(scrollOf(2, -39));
  translator.forgetSource(1);
  EXPECT_EQ(translator.translate(scrollOf(1, -1)), Steps{});
  EXPECT_EQ(translator.translate(scrollOf(2, -1)), wheel(5, 1)) << "the other source keeps its own";
}

TEST(FakeInputTranslatorTest, MagnifyIsControlAndWheelSteps) {
  FakeInputTranslator translator(evdevGerman());
  // A magnification of 0.1 is one step. This 0.05 waits, and with the 0.25 that follows makes
  // 0.30, three steps up, wrapped in control so that applications see a zoom.
  EXPECT_EQ(translator.translate(magnify(0.05, EventPhase::began)), Steps{});
  EXPECT_EQ(translator.translate(magnify(0.25, EventPhase::changed)),
            Steps{press(37)} + wheel(4, 3) + Steps{release(37)});
  EXPECT_EQ(translator.translate(magnify(-0.2, EventPhase::changed)),
            Steps{press(37)} + wheel(5, 2) + Steps{release(37)});
  // The 0.09 would reach 0.11 with the next 0.02 and post a step if the end of the gesture did not
  // drop it.
  EXPECT_EQ(translator.translate(magnify(0.09, EventPhase::ended)), Steps{});
  EXPECT_EQ(translator.translate(magnify(0.02, EventPhase::began)), Steps{}) << "the ended gesture left nothing";

  // With control already held for the viewer, it is neither pressed nor released.
  translator.translate(key(SystemEventType::flagsChanged, 59, true, EventFlags::control));
  // The new gesture also drops the 0.02 from before; kept, it would leave -0.08 and no step.
  EXPECT_EQ(translator.translate(magnify(-0.1, EventPhase::began)), wheel(5, 1));
}

TEST(FakeInputTranslatorTest, HeldKeysRepeatOnlyWithTheViewer) {
  FakeInputTranslator translator(evdevGerman());
  // The server's own repeat is stopped before the key goes down, because a delayed release from
  // the viewer would otherwise produce extra characters.
  EXPECT_EQ(translator.translate(key(SystemEventType::keyDown, 0, true)), (Steps{stopRepeat(38), press(38)}));
  // A second down event without an up is the viewer's repeat. It is posted as release and press,
  // since pressing a key that is already down would not count as a new stroke.
  EXPECT_EQ(translator.translate(key(SystemEventType::keyDown, 0, true)), (Steps{release(38), press(38)}));
  EXPECT_EQ(translator.translate(key(SystemEventType::keyUp, 0, false)), (Steps{release(38), restoreRepeat(38)}));
  EXPECT_EQ(translator.translate(key(SystemEventType::flagsChanged, 56, true, EventFlags::shift)),
            (Steps{stopRepeat(50), press(50)}));
  // Modifiers do not repeat: a second down event for a held shift posts nothing.
  EXPECT_EQ(translator.translate(key(SystemEventType::flagsChanged, 56, true, EventFlags::shift)), Steps{});
  // A key with no keycode posts nothing, and lifts no held modifier for nothing.
  EXPECT_EQ(translator.translate(key(SystemEventType::keyDown, 52, true)), Steps{});
  // Shift is the one key still held; A went up with its own event and is not released again.
  EXPECT_EQ(translator.releaseEverything(), (Steps{release(50), restoreRepeat(50)}));
}

TEST(FakeInputTranslatorTest, ModifiersTheFlagsLeaveOutAreLiftedAroundPresses) {
  FakeInputTranslator translator(evdevGerman());
  // The translator remembers held modifiers across events and compares them with the flags of
  // later presses.
  translator.translate(key(SystemEventType::flagsChanged, 56, true, EventFlags::shift));
  translator.translate(key(SystemEventType::flagsChanged, 59, true, EventFlags::shift | EventFlags::control));
  // A key of the same viewer carries both flags: nothing lifted.
  EXPECT_EQ(translator.translate(key(SystemEventType::keyDown, 0, true, EventFlags::shift | EventFlags::control)),
            (Steps{stopRepeat(38), press(38)}));
  // A click without control lifts control only; the release lifts nothing.
  EXPECT_EQ(translator.translate(mouse(SystemEventType::leftMouseDown, 1, 1, 0, EventFlags::shift)),
            (Steps{release(37), motion(1, 1), click(1, Kind::buttonPress), press(37)}));
  // The event carries no flags although shift and control are held. A release lifts no modifiers,
  // so the flags are not looked at here.
  EXPECT_EQ(translator.translate(mouse(SystemEventType::leftMouseUp, 1, 1, 0)),
            (Steps{motion(1, 1), click(1, Kind::buttonRelease)}));
  // Typed text lifts both; its up event adds nothing.
  EXPECT_EQ(translator.translate(text(u"a")),
            (Steps{release(50), release(37), press(38), release(38), press(37), press(50)}));
  // The down event has already typed the text completely, press and release included.
  EXPECT_EQ(translator.translate(text(u"a", false)), Steps{});
}

TEST(FakeInputTranslatorTest, TextTypesThroughTheKeymapOrSpareKeycodes) {
  // Three spare keycodes: everything from 200 on is taken.
  std::map<Keycode, std::pair<Keysym, Keysym>> keys{{38, {'a', 'A'}}, {43, {'h', 'H'}}, {50, {shiftL, 0}}};
  // Keycodes 100, 101 and 102 stay empty and become the spares; the rest get a filler keysym so
  // that they do not count as free.
  for (int keycode = 8; keycode < 256; ++keycode) {
    if (keycode != 38 && keycode != 43 && keycode != 50 && (keycode < 100 || keycode >= 103))
      keys[static_cast<Keycode>(keycode)] = {0xff00 + 1, 0};
  }
  FakeInputTranslator translator(keymap(keys));
  ASSERT_EQ(translator.spareCount(), 3u);

  // The capital is typed with shift on the key that has H in its shifted slot. Typed keys go
  // straight up again, so no auto-repeat steps are needed.
  EXPECT_EQ(translator.translate(text(u"Ha")),
            (Steps{press(50), press(43), release(43), release(50), press(38), release(38)}));
  // The emoji is two UTF-16 units but one character, and takes one spare. The second é finds its
  // keysym still on 100 and needs no remap, which also makes 100 the more recently used spare: ü
  // further down replaces 101.
  EXPECT_EQ(translator.translate(text(u"\u00e9\U0001F600\u00e9")),
            (Steps{remap(100, 0xe9), press(100), release(100), remap(101, 0x101f600), press(101), release(101),
                   press(100), release(100)}));
  // The least recently used spare is the one given the next keysym.
  EXPECT_EQ(translator.translate(text(u"\u20ac\u00fc")),
            (Steps{remap(102, 0x10020ac), press(102), release(102), remap(101, 0xfc), press(101), release(101)}));
  // Characters no key types are left out.
  EXPECT_EQ(translator.translate(text(u"\u0007")), Steps{});
  // A control character has no keysym and is skipped without being counted. The count is for
  // characters that could be typed if a keycode were free.
  EXPECT_EQ(translator.droppedCharacters(), 0u);

  // Spares that were remapped are emptied, so the server's keymap is left as it was found. Asked
  // again, there is nothing left to empty.
  EXPECT_EQ(translator.restoreSpares(), (Steps{remap(100, noSymbol), remap(101, noSymbol), remap(102, noSymbol)}));
  EXPECT_EQ(translator.restoreSpares(), Steps{});
}

TEST(FakeInputTranslatorTest, WithoutSparesUntypableCharactersAreDropped) {
  std::map<Keycode, std::pair<Keysym, Keysym>> keys;
  // With every keycode taken there are no spares. The x is typed with the lowest keycode that has
  // it, 8, and the é before it does not stop the rest of the text.
  for (int keycode = 8; keycode < 256; ++keycode) keys[static_cast<Keycode>(keycode)] = {'x', 0};
  FakeInputTranslator translator(keymap(keys));
  EXPECT_EQ(translator.translate(text(u"\u00e9x")), (Steps{press(8), release(8)}));
  EXPECT_EQ(translator.droppedCharacters(), 1u);
}

// After a text has remapped the spares that stand where the JIS keys would be (the keymap has no such keys), those
// keys still type nothing: no key is located on a spare, whatever a remap left there.
TEST(FakeInputTranslatorTest, KeysLocatedAgainAfterRemapsAvoidTheSpares) {
  // Evdev numbering (the up arrow where evdev has it); empty only where Ro, keypad comma and Yen would be.
  constexpr Keycode ro = 97, keypadComma = 103, yenKey = 132;
  std::map<Keycode, std::pair<Keysym, Keysym>> keys{{38, {'a', 'A'}}, {50, {shiftL, 0}}, {111, {up, 0}}};
  for (int keycode = 8; keycode < 256; ++keycode) {
    auto code = static_cast<Keycode>(keycode);
    // Filling the other keycodes leaves exactly three empty ones, so the spares have to be the
    // places of the JIS keys.
    if (!keys.contains(code) && code != ro && code != keypadComma && code != yenKey) keys[code] = {0x1002603, 0};
  }
  FakeInputTranslator translator(keymap(keys));
  ASSERT_EQ(translator.spareCount(), 3u);
  const std::uint16_t jisKeys[] = {93, 94, 95};
  // An empty keycode is not taken for the key that evdev numbering puts there.
  for (auto macKeyCode : jisKeys) EXPECT_EQ(translator.keyboard().keycodeOfMacKey(macKeyCode), std::nullopt);

  EXPECT_EQ(translator.translate(text(u"\u00e9\u20ac\u00fc")),
            (Steps{remap(ro, 0xe9), press(ro), release(ro), remap(keypadComma, 0x10020ac), press(keypadComma),
                   release(keypadComma), remap(yenKey, 0xfc), press(yenKey), release(yenKey)}));
  // The server's keymap, read again after the remaps.
  keys[ro] = {0xe9, 0xe9};
  // Both levels hold the keysym, as the server may report a remapped key.
  keys[keypadComma] = {0x10020ac, 0x10020ac};
  keys[yenKey] = {0xfc, 0xfc};
  // The spares are no longer empty in this map. The translator has to recognise them by its own
  // remaps, or it would lose them and take them for real keys.
  translator.keyboardChanged(keymap(keys));
  EXPECT_EQ(translator.spareCount(), 3u);
  for (auto macKeyCode : jisKeys) {
    SCOPED_TRACE(macKeyCode);
    // Keycode 97 now types é, so if Ro were located there by position, pressing it would type a
    // leftover character.
    EXPECT_EQ(translator.translate(key(SystemEventType::keyDown, macKeyCode, true)), Steps{});
    EXPECT_EQ(translator.translate(key(SystemEventType::keyUp, macKeyCode, false)), Steps{});
  }
  // An ordinary key is still found after the keymap was read again, so it is the spares alone that
  // are passed over.
  EXPECT_EQ(translator.translate(key(SystemEventType::keyDown, 126, true)), (Steps{stopRepeat(111), press(111)}));
}

TEST(FakeInputTranslatorTest, FollowsKeymapChangesAndKeepsItsSpares) {
  FakeInputTranslator translator(evdevGerman());
  auto spares = translator.spareCount();
  auto steps = translator.translate(text(u"\u00e9"));
  // Remap, press and release. The checked size makes it valid to read the spare's keycode from the
  // first step.
  ASSERT_EQ(steps.size(), 3u);
  Keycode spare = steps[0].detail;

  // The server confirms the remap: the spare still types é and is not remapped again.
  auto confirmed = evdevGerman();
  Keysym both[] = {0xe9, 0xe9};
  // Stands for the keymap that the server reports after carrying out the remap.
  confirmed.assign(spare, both);
  translator.keyboardChanged(confirmed);
  EXPECT_EQ(translator.spareCount(), spares);
  // No remap step comes first: the translator still knows what the spare types.
  EXPECT_EQ(translator.translate(text(u"\u00e9")), (Steps{press(spare), release(spare)}));

  // Another client maps the spare to something else: it is no longer ours to use or to empty.
  auto taken = evdevGerman();
  // These keysyms differ from what the translator put on the spare, which is how it tells that
  // another client has taken the key.
  Keysym other[] = {'q', 'Q'};
  taken.assign(spare, other);
  translator.keyboardChanged(taken);
  EXPECT_EQ(translator.spareCount(), spares - 1);
  // Emptying the keycode now would remove the other client's mapping, so the translator gives it
  // up without a step.
  EXPECT_EQ(translator.restoreSpares(), Steps{});
}

}  // namespace
}  // namespace jx::x11
