// The XTest poster against the private Xorg: keymaps numbered either way, a layout changed while it runs,
// spare keycodes given back, texts longer than the spares, JIS keys after them. Each case runs in its own process
// with its own server. The recording window looks keys up in the keymap as Xlib does (see RecordingWindow.h).

#include <gtest/gtest.h>

#include "core/MainActor.h"
#include "platform/x11/XTestEventPoster.h"
#include "support/RecordingWindow.h"
#include "support/XorgServer.h"

namespace jx::x11 {
namespace {

constexpr std::uint32_t upKeysym = 0xff52;
constexpr std::uint32_t homeKeysym = 0xff50, endKeysym = 0xff57;

SystemEvent key(std::uint16_t code, bool down) {
  SystemEvent event;
  event.type = down ? SystemEventType::keyDown : SystemEventType::keyUp;
  event.keyCode = code;
  event.keyDown = down;
  return event;
}

SystemEvent typedText(std::u16string units) {
  SystemEvent event = key(0, true);
  event.unicodeString = std::move(units);
  return event;
}

// `count` different CJK ideographs from `first` on: no keymap has any of them.
std::u16string ideographs(std::size_t count, char16_t first) {
  std::u16string text;
  for (std::size_t i = 0; i < count; ++i) text += static_cast<char16_t>(first + i);
  return text;
}
// The keysyms that type them.
std::vector<std::uint32_t> keysymsOf(const std::u16string& text) {
  std::vector<std::uint32_t> keysyms;
  for (auto unit : text) keysyms.push_back(0x1000000u | unit);
  return keysyms;
}

class XTestEventPosterTest : public ::testing::Test {
 protected:
  test::XorgServer& server = test::XorgServer::shared();
  // Where input held back for a settling spare keycode goes out.
  HeadlessMainActor mainActor;

  std::unique_ptr<XTestEventPoster> open() {
    auto opened = XTestEventPoster::open(server.display(), mainActor.executor());
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }
  void setxkbmap(const std::string& arguments) {
    auto result = server.run("setxkbmap " + arguments);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  // Keycodes without a keysym: the spares a new poster has.
  std::size_t emptyKeycodes() {
    auto keymap = server.run("xmodmap -pke").output;
    std::size_t count = 0;
    for (std::size_t at = keymap.find("=\n"); at != std::string::npos; at = keymap.find("=\n", at + 1)) ++count;
    return count;
  }
  // Posts a text in runs of 20 units, as the remote control does, then lets the main actor send what the poster
  // held back until the window has every character; false when it did not in time.
  bool typeAll(XTestEventPoster& poster, test::RecordingWindow& window, const std::u16string& text) {
    auto before = window.typedKeysyms().size();
    for (std::size_t at = 0; at < text.size(); at += 20) poster.post(typedText(text.substr(at, 20)));
    return mainActor.runUntil(
        [&] {
          return window.sees([&](const auto&) { return window.typedKeysyms().size() >= before + text.size(); }) &&
                 !poster.holdsInputBack();
        },
        std::chrono::seconds(30));
  }
  // Presses and releases Mac keys; the keysyms the window receives.
  std::vector<std::uint32_t> typeKeys(XTestEventPoster& poster, std::initializer_list<std::uint16_t> codes) {
    test::RecordingWindow window(server.display(), 100, 100, 200, 200);
    SystemEvent move;
    move.type = SystemEventType::mouseMoved;
    move.location = {150, 150};
    poster.post(move);
    for (auto code : codes) {
      poster.post(key(code, true));
      poster.post(key(code, false));
    }
    window.waitFor([&](const auto&) { return window.typedKeysyms().size() >= codes.size(); });
    return window.typedKeysyms();
  }
};

TEST_F(XTestEventPosterTest, OpeningAMissingDisplayFails) {
  auto opened = XTestEventPoster::open(":9999", mainActor.executor());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find(":9999"), std::string::npos);
}

TEST_F(XTestEventPosterTest, KeysLandWhetherTheKeymapNumbersKeysTheXfree86OrTheEvdevWay) {
  // The private server starts with xfree86 keycodes: the arrow is found by its keysym.
  auto poster = open();
  EXPECT_GT(poster->keysFoundBySymbol(), 0u);
  EXPECT_EQ(typeKeys(*poster, {126, 0}), (std::vector<std::uint32_t>{upKeysym, 'a'}));

  setxkbmap("-rules evdev -model pc105 -layout us");
  auto evdev = open();
  EXPECT_EQ(typeKeys(*evdev, {126, 0, 6}), (std::vector<std::uint32_t>{upKeysym, 'a', 'z'}));
}

TEST_F(XTestEventPosterTest, FollowsALayoutChangedWhileItRuns) {
  setxkbmap("-rules evdev -model pc105 -layout us");
  auto poster = open();
  EXPECT_EQ(typeKeys(*poster, {6}), std::vector<std::uint32_t>{'z'});
  // On a German layout the key where a US keyboard has Z types y.
  setxkbmap("-rules evdev -model pc105 -layout de");
  EXPECT_EQ(typeKeys(*poster, {6, 16}), (std::vector<std::uint32_t>{'y', 'z'}));
}

TEST_F(XTestEventPosterTest, SpareKeycodesAreEmptiedWhenThePosterGoes) {
  auto before = emptyKeycodes();
  auto poster = open();
  {
    test::RecordingWindow window(server.display(), 100, 100, 200, 200);
    poster->post(typedText(u"\u20ac\u00e9"));
    ASSERT_TRUE(window.waitFor([&](const auto&) { return window.typedKeysyms().size() >= 2; }));
    EXPECT_EQ(window.typedKeysyms(), (std::vector<std::uint32_t>{0x10020ac, 0xe9}));
  }
  EXPECT_EQ(emptyKeycodes(), before - 2);
  poster.reset();
  EXPECT_EQ(emptyKeycodes(), before);
}

}  // namespace
}  // namespace jx::x11

