// What the viewer page sends for what the keyboard makes, against a scripted server in headless Chromium: keys of
// its table as keys, and everything else (inserted text, keys without a place, AltGr characters, input methods,
// on-screen keyboards, pasting) once as text, in order; a touch device's keyboard button.
#include <gtest/gtest.h>

#include "protocol/ProtocolExpectations.h"
#include "resources/ScriptedPageServer.h"

namespace jx {
namespace {

using JXProtocol::ClientMessage;
using JXProtocol::InputEvent;
using test::decodeClient;
using test::kVirtual;
using test::ScriptedPage;

// A page watching kVirtual with control allowed, its picture drawn.
struct WatchingPage {
  ScriptedPage opened{"jpeg"};
  std::size_t next = 0;

  test::DevTools& page() { return opened.page(); }

  bool watches() {
    if (!opened.opened()) return false;
    auto socket = opened.server.connection(0);
    next = 1;
    socket->sendText(test::welcomeToDesk(R"(,"control":"allowed")"));
    if (!opened.viewer.waitUntil(test::watchButtonOf(kVirtual) + " && !" + test::watchButtonOf(kVirtual) + ".disabled"))
      return false;
    page().evaluate(test::watchButtonOf(kVirtual) + ".click()");
    if (!decodeClient(opened.server.text(0, next++)).as<ClientMessage::Watch>()) return false;
    socket->sendText(R"({"type":"watching","display":")" + kVirtual.string() + "\"}");
    socket->sendBinary(shareBytes(test::jpegMessage({40, 144, 220}, 1).bytes()));
    return opened.viewer.waitUntil("receiver.state.acks >= 1 && receiver.state.control === 'allowed'");
  }

  std::optional<InputEvent> nextInput() { return test::nextInput(opened.server, 0, next); }

  void key(const std::string& type, const std::string& code, const std::string& name, int windowsCode,
           const std::string& text = "") {
    json::Json event{{"type", type}, {"code", code}, {"key", name}, {"windowsVirtualKeyCode", windowsCode}};
    if (!text.empty()) event["text"] = text;
    page().call("Input.dispatchKeyEvent", event);
  }
  void insertText(const std::string& text) { page().call("Input.insertText", {{"text", text}}); }
};

InputEvent typed(const std::string& text) {
  return InputEvent::Text{text};
}
InputEvent keyEvent(std::uint16_t code, bool down) {
  return InputEvent::Key{code, down};
}

// Each way of typing, then what the page must have sent for it: exactly these inputs, in order. A message sent twice,
// or a key sent beside its text, shows as the next step's inputs not matching.
TEST(ReceiverPageTyping, WhatTheKeysOfTheTableDoNotTypeGoesOnceAsText) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  WatchingPage watching;
  ASSERT_TRUE(watching.watches());
  // The picture's focus goes to the field that takes what is typed.
  watching.page().evaluate("document.getElementById('stage').focus()");
  ASSERT_EQ(watching.page().evaluate("document.activeElement.id"), "keys");

