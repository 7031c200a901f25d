// The injector's events on a recording poster: no X server involved.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/MacKeyCode.h"
#include "remote/InputInjector.h"
#include "SystemEventPrinting.h"

namespace jx {

namespace {

using JXProtocol::InputEvent;
using JXProtocol::MomentumPhase;
using JXProtocol::MouseButton;
using JXProtocol::ScrollPhase;
using Type = SystemEventType;

// With the origin at 0, 0 the expected pixels are plain products: 0.5, 0.5 is 960, 540.
constexpr EventRect display{0, 0, 1920, 1080};
// What the injector is told when it asks for the pointer. No test injects at this point, so an
// event here can only have taken its place from the callback.
constexpr EventPoint pointer{700, 300};

// The builders below spell out complete expected events. Fields they leave alone keep their
// defaults, so a comparison also catches a field the injector set without need.
SystemEvent mouse(Type type, EventPoint at, std::int64_t number, std::uint64_t flags = 0, std::int64_t clicks = 0) {
  SystemEvent event;
  event.type = type;
  event.location = at;
  event.buttonNumber = number;
  event.subtype = 3;
  event.flags = flags;
  event.clickState = clicks;
  return event;
}

// The direction is kept apart from the type because a modifier goes down and up with the same
// type, flagsChanged, and only keyDown tells the two apart.
SystemEvent key(Type type, std::uint16_t code, bool down, std::uint64_t flags = 0, bool repeat = false) {
  SystemEvent event;
  event.type = type;
  event.keyCode = code;
  event.keyDown = down;
  event.flags = flags;
  event.autorepeat = repeat ? 1 : 0;
  return event;
}

// The viewers of the tests, and the user data their scroll events carry: the first 8 bytes of each identifier.
const Uuid viewerID = Uuid::parse("6F1A6C4E-5B8E-4E0B-9D3A-1C2B3D4E5F60").value();
const Uuid otherID = Uuid::parse("0B7C2D1E-9A8F-4C6B-8E5D-4F3A2B1C0D9E").value();
// The bytes are read with the first one highest: 6F 1A 6C 4E 5B 8E 4E 0B.
constexpr std::uint64_t viewerSource = 0x6F1A6C4E5B8E4E0B;
constexpr std::uint64_t otherSource = 0x0B7C2D1E9A8F4C6B;

// The vertical amount comes first here, while InputEvent::Scroll has the horizontal one first:
// Scroll{-12.5, 30.9} is expected as wheel(30, -12). An absent phase is left unset, which is not
// the same as zero.
SystemEvent wheel(std::int32_t vertical, std::int32_t horizontal, std::optional<std::int64_t> phase = {},
                  std::optional<std::int64_t> momentum = {}, std::uint64_t flags = 0,
                  std::uint64_t source = viewerSource) {
  SystemEvent event;
  event.type = Type::scrollWheel;
  event.wheel1 = vertical;
  event.wheel2 = horizontal;
  event.continuous = 1;
  event.sourceUserData = source;
  event.scrollPhase = phase;
  event.momentumPhase = momentum;
  event.flags = flags;
  return event;
}

SystemEvent pinch(double amount, std::optional<std::int64_t> phase, std::uint64_t flags = 0) {
  SystemEvent event;
  event.type = Type::gesture;
  event.gestureKind = 8;
  event.magnification = amount;
  event.gesturePhase = phase;
  event.flags = flags;
  return event;
}

// A typed run: key code 0 down and up, both carrying the text.
std::vector<SystemEvent> run(const std::u16string& units) {
  std::vector<SystemEvent> events;
  for (bool down : {true, false}) {
    auto event = key(down ? Type::keyDown : Type::keyUp, 0, down);
    event.unicodeString = units;
    events.push_back(event);
  }
  return events;
}

// A line break in typed text is expected as a real press of key 36 and carries no text.
std::vector<SystemEvent> returnKey() {
  return {key(Type::keyDown, 36, true), key(Type::keyUp, 36, false)};
}

// The first list is taken by value, so it can be extended and returned without touching the
// caller's.
std::vector<SystemEvent> operator+(std::vector<SystemEvent> first, const std::vector<SystemEvent>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Without a position the button is at 0.5, 0.5, which is pixel 960, 540 on the test display, with
// a click count of 1.
InputEvent down(MouseButton button, double x = 0.5, double y = 0.5) {
  return InputEvent::Button{button, true, x, y, 1};
}
InputEvent up(MouseButton button, double x = 0.5, double y = 0.5) {
  return InputEvent::Button{button, false, x, y, 1};
}
InputEvent press(std::uint16_t code) {
  return InputEvent::Key{code, true};
}
InputEvent release(std::uint16_t code) {
  return InputEvent::Key{code, false};
}

// Runs a real injector whose callbacks only write down what they are given, so each result can be
// read as soon as inject() returns.
class InputInjectorTest : public ::testing::Test {
 protected:
  std::vector<SystemEvent> posted;
  std::vector<std::uint64_t> forgotten;
  // The callbacks write to the two lists above, which are therefore declared first and outlive the
  // injector.
  InputInjector injector{[this](const SystemEvent& event) { posted.push_back(event); },
                         [] { return std::optional<EventPoint>(pointer); },
                         [this](std::uint64_t source) { forgotten.push_back(source); }};
  Uuid viewer = viewerID;
  Uuid other = otherID;

  // The events posted by the last of `events`.
  std::vector<SystemEvent> postedByLast(const std::vector<InputEvent>& events, const Uuid& client) {
    // The list is cleared before every event, so the earlier events only set up what is held and
    // the result belongs to the last one. That last output also stays in posted for tests that
    // read it there.
    for (const auto& event : events) {
      posted.clear();
      injector.inject(event, client, display);
    }
    return posted;
  }
};

// The events are the viewer's whole history since everything was released; the expectation covers
// the last of them only.
struct Case {
  const char* name;
  std::vector<InputEvent> events;
  std::vector<SystemEvent> postedByLast;
};

TEST_F(InputInjectorTest, PostsWhatEachEventMeansGivenWhatIsHeld) {
  // Coordinates are the fraction times the size, held to the last pixel: 1.0 of 1920 gives 1919,
  // not 1920. Flags add up, so an arrow key's 0xA00000 is 0x800000 for function plus 0x200000 for
  // the numeric pad. Scroll amounts lose their fraction toward zero, 30.9 to 30 and -12.5 to -12.
  // An up without a matching down posts nothing.
  const Case cases[] = {
      {"move with nothing held", {InputEvent::Move{0.25, 0.5}}, {mouse(Type::mouseMoved, {480, 540}, 0)}},
      {"x and y 1.0 land on the last column and row",
       {InputEvent::Move{1.0, 1.0}},
       {mouse(Type::mouseMoved, {1919, 1079}, 0)}},
      {"button down with its click count",
       {InputEvent::Button{MouseButton::left, true, 0.5, 0.5, 2}},
       {mouse(Type::leftMouseDown, {960, 540}, 0, 0, 2)}},
      {"right and middle buttons",
       {down(MouseButton::right), down(MouseButton::middle)},
       {mouse(Type::otherMouseDown, {960, 540}, 2, 0, 1)}},
      {"up of a held button",
       {down(MouseButton::right), up(MouseButton::right, 0, 0)},
       {mouse(Type::rightMouseUp, {0, 0}, 1, 0, 1)}},
      {"up of a button not held posts nothing", {up(MouseButton::left)}, {}},
      {"up of a button held by no one but released before",
       {down(MouseButton::left), up(MouseButton::left), up(MouseButton::left)},
       {}},
      {"drag with the right button alone",
       {down(MouseButton::right), InputEvent::Move{0.5, 0.25}},
       {mouse(Type::rightMouseDragged, {960, 270}, 1)}},
      {"drag with left and right held uses the left",
       {down(MouseButton::right), down(MouseButton::left), InputEvent::Move{0, 0}},
       {mouse(Type::leftMouseDragged, {0, 0}, 0)}},
      {"drag with the middle button",
       {down(MouseButton::middle), InputEvent::Move{0, 0}},
       {mouse(Type::otherMouseDragged, {0, 0}, 2)}},
      {"command held clicks with the command flag",
       {press(55), down(MouseButton::left)},
       {mouse(Type::leftMouseDown, {960, 540}, 0, 0x100000, 1)}},
      {"shift and control held move with both flags",
       {press(60), press(62), InputEvent::Move{0, 0}},
       {mouse(Type::mouseMoved, {0, 0}, 0, 0x20000 | 0x40000)}},
      {"key down and up", {press(0), release(0)}, {key(Type::keyUp, 0, false)}},
      {"second down of a held key is an auto-repeat", {press(0), press(0)}, {key(Type::keyDown, 0, true, 0, true)}},
      {"up of a key not held posts nothing", {release(12)}, {}},
      {"caps lock down posts nothing", {press(57)}, {}},
      {"caps lock up posts nothing", {press(57), release(57)}, {}},
      {"a modifier is a flags change with its own flag", {press(56)}, {key(Type::flagsChanged, 56, true, 0x20000)}},
      {"a modifier's release drops its flag", {press(56), release(56)}, {key(Type::flagsChanged, 56, false, 0)}},
      {"right option and keypad 0", {press(61), press(82)}, {key(Type::keyDown, 82, true, 0x80000 | 0x200000)}},
      {"arrow keys carry numeric pad and function flags", {press(126)}, {key(Type::keyDown, 126, true, 0xA00000)}},
      {"navigation keys carry the function flag", {press(115)}, {key(Type::keyDown, 115, true, 0x800000)}},
      {"fn held", {press(63), press(0)}, {key(Type::keyDown, 0, true, 0x800000)}},
      {"scroll with phase and momentum",
       {InputEvent::Scroll{-12.5, 30.9, ScrollPhase::changed, MomentumPhase::began}},
       {wheel(30, -12, 2, 1)}},
      {"scroll may begin without movement",
       {InputEvent::Scroll{0, 0, ScrollPhase::mayBegin, std::nullopt}},
       {wheel(0, 0, 128)}},
      {"scroll without phases, control held",
       {press(59), InputEvent::Scroll{0, -3, std::nullopt, std::nullopt}},
       {wheel(-3, 0, std::nullopt, std::nullopt, 0x40000)}},
      {"scroll phases", {InputEvent::Scroll{0, 0, ScrollPhase::cancelled, MomentumPhase::ended}}, {wheel(0, 0, 8, 3)}},
      {"magnify passes its amount", {InputEvent::Magnify{0.375, ScrollPhase::began}}, {pinch(0.375, 1)}},
      {"magnify without phase, option held",
       {press(58), InputEvent::Magnify{-1, std::nullopt}},
       {pinch(-1, std::nullopt, 0x80000)}},
      {"text ignores held modifiers", {press(56), InputEvent::Text{"ab"}}, run(u"ab")},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // All cases share one injector, so held keys and scroll remainders must go between them. The
    // 0.9 left over from 30.9 would otherwise turn the later scroll of -3 into -2. What the
    // release itself posts is cleared before the next event.
    injector.releaseAll();
    EXPECT_EQ(postedByLast(test.events, viewer), test.postedByLast);
  }
}

TEST_F(InputInjectorTest, ScrollRemaindersAccumulateUntilTheGestureEnds) {
  std::vector<std::int32_t> vertical;
  for (int i = 0; i < 3; ++i) {
    // An event is posted even when the whole part is 0, so at(0) holds for each of the three.
    vertical.push_back(
        postedByLast({InputEvent::Scroll{0, 0.4, ScrollPhase::changed, std::nullopt}}, viewer).at(0).wheel1);
  }
  // The sums run 0.4, 0.8, 1.2: the third reaches a whole pixel, posts 1 and keeps 0.2.
  EXPECT_EQ(vertical, (std::vector<std::int32_t>{0, 0, 1}));
  EXPECT_NEAR(injector.scrollRemainder(viewer)->dy, 0.2, 1e-9);

  // Negative amounts truncate toward zero too, and another viewer has a remainder of its own.
  EXPECT_EQ(postedByLast({InputEvent::Scroll{-1.5, 0, std::nullopt, std::nullopt}}, other),
            (std::vector{wheel(0, -1, std::nullopt, std::nullopt, 0, otherSource)}));
  // -1.5 posts -1 and keeps -0.5. Rounding down would have posted -2 and kept +0.5.
  EXPECT_NEAR(injector.scrollRemainder(other)->dx, -0.5, 1e-9);

  // Cancelled keeps the remainder; ended posts what is whole and drops it, as does an ended momentum.
  postedByLast({InputEvent::Scroll{0, 0.7, ScrollPhase::cancelled, std::nullopt}}, viewer);
  // 0.2 from before plus 0.7 is 0.9, still short of a whole pixel.
  EXPECT_NEAR(injector.scrollRemainder(viewer)->dy, 0.9, 1e-9);
  EXPECT_EQ(postedByLast({InputEvent::Scroll{0, 0, ScrollPhase::ended, std::nullopt}}, viewer),
            (std::vector{wheel(0, 0, 4)}));
  // The entry itself is gone, not merely zero, so the next gesture starts afresh.
  EXPECT_FALSE(injector.scrollRemainder(viewer));
  postedByLast({InputEvent::Scroll{0.5, 0, std::nullopt, std::nullopt},
                InputEvent::Scroll{0.75, 0, std::nullopt, MomentumPhase::ended}},
               viewer);
  // 0.5 + 0.75 = 1.25: the whole pixel is posted with the end of the momentum and the remaining
  // 0.25 is dropped.
  EXPECT_EQ(posted, (std::vector{wheel(0, 1, std::nullopt, 3)}));
  EXPECT_FALSE(injector.scrollRemainder(viewer));
}

// What the platform keeps for a viewer's scroll events (the wheel's leftover on X) goes with the viewer, and only
// that viewer's.
TEST_F(InputInjectorTest, ALeavingViewersScrollSourceIsForgotten) {
  postedByLast({InputEvent::Scroll{0, -39.5, ScrollPhase::changed, std::nullopt}}, viewer);
  EXPECT_EQ(postedByLast({InputEvent::Scroll{0, 12, std::nullopt, std::nullopt}}, other),
            (std::vector{wheel(12, 0, std::nullopt, std::nullopt, 0, otherSource)}));
  // Scrolling alone forgets nothing, even with half a pixel left over from -39.5.
  EXPECT_EQ(forgotten, std::vector<std::uint64_t>{});
  injector.releaseClient(viewer);
  EXPECT_EQ(forgotten, std::vector<std::uint64_t>{viewerSource});
  forgotten.clear();
  injector.releaseAll();
  // The first viewer was already forgotten when it left, so releaseAll() does not report it a
  // second time.
  EXPECT_EQ(forgotten, std::vector<std::uint64_t>{otherSource});
}

TEST_F(InputInjectorTest, HeldStateBelongsToEachViewer) {
  postedByLast({down(MouseButton::left), press(56)}, viewer);
  // Buttons come first and keys second in Held.
  EXPECT_EQ(injector.held(viewer), (InputInjector::Held{{MouseButton::left}, {56}}));

  // Another viewer neither releases nor drags with what the first holds, nor gets its flags.
  EXPECT_EQ(postedByLast({up(MouseButton::left)}, other), std::vector<SystemEvent>{});
  EXPECT_EQ(postedByLast({InputEvent::Move{0, 0}}, other), (std::vector{mouse(Type::mouseMoved, {0, 0}, 0)}));
  // Neither the up without a down nor the move leaves anything behind; a viewer holding nothing
  // compares equal to an empty Held.
  EXPECT_EQ(injector.held(other), InputInjector::Held{});

  // Releasing the last thing held removes the entry.
  postedByLast({up(MouseButton::left), release(56)}, viewer);
  EXPECT_EQ(injector.held(viewer), InputInjector::Held{});
}

TEST_F(InputInjectorTest, BoundsPlaceTheDisplayInRootSpace) {
  EventRect right{2048, 100, 1280, 720};
  injector.inject(InputEvent::Move{0, 0}, viewer, right);
  injector.inject(InputEvent::Move{0.5, 1.0}, viewer, right);
  // The display's corner is added after scaling: 0.5 of 1280 is 640, which gives 2688. 1.0 of 720
  // is held to row 719, which gives 819 with the top edge at 100.
  EXPECT_EQ(posted, (std::vector{mouse(Type::mouseMoved, {2048, 100}, 0), mouse(Type::mouseMoved, {2688, 819}, 0)}));
}

TEST_F(InputInjectorTest, TypedTextGoesInRunsOfAtMostTwentyUnits) {
  struct TextCase {
    const char* name;
    std::string text;
    std::vector<SystemEvent> posted;
  };
  std::u16string twenty(20, u'x');
  // 45 units split into 20, 20 and 5. Nineteen letters and a surrogate pair would be 21, so the
  // pair moves whole into the next run and the first stays at 19. A line break ends the run before
  // it and is sent as a key.
  const TextCase cases[] = {
      {"45 letters", std::string(45, 'x'), run(twenty) + run(twenty) + run(u"xxxxx")},
      {"carriage return and line feed are one Return", "a\r\nb", run(u"a") + returnKey() + run(u"b")},
      {"line breaks of every kind", "\n\v\f\r\u0085\u2028\u2029",
       returnKey() + returnKey() + returnKey() + returnKey() + returnKey() + returnKey() + returnKey()},
      {"a surrogate pair is not split across runs", std::string(19, 'x') + "\U0001F600",
       run(std::u16string(19, u'x')) + run(u"\U0001F600")},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    posted.clear();
    injector.inject(InputEvent::Text{test.text}, viewer, display);
    EXPECT_EQ(posted, test.posted);
  }

  // "e" with 25 combining acute accents is one character of 26 units.
  std::string accented = "e";
  std::u16string accentedUnits = u"e";
  for (int i = 0; i < 25; ++i) {
    accented += "\u0301";
    accentedUnits += u'\u0301';
  }
  // The limit gives way to the character: 26 units can't be cut without tearing the accents from
  // their letter, so they go as one run. The letters on either side get runs of their own.
  posted.clear();
  // Text does not depend on what a viewer holds, so typeText() needs neither a viewer nor bounds.
  injector.typeText("a" + accented + "b");
  EXPECT_EQ(posted, run(u"a") + run(accentedUnits) + run(u"b"));
}

TEST_F(InputInjectorTest, ReleaseClientLetsGoOfButtonsThenKeysAtThePointer) {
  postedByLast({down(MouseButton::left), press(56), InputEvent::Scroll{0, 0.5, ScrollPhase::changed, std::nullopt}},
               viewer);
  posted.clear();
  injector.releaseClient(viewer);
  // The button goes up where the pointer is now, not at 960, 540 where it was pressed. It carries
  // no shift flag although shift is let go only after it, and its click count is 0.
  EXPECT_EQ(posted, (std::vector{mouse(Type::leftMouseUp, pointer, 0), key(Type::flagsChanged, 56, false, 0)}));
  EXPECT_EQ(injector.held(viewer), InputInjector::Held{});
  EXPECT_FALSE(injector.scrollRemainder(viewer));

  // Non-modifier keys go up as key-ups with their own flags only; a second release finds nothing.
  postedByLast({press(55), press(123), press(0)}, viewer);
  posted.clear();
  injector.releaseClient(viewer);
  // Keys go up by ascending code, 0, 55, 123, and not in the order they were pressed. Key 0 goes
  // up before command does, yet without the command flag.
  EXPECT_EQ(posted, (std::vector{key(Type::keyUp, 0, false), key(Type::flagsChanged, 55, false),
                                 key(Type::keyUp, 123, false, 0xA00000)}));
  posted.clear();
  injector.releaseClient(viewer);
  EXPECT_TRUE(posted.empty());
}

TEST_F(InputInjectorTest, ReleaseWithoutAPointerLocationUsesTheOrigin) {
  // The third callback is left out here, so the injector has to work without one to forget scroll
  // sources.
  InputInjector blind([this](const SystemEvent& event) { posted.push_back(event); }, [] { return std::nullopt; });
  blind.inject(down(MouseButton::right), viewer, display);
  posted.clear();
  blind.releaseClient(viewer);
  // An unknown pointer place must not keep the button down, so the release is still posted, at 0,
  // 0.
  EXPECT_EQ(posted, (std::vector{mouse(Type::rightMouseUp, {0, 0}, 1)}));
}

TEST_F(InputInjectorTest, ReleaseAllReleasesEveryViewerAndDropsRemainders) {
  postedByLast({press(59)}, viewer);
  postedByLast({down(MouseButton::middle)}, other);
  Uuid scroller = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  postedByLast({InputEvent::Scroll{0.5, 0.5, std::nullopt, std::nullopt}}, scroller);
  posted.clear();
  injector.releaseAll();
  // The third viewer has only scrolled and holds nothing, so its release posts no event.
  EXPECT_EQ(posted.size(), 2u);
  // Which viewer is released first is left open, so the events are looked for by value and not by
  // position.
  EXPECT_TRUE(std::count(posted.begin(), posted.end(), key(Type::flagsChanged, 59, false)) == 1);
  EXPECT_TRUE(std::count(posted.begin(), posted.end(), mouse(Type::otherMouseUp, pointer, 2)) == 1);
  // The scroller is in the list for its remainder, which has to go although it held no button or
  // key.
  for (const auto& client : {viewer, other, scroller}) {
    EXPECT_EQ(injector.held(client), InputInjector::Held{});
    EXPECT_FALSE(injector.scrollRemainder(client));
  }
}

TEST(InputInjectorFlags, ModifierAndKeyFlags) {
  // Caps lock (57) and the letter key (0) add nothing. The other five each bring their own bit:
  // command, shift, option, control and fn.
  EXPECT_EQ(InputInjector::modifierFlags({54, 56, 58, 59, 57, 0, 63}),
            0x100000u | 0x20000 | 0x80000 | 0x40000 | 0x800000);
  EXPECT_EQ(InputInjector::modifierFlags({57}), 0u);
  EXPECT_EQ(InputInjector::functionKeys().size(), 26u);
  EXPECT_EQ(InputInjector::keypadKeys().size(), 18u);
  // The sets are tested in order: no code is in two of them.
  for (auto code : InputInjector::functionKeys()) EXPECT_EQ(InputInjector::keyFlags(code), 0x800000u) << code;
  for (auto code : InputInjector::keypadKeys()) EXPECT_EQ(InputInjector::keyFlags(code), 0x200000u) << code;
  // The main Return key is no keypad key and must not carry the numeric pad flag.
  EXPECT_EQ(InputInjector::keyFlags(MacKeyCode::returnKey), 0u);
}

}  // namespace
}  // namespace jx
