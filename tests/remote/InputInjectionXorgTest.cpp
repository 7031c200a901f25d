// Viewer input played on the private Xorg: a virtual display right of DUMMY0 and a window on it that
// records what arrives. Each case runs in its own process with its own server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/MainActor.h"
#include "platform/x11/XTestEventPoster.h"
#include "remote/EventPoster.h"
#include "remote/InputInjector.h"
#include "support/RecordingWindow.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using JXProtocol::InputEvent;
using JXProtocol::MouseButton;
using JXProtocol::ScrollPhase;
using test::RecordedEvent;

// DUMMY0 is 2048 wide, so the virtual display starts there; the window covers part of it.
constexpr EventRect virtualDisplay{2048, 0, 1280, 720};
constexpr std::int16_t windowX = 2048 + 200, windowY = 100;

// Bits of the state field in X events. The server fills that field with the state just before the
// event, so a press does not show its own button, but motion after it does.
constexpr std::uint16_t button1Mask = 0x100;
constexpr std::uint16_t controlMask = 0x4;

// The detail is a button number for button events and a key code for key events, so the type has
// to be compared with it.
bool isType(const RecordedEvent& event, std::uint8_t type, std::uint8_t detail) {
  return event.type == type && event.detail == detail;
}

// Button presses and releases, pointer motion left out.
std::vector<RecordedEvent> buttonEvents(const std::vector<RecordedEvent>& events) {
  std::vector<RecordedEvent> buttons;
  std::copy_if(events.begin(), events.end(), std::back_inserter(buttons), [](const RecordedEvent& event) {
    return event.type == XCB_BUTTON_PRESS || event.type == XCB_BUTTON_RELEASE;
  });
  return buttons;
}

class InputInjectionXorgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& server = test::XorgServer::shared();
    ASSERT_TRUE(server.addSecondScreen720());
    // The constant virtualDisplay is right only if the second screen really has this size and
    // place.
    ASSERT_NE(server.run("xrandr --current").output.find("1280x720+2048+0"), std::string::npos);
  }

  void SetUp() override {
    auto opened = x11::XTestEventPoster::open(test::XorgServer::shared().display(), mainActor.executor());
    ASSERT_TRUE(opened) << opened.error();
    xtest = std::move(*opened);
    window = std::make_unique<test::RecordingWindow>(test::XorgServer::shared().display(), windowX, windowY, 400, 300);
    poster = EventPoster::live(xtest);
    // The injector gets its surroundings as three callbacks: one posts, one tells the pointer's
    // place, one forgets a scroll source. The second holds its own reference to the poster, so the
    // connection stays open as long as the injector does.
    injector = std::make_unique<InputInjector>(
        poster.post, [xtest = xtest] { return xtest->pointerLocation(); }, poster.forgetSource);
    // The pointer starts inside the window, so key events go there too.
    inject(InputEvent::Move{0.25, 0.25});
    // The motion arrives asynchronously, so it is awaited and then cleared. Otherwise it could
    // turn up later and shift the indices of tests that read events()[0].
    ASSERT_TRUE(window->waitFor([](const auto& events) { return !events.empty(); }));
    window->clear();
  }

  void inject(const InputEvent& event) { injector->inject(event, viewer, virtualDisplay); }
  // Every event the input injected so far caused, with the server's state after it: a round trip on the
  // injecting connection first, so the server has carried out all of it.
  const std::vector<test::RecordedEvent>& everythingArrived() {
    // The answer is not needed. X handles the requests of one connection in order, so a reply
    // means that everything injected before it has been carried out. This is also how a test can
    // tell that something did not happen.
    xtest->pointerLocation();
    return window->catchUp();
  }

  // The poster is opened with this actor's executor, so the actor is declared before it and
  // outlives it.
  HeadlessMainActor mainActor;
  std::shared_ptr<x11::XTestEventPoster> xtest;
  std::unique_ptr<test::RecordingWindow> window;
  EventPoster poster;
  std::unique_ptr<InputInjector> injector;
  Uuid viewer = Uuid::parse("6F1A6C4E-5B8E-4E0B-9D3A-1C2B3D4E5F60").value();
};