namespace jx::x11 {
namespace {

// A text needing more characters than there are spares types each of them, in order, for a client that looks keys up
// when it reads them: a spare that typed is remapped only once the key has been delivered and has had time to be
// read. A text that needs no spare twice goes out at once.
TEST_F(XTestEventPosterTest, TextBeyondTheSparesTypesEveryCharacterForAClientThatLooksKeysUpAsItReads) {
  const auto spares = emptyKeycodes();
  ASSERT_GT(spares, 10u);
  auto poster = open();
  test::RecordingWindow window(server.display(), 100, 100, 200, 200);

  const auto once = ideographs(spares, 0x4E00);
  for (std::size_t at = 0; at < once.size(); at += 20) poster->post(typedText(once.substr(at, 20)));
  EXPECT_FALSE(poster->holdsInputBack());
  poster->pointerLocation();
  EXPECT_EQ(window.catchUp().size(), 2 * spares) << "all of it arrived without a turn of the main actor";
  EXPECT_EQ(window.typedKeysyms(), keysymsOf(once));

  window.clear();
  const auto again = ideographs(2 * spares + 7, static_cast<char16_t>(0x4E00 + spares));
  poster->post(typedText(again.substr(0, 20)));
  EXPECT_TRUE(poster->holdsInputBack()) << "the spares typed on a moment ago wait";
  ASSERT_TRUE(typeAll(*poster, window, again.substr(20))) << window.typedKeysyms().size() << " of " << again.size();
  EXPECT_EQ(window.typedKeysyms(), keysymsOf(again));
}

// The JIS keys (Eisu, Kana, Yen, Ro, keypad comma) type after a text that remapped every spare what they typed
// before: their own keysyms where the layout has them, nothing where it has none; never a character the text left
// on a spare, nor Home or End, which stand at their evdev places where keycodes are numbered the xfree86 way.
TEST_F(XTestEventPosterTest, JISKeysAfterALongTextTypeWhatTheyTypedBefore) {
  const std::uint16_t jisKeys[] = {102, 104, 93, 94, 95};
  // What each key types, 0 for nothing.
  auto typedByJISKeys = [&](XTestEventPoster& poster, test::RecordingWindow& window) {
    std::vector<std::uint32_t> typed;
    for (auto code : jisKeys) {
      window.clear();
      poster.post(key(code, true));
      poster.post(key(code, false));
      poster.pointerLocation();
      window.catchUp();
      typed.push_back(window.typedKeysyms().empty() ? 0 : window.typedKeysyms().front());
    }
    return typed;
  };
  char16_t first = 0x4E00;
  for (const std::string layout :
       {"", "-rules evdev -model pc105 -layout us", "-rules evdev -model jp106 -layout jp"}) {
    SCOPED_TRACE(layout.empty() ? "the server's own keymap (xfree86 keycodes)" : layout);
    if (!layout.empty()) setxkbmap(layout);
    const auto text = ideographs(emptyKeycodes() + 10, first);
    first = static_cast<char16_t>(first + text.size());
    auto poster = open();
    test::RecordingWindow window(server.display(), 100, 100, 200, 200);
    const auto before = typedByJISKeys(*poster, window);
    for (auto keysym : before) {
      EXPECT_NE(keysym, homeKeysym);
      EXPECT_NE(keysym, endKeysym);
    }
    window.clear();
    ASSERT_TRUE(typeAll(*poster, window, text));
    ASSERT_EQ(window.typedKeysyms(), keysymsOf(text));
    EXPECT_EQ(typedByJISKeys(*poster, window), before);
  }
}

}  // namespace
}  // namespace jx::x11
