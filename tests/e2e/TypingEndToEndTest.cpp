// Typing on the computer through the application binary, in a private network where its ports are its own: a long
// text of characters no key types, from an app viewer, and what the viewer page makes in Chromium (inserted text,
// a key without a place, AltGr, a touch device's keyboard) and its wheel. An X client covering the shared display,
// with the keyboard focus, records what arrives and looks keys up in the keymap as Xlib does.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "support/AppProcess.h"
#include "support/Chromium.h"
#include "support/DesktopDriving.h"
#include "support/RecordingWindow.h"
#include "support/TestSupport.h"
#include "support/TestViewer.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

using namespace std::chrono_literals;
using JXProtocol::ServerMessage;

// Input goes through the browser and the application: on a busy machine that takes seconds.
constexpr auto kInputLimit = 30s;
constexpr std::uint32_t kSentinel = 'z';

std::string utf8(char32_t scalar) {
  std::string bytes;
  if (scalar < 0x80) {
    bytes += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    bytes += static_cast<char>(0xC0 | (scalar >> 6));
    bytes += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    bytes += static_cast<char>(0xE0 | (scalar >> 12));
    bytes += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (scalar & 0x3F));
  }
  return bytes;
}

// The application sharing one saved 1280x720 virtual display, and an X client covering it.
struct SharedDisplay {
  test::XorgServer& xorg = test::XorgServer::shared();
  test::AppProcess app;
  VirtualDisplayConfiguration saved;
  std::optional<std::string> pin;
  std::unique_ptr<test::RecordingWindow> client;

  explicit SharedDisplay(std::uint64_t seed) {
    saved = test::saveDisplay(app, "Desk", 1280, 720, test::seededUuid(seed));
    app.start({.arguments = {"--headless"}, .display = xorg.display()});
    pin = app.pairingCode(30s);
    if (!pin) return;
    const auto outputs = test::virtualOutputs(xorg);
    if (outputs.size() != 1) return;
    const auto& output = outputs.begin()->second;
    client = std::make_unique<test::RecordingWindow>(
        xorg.display(), static_cast<std::int16_t>(output.x), static_cast<std::int16_t>(output.y),
        static_cast<std::uint16_t>(output.width), static_cast<std::uint16_t>(output.height));
  }
};

// 300 different ideographs in one text event through the app protocol: every one arrives as typed, in order, though
// the computer has far fewer spare keycodes to type them on. The client reads its events once a frame of 25 ms, as a
// busy one does: a spare remapped while a key typed on it waits unread shows there as the later character.
TEST(TypingEndToEnd, ThreeHundredDifferentCharactersInOneTextArriveEachAsTyped) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  SharedDisplay shared(31);
  ASSERT_TRUE(shared.pin) << shared.app.output() << shared.app.log();
  ASSERT_TRUE(shared.client) << shared.xorg.xrandr("");
  test::TestViewer::Options options;
  options.port = 8378;
  auto connected = test::TestViewer::connect(options);
  ASSERT_TRUE(connected) << connected.error().message();
  auto& viewer = **connected;
  ASSERT_TRUE(viewer.pairWithHello(*shared.pin)) << shared.app.log();
  auto watching = viewer.watch(shared.saved.id);
  ASSERT_TRUE(watching && watching->as<ServerMessage::Watching>()) << shared.app.log();

  std::string text;
  std::vector<std::uint32_t> keysyms;
  for (char32_t scalar = 0x4E00; scalar < 0x4E00 + 300; ++scalar) {
    text += utf8(scalar);
    keysyms.push_back(0x1000000u | scalar);
  }
  viewer.sendInput(JXProtocol::InputEvent::Text{text});
  auto& client = *shared.client;
  EXPECT_TRUE(client.waitForReadingOncePerFrame(
      [&](const auto&) { return client.typedKeysyms().size() >= keysyms.size(); }, 25ms, kInputLimit))
      << client.typedKeysyms().size() << "\n"
      << shared.app.log();
  EXPECT_EQ(shared.client->typedKeysyms(), keysyms);
  viewer.close();
  EXPECT_EQ(shared.app.stop(SIGTERM, 10s), 0) << shared.app.log();
}

bool isAlt(const test::RecordedEvent& event) {
  // Alt_L, Alt_R, Meta_L, Meta_R and ISO_Level3_Shift (AltGr).
  const std::uint32_t alts[] = {0xffe9, 0xffea, 0xffe7, 0xffe8, 0xfe03};
  return event.type == XCB_KEY_PRESS && std::find(std::begin(alts), std::end(alts), event.keysym) != std::end(alts);
}