TEST_F(InputInjectionXorgTest, AccessIsGrantedWithXTest) {
  EXPECT_TRUE(poster.hasAccess());
  poster.requestAccess();
  EXPECT_TRUE(poster.hasAccess());
}

TEST_F(InputInjectionXorgTest, ClickLandsAtTheRootPixelOfTheDisplayPoint) {
  // 0.25 of 1280 and 0.25 of 720 from the display's corner.
  inject(InputEvent::Button{MouseButton::left, true, 0.25, 0.25, 1});
  inject(InputEvent::Button{MouseButton::left, false, 0.25, 0.25, 1});
  // Pointer motion may be recorded between the buttons, so only button events are counted and
  // indexed.
  ASSERT_TRUE(window->waitFor([](const auto& events) { return buttonEvents(events).size() >= 2; }));
  auto buttons = buttonEvents(window->events());
  EXPECT_TRUE(isType(buttons[0], XCB_BUTTON_PRESS, 1));
  EXPECT_EQ(buttons[0].rootX, 2048 + 320);
  EXPECT_EQ(buttons[0].rootY, 180);
  // Event coordinates are relative to the window: 2368 - 2248 = 120 across and 180 - 100 = 80
  // down.
  EXPECT_EQ(buttons[0].eventX, 2048 + 320 - windowX);
  EXPECT_EQ(buttons[0].eventY, 180 - windowY);
  EXPECT_TRUE(isType(buttons[1], XCB_BUTTON_RELEASE, 1));
}

// X numbers the buttons left 1, middle 2, right 3, so the right button must not be passed on as 2.
TEST_F(InputInjectionXorgTest, RightButtonArrivesAsButtonThree) {
  inject(InputEvent::Button{MouseButton::right, true, 0.3, 0.3, 1});
  inject(InputEvent::Button{MouseButton::right, false, 0.3, 0.3, 1});
  ASSERT_TRUE(window->waitFor([](const auto& events) {
    // The release is injected last, so once it is recorded the press is too and can be counted.
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.type == XCB_BUTTON_RELEASE; });
  }));
  auto presses = std::count_if(window->events().begin(), window->events().end(),
                               [](const auto& e) { return isType(e, XCB_BUTTON_PRESS, 3); });
  EXPECT_EQ(presses, 1);
}

TEST_F(InputInjectionXorgTest, DragCarriesTheButtonMask) {
  inject(InputEvent::Button{MouseButton::left, true, 0.25, 0.25, 1});
  inject(InputEvent::Move{0.3125, 0.375});
  inject(InputEvent::Button{MouseButton::left, false, 0.3125, 0.375, 1});
  ASSERT_TRUE(window->waitFor([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.type == XCB_BUTTON_RELEASE; });
  }));
  // Looking for x 2448 (2048 + 0.3125 * 1280) skips motion recorded at the starting point, where
  // the button may not have been down yet.
  auto drag = std::find_if(window->events().begin(), window->events().end(),
                           [](const auto& e) { return e.type == XCB_MOTION_NOTIFY && e.rootX == 2048 + 400; });
  ASSERT_NE(drag, window->events().end());
  // 0.375 of 720 is 270, and the display's top edge is at 0.
  EXPECT_EQ(drag->rootY, 270);
  EXPECT_TRUE(drag->state & button1Mask);
}

TEST_F(InputInjectionXorgTest, MacKeyZeroArrivesAsA) {
  inject(InputEvent::Key{0, true});
  inject(InputEvent::Key{0, false});
  ASSERT_TRUE(window->waitFor([](const auto& events) { return events.size() >= 2; }));
  // Keysyms of Latin-1 characters equal their character codes, so 'a' can stand for the keysym. A
  // small a also shows that no shift was applied.
  EXPECT_EQ(window->typedKeysyms(), std::vector<std::uint32_t>{'a'});
  EXPECT_EQ(window->events()[1].type, XCB_KEY_RELEASE);
}

