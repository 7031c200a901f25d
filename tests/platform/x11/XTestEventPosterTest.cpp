// The XTest poster against the private Xorg: keymaps numbered either way, a layout changed while it runs,
// spare keycodes given back. Each case runs in its own process with its own server.

#include <gtest/gtest.h>

#include "platform/x11/XTestEventPoster.h"
#include "support/RecordingWindow.h"
#include "support/XorgServer.h"

namespace jx::x11 {
namespace {

constexpr std::uint32_t upKeysym = 0xff52;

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

class XTestEventPosterTest : public ::testing::Test {
 protected:
  test::XorgServer& server = test::XorgServer::shared();

  std::unique_ptr<XTestEventPoster> open() {
    auto opened = XTestEventPoster::open(server.display());
    EXPECT_TRUE(opened) << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }
  void setxkbmap(const std::string& arguments) {
    auto result = server.run("setxkbmap " + arguments);
    ASSERT_EQ(result.exitCode, 0) << result.output;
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
  auto opened = XTestEventPoster::open(":9999");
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
  auto emptyKeycodes = [&] {
    auto keymap = server.run("xmodmap -pke").output;
    std::size_t count = 0;
    for (std::size_t at = keymap.find("=\n"); at != std::string::npos; at = keymap.find("=\n", at + 1)) ++count;
    return count;
  };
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