// What the viewer page makes lands on the computer as made: text inserted into it, a key without a place once, a
// character made with AltGr without Alt, and on a touch device what is typed after its keyboard button; each wheel
// notch is one step of the wheel. After each, a key of the page's table (Z) follows: the application handles input
// in order, so when it has arrived nothing more of the step is on its way.
TEST(TypingEndToEnd, WhatTheViewerPageMakesLandsAsMadeAndANotchIsOneWheelStep) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  SharedDisplay shared(32);
  ASSERT_TRUE(shared.pin) << shared.app.output() << shared.app.log();
  ASSERT_TRUE(shared.client) << shared.xorg.xrandr("");
  auto& client = *shared.client;
  test::ViewerPage page("http://127.0.0.1:8377/", "jpeg");
  ASSERT_TRUE(page);
  auto& devTools = page.devTools();
  ASSERT_TRUE(page.pairAndWatch(*shared.pin, shared.saved.id)) << shared.app.log();
  ASSERT_TRUE(page.waitUntil("receiver.state.acks > 0 && receiver.state.control === 'allowed'")) << shared.app.log();

  // A click in the picture gives it the keyboard.
  auto centre = devTools.evaluate(
      "(() => { const r = receiver.control.pictureRect(); "
      "return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  const double x = centre[0].get<double>(), y = centre[1].get<double>();
  devTools.mouse("mousePressed", x, y, "left", 1);
  devTools.mouse("mouseReleased", x, y, "left", 0);
  ASSERT_TRUE(client.waitFor(
      [](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.type == XCB_BUTTON_RELEASE; });
      },
      kInputLimit))
      << shared.app.log();

  auto key = [&](const std::string& type, const std::string& code, const std::string& name, int windowsCode,
                 const std::string& text = "") {
    json::Json event{{"type", type}, {"code", code}, {"key", name}, {"windowsVirtualKeyCode", windowsCode}};
    if (!text.empty()) event["text"] = text;
    devTools.call("Input.dispatchKeyEvent", event);
  };
  // Runs `act`, then the sentinel key; what arrived before the sentinel.
  auto landed = [&](const std::function<void()>& act) {
    client.clear();
    act();
    devTools.pressKey("KeyZ", "z", 'Z', "z");
    EXPECT_TRUE(client.waitFor(
        [](const auto& events) {
          return std::any_of(events.begin(), events.end(),
                             [](const auto& e) { return e.type == XCB_KEY_RELEASE && e.keysym == kSentinel; });
        },
        kInputLimit))
        << shared.app.log();
    auto typed = client.typedKeysyms();
    if (!typed.empty() && typed.back() == kSentinel) typed.pop_back();
    return typed;
  };

  EXPECT_EQ(landed([&] {
              devTools.call("Input.insertText", {{"text", "é ü ß € 漢字"}});
            }),
            (std::vector<std::uint32_t>{0xe9, ' ', 0xfc, ' ', 0xdf, ' ', 0x10020ac, ' ', 0x1006f22, 0x1005b57}));
  EXPECT_EQ(landed([&] {
              key("keyDown", "", "é", 0, "é");
              key("keyUp", "", "é", 0);
            }),
            std::vector<std::uint32_t>{0xe9});
  EXPECT_EQ(landed([&] {
              key("rawKeyDown", "AltRight", "AltGraph", 225);
              key("keyDown", "KeyQ", "@", 81, "@");
              key("keyUp", "KeyQ", "@", 81);
              key("keyUp", "AltRight", "AltGraph", 225);
            }),
            std::vector<std::uint32_t>{'@'});
  for (const auto& event : client.events()) {
    EXPECT_FALSE(isAlt(event)) << "an Alt key went down";
    if (event.type == XCB_KEY_PRESS && event.keysym == '@') {
      EXPECT_FALSE(event.state & XCB_MOD_MASK_1) << "with Alt";
    }
  }

  // Two notches down: two steps of the wheel (button 5), no more.
  landed([&] {
    for (int notch = 0; notch < 2; ++notch)
      devTools.call("Input.dispatchMouseEvent",
                    {{"type", "mouseWheel"}, {"x", x}, {"y", y}, {"deltaX", 0}, {"deltaY", 120}});
  });
  EXPECT_EQ(std::count_if(client.events().begin(), client.events().end(),
                          [](const auto& e) { return e.type == XCB_BUTTON_PRESS && e.detail == 5; }),
            2);

  // A touch device: the page again, with its keyboard button; a tap on it, and what the on-screen keyboard types.
  devTools.call("Emulation.setTouchEmulationEnabled", {{"enabled", true}, {"maxTouchPoints", 5}});
  devTools.evaluate("location.reload()");
  ASSERT_TRUE(page.waitUntil("receiver.state.watching === '" + shared.saved.id.string() +
                             "' && receiver.state.control === 'allowed' && "
                             "!document.getElementById('keyboard').hidden"))
      << shared.app.log();
  auto button = devTools.evaluate(
      "(() => { const r = document.getElementById('keyboard').getBoundingClientRect(); "
      "return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  const json::Json touch{{"x", button[0]}, {"y", button[1]}};
  devTools.call("Input.dispatchTouchEvent", {{"type", "touchStart"}, {"touchPoints", json::Json::array({touch})}});
  devTools.call("Input.dispatchTouchEvent", {{"type", "touchEnd"}, {"touchPoints", json::Json::array()}});
  ASSERT_TRUE(page.waitUntil("document.activeElement.id === 'keys' && document.activeElement.inputMode === 'text'"));
  EXPECT_EQ(landed([&] {
              devTools.call("Input.insertText", {{"text", "Grüße 你好"}});
            }),
            (std::vector<std::uint32_t>{'G', 'r', 0xfc, 0xdf, 'e', ' ', 0x1004f60, 0x100597d}));
  EXPECT_EQ(shared.app.stop(SIGTERM, 10s), 0) << shared.app.log();
}

}  // namespace
}  // namespace jx