TEST_F(InputInjectionXorgTest, HeldKeyRepeatsOnlyWhenTheViewerRepeatsIt) {
  // The setting is read from the server itself: the matching line and the two below it, compared
  // as plain text before and after.
  auto repeatingKeys = [] { return test::XorgServer::shared().run("xset q | grep -A2 'auto repeating keys'").output; };
  std::string before = repeatingKeys();
  // Without this check, two empty outputs would compare equal at the end and prove nothing.
  ASSERT_NE(before.find("auto repeating keys"), std::string::npos) << before;

  inject(InputEvent::Key{0, true});
  // Room for the server's auto-repeat (after 660 ms by default) to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  everythingArrived();
  // 900 ms is past the repeat delay, so a second keysym here would come from the server and not
  // from the viewer.
  EXPECT_EQ(window->typedKeysyms().size(), 1u);
  // A second down without an up between is how a viewer repeats a key; it must type exactly one
  // more character.
  inject(InputEvent::Key{0, true});
  inject(InputEvent::Key{0, false});
  everythingArrived();
  EXPECT_EQ(window->typedKeysyms().size(), 2u);
  // Released, the key repeats again for the local keyboard.
  EXPECT_EQ(repeatingKeys(), before);
}

TEST_F(InputInjectionXorgTest, TypedTextArrivesAsItsKeysymsWithReturnForTheLineBreak) {
  // A held shift does not apply to typed text and is held again afterwards.
  inject(InputEvent::Key{56, true});
  inject(InputEvent::Text{"H\u00e9\u20ac\U0001F600\r\nb"});
  // Up to 0xff the keysym is the code point; above that it is the code point plus 0x1000000, so
  // U+20AC becomes 0x10020ac and U+1F600 becomes 0x101f600. The carriage return and line feed
  // together give a single Return, 0xff0d.
  std::vector<std::uint32_t> expected{'H', 0xe9, 0x10020ac, 0x101f600, 0xff0d, 'b'};
  ASSERT_TRUE(window->waitFor([&](const auto&) { return window->typedKeysyms().size() >= expected.size(); }))
      << window->typedKeysyms().size();
  EXPECT_EQ(window->typedKeysyms(), expected);
  // The last character is examined, so shift must have stayed up for the whole text and not just
  // for its start.
  auto b = std::find_if(window->events().begin(), window->events().end(),
                        [](const auto& e) { return e.type == XCB_KEY_PRESS && e.keysym == 'b'; });
  EXPECT_FALSE(b->state & 0x1) << "shift still down while typing";
  everythingArrived();
  EXPECT_EQ(window->keysDown().size(), 1u) << "the viewer's shift is down again, nothing else";
}

TEST_F(InputInjectionXorgTest, ScrollDownArrivesAsButtonFive) {
  // One wheel step takes 40 px, so 45 px down make one step and leave 5 px over.
  inject(InputEvent::Scroll{0, -45, ScrollPhase::began, std::nullopt});
  ASSERT_TRUE(window->waitFor([](const auto& events) { return events.size() >= 2; }));
  // X has no scroll amount for the wheel: each step is a press and release of button 4 for up or 5
  // for down.
  EXPECT_TRUE(isType(window->events()[0], XCB_BUTTON_PRESS, 5));
  EXPECT_TRUE(isType(window->events()[1], XCB_BUTTON_RELEASE, 5));
}