  const std::string longText = std::string(1500, 'x');
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<InputEvent> sent;
  };
  const Step steps[] = {
      {"text inserted as an emoji picker or an input method does",
       [&] { watching.insertText("é ü ß € 漢字"); },
       {typed("é ü ß € 漢字")}},
      {"a key without a place whose value is a character",
       [&] {
         watching.key("keyDown", "", "é", 0, "é");
         watching.key("keyUp", "", "é", 0);
       },
       {typed("é")}},
      {"AltGr and Q on a German keyboard: the character, no Alt",
       [&] {
         watching.key("rawKeyDown", "AltRight", "AltGraph", 225);
         watching.key("keyDown", "KeyQ", "@", 81, "@");
         watching.key("keyUp", "KeyQ", "@", 81);
         watching.key("keyUp", "AltRight", "AltGraph", 225);
       },
       {typed("@")}},
      {"a composition sends nothing until its text is committed",
       [&] {
         watching.page().call("Input.imeSetComposition",
                              {{"text", "かん"}, {"selectionStart", 2}, {"selectionEnd", 2}});
         watching.insertText("漢");
       },
       {typed("漢")}},
      {"a dead key composes instead of going as its key",
       [&] {
         watching.key("rawKeyDown", "BracketLeft", "Dead", 219);
         watching.key("keyUp", "BracketLeft", "Dead", 219);
         watching.insertText("ê");
       },
       {typed("ê")}},
      {"an on-screen keyboard's letter, its key unidentified",
       [&] {
         watching.key("rawKeyDown", "", "Unidentified", 229);
         watching.insertText("a");
         watching.key("keyUp", "", "Unidentified", 229);
       },
       {typed("a")}},
      {"an on-screen keyboard's Backspace and Enter go as those keys",
       [&] {
         watching.key("rawKeyDown", "", "Backspace", 8);
         watching.key("keyUp", "", "Backspace", 8);
         watching.key("keyDown", "", "Enter", 13, "\r");
         watching.key("keyUp", "", "Enter", 13);
       },
       {keyEvent(51, true), keyEvent(51, false), keyEvent(36, true), keyEvent(36, false)}},
      {"a key of the table goes by its place, not as its character",
       [&] {
         watching.key("keyDown", "KeyA", "a", 65, "a");
         watching.key("keyUp", "KeyA", "a", 65);
       },
       {keyEvent(0, true), keyEvent(0, false)}},
      {"a paste longer than one text event allows",
       [&] { watching.insertText(longText); },
       {typed(longText.substr(0, 1000)), typed(longText.substr(1000))}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    for (const auto& expected : step.sent) {
      auto input = watching.nextInput();
      ASSERT_TRUE(input);
      EXPECT_EQ(*input, expected);
    }
    EXPECT_EQ(watching.page().evaluate("document.getElementById('keys').value"), "") << "the field keeps nothing";
  }

  // With control off, what is typed goes nowhere and stays nowhere.
  watching.opened.server.connection(0)->sendText(R"({"type":"control","state":"off"})");
  ASSERT_TRUE(watching.opened.viewer.waitUntil("receiver.state.control === 'off'"));
  watching.insertText("nowhere");
  EXPECT_EQ(watching.page().evaluate("document.getElementById('keys').value"), "");
  watching.opened.server.connection(0)->sendText(R"({"type":"control","state":"allowed"})");
  ASSERT_TRUE(watching.opened.viewer.waitUntil("receiver.state.control === 'allowed'"));
  watching.page().evaluate("document.getElementById('stage').focus()");
  watching.insertText("again");
  auto after = watching.nextInput();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, typed("again"));
}

// Without touch there is no keyboard button; on a touch device it is there while control is allowed, and it opens
// the on-screen keyboard: the field takes the focus, asking for a keyboard, and what is typed goes out.
TEST(ReceiverPageTyping, ATouchDevicesKeyboardButtonOpensTheOnScreenKeyboard) {
  if (auto outside = test::rerunInPrivateNetwork()) {
    EXPECT_TRUE(test::passedInPrivateNetwork(*outside)) << outside->output;
    return;
  }
  WatchingPage watching;
  ASSERT_TRUE(watching.watches());
  const std::string button = "document.getElementById('keyboard')";
  EXPECT_EQ(watching.page().evaluate(button + ".hidden"), true) << "no touch, no button";

  watching.page().call("Emulation.setTouchEmulationEnabled", {{"enabled", true}, {"maxTouchPoints", 5}});
  watching.opened.server.connection(0)->sendText(R"({"type":"control","state":"off"})");
  ASSERT_TRUE(watching.opened.viewer.waitUntil("receiver.state.control === 'off'"));
  EXPECT_EQ(watching.page().evaluate(button + ".hidden"), true) << "no button while control is off";
  watching.opened.server.connection(0)->sendText(R"({"type":"control","state":"allowed"})");
  ASSERT_TRUE(watching.opened.viewer.waitUntil("!" + button + ".hidden"));

  // A tap on the picture gives the field the focus without a keyboard; the button asks for one.
  watching.page().evaluate("document.getElementById('stage').focus()");
  EXPECT_EQ(watching.page().evaluate("document.activeElement.inputMode"), "none");
  watching.page().evaluate(button + ".click()");
  EXPECT_EQ(watching.page().evaluate("document.activeElement.id"), "keys");
  EXPECT_EQ(watching.page().evaluate("document.activeElement.inputMode"), "text");
  watching.insertText("Grüße 你好");
  auto input = watching.nextInput();
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, typed("Grüße 你好"));
}

}  // namespace
}  // namespace jx