// The wheel with several viewers: each one's leftover pixels are its own and go when it leaves, and a notch of the
// viewer page (the 40 px it sends for Chromium's 120) is one wheel step.
TEST_F(InputInjectionXorgTest, EachViewersWheelLeftoverIsItsOwnAndEndsWithIt) {
  constexpr double pageNotch = 40;
  const Uuid first = viewer;
  const Uuid second = Uuid::parse("0B7C2D1E-9A8F-4C6B-8E5D-4F3A2B1C0D9E").value();
  const Uuid third = Uuid::parse("5D1E8C3A-7F2B-4A9E-B6C4-2E8F1A3D5C7B").value();
  // The rows run in order on one injector, so each relies on the leftovers of the rows before it;
  // they can't be reordered or run alone.
  struct Step {
    const char* what;
    Uuid who;
    double dy;
    bool leaves;
    int stepsUp;
    int stepsDown;
  };
  // With a shared leftover, the second viewer's 40 px up would be eaten by the first's 39 px down
  // and give no step. Kept apart, they give one step up, and the first's next pixel completes 40
  // and steps down.
  const Step steps[] = {
      {"the first scrolls 39 px down: no step yet", first, -39, false, 0, 0},
      {"the second's 40 px up are a step of its own", second, 40, false, 1, 0},
      {"the first's next pixel makes its step", first, -1, false, 0, 1},
      {"the first scrolls 39 px down again and leaves", first, -39, true, 0, 0},
      {"back, its next pixel is no step: the 39 px went with it", first, -1, false, 0, 0},
      {"a notch of the page is one step", third, -pageNotch, false, 0, 1},
      {"and so is the next", third, -pageNotch, false, 0, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    window->clear();
    // The fixture's inject() speaks for one viewer only, so the injector is called directly with
    // the row's viewer.
    injector->inject(InputEvent::Scroll{0, step.dy, std::nullopt, std::nullopt}, step.who, virtualDisplay);
    if (step.leaves) injector->releaseClient(step.who);
    // Many rows expect no step, which can't be waited for; the round trip settles it. It comes
    // after the release, so a step caused by leaving would be counted too.
    const auto& events = everythingArrived();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return isType(e, XCB_BUTTON_PRESS, 4); }),
              step.stepsUp);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return isType(e, XCB_BUTTON_PRESS, 5); }),
              step.stepsDown);
  }
}

TEST_F(InputInjectionXorgTest, PinchOutArrivesAsControlAndButtonFour) {
  inject(InputEvent::Magnify{0.15, ScrollPhase::began});
  ASSERT_TRUE(window->waitFor([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.type == XCB_BUTTON_PRESS; });
  }));
  auto press = std::find_if(window->events().begin(), window->events().end(),
                            [](const auto& e) { return e.type == XCB_BUTTON_PRESS; });
  EXPECT_EQ(press->detail, 4);
  // The state is that before the press, so control must have gone down ahead of the wheel button
  // and not along with it.
  EXPECT_TRUE(press->state & controlMask);
  everythingArrived();
  EXPECT_EQ(window->keysDown(), std::vector<std::uint8_t>{}) << "control is released after the steps";
}

TEST_F(InputInjectionXorgTest, ReleaseAllLeavesNothingDownOnTheServer) {
  inject(InputEvent::Button{MouseButton::left, true, 0.25, 0.25, 1});
  inject(InputEvent::Button{MouseButton::middle, true, 0.25, 0.25, 1});
  inject(InputEvent::Key{56, true});
  inject(InputEvent::Key{0, true});
  inject(InputEvent::Key{123, true});
  everythingArrived();
  // Proves that the input really is down first; otherwise the empty state after releaseAll() would
  // say nothing.
  EXPECT_NE(window->buttonsDown(), 0);
  EXPECT_EQ(window->keysDown().size(), 3u);

  injector->releaseAll();
  everythingArrived();
  EXPECT_EQ(window->buttonsDown(), 0);
  EXPECT_EQ(window->keysDown(), std::vector<std::uint8_t>{});
  auto releases = std::count_if(window->events().begin(), window->events().end(), [](const auto& e) {
    return e.type == XCB_BUTTON_RELEASE || e.type == XCB_KEY_RELEASE;
  });
  // Two buttons and three keys make five. The record was not cleared after the presses, so an
  // early release would be counted as well.
  EXPECT_EQ(releases, 5) << "each held button and key goes up once";
}

}  // namespace
}  // namespace jx
